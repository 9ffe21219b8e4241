// Table models of the main window. They hold snapshots and read the core's objects on the Qt thread only.
#include "app/ui/Models.h"

#include <QDateTime>
#include <algorithm>
#include <QMetaObject>
#include <QPointer>

#include "platform/base/Format.h"

namespace ui {

namespace {
QString q(const std::string& s) { return QString::fromStdString(s); }
// A missing value becomes a null QString, so its cell shows up blank.
QString q(const std::optional<std::string>& s) { return s ? q(*s) : QString(); }
}  // namespace

Reloader::Reloader(std::function<void()> reload, QObject* parent) : QObject(parent), reload_(std::move(reload)) {}

void Reloader::request() {
  // exchange returns the earlier value, so the first request of a burst posts a reload and the
  // rest return here: three announcements before the event loop turns give one reload.
  if (pending_->exchange(true)) return;
  QPointer<Reloader> self(this);
  // The posted call holds its own share of the flag, so the flag's lifetime does not depend on
  // this object.
  auto pending = pending_;
  QMetaObject::invokeMethod(
      this,
      [self, pending] {
        // Cleared before the reload, not after it: a change announced while the lists are being
        // read then posts another reload instead of being swallowed.
        pending->store(false);
        if (self) self->reload_();
      },
      Qt::QueuedConnection);
}

// ---------------------------------------------------------------- rows in place

template <class T>
void RowListModel::syncRows(std::vector<std::shared_ptr<T>>& rows, const std::vector<std::shared_ptr<T>>& next) {
  // Objects are compared by identity, and each is expected once per list. Traced with rows A B C D
  // and next D A E: B and C leave as one run (1 to 2), A D is reordered to D A, then E is inserted
  // at row 2.
  auto contains = [](const std::vector<std::shared_ptr<T>>& list, const std::shared_ptr<T>& o) {
    return std::find(list.begin(), list.end(), o) != list.end();
  };
  // Runs that left, from the bottom up so that the row numbers above stay valid.
  for (int last = int(rows.size()) - 1; last >= 0; --last) {
    if (contains(next, rows[size_t(last)])) continue;
    int first = last;
    while (first > 0 && !contains(next, rows[size_t(first - 1)])) --first;
    beginRemoveRows({}, first, last);
    rows.erase(rows.begin() + first, rows.begin() + last + 1);
    endRemoveRows();
    last = first;
  }
  // The rows that stay, in their new order; a selection moves with them.
  std::vector<std::shared_ptr<T>> kept;
  // After the removals every row left is also in next, so kept holds the same objects as rows and
  // differs at most in order.
  for (auto& o : next)
    if (contains(rows, o)) kept.push_back(o);
  if (kept != rows) {
    emit layoutAboutToBeChanged();
    // Taken after the signal, because a proxy or view may create persistent indexes in answer to
    // it, and those have to be moved too.
    const QModelIndexList before = persistentIndexList();
    QModelIndexList after;
    for (const QModelIndex& i : before) {
      // rows must still be in the old order here, since the old row number is what finds the
      // object; that is why rows is replaced only after this loop.
      auto it = std::find(kept.begin(), kept.end(), rows[size_t(i.row())]);
      after << index(int(it - kept.begin()), i.column());
    }
    rows = kept;
    changePersistentIndexList(before, after);
    emit layoutChanged();
  }
  // Runs that arrived, at their places in the new list: rows is now an ordered part of next.
  size_t k = 0;
  // At each turn the first k entries of rows and next agree. With rows A D and next A B C D, k
  // stops at 1, end runs to 3 where D matches, B and C go in as rows 1 to 2, and k resumes at D.
  while (k < next.size()) {
    if (k < rows.size() && rows[k] == next[k]) {
      ++k;
      continue;
    }
    size_t end = k;
    while (end < next.size() && (k >= rows.size() || next[end] != rows[k])) ++end;
    beginInsertRows({}, int(k), int(end) - 1);
    rows.insert(rows.begin() + std::ptrdiff_t(k), next.begin() + std::ptrdiff_t(k), next.begin() + std::ptrdiff_t(end));
    endInsertRows();
    k = end;
  }
}

template <class T>
void RowListModel::rowChanged(const std::vector<std::shared_ptr<T>>& rows, const T* object) {
  // The pointer is only compared, never followed. A queued announcement may arrive after its
  // object has left the list; it then matches no row and emits nothing.
  for (size_t r = 0; r < rows.size(); ++r)
    if (rows[r].get() == object) emit dataChanged(index(int(r), 0), index(int(r), columnCount() - 1));
}

// Announcements of one object, from any thread, as one changed row on the model's thread.
template <class Model, class T>
zelo::ObservationToken observeRow(Model* model, T& object, std::function<bool(const zelo::Change&)> wanted = nullptr) {
  QPointer<Model> self(model);
  const T* key = &object;
  return zelo::observe(object, "", [self, key, wanted](const zelo::Change& c) {
    // The filter is asked before anything is queued, so an unwanted change costs no event on the
    // model's thread.
    if (wanted && !wanted(c)) return;
    QMetaObject::invokeMethod(self, [self, key] { if (self) self->objectChanged(key); }, Qt::QueuedConnection);
  });
}

// ---------------------------------------------------------------- printers

PrinterTableModel::PrinterTableModel(QObject* parent)
    : RowListModel(parent), reloader_(new Reloader([this] { reload(); }, this)) {
  Reloader* r = reloader_;
  // Observing starts before the first read, so a printer that arrives in between causes one more
  // reload rather than being missed. The callback touches the Reloader alone, not the model's
  // rows.
  registryToken_ = zelo::observe(WENDRO_USBPrinter::classObservable(), "printers",
                                 [r](const zelo::Change&) { r->request(); });
  reload();
}

void PrinterTableModel::reload() {
  syncRows(printers_, WENDRO_USBPrinter::printers());
  observeAll();
}

void PrinterTableModel::observeAll() {
  // Addresses can serve as keys: the new list was read while the old rows were still held, so an
  // arriving printer cannot have the address of one that just left.
  std::map<const WENDRO_USBPrinter*, zelo::ObservationToken> next;
  for (auto& p : printers_) {
    auto it = tokens_.find(p.get());
    // A printer that stays keeps its token, and only arrivals are observed anew. Tokens of rows
    // that left remain in the old map and go with it at the assignment below.
    next[p.get()] = it != tokens_.end() ? std::move(it->second) : observeRow(this, *p);
  }
  tokens_ = std::move(next);
}

void PrinterTableModel::objectChanged(const WENDRO_USBPrinter* printer) { rowChanged(printers_, printer); }

// A table has no children, so a valid parent gets 0 rows.
int PrinterTableModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(printers_.size()); }
int PrinterTableModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : ColumnCount; }

