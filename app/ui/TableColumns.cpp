/*
 * Restores a table header's saved state, fits the columns to their content and writes the header's
 * state back after the operator changes it. Header signals start the save timer, while model
 * changes and viewport resizes start the fit timer; both are single-shot, so a burst ends in one
 * call. A restored state or a resize from outside fit() sets operatorSized_, and from then on
 * fit() leaves the widths alone.
 */
#include "app/ui/TableColumns.h"

#include <QEvent>
#include <QHeaderView>

#include "platform/settings/Settings.h"

namespace ui {

TableColumns::TableColumns(QTableView* table, std::vector<int> stretch, std::string settingsKey)
    : QObject(table), table_(table), stretch_(std::move(stretch)), key_(std::move(settingsKey)) {
  QHeaderView* h = table->horizontalHeader();
  h->setStretchLastSection(false);
  h->setSectionResizeMode(QHeaderView::Interactive);
  h->setTextElideMode(Qt::ElideRight);
  table->setWordWrap(false);
  table->setTextElideMode(Qt::ElideRight);

  zelo::Value saved = zelo::Settings::standard().valueForKey(key_);
  if (const zelo::Data* d = saved.asData(); d && !d->empty()) {
    QByteArray state(reinterpret_cast<const char*>(d->data()), qsizetype(d->size()));
    // Runs before the header's signals are connected, so restoring does not start a save. A state
    // the header rejects returns false, and the columns are then fitted as on a first run.
    operatorSized_ = h->restoreState(state);
    // A state that hides every column leaves no header to bring one back by: all are shown.
    bool anyShown = false;
    for (int c = 0; c < h->count(); ++c) anyShown |= !h->isSectionHidden(c);
    if (!anyShown)
      for (int c = 0; c < h->count(); ++c) h->showSection(c);
  }

  // A drag on a divider, a moved column, a new sort: kept once the operator lets go.
  saveLater_.setSingleShot(true);
  saveLater_.setInterval(500);
  connect(&saveLater_, &QTimer::timeout, this, [this] { save(); });
  connect(h, &QHeaderView::sectionResized, this, [this] {
    if (fitting_) return;
    operatorSized_ = true;
    saveLater_.start();
  });
  connect(h, &QHeaderView::sectionMoved, this, [this] { saveLater_.start(); });
  connect(h, &QHeaderView::sortIndicatorChanged, this, [this] { saveLater_.start(); });

  // New rows may be wider than the old: fitted again after each burst of changes.
  fitLater_.setSingleShot(true);
  // Zero means the next pass of the event loop: a hundred inserted rows handled in one go cost one
  // fit.
  fitLater_.setInterval(0);
  connect(&fitLater_, &QTimer::timeout, this, [this] { fit(); });
  // The model is looked up once, here, so the table needs its model before this object is made.
  if (QAbstractItemModel* m = table->model()) {
    for (auto signal : {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved})
      connect(m, signal, this, [this] { fitLater_.start(); });
    connect(m, &QAbstractItemModel::dataChanged, this, [this] { fitLater_.start(); });
    connect(m, &QAbstractItemModel::modelReset, this, [this] { fitLater_.start(); });
  }
  viewport_ = table->viewport();
  viewport_->installEventFilter(this);
}

bool TableColumns::eventFilter(QObject* o, QEvent* e) {
  if (o == viewport_ && e->type() == QEvent::Resize) fitLater_.start();
  return QObject::eventFilter(o, e);
}

void TableColumns::fit() {
  if (operatorSized_) return;
  QHeaderView* h = table_->horizontalHeader();
  // The resizes below emit sectionResized at once; without this flag they would count as the
  // operator's and end all later fitting.
  fitting_ = true;
  int used = 0;
  for (int c = 0; c < h->count(); ++c) {
    if (h->isSectionHidden(c)) continue;
    // The wider of the header's title and the longest cell.
    table_->resizeColumnToContents(c);
    used += h->sectionSize(c);
  }
  int free = table_->viewport()->width() - used;
  std::vector<int> shown;
  for (int c : stretch_)
    if (c < h->count() && !h->isSectionHidden(c)) shown.push_back(c);
  if (free > 0 && !shown.empty()) {
    int share = free / int(shown.size());
    for (size_t i = 0; i < shown.size(); ++i) {
      // The last column takes the remainder of the division, so no gap is left: 100 free pixels
      // over three columns give 33, 33 and 34.
      int extra = i + 1 == shown.size() ? free - share * int(shown.size() - 1) : share;
      h->resizeSection(shown[i], h->sectionSize(shown[i]) + extra);
    }
  }
  fitting_ = false;
}

void TableColumns::save() {
  QByteArray state = table_->horizontalHeader()->saveState();
  zelo::Settings::standard().setValue(zelo::Value(zelo::Data(state.begin(), state.end())), key_);
}

}  // namespace ui
