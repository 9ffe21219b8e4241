// The main window offscreen with emulated printers and live pages: what the panes show, the suspend
// toggle and title, the selection rule and preview, and the commands on the rows they were asked on.
#include <QHeaderView>
#include <QColorSpace>
#include <QDBusConnection>
#include <QItemSelectionModel>
#include <QMenuBar>
#include <QProcess>
#include <QScrollBar>

#include "app/ui/PreviewPanel.h"
#include "app/ui/TableColumns.h"
#include "app/ui/PrintPanel.h"
#include "app/ui/PrinterWindow.h"
#include "dnp/WENDRO_PrintPageDNP.h"
#include "tests/app/ui/UiFixture.h"

using ui::Carried;
using ui::MainWindow;

namespace {

// The tests drive the real main window over emulated printers and a live list of pages. A test
// attaches printers with attachDnp, publishes pages with live.set, opens the window with
// mainWindow() and pumps after a change before it reads the panes. Questions and file panels do
// not stop a test: they are recorded in alerts and panels and answered from answers and
// panelAnswer. The helpers read rows through the models and find menu items by object name, so a
// check sees what the operator would see.
struct MainWindowTest : UiFixture {
  // Reads through the model handed in, in its current filter and sort order, so one comparison
  // checks both which rows are there and how they are ordered.
  QStringList column(QAbstractItemModel* m, int col) {
    QStringList out;
    for (int r = 0; r < m->rowCount(); ++r) out << m->index(r, col).data().toString();
    return out;
  }
  // Looks up by object name because the visible texts change with the selection and the clicked
  // row. The result is null when the menu has no such item.
  QAction* item(QMenu* m, const char* name) {
    for (QAction* a : m->actions())
      if (a->objectName() == name) return a;
    return nullptr;
  }
  // The point at the middle of a row of a table's viewport.
  static QPoint rowPoint(QTableView* t, int row) { return {5, t->rowViewportPosition(row) + 2}; }
  // Two pixels above the lower edge of the viewport. This lies below the rows only while they
  // leave part of the viewport free, so it suits tests with few rows.
  static QPoint belowRows(QTableView* t) { return {5, t->viewport()->height() - 2}; }
  static QMenu* menuTitled(MainWindow& w, const QString& title) {
    for (QAction* a : w.menuBar()->actions())
      if (a->text() == title) return a->menu();
    return nullptr;
  }
  // The menu shown and closed again, as the operator looks into it.
  static void lookInto(QMenu* m) {
    // popup() returns at once, where exec() would block the test until the menu closed. Showing
    // the menu also emits aboutToShow, which gives its items the chance to be brought up to date.
    m->popup(QPoint(10, 10));
    pump(1);
    m->hide();
    pump(1);
  }
  // Keeps the last path component only, so the expected lists do not depend on where the test's
  // home folder lies.
  std::vector<std::string> paths(const Carried& c) {
    std::vector<std::string> out;
    for (auto& u : c.files) out.push_back(u.lastPathComponent());
    return out;
  }
};

TEST_F(MainWindowTest, PanesShowPrintersAndPagesSplitByTheirPrinter) {
  auto a = attachDnp("DS1111");
  auto b = attachDnp("DS2222");
  // The printing page sits between the two waiting ones, so the waiting pane must close the gap
  // and still keep the order of the list.
  live.set({job("waiting-1"), job("printing-1", a), job("waiting-2")});
  auto w = mainWindow();

  EXPECT_EQ(column(w->arrayControllerPrinters(), ui::PrinterTableModel::Serial), (QStringList{"DS1111", "DS2222"}));
  // The first column shows a file name, not the bare job name: job "printing-1" reads
  // "printing-1-1.jpg".
  EXPECT_EQ(column(w->controllerPagesPrinting(), 0), QStringList{"printing-1-1.jpg"});
  EXPECT_EQ(column(w->controllerPagesWaiting(), 0), (QStringList{"waiting-1-1.jpg", "waiting-2-1.jpg"}));
  EXPECT_EQ(w->controllerPagesPrinting()->predicateFormat(), "(printer != nil)");
  EXPECT_EQ(w->controllerPagesWaiting()->predicateFormat(), "(printer == nil)");

  // A page given to a printer moves to the printing pane; a new page joins the waiting pane.
  live.pages[0]->setPrinter(b);
  live.set({live.pages[0], live.pages[1], live.pages[2], job("waiting-3")});
  pump();
  // The pane now holds printing-1 and waiting-1, the page just given to the second printer. That
  // leaves waiting-2 and the new waiting-3 in the other pane.
  EXPECT_EQ(w->controllerPagesPrinting()->rowCount(), 2);
  EXPECT_EQ(column(w->controllerPagesWaiting(), 0), (QStringList{"waiting-2-1.jpg", "waiting-3-1.jpg"}));

  // A printer that leaves is no longer listed.
  testBus()->attachedDevices().front()->unplug();
  // The removal arrives through the main queue some time after unplug() returns, so the queue is
  // run, with Qt's events pumped inside the condition, until the row is gone.
  ASSERT_TRUE(dispatch::runMainQueueUntil([&] {
    pump(1);
    return w->arrayControllerPrinters()->rowCount() == 1;
  }));
}

// Each pane sized by its rows shows every row whole: its frame and a horizontal scroll bar, which rows
// wider than the window bring up, take no row's room.
TEST_F(MainWindowTest, EveryRowOfThePanesShowsWholeFrameAndScrollBarCounted) {
  auto p = attachDnp("DS1111");
  for (bool wide : {false, true}) {
    SCOPED_TRACE(wide ? "rows wider than the window" : "narrow rows");
    // Two hundred wide letters make the job column too broad for the window, which is what brings
    // up the horizontal scroll bar expected below.
    const std::string name = wide ? std::string(200, 'w') : "job";
    live.set({job(name + "-waiting-1"), job(name + "-waiting-2"), job(name + "-printing-1", p),
              job(name + "-printing-2", p)});
    auto w = mainWindow();
    pump();
    // The printers pane is held at its height; the waiting pane's divider stays within its limits.
    QList<int> sizes = w->splitViewPrintJobs()->sizes();
    // The splitter works in whole pixels while the wanted height may have a fraction, hence the
    // cast before the comparison.
    EXPECT_EQ(sizes[0], int(w->heightPrinters()));
    auto s = w->splitState();
    // Two panes and two dividers lie above the waiting pane. With sizes of 100 and 200 and a
    // divider of 5, it would start at 310.
    double bottomY = sizes[0] + sizes[1] + 2 * s.thick;
    // The lower limit is cut to whole pixels and the upper one gets a pixel of slack, because the
    // splitter rounds its positions.
    EXPECT_GE(bottomY, int(PaneGeometry::constrainMin(1, 0, s)));
    EXPECT_LE(bottomY, PaneGeometry::constrainMax(1, 0, s) + 1);
    for (QTableView* t : {w->tableViewPrinters(), w->tableViewPrinting(), w->tableViewWaiting()}) {
      SCOPED_TRACE(t->objectName().toStdString());
      const int rows = t->model()->rowCount();
      ASSERT_GT(rows, 0);
      // visualRect is in viewport coordinates and QRect::bottom() is the last pixel inside the
      // rectangle. A row 20 high at top 40 ends at 59 and just fits a viewport of 60. Checking the
      // last row is enough, since the others lie above it.
      const QRect last = t->visualRect(t->model()->index(rows - 1, 0));
      EXPECT_GE(last.top(), 0);
      EXPECT_LE(last.bottom(), t->viewport()->height() - 1) << "viewport " << t->viewport()->height();
      EXPECT_FALSE(t->verticalScrollBar()->isVisible());
      // The printers table is left out because the long names occur in the job rows only.
      if (t != w->tableViewPrinters()) EXPECT_EQ(t->horizontalScrollBar()->isVisible(), wide);
    }
    live.set({});
    pump();
  }
}

TEST_F(MainWindowTest, SuspendToggleTitleAndTestMode) {
  auto p = attachDnp("DS1111");
  auto queued = job("queued");
  live.set({queued});
  auto w = mainWindow();
  EXPECT_TRUE(w->windowTitle().endsWith("(RUNNING)")) << w->windowTitle().toStdString();
  // The setting is written directly, not through the window, so the title has to follow the stored
  // value. Only its end is compared, because other text comes before the state.
  zelo::Settings::standard().setValue(zelo::Value(false), kPrefActuallySendPrintCommand);
  pump();
  EXPECT_TRUE(w->windowTitle().endsWith("(RUNNING)[DEBUG-MODE NO ACTUAL PRINTS]")) << w->windowTitle().toStdString();

  // One click has to reach three places: the stored setting, the printer itself and the label.
  // Each is checked separately, as any of them could lag behind the others.
  w->suspendButton()->click();
  pump();
  EXPECT_TRUE(zelo::Settings::standard().boolForKey(kAllPrintersSuspended));
  EXPECT_TRUE(p->suspended());
  EXPECT_EQ(w->suspendLabel()->text(), "(NOT RUNNING)[DEBUG-MODE NO ACTUAL PRINTS]");
  // The colour is asked of the class and not of this window: red while the printers are paused,
  // gray once they play again.
  EXPECT_EQ(MainWindow::colorPrintersSuspended(), QColor(Qt::red));
  w->suspendButton()->click();
  pump();
  EXPECT_FALSE(zelo::Settings::standard().boolForKey(kAllPrintersSuspended));
  EXPECT_FALSE(p->suspended());
  EXPECT_EQ(MainWindow::colorPrintersSuspended(), QColor(Qt::gray));
}

// The View menu's item writes the setting, and every printer follows it; so they do when another
// program writes the settings file, and a printer that comes while paused starts paused.
TEST_F(MainWindowTest, ThePauseItemAndTheSettingsFileBothPauseAndPlayEveryPrinter) {
  auto a = attachDnp("DS1111");
  auto b = attachDnp("DS2222");
  auto w = mainWindow();
  QAction* toggle = item(menuTitled(*w, "View"), "togglePrintersSuspended");
  ASSERT_TRUE(toggle);
  auto& settings = zelo::Settings::standard();
  // Asks for the printer list anew on each call, so a printer attached later is judged too. With
  // no printers at all it would return true, which is why the test ends by counting them.
  auto all = [&](bool paused) {
    for (auto& p : WENDRO_USBPrinter::printers())
      if (p->suspended() != paused) return false;
    return true;
  };
  toggle->trigger();
  pump();
  EXPECT_TRUE(settings.boolForKey(kAllPrintersSuspended));
  EXPECT_TRUE(all(true));
  EXPECT_TRUE(w->suspendLabel()->text().startsWith("(NOT RUNNING)"));
  auto c = attachDnp("DS3333");
  // Nothing is pumped between attaching and this check: the printer must already be paused when
  // attachDnp returns, or it could start on a job first.
  EXPECT_TRUE(c->suspended());
  toggle->trigger();
  pump();
  EXPECT_FALSE(settings.boolForKey(kAllPrintersSuspended));
  EXPECT_TRUE(all(false));

  zelo::Settings other(settings.path());  // another program, writing the same file
  other.setValue(zelo::Value(true), kAllPrintersSuspended);
  // The write went through a separate Settings object, so the standard one still holds the old
  // value. This makes it read the file at once instead of leaving the test to wait for it.
  settings.reloadIfChanged();
  pump();
  EXPECT_TRUE(all(true));
  EXPECT_TRUE(w->suspendLabel()->text().startsWith("(NOT RUNNING)"));
  toggle->trigger();  // the window plays what the file paused
  pump();
  // A non-empty result means the second Settings object found changed values, so the window's play
  // command really reached the file and not just memory.
  EXPECT_FALSE(other.reloadIfChanged().empty());
  EXPECT_FALSE(other.boolForKey(kAllPrintersSuspended));
  EXPECT_TRUE(all(false));
  EXPECT_EQ(WENDRO_USBPrinter::printers().size(), 3u);
  (void)a;
  (void)b;
}

TEST_F(MainWindowTest, SelectingInOneJobTableClearsTheOtherAndThePreviewFollows) {
  auto p = attachDnp("DS1111");
  // Three files give the preview three items, with indexes 0 to 2, enough to tell a step back from
  // a wrap to the end.
  auto three = job("three", nullptr, 3);
  live.set({job("printing", p), three, job("other")});
  auto w = mainWindow();
  QTableView* printing = w->tableViewPrinting();
  QTableView* waiting = w->tableViewWaiting();
  w->activateWindow();
  // The table gets the focus before its row is selected, as it would from a click, so the
  // selection counts as the operator's own.
  printing->setFocus();
  printing->selectRow(0);
  pump();
  EXPECT_EQ(w->pagePreview(), live.pages[0]);

  waiting->setFocus();
  waiting->selectRow(0);
  pump();
  EXPECT_FALSE(printing->selectionModel()->hasSelection());
  EXPECT_EQ(w->pagePreview(), three);
  EXPECT_EQ(w->tableViewPreview(), waiting);

  // The preview reopens on the item before the one last shown; after the first, on the last.
  w->showQuickLookPreviewPanel(waiting);
  pump();
  ASSERT_TRUE(w->previewPanel()->isVisible());
  // On the first opening the position counts as item 0. One before it wraps round, so the panel
  // opens on item 2 of 0 to 2.
  EXPECT_EQ(w->previewPanel()->currentIndex(), 2);
  w->previewPanel()->setCurrentIndex(2);
  w->toggleQuickLookPreviewPanel();
  EXPECT_FALSE(w->previewPanel()->isVisible());
  w->toggleQuickLookPreviewPanel();
  // Item 2 was showing when the panel closed, so it reopens one before it, on item 1.
  EXPECT_EQ(w->previewPanel()->currentIndex(), 1);

  // A key press in the panel moves the table's selection.
  QTest::keyClick(w->previewPanel(), Qt::Key_Down);
  pump();
  // The pane lists "three" and then "other", so Down from row 0 lands on row 1. The key went to
  // the panel, not the table, and has to be passed on.
  EXPECT_TRUE(waiting->selectionModel()->isRowSelected(1, {}));

  // Clearing the selection closes the panel.
  waiting->setFocus();
  waiting->clearSelection();
  pump();
  EXPECT_FALSE(w->previewPanel()->isVisible());
}

TEST_F(MainWindowTest, JobMenusCarryTheFilesOfTheRowsAskedOn) {
  live.set({job("a"), job("b"), job("c"), job("d")});
  auto w = mainWindow();
  QTableView* t = w->tableViewWaiting();
  QMenu* menu = w->contextMenuFor(t);
  auto* sel = t->selectionModel();
  // Select without Clear adds each row to those already selected. Row 2 is left out so that it can
  // serve as the unselected row in the cases below.
  for (int r : {0, 1, 3}) sel->select(w->controllerPagesWaiting()->index(r, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);

  // Each case is a click position set against the selection of a, b and d. On a selected row the
  // whole selection is meant, on another row that row alone, and below the rows nothing, which
  // disables the items.
  struct Case { const char* what; QPoint at; std::vector<std::string> files; const char* reveal; const char* trash; bool enabled; };
  for (const Case& c : std::vector<Case>{
           {"a selected row", rowPoint(t, 1), {"a-1.jpg", "b-1.jpg", "d-1.jpg"}, "Reveal \"selected items\" in File Manager",
            "Move \"selected items\" to the Trash", true},
           {"a row not selected", rowPoint(t, 2), {"c-1.jpg"}, "Reveal \"selected item\" in File Manager",
            "Move \"selected item\" to the Trash", true},
           {"below the rows", belowRows(t), {}, "Reveal Job Files in File Manager", "Move Job Files to Trash", false},
       }) {
    SCOPED_TRACE(c.what);
    w->menuNeedsUpdate(menu, t, c.at);
    QAction* reveal = item(menu, "revealInFinder");
    QAction* trash = item(menu, "moveToTrash");
    // The same menu serves all three cases, so each update must replace what the items carried
    // before. In the last case the list has to be empty again, not still hold c.
    EXPECT_EQ(paths(MainWindow::carried(reveal)), c.files);
    EXPECT_EQ(paths(MainWindow::carried(trash)), c.files);
    EXPECT_EQ(reveal->text().toStdString(), c.reveal);
    EXPECT_EQ(trash->text().toStdString(), c.trash);
    EXPECT_EQ(w->validateMenuItem(reveal), c.enabled);
    EXPECT_EQ(w->validateMenuItem(trash), c.enabled);
  }

  // The main menu's trash item counts the selected rows of both tables.
  QAction* del = w->deleteSelectedPagesAction();
  EXPECT_TRUE(w->validateMenuItem(del));
  // Rows 0, 1 and 3 are still selected here, hence the plural. Row 2 alone gives the singular, and
  // with nothing selected the item is refused.
  EXPECT_EQ(del->text(), "Move Selected Pages to Trash");
  t->clearSelection();
  t->selectRow(2);
  EXPECT_TRUE(w->validateMenuItem(del));
  EXPECT_EQ(del->text(), "Move Selected Page to Trash");
  t->clearSelection();
  EXPECT_FALSE(w->validateMenuItem(del));
}

TEST_F(MainWindowTest, RevealOpensTheFolderWithoutAFileManagerAndRefusesBadLists) {
  live.set({job("a")});
  auto w = mainWindow();
  QTableView* t = w->tableViewWaiting();
  QMenu* menu = w->contextMenuFor(t);
  w->menuNeedsUpdate(menu, t, rowPoint(t, 0));
  item(menu, "revealInFinder")->trigger();
  pump();
  // With no file manager to ask, the fallback opens the folder that holds the file, not the file
  // itself, which would start a viewer.
  EXPECT_EQ(opened.paths, QStringList{QString::fromStdString((home / "jobs").string())});

  int beeps = ui::beepCount();
  QAction bad;
  Carried c;
  c.kind = Carried::Kind::Files;
  // A web address names no local file, so neither command may act on the list.
  c.files = {*zelo::Url::withString("http://example.com/a.jpg")};
  MainWindow::carry(&bad, c);
  w->revealInFinder(&bad);
  w->moveToTrash(&bad);
  // One beep from each of the two commands. The trash command refuses before it asks, so no
  // question appears either.
  EXPECT_EQ(ui::beepCount(), beeps + 2);
  EXPECT_TRUE(alerts.empty());
}

TEST_F(MainWindowTest, RevealShowsTheItemsThroughTheFileManagerOnTheSessionBus) {
  QProcess daemon;
  // The test runs a bus of its own and leaves the desktop's alone. With --nofork the daemon stays
  // the process that kill() ends, and --print-address=1 writes its address to standard output,
  // where it is read below.
  daemon.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
  ASSERT_TRUE(daemon.waitForStarted(5000));
  ASSERT_TRUE(daemon.waitForReadyRead(5000));
  QString address = QString::fromUtf8(daemon.readLine()).trimmed();
  {
    // Service and client use separate connections, so the call really crosses the bus. The block
    // drops both connection objects and the fake file manager before the connections are closed by
    // name.
    QDBusConnection service = QDBusConnection::connectToBus(address, "zelo-test-fm");
    FakeFileManager fm;
    ASSERT_TRUE(service.registerObject("/org/freedesktop/FileManager1", &fm, QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(service.registerService("org.freedesktop.FileManager1"));
    QDBusConnection client = QDBusConnection::connectToBus(address, "zelo-test-client");
    std::string a = writeFile("jobs/a.jpg"), b = writeFile("jobs/b.jpg");
    ui::revealInFileManager({a, b}, client);
    // The fake file manager lives in this same process, so the call can reach it only while events
    // are being handled.
    EXPECT_TRUE(waitFor([&] { return !fm.shown.isEmpty(); }));
    EXPECT_EQ(fm.shown, (QStringList{QUrl::fromLocalFile(QString::fromStdString(a)).toString(),
                                     QUrl::fromLocalFile(QString::fromStdString(b)).toString()}));
    EXPECT_TRUE(opened.paths.isEmpty()) << "no fallback when the file manager answers";
  }
  // Qt keeps a named connection until it is disconnected by that name, so both are released while
  // the daemon still runs.
  QDBusConnection::disconnectFromBus("zelo-test-fm");
  QDBusConnection::disconnectFromBus("zelo-test-client");
  daemon.kill();
  daemon.waitForFinished();
}

TEST_F(MainWindowTest, TrashAsksOnceAndUndoRestoresTheFilesFromTheTrash) {
  auto a = job("a"), b = job("b");
  live.set({a, b});
  auto w = mainWindow();
  std::string fa = a->fileURLs()->front().path(), fb = b->fileURLs()->front().path();
  fs::path trash = sharedData() / "Trash";

  w->tableViewWaiting()->selectAll();
  w->deleteSelectedPages();
  pump();
  // QUndoStack::push() calls the command's redo() at once. The files have already been moved by
  // then, so that first call must do nothing, and exactly one question remains.
  ASSERT_EQ(alerts.size(), 1u) << "pushing the undo must not move or ask again";
  EXPECT_EQ(alerts[0].message, "Really Move Selected Job files to the Trash?");
  EXPECT_EQ(alerts[0].buttons, (QStringList{"Move to Trash", "Cancel"}));
  EXPECT_FALSE(fs::exists(fa));
  EXPECT_FALSE(fs::exists(fb));
  EXPECT_TRUE(fs::exists(trash / "files" / "a-1.jpg"));
  // The desktop trash keeps a file under files and a record of its origin under info. Undo has to
  // remove both, or the trash would list an item that is no longer there.
  EXPECT_TRUE(fs::exists(trash / "info" / "a-1.jpg.trashinfo"));
  EXPECT_EQ(w->undoStack()->undoText(), "Move Files to Trash");

  w->undoStack()->undo();
  pump();
  EXPECT_TRUE(fs::exists(fa));
  EXPECT_TRUE(fs::exists(fb));
  EXPECT_FALSE(fs::exists(trash / "files" / "a-1.jpg"));
  EXPECT_FALSE(fs::exists(trash / "info" / "a-1.jpg.trashinfo"));

  // Redo asks again: cancelled, the files stay and the redo is still offered; confirmed, they go.
  answers = {1001};
  w->undoStack()->redo();
  pump();
  EXPECT_EQ(alerts.size(), 2u);
  EXPECT_TRUE(fs::exists(fa));
  // QUndoStack counts a redo as done once it has been called, so a cancelled one has to be put
  // back for the operator to try again.
  EXPECT_TRUE(w->undoStack()->canRedo());
  // The single queued answer is used up, so this question gets the default one, which confirms the
  // move.
  w->undoStack()->redo();
  pump();
  EXPECT_EQ(alerts.size(), 3u);
  EXPECT_FALSE(fs::exists(fa));
  EXPECT_FALSE(fs::exists(fb));
  w->undoStack()->undo();
  EXPECT_TRUE(fs::exists(fa));

  // Cancelling the first question moves nothing and leaves no undo.
  answers = {1001};
  QUndoStack* stack = w->undoStack();
  int depth = stack->count();
  w->registerUndoMoveFilesToTrash({a->fileURLs()->front()});
  pump();
  EXPECT_TRUE(fs::exists(fa));
  EXPECT_EQ(stack->count(), depth);
  // An empty list only beeps.
  int beeps = ui::beepCount();
  w->registerUndoMoveFilesToTrash({});
  EXPECT_EQ(ui::beepCount(), beeps + 1);
}

TEST_F(MainWindowTest, SortedPrinterTableActsOnTheRowsPrinter) {
  auto first = attachDnp("DS1111");
  auto second = attachDnp("DS2222");
  auto w = mainWindow();
  QTableView* t = w->tableViewPrinters();
  // Descending order puts DS2222 on row 0, although DS1111 was attached first. Code that took the
  // visible row for a position in the unsorted list would act on the wrong printer.
  t->sortByColumn(ui::PrinterTableModel::Serial, Qt::DescendingOrder);
  pump();
  ASSERT_EQ(w->arrayControllerPrinters()->printerAt(0), second);

  // A double click on the top row opens the window of the printer shown there.
  w->openPrinterInfoWindowForRow(t, 0);
  pump();
  ASSERT_TRUE(ui::PrinterWindowController::hasWindowControllerForPrinter(second));
  EXPECT_FALSE(ui::PrinterWindowController::hasWindowControllerForPrinter(first));
  // Closes the window just opened, so that it is not still up for the second printer when that
  // printer is reset below.
  ui::PrinterWindowController::controllers().begin()->second->ibCloseWindow();
  pump();

  // The context menu's reset names the row's printer and resets it.
  QMenu* menu = w->contextMenuFor(t);
  w->menuNeedsUpdate(menu, t, rowPoint(t, 0));
  QAction* reset = item(menu, "confirmResetPrinter");
  EXPECT_EQ(reset->text().toStdString(), "Reset \"" + second->description() + "\" ");
  EXPECT_EQ(MainWindow::carried(reset).printer, second);
  reset->trigger();
  pump();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].message.toStdString(), "Really Reset " + second->description() + "?");
  EXPECT_EQ(alerts[0].informative, "Data may be lost if a printer is reset while printing.");
  EXPECT_EQ(MainWindow::carried(reset).kind, Carried::Kind::Nothing) << "the item lets go of its printer";
  // The reset finishes after the question has been answered, so the main queue is run until the
  // printer is released.
  ASSERT_TRUE(dispatch::runMainQueueUntil([&] {
    pump(1);
    return second->isReleased();
  }));
  EXPECT_FALSE(first->isReleased());

  w->menuNeedsUpdate(menu, t, belowRows(t));
  // Below the rows there is no printer to name: the item falls back to its general text and is
  // disabled, and must not keep the printer of the earlier click.
  EXPECT_EQ(reset->text(), "Reset Printer");
  EXPECT_FALSE(w->validateMenuItem(reset));

  // Two printers are named together.
  alerts.clear();
  answers = {1001};
  // The same printer stands in the list twice, so the plural goes by the number of entries. The
  // queued answer cancels, and nothing is reset.
  w->confirmResetPrinter(std::vector<WENDRO_USBPrinterPtr>{first, first});
  pump();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].message, "Really Reset Printers?");
}