WENDRO_USBPrinterPtr PrinterTableModel::printerAt(int row) const {
  // An invalid index has row -1 and ends up here as null, which data() turns into an empty value.
  return row >= 0 && row < int(printers_.size()) ? printers_[size_t(row)] : nullptr;
}

QVariant PrinterTableModel::data(const QModelIndex& index, int role) const {
  auto p = printerAt(index.row());
  if (!p || (role != Qt::DisplayRole && role != Qt::ToolTipRole)) return {};
  switch (index.column()) {
    case Printer: return q(p->makeAndModel());
    case Serial: return q(p->printerSerialNumber());
    case Status: return q(p->printerStatus());
    case USB: return q(p->status());
    case Media: return q(p->mediaName());
    case PrintsLeft: return q(p->mediaQuantity());
    // Given as a number rather than text, so that comparing values puts 9 before 10.
    case Pages: return qlonglong(p->currentPageCount());
  }
  return {};
}

QVariant PrinterTableModel::headerData(int section, Qt::Orientation o, int role) const {
  if (o != Qt::Horizontal || role != Qt::DisplayRole) return {};
  // Indexed by Column, so the titles must keep the order of that enum.
  static const char* titles[] = {"Printer", "Serial Number", "Status", "USB", "Media", "Prints Left", "Pages"};
  return section >= 0 && section < ColumnCount ? QString(titles[section]) : QVariant();
}

// ---------------------------------------------------------------- pages

PageTableModel::PageTableModel(Source source, zelo::Observable* observable, std::string key, QObject* parent)
    : RowListModel(parent), source_(std::move(source)), reloader_(new Reloader([this] { reload(); }, this)) {
  Reloader* r = reloader_;
  // Without an observable the list is read again only when reload() is called directly.
  if (observable) listToken_ = zelo::observe(*observable, std::move(key), [r](const zelo::Change&) { r->request(); });
  reload();
}

void PageTableModel::reload() {
  // Rows first, observers second: observeAll() walks the updated pages_. An empty source gives an
  // empty table.
  syncRows(pages_, source_ ? source_() : std::vector<WENDRO_PrintPagePtr>{});
  observeAll();
}

void PageTableModel::observeAll() {
  std::map<const WENDRO_PrintPage*, zelo::ObservationToken> next;
  for (auto& p : pages_) {
    auto it = tokens_.find(p.get());
    // The pictures are drawn elsewhere; no column shows them.
    next[p.get()] = it != tokens_.end() ? std::move(it->second) : observeRow(this, *p, [](const zelo::Change& c) {
      return c.key != "imagePreview" && c.key != "imageThumbnail";
    });
  }
  tokens_ = std::move(next);
}

