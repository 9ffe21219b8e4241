// Printer choice, dispatch and filing on emulated DNP printers: tie-breaks, the spread of a burst, pages
// offered again, the outcome counted once, and filing that never loses a job.
#include <gtest/gtest.h>

#include <cerrno>

#include "AppFixture.h"
#include "app/ZELO_Filing.h"
#include "tests/support/LoggedBy.h"

using zelo::Url;
using zelo::Value;

namespace {
size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}
}  // namespace

struct Printing : AppFixture {
  void SetUp() override {
    AppFixture::SetUp();
    fs::create_directories(jobs());
  }
  void TearDown() override {
    ZELO_Filing::setStepHookForTests(nullptr);
    AppFixture::TearDown();
  }
  WENDRO_PrintPagePtr pageFor(const std::string& name, int32_t media = 30, int32_t multicut = 2) {
    return app->printPageForURL(Url::fileURLWithPath(package(jobs(), name, media, multicut).string(), true));
  }
  // A job taken and started, as a printer marks it once it begins; its files are then taken away.
  WENDRO_PrintPagePtr startedJobWhoseFilesLeave(const std::string& name) {
    auto page = pageFor(name);
    if (!page) return nullptr;
    const Url url = page->fileURLs()->front();
    app->processPrintPage(url);
    settle();
    auto live = app->pagesPrinting();
    if (live.size() != 1u) return nullptr;
    live[0]->setIsPrinting(true);
    fs::remove_all(url.path());
    return live[0];
  }
};

