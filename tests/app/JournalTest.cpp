// A page whose outcome is known is never printed again: its job is filed at the next rescan or start
// when its filing failed or the program was stopped before it, and a job that still cannot be filed
// stays among the waiting jobs with its reason.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>

#include "AppFixture.h"
#include "app/ZELO_Filing.h"
#include "app/ZELO_PageJournal.h"
#include "platform/base/Format.h"
#include "tests/support/Immutable.h"
#include "tests/support/LoggedBy.h"
#include "tests/support/OtherFileSystem.h"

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
  fs::path journalFolder() { return *ZELO_PageJournal::folder(); }
  // A start recorded on a printer that never comes back to tell whether it printed.
  void recordStartOnAGonePrinter(const std::vector<std::string>& files) {
    auto entry = ZELO_PageJournal::make(files, false);
    entry.kind = ZELO_PageJournal::Kind::Starting;
    entry.starting = ZELO_PageJournal::Start{"GONE01", "DNP DS620", 120, 0, 1};
    std::string why;
    ASSERT_TRUE(ZELO_PageJournal::write(entry, &why)) << why;
  }
  // A page's start on printer a as the printer tells it: by its serial and its count now.
  bool startOn(const Attached& a, const std::shared_ptr<WENDRO_PrintPage>& page, std::string* refusal,
               int64_t copiesMade = 0, int64_t copiesAsked = 1) {
    return app->pageWillStart(
        {page, a.printer->printerSerialNumber(), "DNP DS620", a.printer->printsLeftWhenIdle(), 0, 1, copiesMade, copiesAsked},
        refusal);
  }
  // Every step of a move or of the journal that a path starting with `under` names fails with error.
  static void failSteps(const std::string& name, const fs::path& under, int error) {
    ZELO_Filing::setStepHookForTests([=](const std::string& step, const std::string& path) {
      return step == name && path.rfind(under.string(), 0) == 0 ? error : 0;
    });
  }
  void TearDown() override {
    ZELO_PageJournal::setWriteFaultForTests(0);
    ZELO_Filing::setStepHookForTests(nullptr);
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

// A rescan that comes while a page records its start leaves the record to the page: it is neither
// judged by a count the page has not yet moved (and removed, so that a crash would print it again)
// nor shown as the start of an earlier run, on a printer that can tell and on one that is gone.
TEST_F(Journal, ARescanWhileAPageRecordsItsStartLeavesTheRecordToThePage) {
  auto a = ready("DS620", 30, "SNA");
  ASSERT_TRUE(a.printer->printsLeftWhenIdle());
  for (const bool attached : {true, false}) {
    SCOPED_TRACE(attached ? "its printer is here" : "its printer is gone");
    const std::string name = attached ? "here" : "gone";
    auto page = app->printPageForURL(Url::fileURLWithPath(package(jobs(), name).string(), true));
    ASSERT_TRUE(page);
    bool rescanned = false;
    ZELO_Filing::setStepHookForTests([&](const std::string& step, const std::string& path) {
      // The record is in place, its folder not yet synced.
      if (step == "sync" && path == journalFolder().string() && !rescanned) {
        rescanned = true;
        app->recoverJournaledJobs();
      }
      return 0;
    });
    std::string refusal;
    const bool started = app->pageWillStart({page, attached ? a.printer->printerSerialNumber() : "GONE01", "DNP DS620",
                                             attached ? a.printer->printsLeftWhenIdle() : 120, 0, 1, 0, 1},
                                            &refusal);
    ZELO_Filing::setStepHookForTests(nullptr);
    ASSERT_TRUE(started) << refusal;
    ASSERT_TRUE(rescanned);
    settle();
    EXPECT_EQ(journalEntries(), 1u);
    EXPECT_TRUE(app->jobProblems().empty());
    app->pageDidFinish(page, true, std::nullopt);
    settle();
    EXPECT_EQ(folderNames(printed()), std::vector<std::string>{name + ".zeloprintjob"});
    EXPECT_EQ(journalEntries(), 0u);
    fs::remove_all(printed());
  }
}

// A rescan that listed the journal while a page was filing its job, and comes to that page's entry
// after the filing ended, leaves it: the entry went with the filing, and nothing of it is done again.
TEST_F(Journal, ARescanThatListedAPageBeingFiledLeavesItsEntryToThePage) {
  auto a = ready("DS620", 30, "SNA");
  auto page = app->printPageForURL(Url::fileURLWithPath(package(jobs(), "late").string(), true));
  ASSERT_TRUE(page);
  std::string refusal;
  ASSERT_TRUE(startOn(a, page, &refusal)) << refusal;
  ASSERT_EQ(journalEntries(), 1u);
  const std::string own = (journalFolder() / ZELO_PageJournal::entries()[0].id).string();
  // An earlier run's outcome, listed first, whose filing by the rescan lets the page file its own job.
  auto earlier = ZELO_PageJournal::make({package(jobs(), "earlier").string()}, true);
  earlier.id = "0-earlier.journal";
  std::string why;
  ASSERT_TRUE(ZELO_PageJournal::write(earlier, &why)) << why;
  bool filed = false;
  std::vector<std::string> afterwards;
  ZELO_Filing::setStepHookForTests([&](const std::string& step, const std::string& path) {
    if (filed) {
      afterwards.push_back(step + " " + path);
    } else if (step == "rename" && path == (printed() / "earlier.zeloprintjob").string()) {
      app->pageDidFinish(page, true, std::nullopt);
      filed = true;
      EXPECT_FALSE(fs::exists(own));
    }
    return 0;
  });
  app->recoverJournaledJobs();
  ZELO_Filing::setStepHookForTests(nullptr);
  ASSERT_TRUE(filed);
  EXPECT_TRUE(std::none_of(afterwards.begin(), afterwards.end(),
                           [&](const std::string& s) { return s.find(own) != std::string::npos; }))
      << testing::PrintToString(afterwards);
  settle();
  EXPECT_EQ(folderNames(printed()), (std::vector<std::string>{"earlier.zeloprintjob", "late.zeloprintjob"}));
  EXPECT_EQ(journalEntries(), 0u);
}

// A later copy whose start cannot be recorded leaves the earlier copy's record to the page, which is
// still printing: a rescan then neither judges it by the printer's count nor files the job.
TEST_F(Journal, ALaterCopyWhoseStartCannotBeRecordedLeavesTheEarlierRecordToThePage) {
  auto a = ready("DS620", 30, "SNA");
  auto page = app->printPageForURL(Url::fileURLWithPath(package(jobs(), "copies").string(), true));
  ASSERT_TRUE(page);
  auto start = [&](int64_t made) {
    std::string refusal;
    return startOn(a, page, &refusal, made, 2);
  };
  ASSERT_TRUE(start(0));
  ZELO_PageJournal::setWriteFaultForTests(EIO);
  ASSERT_FALSE(start(1));
  app->recoverJournaledJobs();
  ZELO_PageJournal::setWriteFaultForTests(0);
  settle();
  auto entries = ZELO_PageJournal::entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].kind, ZELO_PageJournal::Kind::Starting);
  EXPECT_EQ(folderNames(jobs()), std::vector<std::string>{"copies.zeloprintjob"});
  app->pageDidFinish(page, false, zelo::Error("Test", 1, "the later copy could not start"));
  settle();
  EXPECT_EQ(folderNames(failed()), std::vector<std::string>{"copies.zeloprintjob"});
  EXPECT_EQ(journalEntries(), 0u);
}