TEST_F(MainWindowTest, ThePreviewShowsAPhotoInTheColoursOfItsOwnProfile) {
  // Grey 55 in a linear profile is grey 128 of sRGB: the screen must show 128, not the file's numbers.
  std::string linear = ownProfile((home / "linear.icc").string(), 1.0);
  std::ifstream f(linear, std::ios::binary);
  std::string icc((std::istreambuf_iterator<char>(f)), {});
  QImage photo(64, 48, QImage::Format_RGB32);
  // 55 of 255 is 0.216 of full light. The sRGB curve turns that into 1.055 * 0.216^(1/2.4) -
  // 0.055, about 0.502, and 0.502 * 255 is 128. A preview that ignored the profile would show 55.
  photo.fill(qRgb(55, 55, 55));
  photo.setColorSpace(QColorSpace::fromIccProfile(QByteArray::fromStdString(icc)));
  ASSERT_TRUE(photo.colorSpace().isValid());
  std::string path = (home / "linear.png").string();
  ASSERT_TRUE(photo.save(QString::fromStdString(path), "PNG"));

  auto page = job("linear");
  page->setInputImages(std::vector<zelo::Url>{zelo::Url::fileURLWithPath(path)});
  live.set({page});
  auto w = mainWindow();
  QTableView* waiting = w->tableViewWaiting();
  waiting->selectRow(0);
  w->showQuickLookPreviewPanel(waiting);
  pump();
  auto* shown = w->previewPanel()->findChild<QLabel*>("previewImage");
  ASSERT_TRUE(shown);
  // When no image could be shown the label's text is printed with the failure, as it may say why.
  ASSERT_FALSE(shown->pixmap().isNull()) << shown->text().toStdString();
  QImage screen = shown->pixmap().toImage();
  QColor mid = screen.pixelColor(screen.width() / 2, screen.height() / 2);
  // Two levels either way leave room for rounding in the colour conversion, yet stay far from the
  // unconverted 55.
  EXPECT_NEAR(mid.red(), 128, 2);
  EXPECT_NEAR(mid.green(), 128, 2);
  EXPECT_NEAR(mid.blue(), 128, 2);
}

