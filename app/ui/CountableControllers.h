#pragma once
// Controllers that publish how many objects they arrange, so that a window can size itself from the
// count and observe it: the arranged rows of a filtered, sorted view over a list (array controller)
// or over a dictionary's entries (dictionary controller).
#include <QSortFilterProxyModel>
#include <cstdint>

namespace ui {

class CountableArrayController : public QSortFilterProxyModel {
  Q_OBJECT
  Q_PROPERTY(quint64 countOfArrangedObjects READ countOfArrangedObjects WRITE setCountOfArrangedObjects NOTIFY
                 countOfArrangedObjectsChanged)
 public:
  explicit CountableArrayController(QObject* parent = nullptr);
  quint64 countOfArrangedObjects() const { return count_; }
  void setCountOfArrangedObjects(quint64 count);
  // The content: its own count is published at once; a filter's count follows at the next arranging.
  void setSourceModel(QAbstractItemModel* content) override;

 signals:
  void countOfArrangedObjectsChanged(quint64 count);

 protected:
  // After every arranging of the whole content: the arranged count, when it differs.
  virtual void arranged();

 private:
  quint64 count_ = 0;
};

class CountableDictionaryController : public CountableArrayController {
  Q_OBJECT
 public:
  using CountableArrayController::CountableArrayController;
  void setSourceModel(QAbstractItemModel* content) override;

 protected:
  // Every arranging publishes the count, changed or not.
  void arranged() override;
};

}  // namespace ui
