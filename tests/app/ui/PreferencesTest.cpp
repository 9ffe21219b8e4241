// The preferences window: the label rows and their buttons, the Halden folder, the log files.
#include <fstream>

#include "app/AppDelegate.h"
#include "app/ZELO_HotFolderPath.h"
#include "app/ui/PreferencesWindow.h"
#include "support/WENDRO_FileEvent.h"
#include "support/WENDRO_SystemInfo.h"
#include "tests/app/ui/UiFixture.h"

using ui::PreferencesWindow;

namespace {

// Every test starts from a fresh main window and reaches the preferences through it. map and
// stored are the two ends of one settings entry, label to serial number, while rows reads what the
// window made of it, so a test can compare the stored map with the rows shown.
struct PreferencesTest : UiFixture {
  std::unique_ptr<ui::MainWindow> w;
  PreferencesWindow* prefs = nullptr;
  void SetUp() override {
    UiFixture::SetUp();
    w = mainWindow();
  }
  // The main window goes first, while what the base fixture set up is still there; this is SetUp
  // in reverse.
  void TearDown() override {
    w.reset();
    UiFixture::TearDown();
  }
  // Writes the whole dictionary rather than merging into it, so map({}) leaves no labels at all.
  void map(std::initializer_list<std::pair<const char*, const char*>> entries) {
    zelo::Value::Dict d;
    for (auto& [k, v] : entries) d[k] = zelo::Value(v);
    zelo::Settings::standard().setValue(zelo::Value(d), kMapLabelToSerialNumber);
  }
  // The pump lets queued work run before the window is asked for. The pointer is borrowed: the
  // caller must not delete it.
  PreferencesWindow* openPrefs() {
    w->ibOpenPrefPanel();
    pump();
    return w->fPrefWindowController();
  }
  // Serial numbers of printer rows are put in brackets, so a printer S1 reads "[S1]" and cannot be
  // mistaken for a label that happens to be S1.
  QStringList rows(PreferencesWindow* p) {
    QStringList out;
    for (auto& r : p->allTableObjects()) out << QString::fromStdString(r.isPrinter ? "[" + r.serial + "]" : r.label);
    return out;
  }
  zelo::Value::Dict stored() { return zelo::Settings::standard().dictionaryForKey(kMapLabelToSerialNumber); }
};

TEST_F(PreferencesTest, LabelRowsGroupedBySerialNumber) {
  // The entries are given out of order on purpose. Serial numbers come first in the sorting and
  // labels only within them, so b under S1 stands before C under S2.
  map({{"C", "S2"}, {"b", "S1"}, {"A", "S1"}});
  auto* p = openPrefs();
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->isVisible());
  EXPECT_EQ(rows(p), (QStringList{"[S1]", "A", "b", "[S2]", "C"}));
  // A change made anywhere rebuilds them.
  map({});
  // The stored map has changed but the window was not told directly; the rows are read only after
  // pending events have run.
  pump();
  EXPECT_TRUE(rows(p).isEmpty());
  EXPECT_FALSE(p->removeButton()->isEnabled());
  EXPECT_EQ(p->addButton()->text(), "Add");
}