TEST_F(MainWindowTest, HeaderMenuShowsAndHidesColumns) {
  auto w = mainWindow();
  QTableView* t = w->tableViewPrinting();
  t->setColumnHidden(ui::PageTableModel::Reason, true);
  QMenu* menu = w->contextMenuFor(t->horizontalHeader());
  w->menuNeedsUpdate(menu, t->horizontalHeader(), {2, 2});
  ASSERT_EQ(menu->actions().size(), ui::PageTableModel::ColumnCount);
  QStringList titles;
  // A minus marks an unchecked item, so one list checks titles, order and check marks. The items
  // stand in column order, which lets the test use a column number as an index into the menu.
  for (QAction* a : menu->actions()) titles << a->text() + (a->isChecked() ? "" : "-");
  EXPECT_EQ(titles, (QStringList{"Jobs Printing", "Printer", "Status", "Reason-", "Copies", "Created"}));
  menu->actions()[ui::PageTableModel::Reason]->trigger();
  EXPECT_FALSE(t->isColumnHidden(ui::PageTableModel::Reason));

  // Right-clicked on the header as the operator does: columns hide down to the last one shown, whose
  // item is disabled, so that the header stays there to bring the others back.
  QHeaderView* header = t->horizontalHeader();
  auto rightClick = [&] {
    // The event goes to the header's viewport, as a real right click does, so the whole path from
    // click to open menu is tested and not just the update.
    QContextMenuEvent e(QContextMenuEvent::Mouse, QPoint(5, header->height() / 2));
    QApplication::sendEvent(header->viewport(), &e);
    pump(1);
    EXPECT_TRUE(menu->isVisible());
  };
  const int last = ui::PageTableModel::ColumnCount - 1;
  for (int col = 0; col < last; ++col) {
    rightClick();
    ASSERT_TRUE(menu->actions()[col]->isEnabled());
    menu->actions()[col]->trigger();
    menu->hide();
  }
  rightClick();
  EXPECT_FALSE(menu->actions()[last]->isEnabled());
  EXPECT_TRUE(menu->actions()[0]->isEnabled());
  // Qt ignores trigger() on a disabled action, so this shows only that the item is off. The direct
  // call on the next line gets past that and reaches the window's own check.
  menu->actions()[last]->trigger();
  w->toggleTableColumnHidden(menu->actions()[last]);  // nor by the item's own action
  menu->hide();
  EXPECT_FALSE(t->isColumnHidden(last));
  EXPECT_GT(header->height(), 0);
  menu->actions()[0]->trigger();
  EXPECT_FALSE(t->isColumnHidden(0));

  // A state saved with every column hidden (by an older version) comes back with all of them shown.
  for (int col = 0; col <= last; ++col) t->setColumnHidden(col, true);
  QByteArray state = header->saveState();
  // The state is stored by hand under the table's own key, since the menu would refuse to hide the
  // last column. The next window reads it when it opens.
  zelo::Settings::standard().setValue(zelo::Value(zelo::Data(state.begin(), state.end())),
                                      ui::TableColumns::settingsKeyFor(t->objectName()));
  w.reset();
  auto again = mainWindow();
  for (int col = 0; col <= last; ++col) EXPECT_FALSE(again->tableViewPrinting()->isColumnHidden(col)) << col;
}

