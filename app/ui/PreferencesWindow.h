#pragma once
// The preferences: the map from destination labels to printer serial numbers, the Halden folder, the
// log files (reveal, e-mail) and the controls bound to plain settings. A sheet on the main window; a
// new one is made at each opening.
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/Observable.h"

namespace ui {

class PreferencesWindow : public QDialog {
  Q_OBJECT
 public:
  struct Row {
    bool isPrinter = false;
    std::string serial;
    std::string label;  // label rows only
  };
  // haldenFolderChanged moves the jobs-folder watch to the folder just chosen.
  PreferencesWindow(std::function<void(const std::string& path)> haldenFolderChanged, QWidget* parent);
  ~PreferencesWindow() override;

  const std::vector<Row>& allTableObjects() const { return rows_; }
  QTableWidget* tableViewLabelsAndPrinters() const { return table_; }
  QLineEdit* senderLabelField() const { return label_; }
  QLineEdit* serialNumberField() const { return serial_; }
  QPushButton* addButton() const { return add_; }
  QPushButton* removeButton() const { return remove_; }
  QTableWidget* tableViewHotFolderFolders() const { return hotFolders_; }

  void updateTheList();
  // Fills the entry fields from a row (a selection of it).
  void tableViewShouldSelectRow(int row);
  bool canRemoveLabel() const;
  QString titleForAddLabelButton() const;
  int rowForLabel(const std::string& label) const;
  void addLabelToPrinterMap();
  void removeLabelFromPrinterMap();

  // The hot-folder sets, one row each: enabled, name, folder (a double click chooses another).
  void updateHotFolders();
  void performDoubleClick(int row, int column);
  void setHotFolder();
  void revealHotFolder(Qt::KeyboardModifiers modifiers);
  // The current log file and the rolled one beside it, those that exist.
  static std::vector<std::string> logFiles();
  void ibReveealLogFolder(Qt::KeyboardModifiers modifiers);
  void ibEmailButton();
  void ibCloseWindow();

 private:
  void updateButtons();
  std::function<void(const std::string& path)> haldenFolderChanged_;
  std::vector<Row> rows_;
  QTableWidget* table_;
  QLineEdit* label_;
  QLineEdit* serial_;
  QPushButton* add_;
  QPushButton* remove_;
  QLabel* halden_;
  QTableWidget* hotFolders_;
  zelo::ObservationToken hotFolderToken_;
  // Each listed set's name and folder, so that its row shows them as they are.
  std::vector<zelo::ObservationToken> hotFolderSetTokens_;
  zelo::ObservationToken observationTimeToUpdateTheList_;
  zelo::ObservationToken settingsToken_;
};

}  // namespace ui