TEST_F(PreferencesTest, AddReplaceAndRemoveFollowTheEntryFields) {
  map({{"Lab", "S1"}, {"Other", "S3"}});
  auto* p = openPrefs();
  // A mapped label with no serial number beside it is enough for Remove, but there is nothing yet
  // to replace its printer with, so the other button still reads Add.
  p->senderLabelField()->setText("Lab");
  EXPECT_TRUE(p->removeButton()->isEnabled());
  EXPECT_EQ(p->addButton()->text(), "Add");
  // Lab is stored with S1, so the fields now describe a different pair: Remove goes off and the
  // button offers to replace.
  p->serialNumberField()->setText("S2");
  EXPECT_FALSE(p->removeButton()->isEnabled());
  EXPECT_EQ(p->addButton()->text(), "Replace");
  p->addButton()->click();
  EXPECT_EQ(stored().at("Lab"), zelo::Value("S2"));
  // Lab was the only label under S1, so that printer's heading row goes with it and a new [S2]
  // group takes its place.
  EXPECT_EQ(rows(p), (QStringList{"[S2]", "Lab", "[S3]", "Other"}));
  // The selection may come after the click has returned, hence the wait. The assertion also guards
  // front() below against an empty list.
  ASSERT_TRUE(waitFor([&] { return !p->tableViewLabelsAndPrinters()->selectionModel()->selectedRows().isEmpty(); }));
  // Row 0 is the [S2] heading, so the label just stored is row 1.
  EXPECT_EQ(p->tableViewLabelsAndPrinters()->selectionModel()->selectedRows().front().row(), 1);

  // Add without a serial number beeps and stores nothing.
  int beeps = ui::beepCount();
  p->serialNumberField()->clear();
  p->senderLabelField()->setText("New");
  p->addButton()->click();
  EXPECT_EQ(ui::beepCount(), beeps + 1);
  // Still only Lab and Other.
  EXPECT_EQ(stored().size(), 2u);

  // A printer row fills only the serial number; Add then maps the label still typed to it.
  p->tableViewShouldSelectRow(2);
  // Row 2 of the list above is the [S3] heading.
  EXPECT_EQ(p->serialNumberField()->text(), "S3");
  EXPECT_EQ(p->senderLabelField()->text(), "New");
  p->addLabelToPrinterMap();
  EXPECT_EQ(stored().at("New"), zelo::Value("S3"));

  // Removing a label that is not mapped does nothing, not even beep.
  beeps = ui::beepCount();
  p->senderLabelField()->setText("Nobody");
  p->removeLabelFromPrinterMap();
  EXPECT_EQ(ui::beepCount(), beeps);
  // Lab, Other and New: the failed removal took none of them.
  EXPECT_EQ(stored().size(), 3u);
  p->senderLabelField()->setText("Lab");
  p->removeLabelFromPrinterMap();
  EXPECT_EQ(stored().count("Lab"), 0u);
}

TEST_F(PreferencesTest, RowForLabelFindsTheLaterMatch) {
  // S1 is used twice here: as a serial number it heads row 0, as a label it is row 3 under S2. The
  // lookup must give the label's row, 3, and -1 for an empty or unmapped label.
  map({{"S1", "S2"}, {"x", "S1"}});
  auto* p = openPrefs();
  ASSERT_EQ(rows(p), (QStringList{"[S1]", "x", "[S2]", "S1"}));
  EXPECT_EQ(p->rowForLabel("S1"), 3);
  EXPECT_EQ(p->rowForLabel(""), -1);
  EXPECT_EQ(p->rowForLabel("none"), -1);
}

TEST_F(PreferencesTest, ChoosingTheHaldenFolderStoresItAndMovesTheWatch) {
  auto* p = openPrefs();
  // With no answer set the panel counts as dismissed: no folder is stored and no change is
  // announced.
  panelAnswer.reset();
  p->setHotFolder();
  pump();
  EXPECT_EQ(haldenChanges, 0);
  EXPECT_EQ(zelo::Settings::standard().stringForKey(prefFolderPathString), "");

  fs::create_directories(home / "Halden");
  panelAnswer = QStringList{QString::fromStdString((home / "Halden").string())};
  p->setHotFolder();
  pump();
  // The dismissed panel was recorded too, so the second request is panels[1]; the assertion keeps
  // that index in range.
  ASSERT_EQ(panels.size(), 2u);
  EXPECT_EQ(panels[1].message, "Please Choose the ZELO Halden folder");
  EXPECT_EQ(panels[1].prompt, "Select");
  EXPECT_TRUE(panels[1].canChooseDirectories);
  EXPECT_FALSE(panels[1].canChooseFiles);
  auto& s = zelo::Settings::standard();
  EXPECT_EQ(s.stringForKey(prefFolderPathString), (home / "Halden").string());
  EXPECT_TRUE(s.boolForKey(prefFolderPathAliasDataIsValidString));
  EXPECT_TRUE(s.boolForKey(kPrefUrlZeloHaldenFolderEnable));
  EXPECT_TRUE(s.valueForKey(prefFolderPathAliasDataString).asData());
  // One change over both calls, since the dismissed panel must not add to the count.
  EXPECT_EQ(haldenChanges, 1);

  // Opening it with Ctrl opens the job folders that exist.
  fs::create_directories(home / "Halden" / "Jobs Printed---NEW");
  p->revealHotFolder(Qt::ControlModifier);
  pump();
  // Only one job folder was made, so the list is the Halden folder followed by that one; job
  // folders that do not exist are left out.
  EXPECT_EQ(opened.paths, (QStringList{QString::fromStdString((home / "Halden").string()),
                                       QString::fromStdString((home / "Halden" / "Jobs Printed---NEW").string())}));
}