TEST_F(MainWindowTest, TheDeleteKeyActsOnTheSelectionAsItIsPressed) {
  live.set({job("a"), job("b")});
  auto w = mainWindow();
  w->activateWindow();
  QTableView* t = w->tableViewWaiting();
  t->setFocus();
  QMenu* file = menuTitled(*w, "File");
  ASSERT_TRUE(file);
  QAction* del = w->deleteSelectedPagesAction();

  // The menu shows the item disabled while nothing is selected; the key then does nothing.
  file->popup(QPoint(10, 10));
  pump(1);
  EXPECT_FALSE(del->isEnabled());
  file->hide();
  pump(1);
  // The item was last shown disabled, and the selection is still empty.
  QTest::keyClick(t, Qt::Key_Delete);
  pump();
  EXPECT_TRUE(alerts.empty());

  // A row selected since: its key asks to move its files.
  answers = {1001};
  // The File menu is not opened between this click and the key press, so the item's last shown
  // state is out of date. The command has to look at the selection when the key arrives.
  QTest::mouseClick(t->viewport(), Qt::LeftButton, {}, rowPoint(t, 1));
  pump();
  ASSERT_TRUE(t->selectionModel()->isRowSelected(1, {}));
  QTest::keyClick(t, Qt::Key_Delete);
  pump();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].message, "Really Move Selected Job files to the Trash?");

  // Shown with the selection, the item says what it moves; chosen from the menu, it asks again.
  answers = {1001};
  file->popup(QPoint(10, 10));
  pump(1);
  EXPECT_TRUE(del->isEnabled());
  EXPECT_EQ(del->text(), "Move Selected Page to Trash");
  file->hide();
  pump(1);
  del->trigger();
  pump();
  EXPECT_EQ(alerts.size(), 2u);
  // The selection gone, the item fires to nothing, however it was last shown.
  t->clearSelection();
  del->trigger();
  QTest::keyClick(t, Qt::Key_Delete);
  pump();
  // Two questions in all: one from the key and one from the menu. Neither the direct trigger nor
  // the key press after the selection was cleared added a third.
  EXPECT_EQ(alerts.size(), 2u);
}