TEST_F(Printing, TiesGoToThePrinterThatStartedLeastRecentlyOrToTheLowerCounter) {
  auto a = ready("DS620", 31, "SNA");
  auto b = ready("DS620", 31, "SNB");
  auto page = pageFor("tie");
  ASSERT_TRUE(page);
  auto& s = zelo::Settings::standard();
  struct Case {
    const char* name;
    bool equalize;
    std::optional<double> startA, startB;
    int64_t countA, countB;
    const char* winner;
  };
  const Case cases[] = {
      {"neither printed: the last in the registry", false, {}, {}, 0, 0, "SNB"},
      {"09:00 beats 10:00", false, 9 * 3600.0, 10 * 3600.0, 0, 0, "SNA"},
      {"never printed beats both", false, 9 * 3600.0, {}, 0, 0, "SNB"},
      {"equalize: the lower counter", true, {}, {}, 5, 3, "SNB"},
      {"equalize: equal counters keep the first", true, {}, {}, 4, 4, "SNA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s.setValue(Value(c.equalize), "wantsPrintersToEqualize");
    a.printer->setLastStartDate(c.startA ? std::optional(zelo::Date{*c.startA}) : std::nullopt);
    b.printer->setLastStartDate(c.startB ? std::optional(zelo::Date{*c.startB}) : std::nullopt);
    a.printer->resetPageCount();
    b.printer->resetPageCount();
    if (c.countA) a.printer->incrementPageCount(c.countA);
    if (c.countB) b.printer->incrementPageCount(c.countB);
    auto best = app->bestPrinterForPage(page);
    ASSERT_TRUE(best);
    EXPECT_EQ(best->printerSerialNumber(), c.winner);
  }
}

TEST_F(Printing, ABurstOnTwoIdlePrintersIsSpreadOverBoth) {
  auto a = ready("DS620", 31, "SNA");
  auto b = ready("DS620", 31, "SNB");
  zelo::Settings::standard().setValue(Value(false), "prefActuallySendPrintCommand");
  for (int i = 0; i < 6; ++i) package(jobs(), "burst" + std::to_string(i));
  rescan();
  for (int i = 0; i < 400 && folderNames(printed()).size() < 6; ++i) advance(0.25);
  EXPECT_EQ(folderNames(printed()).size(), 6u);
  // However the first pages' printing interleaves with the choice, neither printer takes the burst.
  EXPECT_EQ(a.printer->currentPageCount() + b.printer->currentPageCount(), 6);
  EXPECT_GE(a.printer->currentPageCount(), 2);
  EXPECT_GE(b.printer->currentPageCount(), 2);
}

TEST_F(Printing, APageForAModelNotAttachedWaitsAndGoesToItWhenItComes) {
  auto a = ready("DS620", 31, "SN620");
  zelo::Settings::standard().setValue(Value(false), "prefActuallySendPrintCommand");
  package(jobs(), "eight", 51, 7);
  rescan();
  ASSERT_EQ(app->pagesPrinting().size(), 1u);
  auto page = app->pagesPrinting()[0];
  EXPECT_EQ(page->printer(), nullptr);
  auto b = ready("DS820", 51, "SN820");
  app->printerConfigurationUpdated(nullptr);
  for (int i = 0; i < 200 && folderNames(printed()).empty() ; ++i) advance(0.25);
  EXPECT_EQ(folderNames(printed()), std::vector<std::string>{"eight.zeloprintjob"});
  EXPECT_TRUE(app->pagesPrinting().empty());
}

TEST_F(Printing, TheFirstOutcomeCountsAndAFailureIsNotifiedAndFiledOnce) {
  auto page = pageFor("twice");
  ASSERT_TRUE(page);
  app->processPrintPage(page->fileURLs()->front());
  settle();
  auto live = app->pagesPrinting();
  ASSERT_EQ(live.size(), 1u);
  auto block = live[0]->resultBlock();
  using O = WENDRO_PageOutcome;
  block(WENDRO_PageResult::make(O::NotSent, zelo::Error("DNP", -7, "removed")));  // no outcome: the next counts
  settle();
  EXPECT_EQ(app->pagesPrinting().size(), 1u);
  EXPECT_TRUE(desktop->notifications.empty());
  const std::string log = loggedBy([&] {
    block(WENDRO_PageResult::make(O::Failed, zelo::Error("DNP", -6, "Failed to generate Printable Image")));
    block(WENDRO_PageResult::make(O::Failed));
    block(WENDRO_PageResult::make(O::Printed));
    settle();
  });
  // Its end is told once by its name.
  EXPECT_EQ(countOf(log, "Failed twice.zeloprintjob: Failed to generate Printable Image, filed in Jobs Failed---NEW"), 1u)
      << log;
  EXPECT_EQ(countOf(log, "Printed twice"), 0u) << log;
  EXPECT_TRUE(app->pagesPrinting().empty());
  EXPECT_EQ(folderNames(failed()), std::vector<std::string>{"twice.zeloprintjob"});
  EXPECT_FALSE(fs::exists(printed()) && !folderNames(printed()).empty());
  ASSERT_EQ(desktop->notifications.size(), 1u);
  EXPECT_EQ(desktop->notifications[0].title, "Job twice.zeloprintjob failed to print");
  EXPECT_EQ(desktop->notifications[0].informativeText, "Error:Failed to generate Printable Image");
  // Clicking it shows the failed jobs.
  desktop->activations[0]();
  settle();
  EXPECT_EQ(desktop->opened, std::vector<std::string>{failed().string()});
}

// A job that waits is told once by its name and reason however often it is offered again, and again
// only when the reason changes; its end is told by its name too: removed, or printed where it went.
TEST_F(Printing, AWaitingJobIsToldOnceAReasonAndItsEndByName) {
  auto a = ready("DS620", 31, "SNWAIT620");
  zelo::Settings::standard().setValue(Value(false), "prefActuallySendPrintCommand");
  std::string log = loggedBy([&] {
    package(jobs(), "eight", 51, 7);
    package(jobs(), "gone", 51, 7);
    rescan();
    for (int i = 0; i < 3; ++i) {
      app->offerWaitingPages();
      app->printerConfigurationUpdated(nullptr);
      advance(0.2);
    }
  });
  ASSERT_EQ(app->pagesPrinting().size(), 2u);
  const std::string reason = *app->pagesPrinting()[0]->reason();
  EXPECT_EQ(countOf(log, "Job eight.zeloprintjob waits: " + reason + "\n"), 1u) << log;
  EXPECT_EQ(countOf(log, "Job eight.zeloprintjob waits: "), 1u) << log;
  EXPECT_EQ(countOf(log, "Job gone.zeloprintjob waits: "), 1u) << log;

  log = loggedBy([&] {
    a.device->unplug();
    dispatch::runMainQueueUntil([] {
      dispatch::settle(0.05);
      return WENDRO_USBPrinter::printers().empty();
    });
    advance(0.2);
    app->offerWaitingPages();
    fs::remove_all(jobs() / "gone.zeloprintjob");
    rescan();
    advance(0.2);
  });
  EXPECT_EQ(countOf(log, "Job eight.zeloprintjob waits: no printer is attached"), 1u) << log;
  EXPECT_EQ(countOf(log, "Removed gone.zeloprintjob: its files left \"Jobs To Be Printed---NEW\""), 1u) << log;
  EXPECT_EQ(countOf(log, "Job gone.zeloprintjob waits: "), countOf(log, "Job eight.zeloprintjob waits: ")) << log;

  log = loggedBy([&] {
    ready("DS820", 51, "SNWAIT820");
    app->printerConfigurationUpdated(nullptr);
    for (int i = 0; i < 200 && folderNames(printed()).empty(); ++i) advance(0.25);
  });
  EXPECT_EQ(folderNames(printed()), std::vector<std::string>{"eight.zeloprintjob"});
  EXPECT_EQ(countOf(log, "Printed eight.zeloprintjob on DNP DS820 (SNWAIT820), filed in Jobs Printed---NEW"), 1u) << log;
  // Scored before the printer has read its roll, it may be told once more with what that says.
  EXPECT_LE(countOf(log, "waits: "), 1u) << log;
  EXPECT_EQ(countOf(log, "waits: no printer is attached"), 0u) << log;

  // A job whose files leave while it prints ends once, by what its printer says.
  log = loggedBy([&] {
    auto started = startedJobWhoseFilesLeave("leaving");
    ASSERT_TRUE(started);
    rescan();
    advance(0.2);
    ASSERT_TRUE(app->pagesPrinting().empty());
    started->resultBlock()(WENDRO_PageResult::make(WENDRO_PageOutcome::Printed));
    settle();
  });
  EXPECT_EQ(countOf(log, "Removed leaving.zeloprintjob"), 0u) << log;
  EXPECT_EQ(countOf(log, "Printed leaving.zeloprintjob"), 1u) << log;
}

// A page marked as printing on a printer that leaves: offered to the other printer unless its start may
// have reached the one that left (then only that printer's word decides, or a restart's).
TEST_F(Printing, APagePrintingOnAPrinterThatLeftIsOfferedAgainUnlessItsStartMayHaveGoneOut) {
  zelo::Settings::standard().setValue(Value(false), "prefActuallySendPrintCommand");
  for (bool started : {false, true}) {
    SCOPED_TRACE(started ? "start may have gone out" : "not started");
    auto a = ready("DS620", 31, started ? "SNLEFT1" : "SNLEFT2");
    a.printer->setSuspended(true);  // holds the page in its queue, unstarted
    package(jobs(), started ? "started" : "unstarted");
    rescan();
    auto live = app->pagesPrinting();
    ASSERT_EQ(live.size(), 1u);
    ASSERT_EQ(live[0]->printer(), a.printer);
    live[0]->setIsPrinting(true);  // as its printer does once it begins the page
    live[0]->setStartMayHaveBeenSent(started);
    auto b = ready("DS620", 31, started ? "SNSTAYS1" : "SNSTAYS2");
    a.device->unplug();
    for (int i = 0; i < 40 && !app->pagesPrinting().empty(); ++i) advance(0.25);
    if (!started) {
      EXPECT_TRUE(app->pagesPrinting().empty());
      EXPECT_EQ(b.printer->currentPageCount(), 1);
      EXPECT_EQ(folderNames(printed()), std::vector<std::string>{"unstarted.zeloprintjob"});
    } else {
      ASSERT_EQ(app->pagesPrinting().size(), 1u);
      EXPECT_EQ(b.printer->currentPageCount(), 0);
      EXPECT_TRUE(live[0]->isPrinting());
      app->pageDidFinish(live[0], true, std::nullopt);
    }
    b.device->unplug();
    settle();
  }
}

// Told where it really went: filed as failed, else in the trash when that folder refuses it, else left
// in the jobs folder when the trash refuses it too; never printed again.
TEST_F(Printing, APageThatMayHavePrintedIsFiledAsFailedToldWhereItWentAndNeverPrintedAgain) {
  const std::string mayHave =
      "it may have printed (The printer was removed before it said whether it took the page); check the printer";
  struct Case {
    const char* name;
    bool folderTakesIt, trashTakesIt;
    std::string told;
  } cases[] = {
      {"filed", true, true, "Filed into \"Jobs Failed---NEW\" without printing it again: " + mayHave},
      {"trashed", false, true, "Moved to the trash without printing it again (" + mayHave + "): "},
      {"left", false, false, "Left in \"Jobs To Be Printed---NEW\" without printing it again, for it cannot be filed (" +
                                 mayHave + "): "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    desktop->notifications.clear();
    desktop->trashWorks = c.trashTakesIt;
    const fs::path refusing = failed();
    ZELO_Filing::setStepHookForTests([&](const std::string& step, const std::string& path) {
      return !c.folderTakesIt && step == "rename" && path.rfind(refusing.string(), 0) == 0 ? EACCES : 0;
    });
    auto page = pageFor(c.name);
    ASSERT_TRUE(page);
    app->processPrintPage(page->fileURLs()->front());
    settle();
    auto live = app->pagesPrinting();
    ASSERT_EQ(live.size(), 1u);
    live[0]->resultBlock()(WENDRO_PageResult::make(
        WENDRO_PageOutcome::MayHavePrinted, zelo::Error("DNP", -7, "The printer was removed before it said whether it took the page")));
    settle();
    ZELO_Filing::setStepHookForTests(nullptr);
    EXPECT_TRUE(app->pagesPrinting().empty());
    const std::string job = std::string(c.name) + ".zeloprintjob";
    EXPECT_EQ(fs::exists(failed() / job), c.folderTakesIt);
    EXPECT_EQ(fs::exists(jobs() / job), !c.trashTakesIt && !c.folderTakesIt);
    ASSERT_EQ(desktop->notifications.size(), 1u);
    EXPECT_EQ(desktop->notifications[0].title, "Job " + job + " may have printed");
    EXPECT_EQ(desktop->notifications[0].informativeText.substr(0, c.told.size()), c.told)
        << desktop->notifications[0].informativeText;
    // Left with its outcome noted: a rescan files it, never prints it.
    if (!c.folderTakesIt && !c.trashTakesIt) {
      rescan();
      EXPECT_TRUE(fs::exists(failed() / job));
      EXPECT_TRUE(app->pagesPrinting().empty());
    }
    EXPECT_TRUE(ZELO_PageJournal::entries().empty());
  }
  desktop->trashWorks = true;
}

TEST_F(Printing, FilingNeverLosesAJob) {
  // A name already filed: the job gets the next free name, not the trash.
  fs::create_directories(printed() / "same.zeloprintjob");
  auto page = pageFor("same");
  app->pageDidFinish(page, true, std::nullopt);
  EXPECT_EQ(folderNames(printed()), (std::vector<std::string>{"same 2.zeloprintjob", "same.zeloprintjob"}));
  EXPECT_TRUE(desktop->trashed.empty());

  // A folder to file into that is not one moves nothing, and nothing to the trash: the jobs stay, each
  // "Not filed" with the folder named, and the operator is told once, not once a job.
  std::ofstream(failed()) << "not a folder";
  const size_t told = desktop->notifications.size();
  for (const char* name : {"stuck.plist", "stuck2.plist"}) {
    std::ofstream(jobs() / name) << "x";
    auto stuck = WENDRO_PrintPage_DNP::make();
    stuck->setFileURLs(std::vector<Url>{Url::fileURLWithPath((jobs() / name).string())});
    app->pageDidFinish(stuck, false, std::nullopt);
  }
  settle();
  EXPECT_TRUE(desktop->trashed.empty());
  EXPECT_TRUE(fs::exists(jobs() / "stuck.plist"));
  ASSERT_EQ(app->jobProblems().size(), 2u);
  for (auto& row : app->jobProblems()) {
    EXPECT_EQ(row->status(), "Not filed");
    EXPECT_EQ(row->reason(), "\"" + failed().string() + "\" is not a folder");
  }
  std::vector<std::string> titles;
  for (size_t i = told; i < desktop->notifications.size(); ++i) titles.push_back(desktop->notifications[i].title);
  EXPECT_EQ(std::count(titles.begin(), titles.end(), "Jobs cannot be filed"), 1) << ::testing::PrintToString(titles);
  EXPECT_EQ(std::count(titles.begin(), titles.end(), "Job stuck.plist cannot be filed"), 0);
  fs::remove(failed());

  // A page without files is named by itself in its notification.
  auto bare = WENDRO_PrintPage_DNP::make();
  app->pageDidFinish(bare, false, std::nullopt);
  ASSERT_FALSE(desktop->notifications.empty());
  EXPECT_EQ(desktop->notifications.back().title.find("(null)"), std::string::npos);
  EXPECT_EQ(desktop->notifications.back().title, "Job " + bare->description() + " failed to print");
  EXPECT_EQ(desktop->notifications.back().informativeText, "Error:(null)");
}

// A job is filed at the file system's real time (its status-change time), so the manual clock's wall
// time starts at the real now here; the sweep takes what was filed more than two hours ago.
TEST_F(Printing, PrintedJobsAreSweptUnlessAllAreKept) {
  clock->setWallNow(std::chrono::system_clock::now());
  auto page = pageFor("swept");
  app->pageDidFinish(page, true, std::nullopt);
  ASSERT_EQ(folderNames(printed()).size(), 1u);
  clock->advance(std::chrono::hours(1) + std::chrono::minutes(59));
  app->removeOldPrintJobsNow();
  EXPECT_EQ(folderNames(printed()).size(), 1u) << "1 h 59 min after filing it is kept";
  clock->advance(std::chrono::minutes(2));
  zelo::Settings::standard().setValue(Value(true), "prefKeepAllPrintedJobs");
  app->removeOldPrintJobsNow();
  EXPECT_EQ(folderNames(printed()).size(), 1u) << "kept while all printed jobs are kept";
  zelo::Settings::standard().setValue(Value(false), "prefKeepAllPrintedJobs");
  app->removeOldPrintJobsNow();
  EXPECT_TRUE(folderNames(printed()).empty()) << "2 h 1 min after filing it is swept";
}

// Handed over on the main queue (an open request does that), a job file is still recorded before
// it is read, so that handing it again takes nothing.
TEST_F(Printing, AJobFileHandedTwiceOnTheMainQueueIsTakenOnce) {
  Url url = Url::fileURLWithPath(package(jobs(), "twice", 30, 2).string(), true);
  app->processPrintPage(url);
  app->processPrintPage(url);
  dispatch::settle();
  EXPECT_EQ(app->pagesPrinting().size(), 1u);
  size_t recorded = 0;
  AppDelegate::syncOnAtomicQ([&] { recorded = size_t(std::count(app->printPageURLs().begin(), app->printPageURLs().end(), url)); });
  EXPECT_EQ(recorded, 1u);
}

// A printer that refuses every claim would keep its last status ("Idle") and, never having printed,
// win every tie: the page would come back to it while the other idles.
TEST_F(Printing, APrinterThatCannotOpenGivesItsPageToAnotherAndTakesNoMore) {
  // Serials of their own: a dispatcher collapse of an earlier test's printer never ends on its clock.
  auto a = ready("DS620", 31, "SNOPENS");
  auto b = ready("DS620", 31, "SNREFUSES");  // the last in the registry wins the tie
  zelo::Settings::standard().setValue(Value(false), "prefActuallySendPrintCommand");
  b.device->failClaims(kIOReturnNotResponding);
  std::string log = loggedBy([&] {
    package(jobs(), "first");
    rescan();
    for (int i = 0; i < 200 && folderNames(printed()).empty(); ++i) advance(0.25);
    package(jobs(), "second");
    rescan();
    for (int i = 0; i < 200 && folderNames(printed()).size() < 2; ++i) advance(0.25);
  });
  EXPECT_EQ(folderNames(printed()), (std::vector<std::string>{"first.zeloprintjob", "second.zeloprintjob"}));
  EXPECT_EQ(a.printer->currentPageCount(), 2);
  EXPECT_EQ(b.printer->currentPageCount(), 0);
  EXPECT_EQ(b.printer->printerStatus(), "Cannot open the printer (kIOReturnNotResponding)");
  size_t rounds = 0;
  for (size_t at = 0; (at = log.find("the printer did not open", at)) != std::string::npos; ++at) ++rounds;
  EXPECT_LE(rounds, 1u) << log;
}

// Hot folders and the other system reuse names at once: a job under the name of one just filed, or one
// put in place of a job that waits, is a new job, read and shown; the file that stays is taken once.
TEST_F(Printing, AJobUnderTheNameOfOneThatLeftIsANewJob) {
  auto a = ready("DS620", 31, "SN17");
  zelo::Settings::standard().setValue(Value(false), "prefActuallySendPrintCommand");
  package(jobs(), "order-17");
  rescan();
  for (int i = 0; i < 200 && folderNames(printed()).empty(); ++i) advance(0.25);
  ASSERT_EQ(folderNames(printed()), std::vector<std::string>{"order-17.zeloprintjob"});
  package(jobs(), "order-17");  // moved in before any rescan saw the first one go
  rescan();
  rescan();
  for (int i = 0; i < 200 && folderNames(printed()).size() < 2; ++i) advance(0.25);
  EXPECT_EQ(folderNames(printed()),
            (std::vector<std::string>{"order-17 2.zeloprintjob", "order-17.zeloprintjob"}));
  EXPECT_EQ(a.printer->currentPageCount(), 2);

  // A job that waits (no DS820 here) put in place by another under its name: the new one is shown.
  const fs::path waiting = package(jobs(), "order-18", 51, 7);
  rescan();
  ASSERT_EQ(app->pagesPrinting().size(), 1u);
  fs::remove_all(waiting);
  package(jobs(), "order-18");
  rescan();
  rescan();
  for (int i = 0; i < 200 && folderNames(printed()).size() < 3; ++i) advance(0.25);
  EXPECT_TRUE(app->pagesPrinting().empty());
  EXPECT_EQ(folderNames(printed()).size(), 3u);
  EXPECT_EQ(a.printer->currentPageCount(), 3);
}

// A job put under the name of one that prints is another job: the first one's outcome files nothing of
// it, and it is read once the first has gone.
TEST_F(Printing, AJobPutInPlaceOfOneThatPrintsIsNotFiledWithIt) {
  auto started = startedJobWhoseFilesLeave("swap");
  ASSERT_TRUE(started);
  const Url url = started->fileURLs()->front();
  package(jobs(), "swap");
  std::ofstream(fs::path(url.path()) / "second") << "the other job";
  app->processPrintPage(url);
  settle();
  started->resultBlock()(WENDRO_PageResult::make(WENDRO_PageOutcome::Printed));
  settle();
  EXPECT_TRUE(fs::exists(fs::path(url.path()) / "second"));
  EXPECT_FALSE(fs::exists(printed()) && !folderNames(printed()).empty());
  rescan();
  ASSERT_EQ(app->pagesPrinting().size(), 1u);
  EXPECT_NE(app->pagesPrinting()[0], started);
}

// A test print is no job: dropped from its printer's queue by a configuration update, or given back by
// a printer that cannot open, it is offered again and prints; it never vanishes.
TEST_F(Printing, ATestPageDroppedOrGivenBackIsOfferedAgainAndPrints) {
  auto a = ready("DS620", 31, "SNTESTA");
  auto b = ready("DS620", 31, "SNTESTB");
  // As the printer window makes it: for any model that can print it.
  auto testPage = [&](const std::string& name) {
    auto t = page(a, 2, {photo(name, 1200, 1800)});
    t->setPrinterModel(WENDRO_PrinterModelAny);
    return t;
  };
  auto printed = [&](const WENDRO_PrintPagePtr& t) {
    for (int i = 0; i < 400 && !app->testPages().empty(); ++i) advance(0.25);
    auto left = app->testPages();
    return std::find(left.begin(), left.end(), t) == left.end();
  };
  // Dropped: it waits behind a paused printer when the label map changes.
  a.printer->setSuspended(true);
  auto t = testPage("test.jpg");
  app->printTestPage(t);
  advance(0.5);
  EXPECT_EQ(a.printer->queuePages(), std::vector<WENDRO_PrintPagePtr>{t});
  Value labels = Value::dict();
  labels.set("Front", Value("SNTESTB"));
  zelo::Settings::standard().setValue(labels, kMapLabelToSerialNumber);
  app->printerConfigurationUpdated(nullptr);
  advance(0.5);
  EXPECT_EQ(t->printer(), a.printer) << "back to the printer it was meant for";
  EXPECT_EQ(a.printer->queuePages(), std::vector<WENDRO_PrintPagePtr>{t});
  a.printer->setSuspended(false);
  EXPECT_TRUE(printed(t));
  EXPECT_EQ(a.printer->currentPageCount(), 1);

  // Given back: the printer it is meant for cannot open, so the other one prints it.
  a.device->failClaims(kIOReturnNotResponding);
  auto u = testPage("test2.jpg");
  app->printTestPage(u);
  EXPECT_TRUE(printed(u));
  EXPECT_EQ(b.printer->currentPageCount(), 1);
  EXPECT_EQ(a.printer->currentPageCount(), 1);

  // Given back where no printer can take it: it waits, told once over a minute of retries, and prints
  // once a printer opens again, with no other event.
  b.device->failClaims(kIOReturnNotResponding);
  const size_t told = desktop->notifications.size();
  auto v = page(b, 2, {photo("test3.jpg", 1200, 1800)});
  v->setPrinterModel(WENDRO_PrinterModelAny);
  app->printTestPage(v);
  // A minute of what offers it again: the 5 s look, and changes of the printers.
  for (int i = 0; i < 12; ++i) {
    app->offerWaitingPages();
    app->printerConfigurationUpdated(nullptr);
    for (int j = 0; j < 20; ++j) advance(0.25);
  }
  auto waiting = app->testPages();
  EXPECT_NE(std::find(waiting.begin(), waiting.end(), v), waiting.end()) << "it never vanishes";
  EXPECT_EQ(v->printer(), nullptr);
  ASSERT_EQ(desktop->notifications.size(), told + 1);
  EXPECT_EQ(desktop->notifications[told].title, "Test page test3.jpg waits");
  a.device->failClaims(kIOReturnSuccess);
  EXPECT_TRUE(printed(v));
  EXPECT_EQ(a.printer->currentPageCount(), 2);
  EXPECT_EQ(desktop->notifications.size(), told + 1);
}