TEST_F(PreferencesTest, LogFilesAreRevealedAndSentByEmailWithAnArgumentList) {
  auto* p = openPrefs();
  // Without log files, revealing only beeps.
  int beeps = ui::beepCount();
  // Whether log files exist depends on the machine, so the beep is checked only where there are
  // none.
  if (PreferencesWindow::logFiles().empty()) {
    p->ibReveealLogFolder({});
    EXPECT_EQ(ui::beepCount(), beeps + 1);
  }
  // A stand-in xdg-email on PATH writes its arguments, one a line, and puts them in place whole.
  fs::path bin = home / "bin";
  fs::create_directories(bin);
  std::string args = (home / "email-args").string();
  {
    std::ofstream s(bin / "xdg-email");
    s << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << args << ".part' && mv '" << args
      << ".part' '" << args << "'\n";
  }
  // A program is found through PATH only if it may be executed.
  fs::permissions(bin / "xdg-email", fs::perms::owner_all);
  // Copied into a string because the pointer from getenv may not outlive the setenv below.
  std::string path = std::getenv("PATH");
  // The test's folder goes in front so its script is found first; the rest stays, as the script
  // itself needs mv.
  setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
  WENDRO_NSBundle::mainBundle().name = "Zelo-Halden";
  p->ibEmailButton();
  // The result is kept rather than asserted here: a failed ASSERT leaves the test at once, and
  // PATH would stay changed for those that follow.
  bool sent = waitFor([&] { return fs::exists(args) && fs::file_size(args) > 0; });
  setenv("PATH", path.c_str(), 1);
  ASSERT_TRUE(sent);
  std::ifstream in(args);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  // The script prints one argument a line, so this match shows that the option and its text,
  // spaces included, arrived as two whole arguments.
  EXPECT_NE(all.find("--subject\nLog(s) From Zelo-Halden.app\n"), std::string::npos) << all;
  EXPECT_NE(all.find("We've fallen and wanna get up..."), std::string::npos);
  EXPECT_EQ(all.find("mailto"), std::string::npos) << "no recipient";
  EXPECT_TRUE(waitFor([&] { return !p->isVisible(); })) << "the window closes after the e-mail";
}

}  // namespace