TEST_F(MainWindowTest, TheHiddenTestPrintFiresOnCtrlAltTAndIsInNoMenu) {
  auto w = mainWindow();
  w->activateWindow();
  for (QAction* m : w->menuBar()->actions()) {
    // Each menu is opened before it is searched, so an item added only on showing would be found
    // too.
    lookInto(m->menu());
    for (QAction* a : m->menu()->actions()) EXPECT_NE(a->objectName(), "chooseTestPrint") << m->text().toStdString();
  }
  std::string png = writeFile("Desktop/test.png");
  panelAnswer = QStringList{QString::fromStdString(png)};
  QTest::keyClick(w.get(), Qt::Key_T, Qt::ControlModifier);
  pump();
  EXPECT_TRUE(panels.empty()) << "Ctrl alone is not its key";
  QTest::keyClick(w.get(), Qt::Key_T, Qt::ControlModifier | Qt::AltModifier);
  pump();
  ASSERT_EQ(panels.size(), 1u);
  EXPECT_EQ(panels[0].message, "Select an image to Print");
  auto open = ui::PrintPanel::livePanels();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0]->page()->inputImages()->front().path(), png);
  open[0]->cancelPrint();
  // Cancelling closes the panel with an animation. Jumping to its end finishes the closing now,
  // without waiting in real time.
  open[0]->currentAnimation()->setCurrentTime(open[0]->currentAnimation()->totalDuration());
  pump();
}

