// A page whose outcome is known is never printed again: its job is filed at the next rescan or start
// when its filing failed or the program was stopped before it, and a job that still cannot be filed
// stays among the waiting jobs with its reason.
#include <gtest/gtest.h>

#include "AppFixture.h"
#include "app/ZELO_PageJournal.h"

using zelo::Url;
using zelo::Value;

struct Journal : AppFixture {
  void SetUp() override {
    AppFixture::SetUp();
    fs::create_directories(jobs());
    zelo::Settings::standard().setValue(Value(false), "prefActuallySendPrintCommand");
  }
  // The program stopped and started again: a new controller, nothing of the old one's memory.
  void restart() {
    app.reset();
    app = AppDelegate::make(desktop);
  }
  bool waitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 400 && !done(); ++i) advance(0.25);
    return done();
  }
  size_t journalEntries() { return ZELO_PageJournal::entries().size(); }
};

TEST_F(Journal, APrintedJobThatCannotBeFiledIsNotPrintedAgainAfterARestart) {
  auto a = ready("DS620", 30, "SNA");
  package(jobs(), "kept");
  std::ofstream(printed()) << "not a folder";  // neither the filing nor the trash can take it
  desktop->trashWorks = false;
  rescan();
  ASSERT_TRUE(waitFor([&] { return a.printer->currentPageCount() == 1 && app->pagesPrinting().empty(); }));
  settle();
  EXPECT_EQ(folderNames(jobs()), std::vector<std::string>{"kept.zeloprintjob"});
  ASSERT_EQ(app->jobProblems().size(), 1u);
  EXPECT_EQ(app->jobProblems()[0]->status(), "Not filed");
  EXPECT_EQ(app->jobProblems()[0]->printer(), nullptr);
  ASSERT_EQ(desktop->notifications.size(), 1u);
  EXPECT_EQ(desktop->notifications[0].title, "Job kept.zeloprintjob cannot be filed");
  EXPECT_EQ(journalEntries(), 1u);

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round ? "after a restart" : "the next rescan");
    if (round) restart();
    rescan();
    advance(5);
    EXPECT_EQ(a.printer->currentPageCount(), 1);
    EXPECT_TRUE(app->pagesPrinting().empty());
    ASSERT_EQ(app->jobProblems().size(), 1u);
    EXPECT_EQ(folderNames(jobs()), std::vector<std::string>{"kept.zeloprintjob"});
  }
  // Told once in each run of the program.
  EXPECT_EQ(desktop->notifications.size(), 2u);

  // Once it can be filed, it is, and the note goes.
  fs::remove(printed());
  rescan();
  EXPECT_EQ(folderNames(printed()), std::vector<std::string>{"kept.zeloprintjob"});
  EXPECT_TRUE(folderNames(jobs()).empty());
  EXPECT_TRUE(app->jobProblems().empty());
  EXPECT_EQ(journalEntries(), 0u);
  EXPECT_EQ(a.printer->currentPageCount(), 1);
}

TEST_F(Journal, AtTheNextStartARecordedJobIsFiledByItsOutcomeAndNeverPrinted) {
  auto a = ready("DS620", 30, "SNA");
  auto recorded = [&](const std::string& name, bool printed) {
    auto pkg = package(jobs(), name);
    std::string why;
    EXPECT_TRUE(ZELO_PageJournal::write(ZELO_PageJournal::make({pkg.string()}, printed), &why)) << why;
    return pkg;
  };
  recorded("was-printed", true);
  recorded("had-failed", false);
  // Filed before the note could go: nothing left of it.
  auto gone = recorded("filed-already", true);
  fs::remove_all(gone);
  // A new job under the name of a recorded one that is gone is a job of its own.
  auto reused = recorded("reused", true);
  fs::remove_all(reused);
  package(jobs(), "reused");

  restart();
  rescan();
  EXPECT_TRUE(fs::is_directory(printed() / "was-printed.zeloprintjob"));
  EXPECT_EQ(folderNames(failed()), std::vector<std::string>{"had-failed.zeloprintjob"});
  ASSERT_EQ(desktop->notifications.size(), 2u);
  std::vector<std::string> titles{desktop->notifications[0].title, desktop->notifications[1].title};
  std::sort(titles.begin(), titles.end());
  EXPECT_EQ(titles, (std::vector<std::string>{"Job had-failed.zeloprintjob failed to print",
                                              "Job was-printed.zeloprintjob printed already"}));
  EXPECT_EQ(journalEntries(), 0u);
  ASSERT_TRUE(waitFor([&] { return folderNames(printed()).size() == 2; }));
  EXPECT_EQ(folderNames(printed()), (std::vector<std::string>{"reused.zeloprintjob", "was-printed.zeloprintjob"}));
  EXPECT_EQ(a.printer->currentPageCount(), 1);  // the new one only
  rescan();
  settle();
  EXPECT_EQ(desktop->notifications.size(), 2u);
}

TEST_F(Journal, AJobWhoseFilesWereTakenAwayWhileItPrintedLeavesNothingBehind) {
  auto page = app->printPageForURL(Url::fileURLWithPath(package(jobs(), "taken").string(), true));
  ASSERT_TRUE(page);
  fs::remove_all(jobs() / "taken.zeloprintjob");  // the operator moved it to the trash meanwhile
  desktop->trashWorks = false;
  app->pageDidFinish(page, true, std::nullopt);
  settle();
  EXPECT_TRUE(desktop->notifications.empty());
  EXPECT_TRUE(app->jobProblems().empty());
  EXPECT_EQ(journalEntries(), 0u);
}

// A recorded job that its folder refuses goes to the trash: the notice says so, not that it was filed.
TEST_F(Journal, ARecordedJobPutIntoTheTrashIsNotAnnouncedAsFiled) {
  auto a = ready("DS620", 30, "SNA");
  auto pkg = package(jobs(), "refused");
  std::string why;
  ASSERT_TRUE(ZELO_PageJournal::write(ZELO_PageJournal::make({pkg.string()}, true), &why)) << why;
  fs::remove_all(printed());
  std::ofstream(printed()) << "not a folder";
  restart();
  rescan();
  settle();
  EXPECT_FALSE(fs::exists(pkg));
  ASSERT_EQ(desktop->notifications.size(), 1u);
  EXPECT_EQ(desktop->notifications[0].title, "Job refused.zeloprintjob printed already");
  EXPECT_EQ(desktop->notifications[0].informativeText.rfind("Moved to the trash without printing it again: ", 0), 0u)
      << desktop->notifications[0].informativeText;
  EXPECT_EQ(journalEntries(), 0u);
  EXPECT_EQ(a.printer->currentPageCount(), 0);
}
