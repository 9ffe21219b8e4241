// A page whose outcome is known is never printed again: its job is filed at the next rescan or start
// when its filing failed or the program was stopped before it, and a job that still cannot be filed
// stays among the waiting jobs with its reason.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "AppFixture.h"
#include "app/ZELO_PageJournal.h"
#include "platform/base/Format.h"
#include "tests/support/Immutable.h"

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
  void TearDown() override {
    ZELO_PageJournal::setWriteFaultForTests(0);
    AppFixture::TearDown();
  }
};

TEST_F(Journal, APrintedJobThatCannotBeFiledIsNotPrintedAgainAfterARestart) {
  auto a = ready("DS620", 30, "SNA");
  package(jobs(), "kept");
  std::ofstream(printed()) << "not a folder";  // the filing cannot take it
  rescan();
  ASSERT_TRUE(waitFor([&] { return a.printer->currentPageCount() == 1 && app->pagesPrinting().empty(); }));
  settle();
  EXPECT_EQ(folderNames(jobs()), std::vector<std::string>{"kept.zeloprintjob"});
  ASSERT_EQ(app->jobProblems().size(), 1u);
  EXPECT_EQ(app->jobProblems()[0]->status(), "Not filed");
  // The folder that failed is named, and nothing went to the trash for it.
  EXPECT_EQ(app->jobProblems()[0]->reason(), "\"" + printed().string() + "\" is not a folder");
  EXPECT_EQ(app->jobProblems()[0]->printer(), nullptr);
  ASSERT_EQ(desktop->notifications.size(), 1u);
  EXPECT_EQ(desktop->notifications[0].title, "Jobs cannot be filed");
  EXPECT_TRUE(desktop->trashed.empty());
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
  fs::create_directories(printed());
  testsupport::Immutable refusing(printed());  // a folder that takes nothing, root or not
  if (!refusing.ok) GTEST_SKIP() << "no immutable folders here";
  restart();
  rescan();
  settle();
  refusing.release();
  EXPECT_FALSE(fs::exists(pkg));
  ASSERT_EQ(desktop->notifications.size(), 1u);
  EXPECT_EQ(desktop->notifications[0].title, "Job refused.zeloprintjob printed already");
  EXPECT_EQ(desktop->notifications[0].informativeText.rfind("Moved to the trash without printing it again: ", 0), 0u)
      << desktop->notifications[0].informativeText;
  EXPECT_EQ(journalEntries(), 0u);
  EXPECT_EQ(a.printer->currentPageCount(), 0);
}