TEST_F(MainWindowTest, TestPrintNeedsCtrlAndAltAndOpensThePrintPanel) {
  auto w = mainWindow();
  w->chooseTestPrint(Qt::ControlModifier);
  pump();
  EXPECT_TRUE(panels.empty());

  std::string png = writeFile("Desktop/test.png");
  panelAnswer = QStringList{QString::fromStdString(png)};
  // Shift is held as well: the command needs Ctrl and Alt among the keys, not those two alone.
  w->chooseTestPrint(Qt::ControlModifier | Qt::AltModifier | Qt::ShiftModifier);
  pump();
  ASSERT_EQ(panels.size(), 1u);
  EXPECT_EQ(panels[0].message, "Select an image to Print");
  EXPECT_EQ(panels[0].allowedExtensions, (QStringList{"png", "jpg", "jpeg"}));
  EXPECT_EQ(panels[0].directory, ui::desktopFolder());
  auto open = ui::PrintPanel::livePanels();
  ASSERT_EQ(open.size(), 1u);
  // Media size and multicut are read from the DNP kind of page, so the test first makes sure that
  // this is the kind the panel was given.
  auto page = std::dynamic_pointer_cast<WENDRO_PrintPage_DNP>(open[0]->page());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->inputImages()->front().path(), png);
  EXPECT_EQ(page->mediaSize(), 51);
  EXPECT_EQ(page->multicut(), 7);
  EXPECT_EQ(page->printerModel(), WENDRO_PrinterModelAny) << "for whichever printer can print it";
  EXPECT_EQ(open[0]->title(), "test.png");
  open[0]->cancelPrint();
  open[0]->currentAnimation()->setCurrentTime(open[0]->currentAnimation()->totalDuration());
  pump();
  EXPECT_TRUE(ui::PrintPanel::livePanels().empty());
}

}  // namespace
