// The main window's panes: the three tables in one split view held at their wanted heights, the
// suspend toggle and its state title, the selection rule between the job tables and the preview.
#include "app/ui/MainWindow.h"

#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QMenuBar>
#include <QScrollBar>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include "app/ui/PreviewPanel.h"
#include "app/ui/TableColumns.h"
#include "core/WENDRO_ApplicationServices.h"
#include "platform/base/Format.h"
#include "platform/settings/Settings.h"
#include "support/Logger.h"

namespace ui {

namespace {
// The heights PaneGeometry works with, read afresh from the table at each call because header,
// frame and scroll bar can change with layout and style. The larger of the header's height and its
// size hint is taken, so a header not laid out yet still counts at the height it asks for.
PaneGeometry::TableMetrics metrics(QTableView* t) {
  PaneGeometry::TableMetrics m;
  QHeaderView* h = t->horizontalHeader();
  m.headerHeight = h->isHidden() ? 0 : std::max(h->height(), h->sizeHint().height());
  m.rowHeight = t->verticalHeader()->defaultSectionSize();
  m.intercellHeight = 0;  // Qt draws the grid inside the row
  // The frame, and the horizontal scroll bar once the columns are wider than the table shows: both
  // take height from the rows.
  const int frame = 2 * t->frameWidth();
  // Decided from the widths, not from whether the bar shows at the moment. With a frame width of 1
  // and a table 300 wide, 298 is left for the columns: a header length of 299 counts the bar's
  // height, one of 298 does not.
  const Qt::ScrollBarPolicy bar = t->horizontalScrollBarPolicy();
  const bool scrolls = bar == Qt::ScrollBarAlwaysOn ||
                       (bar == Qt::ScrollBarAsNeeded && t->horizontalHeader()->length() > t->width() - frame);
  m.chromeHeight = frame + (scrolls ? t->horizontalScrollBar()->sizeHint().height() : 0);
  return m;
}

QTableView* makeTable(QAbstractItemModel* model, const char* name) {
  auto* t = new QTableView;
  t->setObjectName(name);
  t->setModel(model);
  t->setSortingEnabled(true);
  // Turning sorting on sorts at once by the header's current section; column -1 asks the model for
  // its own order again, until the operator clicks a header.
  t->sortByColumn(-1, Qt::AscendingOrder);
  t->setSelectionBehavior(QAbstractItemView::SelectRows);
  t->verticalHeader()->hide();
  t->horizontalHeader()->setSectionsMovable(true);
  // Table and header now emit customContextMenuRequested instead of handling the request
  // themselves; buildContextMenus connects to both signals.
  t->setContextMenuPolicy(Qt::CustomContextMenu);
  t->horizontalHeader()->setContextMenuPolicy(Qt::CustomContextMenu);
  return t;
}
}  // namespace

MainWindow::MainWindow(MainWindowServices services, QWidget* parent)
    : QMainWindow(parent),
      services_(std::move(services)),
      printerModel_(new PrinterTableModel(this)),
      printerSort_(new PrinterSortModel(printerModel_, this)),
      pageModel_(new PageTableModel(services_.pagesPrinting, services_.pagesObservable, "pagesPrinting", this)),
      pagesPrintingModel_(new PageFilterModel(PageFilterModel::Kind::Printing, pageModel_, this)),
      pagesWaitingModel_(new PageFilterModel(PageFilterModel::Kind::Waiting, pageModel_, this)),
      undo_(new QUndoStack(this)),
      preview_(new PreviewPanel(this)) {
  setObjectName("mainWindow");
  // The tables must exist before the context menus and the connections below, which use them and
  // their selection models. makeTable has set the models by then; setting another model later
  // would give a table a new selection model without these connections.
  buildWindow();
  buildMenus();
  buildContextMenus();

  // The two selection rules, then the heights that follow the row counts.
  connect(waiting_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          [this] { selectionChanged(pagesWaitingModel_, waiting_, printing_); });
  connect(printing_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          [this] { selectionChanged(pagesPrintingModel_, printing_, waiting_); });
  // Each f must renew its stored height before it calls layoutPanes, because splitState hands on
  // the stored heights and does not recalculate them.
  auto rows = [this](QAbstractItemModel* m, std::function<void()> f) {
    connect(m, &QAbstractItemModel::rowsInserted, this, f);
    connect(m, &QAbstractItemModel::rowsRemoved, this, f);
    connect(m, &QAbstractItemModel::modelReset, this, f);
    connect(m, &QAbstractItemModel::layoutChanged, this, f);
  };
  rows(pagesPrintingModel_, [this] { makeHeightPrintingJobs(); layoutPanes(); });
  rows(pagesWaitingModel_, [this] { makeHeightProblemJobs(); layoutPanes(); });
  rows(printerSort_, [this] {
    makeHeightPrinters();
    layoutPanes();
  });
  // Columns fitted to new rows, or resized, may bring up a horizontal scroll bar or take it away.
  auto columns = [this](QTableView* t, std::function<void()> f) {
    connect(t->horizontalHeader(), &QHeaderView::sectionResized, this, f);
    connect(t->horizontalHeader(), &QHeaderView::sectionCountChanged, this, f);
  };
  columns(printing_, [this] { makeHeightPrintingJobs(); layoutPanes(); });
  columns(waiting_, [this] { makeHeightProblemJobs(); layoutPanes(); });
  columns(printers_, [this] { makeHeightPrinters(); layoutPanes(); });
  // The printers' selection is not kept across a change: inserted printers are selected, and the
  // selection is never empty while there are printers.
  connect(printerSort_, &QAbstractItemModel::rowsInserted, this, [this](const QModelIndex&, int first, int last) {
    QItemSelection inserted(printerSort_->index(first, 0), printerSort_->index(last, printerSort_->columnCount() - 1));
    printers_->selectionModel()->select(inserted, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  });
  // The row that moved up into the gap is selected, or the last one when the end was removed: of
  // three rows, removing row 2 leaves a count of 2, and min(2, 1) selects row 1.
  connect(printerSort_, &QAbstractItemModel::rowsRemoved, this, [this](const QModelIndex&, int first, int) {
    if (!printers_->selectionModel()->hasSelection() && printerSort_->rowCount() > 0)
      printers_->selectRow(std::min(first, printerSort_->rowCount() - 1));
  });
  // Printers already in the model came before the rowsInserted handler was connected, so the first
  // selection is made here.
  if (printerSort_->rowCount() > 0) printers_->selectRow(0);
  connect(split_, &QSplitter::splitterMoved, this, [this] { layoutPanes(); });

  // The three keys are those updateWindowTitle reads. The update is queued on qApp, so the widgets
  // are touched from the application's event loop whichever thread reports the change. The window
  // may be destroyed before the queued call runs, hence the QPointer tested inside it.
  settingsToken_ = zelo::observe(zelo::Settings::standard(), "", [self = QPointer<MainWindow>(this)](const zelo::Change& c) {
    if (c.key != kAllPrintersSuspended && c.key != kPrefActuallySendPrintCommand && c.key != "prefMainWindowTitleString")
      return;
    QMetaObject::invokeMethod(qApp, [self] { if (self) self->updateWindowTitle(); }, Qt::QueuedConnection);
  });
  makeHeightPrinters();
  makeHeightPrintingJobs();
  makeHeightProblemJobs();
  updateWindowTitle();
  resize(900, 640);
}

MainWindow::~MainWindow() = default;

void MainWindow::buildWindow() {
  printers_ = makeTable(printerSort_, "tableViewPrinters");
  printing_ = makeTable(pagesPrintingModel_, "tableViewPrinting");
  waiting_ = makeTable(pagesWaitingModel_, "tableViewWaiting");
  // Long texts (names, statuses) take the width the short columns leave.
  new TableColumns(printers_, {PrinterTableModel::Printer, PrinterTableModel::Status},
                   TableColumns::settingsKeyFor(printers_->objectName()));
  // The settings key is derived from the object name, so makeTable must have named the tables
  // before this; a renamed table would look under another key.
  for (QTableView* t : {printing_, waiting_})
    new TableColumns(t, {PageTableModel::Job, PageTableModel::Status}, TableColumns::settingsKeyFor(t->objectName()));

  printersPane_ = new QWidget;
  auto* bar = new QHBoxLayout;
  bar->setContentsMargins(6, 4, 6, 0);
  suspend_ = new QPushButton;
  suspend_->setObjectName("togglePrintersSuspended");
  suspend_->setToolTip("Suspend or resume every printer");
  suspendLabel_ = new QLabel;
  suspendLabel_->setObjectName("titlePrintersSuspended");
  auto* previewButton = new QPushButton("Preview");
  previewButton->setObjectName("toggleQuickLookPreviewPanel");
  bar->addWidget(suspend_);
  bar->addWidget(suspendLabel_, 1);
  bar->addWidget(previewButton);
  auto* col = new QVBoxLayout(printersPane_);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(2);
  col->addLayout(bar);
  col->addWidget(printers_);
  connect(suspend_, &QPushButton::clicked, this, [this] { togglePrintersSuspended(); });
  connect(previewButton, &QPushButton::clicked, this, [this] { toggleQuickLookPreviewPanel(); });

  split_ = new QSplitter(Qt::Vertical);
  split_->setObjectName("splitViewPrintJobs");
  split_->setChildrenCollapsible(false);
  // The order of these three calls fixes the indexes in split_->sizes(): 0 printers, 1 printing, 2
  // waiting. layoutPanes relies on it.
  split_->addWidget(printersPane_);
  split_->addWidget(printing_);
  split_->addWidget(waiting_);
  setCentralWidget(split_);

  connect(printers_, &QTableView::doubleClicked, this,
          [this](const QModelIndex& i) { openPrinterInfoWindowForRow(printers_, i.row()); });
  for (QTableView* t : {printing_, waiting_}) {
    // The table is passed along because showQuickLookPreviewPanel picks the model by comparing
    // this pointer.
    connect(t, &QTableView::activated, this, [this, t] { showQuickLookPreviewPanel(t); });
  }
}

// ---------------------------------------------------------------- heights and dividers

void MainWindow::makeHeightPrinters() {
  // Chrome is what the pane needs besides the table: the button bar and the spacing. Once the
  // window has been shown it is measured as a difference of heights; before that these heights
  // mean nothing yet, so the bar's size hint plus the layout's spacing of 2 stands for it.
  double chrome = printersPane_->height() - printers_->height();
  if (!laidOut_) chrome = printersPane_->layout()->itemAt(0)->sizeHint().height() + 2;
  heightPrinters_ = PaneGeometry::heightPrinters(printerSort_->rowCount(), chrome, metrics(printers_));
}

void MainWindow::makeHeightPrintingJobs() {
  // Of the three heights only this one also depends on the splitter's height, so it must be
  // renewed when the window is resized.
  heightPrintingJobs_ = PaneGeometry::heightPrintingJobs(pagesPrintingModel_->rowCount(), metrics(printing_), split_->height());
}

void MainWindow::makeHeightProblemJobs() {
  heightProblemJobs_ = PaneGeometry::heightProblemJobs(pagesWaitingModel_->rowCount(), metrics(waiting_));
}

PaneGeometry::Split MainWindow::splitState() const {
  PaneGeometry::Split s;
  s.thick = split_->handleWidth();
  // A stored printers' height of 0 gives the pane a quarter of the splitter as its minimum. With a
  // splitter 600 high and handles of 5, minPos is 150 + 5 = 155 and maxPos is 595.
  double h0 = heightPrinters_ == 0 ? split_->height() / 4.0 : heightPrinters_;
  s.minPos = h0 + s.thick;
  s.maxPos = split_->height() - s.thick;
  s.heightPrinters = heightPrinters_;
  s.heightPrintingJobs = heightPrintingJobs_;
  s.heightProblemJobs = heightProblemJobs_;
  s.printing = metrics(printing_);
  s.waiting = metrics(waiting_);
  s.waitingCount = pagesWaitingModel_->rowCount();
  return s;
}

void MainWindow::layoutPanes() {
  // The code below indexes sizes and adds heights, so it needs exactly three panes stacked
  // vertically.
  if (split_->count() != 3 || split_->orientation() != Qt::Vertical) return;
  QList<int> sizes = split_->sizes();
  double thick = split_->handleWidth();
  // The top edge of the waiting pane: with panes of 150 and 200 and handles of 5 it lies at 360.
  // After a drag the sizes already hold the operator's new position, which PaneGeometry::resize
  // then brings within the rules.
  double bottomY = sizes[0] + thick + sizes[1] + thick;
  PaneGeometry::Frames f = PaneGeometry::resize(split_->height(), bottomY, splitState());
  QList<int> want{int(f.topHeight), std::max(0, int(f.middleHeight)), std::max(0, int(f.bottomHeight))};
  if (want != sizes) {
    // splitterMoved is connected to this method; with the signals blocked, setting the sizes
    // cannot call back into it.
    QSignalBlocker b(split_);
    split_->setSizes(want);
  }
}

void MainWindow::resizeEvent(QResizeEvent* e) {
  QMainWindow::resizeEvent(e);
  // The printing pane's height is calculated from the splitter's height, so it is renewed before
  // the panes are laid out.
  makeHeightPrintingJobs();
  makeHeightProblemJobs();  // a narrower table may need a horizontal scroll bar
  layoutPanes();
}

void MainWindow::closeEvent(QCloseEvent* e) {
  if (!services_.closeRequested) return QMainWindow::closeEvent(e);
  // The event is ignored, so the window stays open until the application acts on the request.
  e->ignore();
  services_.closeRequested();
}

void MainWindow::showEvent(QShowEvent* e) {
  QMainWindow::showEvent(e);
  // Set before the heights are made, so that makeHeightPrinters measures the real widgets from now
  // on instead of using the size hint.
  laidOut_ = true;
  makeHeightPrinters();
  makeHeightPrintingJobs();
  makeHeightProblemJobs();
  layoutPanes();
}

// ---------------------------------------------------------------- suspend toggle

QString MainWindow::titlePrintersSuspended() {
  auto& s = zelo::Settings::standard();
  // The two parts join without a space: suspended with printing switched off gives "(NOT
  // RUNNING)[DEBUG-MODE NO ACTUAL PRINTS]", running normally gives just "(RUNNING)".
  return QString::fromStdString(zelo::Format("%@%@", s.boolForKey(kAllPrintersSuspended) ? "(NOT RUNNING)" : "(RUNNING)",
                                             s.boolForKey(kPrefActuallySendPrintCommand) ? "" : "[DEBUG-MODE NO ACTUAL PRINTS]"));
}

QColor MainWindow::colorPrintersSuspended() {
  return zelo::Settings::standard().boolForKey(kAllPrintersSuspended) ? QColor(Qt::red) : QColor(Qt::gray);
}

QIcon MainWindow::imagePrintersSuspended() const {
  // The icon shows what a click will do, not the present state: play while suspended, pause while
  // running. Without a themed icon the style's own is used.
  bool suspended = zelo::Settings::standard().boolForKey(kAllPrintersSuspended);
  QIcon themed = QIcon::fromTheme(suspended ? "media-playback-start" : "media-playback-pause");
  if (!themed.isNull()) return themed;
  return style()->standardIcon(suspended ? QStyle::SP_MediaPlay : QStyle::SP_MediaPause);
}

void MainWindow::togglePrintersSuspended() {
  bool s = !zelo::Settings::standard().boolForKey(kAllPrintersSuspended);
  // Every printer follows the setting, as it does when another program writes it (the registry's
  // watch of the setting).
  zelo::Settings::standard().setValue(zelo::Value(s), kAllPrintersSuspended);
  // The settings observer queues the same update; this call shows the new state without waiting
  // for it.
  updateWindowTitle();
}

void MainWindow::updateWindowTitle() {
  QString state = titlePrintersSuspended();
  suspendLabel_->setText(state);
  QPalette pal = suspendLabel_->palette();
  pal.setColor(QPalette::WindowText, colorPrintersSuspended());
  suspendLabel_->setPalette(pal);
  suspend_->setIcon(imagePrintersSuspended());
  std::string title = zelo::Settings::standard().stringForKey("prefMainWindowTitleString");
  setWindowTitle((title.empty() ? QString("Zelo-Halden") : QString::fromStdString(title)) + " " + state);
}

// ---------------------------------------------------------------- selection and preview

void MainWindow::selectionChanged(PageFilterModel* mine, QTableView* myTable, QTableView* otherTable) {
  QModelIndexList rows = myTable->selectionModel()->selectedRows();
  // selectedRows promises no row order. Sorted, the topmost row is previewed: with rows 5 and 2
  // selected, that of row 2.
  std::sort(rows.begin(), rows.end());
  WENDRO_PrintPagePtr first = rows.isEmpty() ? nullptr : mine->pageAt(rows.front().row());
  // Only the table with the focus sets the preview. Clearing the other table below emits its
  // selectionChanged too, and that call ends here, so the two tables do not clear each other in
  // turn.
  if (myTable->window()->focusWidget() != myTable || first == pagePreview_) return;
  if (first) {
    otherTable->clearSelection();
    tableViewPreview_ = myTable;
  } else {
    // Hiding waits for the next turn of the event loop and tests the visibility again then. Until
    // it runs, a visible panel is given the null page below.
    QTimer::singleShot(0, this, [this] {
      if (preview_->isVisible()) preview_->hide();
    });
  }
  pagePreview_ = first;
  if (preview_->isVisible()) preview_->setPage(pagePreview_);
}

void MainWindow::showQuickLookPreviewPanel(QTableView* sender) {
  PageFilterModel* model = sender == waiting_ ? pagesWaitingModel_ : sender == printing_ ? pagesPrintingModel_ : nullptr;
  if (!model) return;
  QModelIndexList rows = sender->selectionModel()->selectedRows();
  std::sort(rows.begin(), rows.end());
  auto page = rows.isEmpty() ? nullptr : model->pageAt(rows.front().row());
  if (!page) return;
  // Remembered even when the panel is then closed, so toggleQuickLookPreviewPanel can open the
  // same page again.
  pagePreview_ = page;
  tableViewPreview_ = sender;
  if (preview_->isVisible()) preview_->setPage(page);
  else preview_->open(page);
}

void MainWindow::toggleQuickLookPreviewPanel() {
  // Hiding keeps pagePreview_; with no page remembered, a hidden panel stays hidden.
  if (preview_->isVisible()) preview_->hide();
  else if (pagePreview_) preview_->open(pagePreview_);
}

}  // namespace ui
