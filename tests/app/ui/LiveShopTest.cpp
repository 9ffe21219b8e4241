// The main window on the application controller itself, with emulated DNP printers printing a stream
// of jobs: what the operator has selected stays selected while jobs arrive, print and are filed; a
// job moves from the waiting pane to the printing pane when a printer for it comes; the rows read
// each page's and printer's changes as they happen; a waiting job says what keeps it waiting.
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QSignalSpy>
#include <QTest>
#include <fstream>

#include "app/ui/MainWindow.h"
#include "tests/app/AppFixture.h"
#include "tests/support/FolderNames.h"

using ui::MainWindow;
using ui::PageTableModel;
using ui::PrinterTableModel;

namespace {

struct LiveShopTest : AppFixture {
  std::unique_ptr<MainWindow> w;

  void SetUp() override {
    AppFixture::SetUp();
    // The trash of this home: Qt puts a trash it cannot make here somewhere else.
    fs::create_directories(home / "data" / "Trash");
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    zelo::Settings::standard().setValue(zelo::Value(false), "prefActuallySendPrintCommand");
    fs::create_directories(jobs());
  }
  void TearDown() override {
    w.reset();
    pump();
    AppFixture::TearDown();
  }

  void openWindow() {
    ui::MainWindowServices s;
    std::weak_ptr<AppDelegate> weak = app;
    s.pagesPrinting = [weak] {
      auto a = weak.lock();
      return a ? a->pagesPrinting() : std::vector<WENDRO_PrintPagePtr>{};
    };
    s.pagesObservable = app.get();
    w = std::make_unique<MainWindow>(s);
    w->show();
    pump();
  }
  static void pump() {
    for (int i = 0; i < 3; ++i) {
      QCoreApplication::processEvents();
      dispatch::settle(0.02);
    }
    QCoreApplication::processEvents();
  }
  // The clock moved on in steps, the windows kept up, until pred holds (at most `seconds` of it).
  bool runUntil(const std::function<bool()>& pred, double seconds = 120) {
    for (double t = 0; t < seconds && !pred(); t += 0.25) {
      advance(0.25);
      pump();
    }
    return pred();
  }

  // A job package; copies above what a roll holds keep it waiting.
  fs::path job(const std::string& name, int32_t media = 30, int32_t multicut = 2, int64_t copies = 1) {
    fs::path pkg = package(jobs(), name, media, multicut);
    if (copies == 1) return pkg;
    std::ifstream in(pkg / "printpage.printpage", std::ios::binary);
    auto page = WENDRO_PrintPage::printPageWithArchiveData(zelo::Data(std::istreambuf_iterator<char>(in), {}));
    page->setCopies(copies);
    auto data = page->archivedData();
    std::ofstream(pkg / "printpage.printpage", std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data->data()), static_cast<std::streamsize>(data->size()));
    return pkg;
  }
  WENDRO_PrintPagePtr livePage(const std::string& name) {
    for (auto& p : app->pagesPrinting())
      if (auto f = p->fileURLs(); f && !f->empty() && f->front().lastPathComponent() == name + ".zeloprintjob") return p;
    return nullptr;
  }
  static std::vector<WENDRO_PrintPagePtr> selected(QTableView* t, ui::PageFilterModel* m) {
    std::vector<WENDRO_PrintPagePtr> out;
    for (const QModelIndex& i : t->selectionModel()->selectedRows()) out.push_back(m->pageAt(i.row()));
    return out;
  }
  static QString cell(QAbstractItemModel* m, int row, int column) { return m->index(row, column).data().toString(); }
};

TEST_F(LiveShopTest, TheSelectionStaysOnItsJobWhileJobsArrivePrintAndLeave) {
  auto a = ready("DS620", 31, "SNA");
  job("poster", 51, 7);  // no 8x12 roll yet: it waits
  job("first");
  rescan();
  openWindow();
  auto poster = livePage("poster");
  ASSERT_TRUE(poster);
  ui::PageFilterModel* waiting = w->controllerPagesWaiting();
  ASSERT_EQ(waiting->rowCount(), 1);
  w->tableViewWaiting()->selectRow(0);
  ASSERT_EQ(selected(w->tableViewWaiting(), waiting), std::vector<WENDRO_PrintPagePtr>{poster});
  QString pagesBefore = cell(w->arrayControllerPrinters(), 0, PrinterTableModel::Pages);
  // The table reads its cells when it is told a row changed: that is when the operator sees it.
  QSignalSpy printerRowChanged(w->arrayControllerPrinters(), &QAbstractItemModel::dataChanged);

  // A stream of jobs: each arrives, prints on the DS620 and is filed; the poster stays selected.
  for (int n = 0; n < 3; ++n) {
    job("stream-" + std::to_string(n));
    rescan();
    pump();
    EXPECT_EQ(selected(w->tableViewWaiting(), waiting), std::vector<WENDRO_PrintPagePtr>{poster}) << "after job " << n << " arrived";
    ASSERT_TRUE(runUntil([&] { return folderNames(printed()).size() == size_t(n) + 2; }));
    EXPECT_EQ(selected(w->tableViewWaiting(), waiting), std::vector<WENDRO_PrintPagePtr>{poster}) << "after job " << n << " was filed";
  }
  EXPECT_EQ(cell(w->arrayControllerPrinters(), 0, PrinterTableModel::Pages), QString::number(a.printer->currentPageCount()));
  EXPECT_NE(cell(w->arrayControllerPrinters(), 0, PrinterTableModel::Pages), pagesBefore);
  EXPECT_FALSE(printerRowChanged.isEmpty()) << "the printer's row follows its record";

  // The operator deletes the selected job: it goes to the trash and leaves the pane.
  w->deleteSelectedPages();
  pump();
  ASSERT_EQ(presenter->alerts.size(), 1u);
  EXPECT_EQ(presenter->alerts[0].messageText, "Really Move Selected Job files to the Trash?");
  EXPECT_FALSE(fs::exists(jobs() / "poster.zeloprintjob"));
  rescan();
  EXPECT_TRUE(runUntil([&] { return waiting->rowCount() == 0; }, 2));
  EXPECT_EQ(folderNames(printed()).size(), 4u) << "only the selected job was deleted";
}

