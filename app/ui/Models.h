#pragma once
// Qt table models over the printer registry and the live pages, and the two filters that split the
// pages into the jobs printing ("printer != nil") and the jobs waiting ("printer == nil").
//
// The registry and the pages announce their changes through observation, sometimes off the main
// thread (a printer's USB status); the models never read them there: every announcement only asks
// the model, on the Qt thread, to read again. Rows change in place (inserted, removed, changed), never
// by a reset, so that a selection stays on the objects it was made on while the lists change.
#include "app/ui/CountableControllers.h"
#include <QAbstractTableModel>
#include <QSortFilterProxyModel>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "core/WENDRO_PrintPage.h"
#include "core/WENDRO_USBPrinter.h"
#include "platform/base/Observable.h"

namespace ui {

// Coalesces announcements from any thread into one reload on the object's thread.
class Reloader : public QObject {
  Q_OBJECT
 public:
  explicit Reloader(std::function<void()> reload, QObject* parent = nullptr);
  // Safe from any thread.
  void request();

 private:
  std::function<void()> reload_;
  std::shared_ptr<std::atomic<bool>> pending_ = std::make_shared<std::atomic<bool>>(false);
};

// A table whose rows are a list of objects, brought up to date in place: removed runs, reordered
// survivors (persistent indexes follow), inserted runs.
class RowListModel : public QAbstractTableModel {
  Q_OBJECT
 public:
  using QAbstractTableModel::QAbstractTableModel;

 protected:
  template <class T>
  void syncRows(std::vector<std::shared_ptr<T>>& rows, const std::vector<std::shared_ptr<T>>& next);
  // Every column of the row that shows this object, when it is shown.
  template <class T>
  void rowChanged(const std::vector<std::shared_ptr<T>>& rows, const T* object);
};

class PrinterTableModel : public RowListModel {
  Q_OBJECT
 public:
  enum Column { Printer, Serial, Status, USB, Media, PrintsLeft, Pages, ColumnCount };
  explicit PrinterTableModel(QObject* parent = nullptr);
  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation o, int role) const override;
  WENDRO_USBPrinterPtr printerAt(int row) const;
  const std::vector<WENDRO_USBPrinterPtr>& printers() const { return printers_; }
  // Reads the registry again (at once): rows in and out, each printer observed while it is shown.
  void reload();
  // One printer's record changed: its row is read again.
  void objectChanged(const WENDRO_USBPrinter* printer);

 private:
  void observeAll();
  std::vector<WENDRO_USBPrinterPtr> printers_;
  std::map<const WENDRO_USBPrinter*, zelo::ObservationToken> tokens_;
  zelo::ObservationToken registryToken_;
  Reloader* reloader_;
};

class PageTableModel : public RowListModel {
  Q_OBJECT
 public:
  enum Column { Job, Printer, Status, Reason, Copies, Created, ColumnCount };
  using Source = std::function<std::vector<WENDRO_PrintPagePtr>()>;
  // The pages come from source; observable announces their list's changes under key.
  PageTableModel(Source source, zelo::Observable* observable, std::string key, QObject* parent = nullptr);
  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation o, int role) const override;
  WENDRO_PrintPagePtr pageAt(int row) const;
  int rowOfPage(const WENDRO_PrintPagePtr& page) const;
  // Reads the list again (at once): rows in and out, each page observed while it is shown.
  void reload();
  // One page changed (status, printer, reason...): its row is read again.
  void objectChanged(const WENDRO_PrintPage* page);

 private:
  void observeAll();
  Source source_;
  std::vector<WENDRO_PrintPagePtr> pages_;
  std::map<const WENDRO_PrintPage*, zelo::ObservationToken> tokens_;
  zelo::ObservationToken listToken_;
  Reloader* reloader_;
};

// The filter "(printer != nil)" or "(printer == nil)" over a PageTableModel, sortable by any column.
class PageFilterModel : public CountableArrayController {
  Q_OBJECT
 public:
  enum class Kind { Printing, Waiting };
  PageFilterModel(Kind kind, PageTableModel* source, QObject* parent = nullptr);
  Kind kind() const { return kind_; }
  WENDRO_PrintPagePtr pageAt(int row) const;
  // The pages in their arranged order.
  std::vector<WENDRO_PrintPagePtr> arrangedPages() const;
  QString predicateFormat() const { return kind_ == Kind::Printing ? "(printer != nil)" : "(printer == nil)"; }
  // The pane's title heads its first column.
  QVariant headerData(int section, Qt::Orientation o, int role) const override;
  static QString paneTitle(Kind kind) { return kind == Kind::Printing ? "Jobs Printing" : "Jobs Waiting"; }

 protected:
  bool filterAcceptsRow(int row, const QModelIndex& parent) const override;

 private:
  Kind kind_;
  PageTableModel* pages_;
};

// The printers in a sortable view; every command on a row acts on that row's printer.
class PrinterSortModel : public CountableArrayController {
  Q_OBJECT
 public:
  PrinterSortModel(PrinterTableModel* source, QObject* parent = nullptr);
  WENDRO_USBPrinterPtr printerAt(int row) const;
  std::vector<WENDRO_USBPrinterPtr> arrangedPrinters() const;

 private:
  PrinterTableModel* printers_;
};

}  // namespace ui