// A page given back after its start was recorded, then dropped with its job and gone, leaves its record
// to the rescan like an earlier run's: a new job under the job's name is taken and printed, not held
// back unseen by a page that no longer is.
TEST_F(Journal, APageDroppedAfterItsStartWasRecordedHoldsBackNoJobUnderItsName) {
  auto a = ready("DS620", 30, "SNA");
  {
    auto page = app->printPageForURL(Url::fileURLWithPath(package(jobs(), "again").string(), true));
    ASSERT_TRUE(page);
    std::string refusal;
    ASSERT_TRUE(startOn(a, page, &refusal)) << refusal;
    // Nothing reached the printer: no outcome, and the operator takes the job away.
  }
  fs::remove_all(jobs() / "again.zeloprintjob");
  package(jobs(), "again");
  rescan();
  ASSERT_TRUE(waitFor([&] { return !folderNames(printed()).empty(); }));
  settle();
  EXPECT_EQ(folderNames(printed()), std::vector<std::string>{"again.zeloprintjob"});
  EXPECT_EQ(a.printer->currentPageCount(), 1);
  EXPECT_EQ(journalEntries(), 0u);
  EXPECT_TRUE(app->jobProblems().empty());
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

// A job that may have printed and that its folder refuses ends in the trash, or stays in the jobs folder
// when the trash refuses it too: the notice says where, and why it was not printed again.
TEST_F(Journal, AJobThatMayHavePrintedIsToldWhereItWentAfterARestart) {
  const std::string mayHave = "it may have printed before the program stopped; check the printer";
  for (const bool trashTakesIt : {true, false}) {
    SCOPED_TRACE(trashTakesIt ? "trashed" : "left");
    desktop->notifications.clear();
    desktop->trashed.clear();
    desktop->trashWorks = trashTakesIt;
    auto pkg = package(jobs(), "doubtful");
    recordStartOnAGonePrinter({pkg.string()});
    failSteps("rename", failed(), EACCES);
    restart();
    rescan();
    advance(AppDelegate::kRecordedStartWait + 1);
    rescan();
    EXPECT_EQ(fs::exists(pkg), !trashTakesIt);
    EXPECT_EQ(desktop->trashed, trashTakesIt ? std::vector<std::string>{pkg.string()} : std::vector<std::string>{});
    ASSERT_EQ(desktop->notifications.size(), 1u);
    EXPECT_EQ(desktop->notifications[0].title, "Job doubtful.zeloprintjob may have printed");
    const std::string told = trashTakesIt ? "Moved to the trash without printing it again (" + mayHave + "): "
                                          : "Left in \"Jobs To Be Printed---NEW\" without printing it again, for it "
                                            "cannot be filed (" + mayHave + "): ";
    EXPECT_EQ(desktop->notifications[0].informativeText.substr(0, told.size()), told)
        << desktop->notifications[0].informativeText;
    EXPECT_EQ(journalEntries(), trashTakesIt ? 0u : 1u);
    ZELO_Filing::setStepHookForTests(nullptr);
    rescan();
    EXPECT_FALSE(fs::exists(pkg));
    EXPECT_EQ(journalEntries(), 0u);
    EXPECT_EQ(desktop->notifications.size(), 1u) << "told once";
  }
  desktop->trashWorks = true;
}

// A record is written only once the folder holds its name on the disk: a folder that cannot be synced
// fails the write, and a new entry is not left behind as if it had been written; one that replaced an
// older entry stays, the truer of the two.
TEST_F(Journal, AJournalFolderThatCannotBeSyncedFailsTheWrite) {
  auto entry = ZELO_PageJournal::make({package(jobs(), "unsynced").string()}, false);
  failSteps("sync", journalFolder(), EIO);
  std::string why;
  EXPECT_FALSE(ZELO_PageJournal::write(entry, &why));
  EXPECT_NE(why.find(strerror(EIO)), std::string::npos) << why;
  EXPECT_EQ(journalEntries(), 0u);

  ZELO_Filing::setStepHookForTests(nullptr);
  ASSERT_TRUE(ZELO_PageJournal::write(entry, &why)) << why;
  entry.printed = true;
  failSteps("sync", journalFolder(), EIO);
  EXPECT_FALSE(ZELO_PageJournal::write(entry, &why));
  auto kept = ZELO_PageJournal::entries();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(kept[0].printed);
}

// The note of a filed job goes only once the folders its files moved into and out of are on the disk:
// while they cannot be synced the note stays and the job shows why; once they can, it goes.
TEST_F(Journal, AFilingWhoseFoldersCannotBeSyncedKeepsItsNoteUntilTheyCan) {
  auto pkg = package(jobs(), "unsynced");
  auto page = app->printPageForURL(Url::fileURLWithPath(pkg.string(), true));
  ASSERT_TRUE(page);
  fs::create_directories(printed());
  failSteps("sync", printed(), EIO);
  app->pageDidFinish(page, true, std::nullopt);
  settle();
  EXPECT_EQ(folderNames(printed()), std::vector<std::string>{"unsynced.zeloprintjob"});
  EXPECT_EQ(journalEntries(), 1u);
  ASSERT_EQ(app->jobProblems().size(), 1u);
  const std::string reason = app->jobProblems()[0]->reason().value_or("");
  EXPECT_NE(reason.find("cannot be synced to the disk"), std::string::npos) << reason;
  rescan();
  EXPECT_EQ(journalEntries(), 1u);

  ZELO_Filing::setStepHookForTests(nullptr);
  rescan();
  EXPECT_EQ(journalEntries(), 0u);
  EXPECT_TRUE(app->jobProblems().empty());
  EXPECT_TRUE(app->pagesPrinting().empty());
  EXPECT_EQ(folderNames(printed()), std::vector<std::string>{"unsynced.zeloprintjob"});
}

// An entry that cannot be removed is tried at each rescan and logged once, and once more when it goes.
TEST_F(Journal, AnEntryThatCannotBeRemovedIsLoggedOnceAndWhenItGoes) {
  auto pkg = package(jobs(), "filed");
  std::string why;
  ASSERT_TRUE(ZELO_PageJournal::write(ZELO_PageJournal::make({pkg.string()}, true), &why)) << why;
  fs::remove_all(pkg);  // filed before its note could go
  failSteps("remove", journalFolder(), EACCES);
  auto count = [](const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  };
  std::string log = loggedBy([&] {
    rescan();
    rescan();
  });
  EXPECT_EQ(count(log, "cannot be removed: " + std::string(strerror(EACCES))), 1u) << log;
  EXPECT_EQ(journalEntries(), 1u);
  ZELO_Filing::setStepHookForTests(nullptr);
  log = loggedBy([&] {
    rescan();
    rescan();
  });
  EXPECT_EQ(count(log, "is removed now"), 1u) << log;
  EXPECT_EQ(count(log, "cannot be removed"), 0u) << log;
  EXPECT_EQ(journalEntries(), 0u);
}

// The journal is listed at every rescan: an entry it cannot read is told once, not at each listing, and
// an entry that went between the listing and its read (its job was filed meanwhile) is no fault at all.
TEST_F(Journal, AnUnreadableEntryIsToldOnceAndOneThatWentWhileListedNotAtAll) {
  fs::create_directories(journalFolder());
  const fs::path broken = journalFolder() / "broken.journal";
  { std::ofstream(broken) << "not a journal entry"; }
  fs::create_symlink(journalFolder() / "filed-meanwhile.journal", journalFolder() / "gone.journal");
  std::string log = loggedBy([&] {
    rescan();
    rescan();
  });
  auto count = [&](const std::string& part) {
    size_t n = 0;
    for (size_t at = log.find(part); at != std::string::npos; at = log.find(part, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("unreadable journal entry " + broken.string() + " left where it is"), 1u) << log;
  EXPECT_EQ(count("gone.journal"), 0u) << log;
  EXPECT_TRUE(fs::exists(broken));
}

namespace {
struct Crash {};
}  // namespace

// Killed at any step of a filing and started again, a printed job is filed once and never printed
// again; killed before its outcome is on the disk, it is filed as failed with the operator told that
// it may have printed. A job of two files (a page record and its image), filed on the same file system
// and across two (each step of the copies crashed too).
TEST_F(Journal, ACrashAtAnyStepOfAFilingLeavesTheJobFiledOnceOrToldItMayHavePrinted) {
  OtherFileSystemFolder other(home);
  for (const bool across : {false, true}) {
    if (across && other.path.empty()) {
      std::printf("no second file system here: the copies' steps are not crashed\n");
      continue;
    }
    int crashes = 0;
    for (int crashAt = 1;; ++crashAt) {
      SCOPED_TRACE(zelo::Format("%s, crashed at step %d", across ? "across file systems" : "one file system", crashAt));
      for (const auto& f : {jobs(), printed(), failed(), journalFolder()}) fs::remove_all(f);
      fs::create_directories(jobs());
      fs::create_directories(failed());
      if (across) {
        const fs::path there = other.path / ("printed-" + std::to_string(crashAt));
        fs::create_directories(there);
        fs::create_directory_symlink(there, printed());
      }
      desktop->notifications.clear();
      auto image = photo("crash.png", 100, 100);
      fs::rename(image.path(), jobs() / "crash.png");
      auto record = WENDRO_PrintPage_DNP::make();
      record->setMulticut(2);
      record->setInputImages(std::vector<Url>{Url::fileURLWithPath((jobs() / "crash.png").string())});
      auto data = record->archivedData();
      std::ofstream(jobs() / "crash.printpage", std::ios::binary)
          .write(reinterpret_cast<const char*>(data->data()), static_cast<std::streamsize>(data->size()));
      auto page = app->printPageForURL(Url::fileURLWithPath((jobs() / "crash.printpage").string()));
      ASSERT_TRUE(page);
      ASSERT_EQ(page->fileURLs()->size(), 2u);
      std::string refusal;
      ASSERT_TRUE(app->pageWillStart({page, "GONE01", "DNP DS620", 120, 0, 1, 0, 1}, &refusal)) << refusal;

      int steps = 0;
      bool crashed = false;
      ZELO_Filing::setStepHookForTests([&](const std::string&, const std::string&) {
        if (dispatch::isMainThread() && ++steps == crashAt) throw Crash{};
        return 0;
      });
      try {
        app->pageDidFinish(page, true, std::nullopt);
      } catch (const Crash&) {
        crashed = true;
      }
      ZELO_Filing::setStepHookForTests(nullptr);
      if (!crashed) break;  // past the last step
      ++crashes;
      page.reset();
      restart();
      rescan();
      advance(AppDelegate::kRecordedStartWait + 1);
      rescan();

      const bool told = std::any_of(desktop->notifications.begin(), desktop->notifications.end(),
                                    [](const ZELO_Notification& n) { return n.title.find("may have printed") != std::string::npos; });
      // Filed, whole, into the one folder its outcome names; nothing left to print.
      auto names = [](const fs::path& folder) {
        std::set<std::string> out;
        for (const auto& n : folderNames(folder))
          if (n[0] != '.') out.insert(n);
        return out;
      };
      EXPECT_TRUE(names(jobs()).empty()) << testing::PrintToString(folderNames(jobs()));
      EXPECT_TRUE(app->pagesPrinting().empty());
      EXPECT_TRUE(app->jobProblems().empty());
      EXPECT_EQ(journalEntries(), 0u);
      const auto into = names(told ? failed() : printed()), elsewhere = names(told ? printed() : failed());
      EXPECT_TRUE(into.count("crash.printpage") && into.count("crash.png")) << testing::PrintToString(into);
      EXPECT_TRUE(elsewhere.empty()) << testing::PrintToString(elsewhere);
      // Told only where the printed outcome was not yet on the disk: at the first step, its record.
      EXPECT_EQ(told, crashAt == 1);
    }
    std::printf("%s: crashed at each of %d steps\n", across ? "across file systems" : "one file system", crashes);
    EXPECT_GE(crashes, across ? 17 : 7);
    if (across) fs::remove(printed());
  }
}