// Whether a recorded start printed, by the printer's count of prints left afterwards.
TEST(JournalJudge, TheCountDecidesOnlyWhereItCanTell) {
  using ZELO_PageJournal::Verdict;
  auto start = [](std::optional<int64_t> before, std::optional<int64_t> pending, int64_t copies) {
    return ZELO_PageJournal::Start{"SN", "DNP DS620", before, pending, copies};
  };
  struct Case {
    ZELO_PageJournal::Start start;
    std::optional<int64_t> now;
    Verdict verdict;
  } cases[] = {
      {start(100, 0, 1), 100, Verdict::NotPrinted},
      {start(100, 0, 1), 99, Verdict::Printed},
      {start(100, 0, 2), 98, Verdict::Printed},
      {start(100, 0, 2), 99, Verdict::Unknown},   // one of two copies: a printer that stopped
      {start(100, 0, 1), 101, Verdict::Unknown},  // a new roll
      {start(100, 0, 1), 97, Verdict::Unknown},   // more than the page made
      // Two earlier sheets may have been made since: none used, it did not print; two used may be
      // them or one of them and this page; three, it printed.
      {start(100, 2, 1), 100, Verdict::NotPrinted},
      {start(100, 2, 1), 98, Verdict::Unknown},
      {start(100, 2, 1), 97, Verdict::Printed},
      {start(100, 2, 3), 97, Verdict::Printed},  // three or more: this page's copies are among them
      {start(100, std::nullopt, 1), 100, Verdict::NotPrinted},  // nothing at all was made since
      {start(100, std::nullopt, 1), 99, Verdict::Unknown},
      {start(std::nullopt, 0, 1), 99, Verdict::Unknown},  // no count before
      {start(100, 0, 1), std::nullopt, Verdict::Unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(zelo::Format("before %@ pending %@ copies %ld now %@", c.start.printsLeft, c.start.printsPending,
                              static_cast<long>(c.start.copies), c.now));
    EXPECT_EQ(ZELO_PageJournal::judge(c.start, c.now), c.verdict);
  }
}

// The start a restart judges is the one written: read back whole from the journal.
TEST_F(Journal, ARecordedStartReadsBackAsItWasWritten) {
  auto entry = ZELO_PageJournal::make({package(jobs(), "recorded").string()}, false);
  entry.kind = ZELO_PageJournal::Kind::Starting;
  entry.copiesMade = 1;
  entry.copiesAsked = 3;
  for (auto start : {ZELO_PageJournal::Start{"CP-D90DW0001", "Mitsubishi CP-D90DW", 9999, 0, 1},
                     ZELO_PageJournal::Start{"SN", "DNP DS620", std::nullopt, std::nullopt, 2}}) {
    entry.starting = start;
    std::string why;
    ASSERT_TRUE(ZELO_PageJournal::write(entry, &why)) << why;
    auto back = ZELO_PageJournal::entries();
    ASSERT_EQ(back.size(), 1u);
    ASSERT_EQ(back[0].kind, ZELO_PageJournal::Kind::Starting);
    ASSERT_TRUE(back[0].starting);
    EXPECT_EQ(back[0].starting->printer, start.printer);
    EXPECT_EQ(back[0].starting->printsLeft, start.printsLeft);
    EXPECT_EQ(back[0].starting->printsPending, start.printsPending);
    EXPECT_EQ(back[0].starting->copies, start.copies);
    EXPECT_EQ(back[0].copiesMade, 1);
    EXPECT_EQ(back[0].copiesAsked, 3);
  }
}

// A start recorded when the program stopped, whose printer never comes to tell: after the wait it is
// filed as failed with the reason, told once, and never printed.
TEST_F(Journal, ARecordedStartNoPrinterCanJudgeIsFiledAsFailedWithTheReason) {
  auto pkg = package(jobs(), "unjudged");
  auto entry = ZELO_PageJournal::make({pkg.string()}, false);
  entry.kind = ZELO_PageJournal::Kind::Starting;
  entry.starting = ZELO_PageJournal::Start{"GONE01", "DNP DS620", 120, 0, 1};
  std::string why;
  ASSERT_TRUE(ZELO_PageJournal::write(entry, &why)) << why;
  restart();
  rescan();
  ASSERT_EQ(app->jobProblems().size(), 1u);
  EXPECT_EQ(app->jobProblems()[0]->status(), "Waiting");
  EXPECT_EQ(folderNames(jobs()), std::vector<std::string>{"unjudged.zeloprintjob"});
  advance(AppDelegate::kRecordedStartWait + 1);
  rescan();
  EXPECT_EQ(folderNames(failed()), std::vector<std::string>{"unjudged.zeloprintjob"});
  ASSERT_EQ(desktop->notifications.size(), 1u);
  EXPECT_EQ(desktop->notifications[0].title, "Job unjudged.zeloprintjob may have printed");
  EXPECT_NE(desktop->notifications[0].informativeText.find("may have printed before the program stopped; check the printer"),
            std::string::npos);
  EXPECT_EQ(journalEntries(), 0u);
  EXPECT_TRUE(app->jobProblems().empty());
}

// No space, a read-only disk: no page starts without its record. The pages wait, saying why, the
// operator is told once, and printing goes on once the journal can be written.
TEST_F(Journal, AJournalThatCannotBeWrittenStopsNewPagesUntilItCanBe) {
  zelo::Settings::standard().setValue(Value(true), "prefActuallySendPrintCommand");
  auto a = ready("DS620", 30, "SNA");
  ZELO_PageJournal::setWriteFaultForTests(ENOSPC);
  package(jobs(), "first");
  package(jobs(), "second");
  rescan();
  auto waitingWithReason = [&] {
    auto pages = app->pagesPrinting();
    return pages.size() == 2 && std::all_of(pages.begin(), pages.end(), [](const WENDRO_PrintPagePtr& p) {
             return !p->printer() && !p->isPrinting();
           });
  };
  ASSERT_TRUE(waitFor([&] { return waitingWithReason() && app->journalBlocked(); }));
  advance(10);
  EXPECT_EQ(a.dnp().sheetCount(), 0u);
  EXPECT_EQ(a.printer->currentPageCount(), 0);
  EXPECT_NE(app->journalBlocked()->find(strerror(ENOSPC)), std::string::npos) << *app->journalBlocked();
  size_t told = 0;
  for (auto& n : desktop->notifications) told += n.title == "Printing stopped: the journal cannot be written";
  EXPECT_EQ(told, 1u);
  EXPECT_TRUE(folderNames(printed()).empty());

  ZELO_PageJournal::setWriteFaultForTests(0);
  rescan();
  ASSERT_TRUE(waitFor([&] { return folderNames(printed()).size() == 2; }));
  EXPECT_EQ(a.dnp().sheetCount(), 2u);
  EXPECT_FALSE(app->journalBlocked());
  EXPECT_EQ(journalEntries(), 0u);
}

// An outcome the journal cannot take is kept in memory: its job is never printed again in this run,
// and it is filed as soon as it can be.
TEST_F(Journal, AnOutcomeThatCannotBeRecordedIsKeptAndFiledOnceItCanBe) {
  auto a = ready("DS620", 30, "SNA");
  auto pkg = package(jobs(), "unrecorded");
  auto page = app->printPageForURL(Url::fileURLWithPath(pkg.string(), true));
  ASSERT_TRUE(page);
  ZELO_PageJournal::setWriteFaultForTests(EROFS);
  std::ofstream(printed()) << "not a folder";
  app->pageDidFinish(page, true, std::nullopt);
  settle();
  EXPECT_EQ(journalEntries(), 0u);
  ASSERT_TRUE(app->journalBlocked());
  EXPECT_NE(app->journalBlocked()->find(strerror(EROFS)), std::string::npos) << *app->journalBlocked();
  rescan();
  advance(10);
  EXPECT_EQ(a.printer->currentPageCount(), 0);  // not printed again
  EXPECT_EQ(folderNames(jobs()), std::vector<std::string>{"unrecorded.zeloprintjob"});
  ASSERT_EQ(app->jobProblems().size(), 1u);
  EXPECT_EQ(app->jobProblems()[0]->status(), "Not filed");

  ZELO_PageJournal::setWriteFaultForTests(0);
  fs::remove(printed());
  rescan();
  ASSERT_TRUE(waitFor([&] { return folderNames(printed()) == std::vector<std::string>{"unrecorded.zeloprintjob"}; }));
  EXPECT_TRUE(folderNames(jobs()).empty());
  EXPECT_EQ(journalEntries(), 0u);
  EXPECT_EQ(a.printer->currentPageCount(), 0);
}
