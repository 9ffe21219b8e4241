// Table models of the main window. They hold snapshots and read the core's objects on the Qt thread only.
#include "app/ui/Models.h"

#include <QDateTime>
#include <QMetaObject>
#include <QPointer>

#include "platform/base/Format.h"

namespace ui {

namespace {
QString q(const std::string& s) { return QString::fromStdString(s); }
QString q(const std::optional<std::string>& s) { return s ? q(*s) : QString(); }
}  // namespace

Reloader::Reloader(std::function<void()> reload, QObject* parent) : QObject(parent), reload_(std::move(reload)) {}

void Reloader::request() {
  if (pending_->exchange(true)) return;
  QPointer<Reloader> self(this);
  auto pending = pending_;
  QMetaObject::invokeMethod(
      this,
      [self, pending] {
        pending->store(false);
        if (self) self->reload_();
      },
      Qt::QueuedConnection);
}

// ---------------------------------------------------------------- printers

PrinterTableModel::PrinterTableModel(QObject* parent)
    : QAbstractTableModel(parent), reloader_(new Reloader([this] { reload(); }, this)) {
  Reloader* r = reloader_;
  registryToken_ = zelo::observe(WENDRO_USBPrinter::classObservable(), "printers",
                                 [r](const zelo::Change&) { r->request(); });
  reload();
}

void PrinterTableModel::reload() {
  beginResetModel();
  printers_ = WENDRO_USBPrinter::printers();
  endResetModel();
  observeAll();
}

void PrinterTableModel::observeAll() {
  tokens_.clear();
  for (auto& p : printers_) {
    Reloader* r = reloader_;
    // Only a changed value is shown again; the rows stay, so no reset is needed.
    QPointer<PrinterTableModel> self(this);
    tokens_.push_back(zelo::observe(*p, "", [self, r](const zelo::Change&) {
      QMetaObject::invokeMethod(r, [self] {
        if (self && !self->printers_.empty())
          emit self->dataChanged(self->index(0, 0), self->index(int(self->printers_.size()) - 1, ColumnCount - 1));
      }, Qt::QueuedConnection);
    }));
  }
}

int PrinterTableModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(printers_.size()); }
int PrinterTableModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : ColumnCount; }

WENDRO_USBPrinterPtr PrinterTableModel::printerAt(int row) const {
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
    case Pages: return qlonglong(p->currentPageCount());
  }
  return {};
}

QVariant PrinterTableModel::headerData(int section, Qt::Orientation o, int role) const {
  if (o != Qt::Horizontal || role != Qt::DisplayRole) return {};
  static const char* titles[] = {"Printer", "Serial Number", "Status", "USB", "Media", "Prints Left", "Pages"};
  return section >= 0 && section < ColumnCount ? QString(titles[section]) : QVariant();
}

// ---------------------------------------------------------------- pages

PageTableModel::PageTableModel(Source source, zelo::Observable* observable, std::string key, QObject* parent)
    : QAbstractTableModel(parent), source_(std::move(source)), reloader_(new Reloader([this] { reload(); }, this)) {
  Reloader* r = reloader_;
  if (observable) listToken_ = zelo::observe(*observable, std::move(key), [r](const zelo::Change&) { r->request(); });
  reload();
}

void PageTableModel::reload() {
  auto next = source_ ? source_() : std::vector<WENDRO_PrintPagePtr>{};
  if (next == pages_) {
    // Same pages: their printers or statuses changed, which moves rows between the two filters.
    if (!pages_.empty()) emit dataChanged(index(0, 0), index(int(pages_.size()) - 1, ColumnCount - 1));
    return;
  }
  beginResetModel();
  pages_ = std::move(next);
  endResetModel();
  tokens_.clear();
  for (auto& p : pages_) {
    Reloader* r = reloader_;
    tokens_.push_back(zelo::observe(*p, "", [r](const zelo::Change& c) {
      if (c.key != "imagePreview" && c.key != "imageThumbnail") r->request();
    }));
  }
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
      if (!images || images->empty()) images = p->fileURLs();
      return images && !images->empty() ? q(images->front().lastPathComponent()) : QString();
    }
    case Printer: {
      auto printer = p->printer();
      return printer ? q(printer->description()) : QString();
    }
    case Status: return q(p->status());
    case Reason: return q(p->reason());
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
  static const char* titles[] = {"Job", "Printer", "Status", "Reason", "Copies", "Created"};
  return section >= 0 && section < ColumnCount ? QString(titles[section]) : QVariant();
}

PageFilterModel::PageFilterModel(Kind kind, PageTableModel* source, QObject* parent)
    : CountableArrayController(parent), kind_(kind), pages_(source) {
  setSourceModel(source);
  setDynamicSortFilter(true);
  // A page whose printer changes moves between the two panes.
  connect(source, &QAbstractItemModel::dataChanged, this, [this] { invalidateFilter(); });
}

bool PageFilterModel::filterAcceptsRow(int row, const QModelIndex&) const {
  auto p = pages_->pageAt(row);
  if (!p) return false;
  bool hasPrinter = p->printer() != nullptr;
  return kind_ == Kind::Printing ? hasPrinter : !hasPrinter;
}

WENDRO_PrintPagePtr PageFilterModel::pageAt(int row) const {
  if (row < 0 || row >= rowCount()) return nullptr;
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
  setDynamicSortFilter(true);
}

WENDRO_USBPrinterPtr PrinterSortModel::printerAt(int row) const {
  if (row < 0 || row >= rowCount()) return nullptr;
  return printers_->printerAt(mapToSource(index(row, 0)).row());
}

std::vector<WENDRO_USBPrinterPtr> PrinterSortModel::arrangedPrinters() const {
  std::vector<WENDRO_USBPrinterPtr> out;
  for (int r = 0; r < rowCount(); ++r) out.push_back(printerAt(r));
  return out;
}

}  // namespace ui
