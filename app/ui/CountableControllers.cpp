/*
 * Keeps a published row count in step with a proxy model by funnelling its change signals into the
 * virtual arranged(). A new source publishes its unfiltered count first; the reset that follows
 * then brings the filtered one.
 */
#include "app/ui/CountableControllers.h"

namespace ui {

CountableArrayController::CountableArrayController(QObject* parent) : QSortFilterProxyModel(parent) {
  // Every way the arranged rows change: rows in and out, a reset, a new order or filter.
  connect(this, &QAbstractItemModel::rowsInserted, this, [this] { arranged(); });
  connect(this, &QAbstractItemModel::rowsRemoved, this, [this] { arranged(); });
  connect(this, &QAbstractItemModel::modelReset, this, [this] { arranged(); });
  connect(this, &QAbstractItemModel::layoutChanged, this, [this] { arranged(); });
}

void CountableArrayController::setCountOfArrangedObjects(quint64 count) {
  count_ = count;
  emit countOfArrangedObjectsChanged(count);
}

void CountableArrayController::arranged() {
  quint64 n = quint64(rowCount());
  // The setter always emits, so this test spares observers a change that left the count alone.
  if (n != count_) setCountOfArrangedObjects(n);
}

void CountableArrayController::setSourceModel(QAbstractItemModel* content) {
  // With 10 rows of which the filter passes 3, observers see 10 and then 3. Setting the same
  // non-empty model again skips this, so 3 is not overwritten by 10.
  if (content != sourceModel() || !content || content->rowCount() == 0) {
    quint64 n = content ? quint64(content->rowCount()) : 0;
    if (n != count_) setCountOfArrangedObjects(n);
  }
  QSortFilterProxyModel::setSourceModel(content);
}

void CountableDictionaryController::arranged() { setCountOfArrangedObjects(quint64(rowCount())); }

void CountableDictionaryController::setSourceModel(QAbstractItemModel* content) {
  quint64 n = content ? quint64(content->rowCount()) : 0;
  if (n != countOfArrangedObjects()) setCountOfArrangedObjects(n);
  QSortFilterProxyModel::setSourceModel(content);
}

}  // namespace ui
