#pragma once
// A table's columns as the operator can read them: sized to their content, the free width given to
// the columns that hold long texts, and the operator's own widths, order and sort kept in the settings
// (the header's saved state) from one run to the next.
#include <QObject>
#include <QPointer>
#include <QTableView>
#include <QTimer>
#include <vector>

namespace ui {

class TableColumns : public QObject {
  Q_OBJECT
 public:
  // stretch: the columns that share the width left over. The state is kept under settingsKey.
  TableColumns(QTableView* table, std::vector<int> stretch, std::string settingsKey);
  // Sizes the columns to their content, unless the operator has sized them.
  void fit();
  bool operatorSized() const { return operatorSized_; }
  static std::string settingsKeyFor(const QString& tableName) { return "tableColumns-" + tableName.toStdString(); }

 protected:
  bool eventFilter(QObject* o, QEvent* e) override;

 private:
  void save();
  QTableView* table_;  // our parent: it outlives us
  QObject* viewport_ = nullptr;
  std::vector<int> stretch_;
  std::string key_;
  QTimer saveLater_, fitLater_;
  bool fitting_ = false, operatorSized_ = false;
};

}  // namespace ui