void PageTableModel::objectChanged(const WENDRO_PrintPage* page) { rowChanged(pages_, page); }

int PageTableModel::rowOfPage(const WENDRO_PrintPagePtr& page) const {
  auto it = std::find(pages_.begin(), pages_.end(), page);
  return it == pages_.end() ? -1 : int(it - pages_.begin());
}

int PageTableModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(pages_.size()); }
int PageTableModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : ColumnCount; }

WENDRO_PrintPagePtr PageTableModel::pageAt(int row) const {
  return row >= 0 && row < int(pages_.size()) ? pages_[size_t(row)] : nullptr;
}

QVariant PageTableModel::data(const QModelIndex& index, int role) const {
  auto p = pageAt(index.row());
  if (!p || (role != Qt::DisplayRole && role != Qt::ToolTipRole)) return {};
  switch (index.column()) {
    case Job: {
      // A job that gave no page shows its job file.
      auto images = p->inputImages();
      // Either list may be null or empty, hence the second test; the first file alone names the
      // job.
      if (!images || images->empty()) images = p->fileURLs();
      return images && !images->empty() ? q(images->front().lastPathComponent()) : QString();
    }
    case Printer: {
      auto printer = p->printer();
      return printer ? q(printer->description()) : QString();
    }
    case Status: return q(p->status());
    // While it prints, nothing stands in its way.
    case Reason: return p->printer() ? QString() : q(p->reason());
    case Copies: return qlonglong(p->copies());
    case Created: {
      auto d = p->dateInit();
      if (!d) return {};
      return QDateTime::fromSecsSinceEpoch(qint64(d->unixTime())).toString("yyyy-MM-dd HH:mm:ss");
    }
  }
  return {};
}

QVariant PageTableModel::headerData(int section, Qt::Orientation o, int role) const {
  if (o != Qt::Horizontal || role != Qt::DisplayRole) return {};
  // Same order as Column, as in the printer table.
  static const char* titles[] = {"Job", "Printer", "Status", "Reason", "Copies", "Created"};
  return section >= 0 && section < ColumnCount ? QString(titles[section]) : QVariant();
}

PageFilterModel::PageFilterModel(Kind kind, PageTableModel* source, QObject* parent)
    : CountableArrayController(parent), kind_(kind), pages_(source) {
  setSourceModel(source);
  // A page whose printer changes moves between the two panes: its changed row is filtered again.
  setDynamicSortFilter(true);
}

QVariant PageFilterModel::headerData(int section, Qt::Orientation o, int role) const {
  // Only the displayed title of the first column is replaced; other sections and roles go to the
  // base class.
  if (o == Qt::Horizontal && role == Qt::DisplayRole && section == PageTableModel::Job) return paneTitle(kind_);
  return CountableArrayController::headerData(section, o, role);
}

bool PageFilterModel::filterAcceptsRow(int row, const QModelIndex&) const {
  // The row is the source model's, so the page is asked of pages_ and not of this class's own
  // pageAt(), which takes arranged rows.
  auto p = pages_->pageAt(row);
  if (!p) return false;
  bool hasPrinter = p->printer() != nullptr;
  return kind_ == Kind::Printing ? hasPrinter : !hasPrinter;
}

WENDRO_PrintPagePtr PageFilterModel::pageAt(int row) const {
  if (row < 0 || row >= rowCount()) return nullptr;
  // The arranged row is mapped back first: with sorting or filtering, row 0 here may be row 4 of
  // the source.
  return pages_->pageAt(mapToSource(index(row, 0)).row());
}

std::vector<WENDRO_PrintPagePtr> PageFilterModel::arrangedPages() const {
  std::vector<WENDRO_PrintPagePtr> out;
  for (int r = 0; r < rowCount(); ++r) out.push_back(pageAt(r));
  return out;
}

PrinterSortModel::PrinterSortModel(PrinterTableModel* source, QObject* parent)
    : CountableArrayController(parent), printers_(source) {
  setSourceModel(source);
  // A printer's changed row is sorted again, so its position here can move without any change in
  // the source order.
  setDynamicSortFilter(true);
}

WENDRO_USBPrinterPtr PrinterSortModel::printerAt(int row) const {
  if (row < 0 || row >= rowCount()) return nullptr;
  // A row number from the view is valid only through this mapping; used directly on printers_, it
  // could pick another printer once the view is sorted.
  return printers_->printerAt(mapToSource(index(row, 0)).row());
}

std::vector<WENDRO_USBPrinterPtr> PrinterSortModel::arrangedPrinters() const {
  std::vector<WENDRO_USBPrinterPtr> out;
  for (int r = 0; r < rowCount(); ++r) out.push_back(printerAt(r));
  return out;
}

}  // namespace ui