namespace {

TEST_F(PreferencesTest, HotFolderRowsGoStraightToTheirSets) {
  fs::create_directories(home / "Hot");
  auto set = ZELO_HotFolderPath::makeWithNameURL("Hot Folder 1", zelo::Url::fileURLWithPath((home / "Hot").string(), true));
  ZELO_HotFolderPath::kind().setFolderSets({set});
  int asked = 0;
  QWidget* hungOn = nullptr;
  ZELO_FolderSetServices::shared().openPanel = [&](const zelo::Value::Dict&, auto) { ADD_FAILURE() << "not on the sender's window"; };
  // Counts the request without replying, so the set keeps its folder.
  ZELO_FolderSetServices::shared().openPanelOnWindow = [&](const zelo::Value::Dict&, QWidget* window, auto) {
    ++asked;
    hungOn = window;
  };
  auto* p = openPrefs();
  pump();
  auto sets = ZELO_HotFolderPath::folderSets();
  QTableWidget* t = p->tableViewHotFolderFolders();
  ASSERT_EQ(t->rowCount(), int(sets.size()));
  ASSERT_GE(t->rowCount(), 1);
  EXPECT_EQ(t->item(0, 1)->text().toStdString(), sets[0]->name());
  EXPECT_EQ(t->item(0, 2)->text().toStdString(), sets[0]->URL().path());
  bool was = sets[0]->enabled();
  // Changing the check state acts on the set during the call itself, which is why no pump is
  // needed before the next check.
  t->item(0, 0)->setCheckState(was ? Qt::Unchecked : Qt::Checked);
  EXPECT_EQ(sets[0]->enabled(), !was);
  sets[0]->setEnabled(was);
  // A double click on the folder asks for a new one; elsewhere in the row it does nothing.
  p->performDoubleClick(0, 1);
  pump();
  EXPECT_EQ(asked, 0);
  p->performDoubleClick(0, 2);
  pump();
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(hungOn, p) << "the panel hangs on the window that asked, not on the main window";
  // The kind and the services are shared by the whole process, and the handlers hold references to
  // this test's locals, so both must be cleared before it returns.
  set->setEnabled(false);
  ZELO_HotFolderPath::kind().setFolderSets({});
  ZELO_FolderSetServices::shared() = {};
  pump();
}

TEST_F(PreferencesTest, HotFolderRowsShowEachSetsNameAndFolderAsTheyAreNow) {
  for (const char* f : {"Hot", "Photos", "Elsewhere"}) fs::create_directories(home / f);
  auto folder = [&](const char* f) { return zelo::Url::fileURLWithPath((home / f).string(), true); };
  auto& kind = ZELO_HotFolderPath::kind();
  kind.setFolderSets({ZELO_HotFolderPath::makeWithNameURL("Hot Folder 1", folder("Hot")),
                      ZELO_HotFolderPath::makeWithNameURL("Photos", folder("Photos"))});
  // The folder panel answers with another folder.
  int asked = 0;
  ZELO_FolderSetServices::shared().openPanelOnWindow = [&](const zelo::Value::Dict&, QWidget*, auto reply) {
    ++asked;
    reply(1, std::vector<std::string>{(home / "Elsewhere").string()});
  };
  auto* p = openPrefs();
  p->activateWindow();
  QTableWidget* t = p->tableViewHotFolderFolders();
  auto row = [&](int r) {
    return std::make_pair(t->item(r, 1)->text().toStdString(), t->item(r, 2)->text().toStdString());
  };
  using Row = std::pair<std::string, std::string>;
  ASSERT_EQ(t->rowCount(), 2);

  // A new folder chosen for the first set: its folder cell double-clicked.
  const QPoint cell = t->visualItemRect(t->item(0, 2)).center();
  // A real double click arrives as a click and then a double click. The events go to the viewport
  // because visualItemRect gives its coordinates.
  QTest::mouseClick(t->viewport(), Qt::LeftButton, {}, cell);
  QTest::mouseDClick(t->viewport(), Qt::LeftButton, {}, cell);
  pump();
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(kind.folderSets()[0]->URL().path(), (home / "Elsewhere").string());
  EXPECT_EQ(row(0), (Row{"Hot Folder 1", (home / "Elsewhere").string()}));

  // The second renamed by the operator to a name the first holds: the row shows the name kept.
  t->editItem(t->item(1, 1));
  // The cell's editor needs a turn of the event loop to take the focus; it is then found as the
  // focus widget.
  pump(1);
  QWidget* editor = QApplication::focusWidget();
  ASSERT_TRUE(editor);
  QTest::keyClicks(editor, "hot folder 1");
  QTest::keyClick(editor, Qt::Key_Return);
  pump();
  // The clash is found regardless of case: "hot folder 1" meets "Hot Folder 1", so the number
  // moves on to 2 while the typed lower case is kept.
  EXPECT_EQ(kind.folderSets()[1]->name(), "hot folder 2");
  EXPECT_EQ(row(1), (Row{"hot folder 2", (home / "Photos").string()}));

  // Changed from elsewhere, and read back from the settings store.
  kind.folderSets()[0]->setName("Shop Window");
  pump();
  EXPECT_EQ(row(0).first, "Shop Window");
  dispatch::advanceAndSettle(*clock, 0.6);  // saved
  // The save must have happened before this, or reading back below would not bring the new name
  // and folder.
  kind.setFolderSets({});
  pump();
  EXPECT_EQ(t->rowCount(), 0);
  kind.updateFromSavedData();
  pump();
  ASSERT_EQ(t->rowCount(), 2);
  EXPECT_EQ(row(0), (Row{"Shop Window", (home / "Elsewhere").string()}));
  EXPECT_EQ(row(1), (Row{"hot folder 2", (home / "Photos").string()}));
  kind.setFolderSets({});
  ZELO_FolderSetServices::shared() = {};
  pump();
}

// A hot folder that is on but whose folder cannot be made reads so in its row, with the reason, and
// reads as watched again once its retry finds the folder made.
TEST_F(PreferencesTest, AHotFolderRowSaysWhenItsFolderIsNotWatched) {
  // A plain file holds the very path, so a directory cannot be created there until it is removed.
  const fs::path blocked = home / "Blocked";
  std::ofstream(blocked) << "a plain file where the folder goes";
  auto set = ZELO_HotFolderPath::makeWithNameURL("Stick", zelo::Url::fileURLWithPath(blocked.string(), true));
  ZELO_HotFolderPath::kind().setFolderSets({set});
  set->setEnabled(true);
  auto* p = openPrefs();
  pump();
  QTableWidget* t = p->tableViewHotFolderFolders();
  ASSERT_EQ(t->rowCount(), 1);
  // The check mark shows what the operator asked for and stays on; the text beside it tells
  // whether watching works.
  EXPECT_EQ(t->item(0, 0)->checkState(), Qt::Checked);
  EXPECT_EQ(t->item(0, 0)->text().toStdString(), "Not watched");
  EXPECT_NE(t->item(0, 0)->toolTip().toStdString().find(blocked.string()), std::string::npos);

  fs::remove(blocked);
  // Half a second beyond the retry interval, so that the retry is surely due on the test clock.
  dispatch::advanceAndSettle(*clock, ZELO_HotFolderPath::kRetryInterval + 0.5);
  pump();
  EXPECT_TRUE(set->isWatched());
  EXPECT_EQ(t->item(0, 0)->text().toStdString(), "");
  set->setEnabled(false);
  ZELO_HotFolderPath::kind().setFolderSets({});
  pump();
}

// The operator chooses a new folder in an enabled set's row: the photo that lies there becomes a job at
// once, and one dropped in the old folder stays.
TEST_F(PreferencesTest, ANewFolderChosenInAnEnabledSetsRowIsWatchedAtOnce) {
  attachDnp("S1");
  for (const char* f : {"Hot", "Chosen"}) fs::create_directories(home / f);
  auto set = ZELO_HotFolderPath::makeWithNameURL("Shop", zelo::Url::fileURLWithPath((home / "Hot").string(), true));
  ZELO_HotFolderPath::kind().setFolderSets({set});
  set->setEnabled(true);
  ZELO_FolderSetServices::shared().openPanelOnWindow = [&](const zelo::Value::Dict&, QWidget*, auto reply) {
    reply(1, std::vector<std::string>{(home / "Chosen").string()});
  };
  auto* p = openPrefs();
  p->activateWindow();
  pump();
  // Both photos are in place before the folder is changed, so the one in Chosen must be picked up
  // without any later file event to announce it.
  for (const char* f : {"Chosen", "Hot"}) std::ofstream(home / f / "photo.png") << "image bytes as a copy leaves them";
  QTableWidget* t = p->tableViewHotFolderFolders();
  const QPoint cell = t->visualItemRect(t->item(0, 2)).center();
  QTest::mouseClick(t->viewport(), Qt::LeftButton, {}, cell);
  QTest::mouseDClick(t->viewport(), Qt::LeftButton, {}, cell);
  pump();
  ASSERT_EQ(set->URL().path(), (home / "Chosen").string());
  for (int i = 0; i < 12; ++i) {
    // The event source is fetched anew each round, as it can be absent or replaced when the folder
    // changes. Twelve rounds of 0.25 give the photo 3 seconds of test time to become a job.
    if (auto e = set->fileEvent()) e->eventStream().flushKernelEvents();
    dispatch::advanceAndSettle(*clock, 0.25);
    pump(1);
  }
  EXPECT_TRUE(fs::is_directory(home / "Chosen" / "photo.zeloprintjob"));
  EXPECT_FALSE(fs::exists(home / "Chosen" / "photo.png"));
  EXPECT_TRUE(fs::exists(home / "Hot" / "photo.png"));
  set->setEnabled(false);
  ZELO_HotFolderPath::kind().setFolderSets({});
  ZELO_FolderSetServices::shared() = {};
  pump();
}

TEST_F(PreferencesTest, TheLabelTableFillsTheFieldsOnlyWhenTheOperatorSelectsARow) {
  map({{"Lab", "S1"}});
  auto* p = openPrefs();
  QTableView* t = p->tableViewLabelsAndPrinters();
  // Taking the focus makes the first row current, selecting nothing: no field is filled.
  p->activateWindow();
  t->setFocus();
  // NoUpdate moves the current index and leaves the selection alone, which is how focus differs
  // from a choice.
  t->selectionModel()->setCurrentIndex(t->model()->index(0, 0), QItemSelectionModel::NoUpdate);
  pump();
  EXPECT_EQ(p->serialNumberField()->text(), "");
  EXPECT_EQ(p->senderLabelField()->text(), "");
  // The operator's click on the label row fills both.
  t->selectRow(1);
  pump();
  // Row 0 is the [S1] heading, so the row selected is Lab, and its printer's serial number comes
  // along with it.
  EXPECT_EQ(p->senderLabelField()->text(), "Lab");
  EXPECT_EQ(p->serialNumberField()->text(), "S1");
}

}  // namespace