// Serial numbers of their own: a printer's queue announcements are collapsed under its serial number.
TEST_F(LiveShopTest, AWaitingJobMovesToThePrintingPaneWhenItsPrinterComesAndSaysWhyItWaited) {
  auto a = ready("DS620", 31, "SNC");
  auto b = ready("DS820", 51, "SND");
  a.printer->setSuspended(true);  // its pages stay queued where the test sees them
  b.printer->setSuspended(true);
  job("small");
  job("reprints", 30, 2, 500);  // the roll holds fewer prints
  rescan();
  openWindow();
  ui::PageFilterModel* printing = w->controllerPagesPrinting();
  ui::PageFilterModel* waiting = w->controllerPagesWaiting();
  ASSERT_EQ(printing->rowCount(), 1);
  ASSERT_EQ(waiting->rowCount(), 1);
  EXPECT_EQ(cell(printing, 0, PageTableModel::Reason), "") << "nothing stands in the way of a page that prints";
  EXPECT_EQ(cell(waiting, 0, PageTableModel::Reason), "No Printer with Enough Media for 500 copies")
      << "the reason of the printer that came nearest";

  // A fresh roll with room for the reprints: the waiting row moves to the printing pane.
  a.dnp().setRemainingPrints(700);
  readIdentity(a.printer);
  app->printerConfigurationUpdated(nullptr);
  ASSERT_TRUE(runUntil([&] { return waiting->rowCount() == 0; }, 5));
  ASSERT_EQ(printing->rowCount(), 2);
  EXPECT_EQ(printing->pageAt(1), livePage("reprints"));
  EXPECT_EQ(cell(printing, 1, PageTableModel::Printer).toStdString(), a.printer->description());
  EXPECT_EQ(cell(printing, 1, PageTableModel::Reason), "");
  // Its queue place is announced a moment later, on the row it now has.
  EXPECT_TRUE(runUntil([&] { return !cell(printing, 1, PageTableModel::Status).isEmpty(); }, 3));
  EXPECT_EQ(cell(printing, 1, PageTableModel::Status).toStdString(), livePage("reprints")->status().value_or("")) << "the page's own status reaches its row";
}

TEST_F(LiveShopTest, ColumnsFitTheirContentAndKeepTheOperatorsWidths) {
  ready("DS620", 31, "SNA");
  job("a-job-with-a-rather-long-name-that-must-be-read");
  rescan();
  openWindow();
  w->resize(1400, 700);
  pump();
  QTableView* t = w->tableViewPrinting();
  QHeaderView* h = t->horizontalHeader();
  QFontMetrics fm(t->font());
  QString name = cell(w->controllerPagesPrinting(), 0, PageTableModel::Job);
  EXPECT_GT(h->sectionSize(PageTableModel::Job), fm.horizontalAdvance(name)) << "the job name is not cut";
  EXPECT_GT(h->sectionSize(PageTableModel::Status), fm.horizontalAdvance(cell(w->controllerPagesPrinting(), 0, PageTableModel::Status)));
  EXPECT_LT(h->sectionSize(PageTableModel::Copies), h->sectionSize(PageTableModel::Job)) << "the free width goes to the long texts";
  EXPECT_LE(h->length(), t->viewport()->width() + 1);
  EXPECT_EQ(h->model()->headerData(PageTableModel::Job, Qt::Horizontal).toString(), "Jobs Printing");
  EXPECT_EQ(w->tableViewWaiting()->model()->headerData(PageTableModel::Job, Qt::Horizontal).toString(), "Jobs Waiting");

  // The operator's width and sort come back in the next window (the next run).
  h->resizeSection(PageTableModel::Copies, 211);
  t->sortByColumn(PageTableModel::Created, Qt::DescendingOrder);
  for (int i = 0; i < 500 && !zelo::Settings::standard().valueForKey("tableColumns-tableViewPrinting").isData(); ++i) QTest::qWait(10);
  ASSERT_TRUE(zelo::Settings::standard().valueForKey("tableColumns-tableViewPrinting").isData());
  w.reset();
  openWindow();
  QHeaderView* again = w->tableViewPrinting()->horizontalHeader();
  EXPECT_EQ(again->sectionSize(PageTableModel::Copies), 211);
  EXPECT_EQ(again->sortIndicatorSection(), PageTableModel::Created);
  EXPECT_EQ(again->sortIndicatorOrder(), Qt::DescendingOrder);
}

}  // namespace
