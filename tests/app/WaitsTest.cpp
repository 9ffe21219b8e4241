// Nothing waits for one event that may never come: each thing the program waits on ends by the change
// that lets it go on, or by the slow look every few seconds, with no other file landing anywhere. And
// what stands in the way while it waits is told once, not at every retry.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>

#include "AppFixture.h"
#include "app/ZELO_HotFolderPath.h"
#include "app/ZELO_HotFolderStart.h"
#include "support/WENDRO_FileEvent.h"
#include "tests/support/LoggedBy.h"

using zelo::Url;

namespace {

struct WaitFixture : AppFixture {
  fs::path hot;
  ZELO_HotFolderPath::Ptr set;
  std::optional<Attached> printer;

  void SetUp() override {
    AppFixture::SetUp();
    hot = home / "hot";
    zelo::Settings::standard().setValue(zelo::Value(false), "prefActuallySendPrintCommand");
    ZELO_startHotFolders(app);
    settle();
    set = ZELO_HotFolderPath::makeWithNameURL("Hot", Url::fileURLWithPath(hot.string(), true));
    ZELO_HotFolderPath::kind().setFolderSets({set});
    app->configureHotFolder(app->fileURLForKey(ZELO_defaultsKey_FolderJobsToBePrinted));
    advance(1);
  }
  void TearDown() override {
    set->setEnabled(false);
    ZELO_HotFolderPath::kind().setFolderSets({});
    set.reset();
    ZELO_FolderSetServices::shared() = {};
    advance(5);
    AppFixture::TearDown();
  }
  // Time passes in quarter seconds, each after the kernel's events so far have reached the watches.
  void pass(double seconds) {
    for (double t = 0; t < seconds; t += 0.25) {
      for (auto& e : {set->fileEvent(), app->jobsFolderWatcher()})
        if (e) e->eventStream().flushKernelEvents();
      advance(0.25);
    }
  }
  void dropPhoto(const std::string& name, const fs::path& folder) {
    Url made = photo(name, 300, 200);
    fs::create_directories(folder);
    fs::rename(made.path(), folder / name);
  }
  bool printedJob(const std::string& package) { return fs::exists(printed() / package); }
  // A DS620 with 6x4 media whose device is made faulty before the printer sees it.
  void attachFaulty(const std::string& serial, const std::function<void(usb::EmulatedDevice&)>& fault) {
    auto device = emulators::EmulatedDnpPrinter::make("DS620", serial);
    device->dnp().setMedia(30);
    fault(*device);
    printer = Attached{device, std::dynamic_pointer_cast<WENDRO_USBPrinterDNP>(attach(device))};
    ASSERT_TRUE(printer->printer);
  }
  void dropJob(const std::string& name) { fs::rename(package(home, name), jobs() / (name + ".zeloprintjob")); }
};

struct Wait {
  const char* name;
  // Sets the wait up; the thing waiting is the job named `job`, printed once the wait ends.
  std::function<void(WaitFixture&)> before;
  std::function<void(WaitFixture&)> unblock;
  const char* job;
  double within;  // seconds after the unblocking until it goes on (leaves its folder, or gets a printer)
};

void PrintTo(const Wait& w, std::ostream* os) { *os << w.name; }

struct Waits : WaitFixture, ::testing::WithParamInterface<Wait> {};

TEST_P(Waits, EndWithoutAnyOtherEvent) {
  const Wait& w = GetParam();
  w.before(*this);
  pass(20);
  ASSERT_FALSE(printedJob(w.job)) << "it waits";
  // Goes on: the photo leaves its hot folder in its package, the job gets a printer.
  auto goesOn = [&] {
    for (auto& page : app->pagesPrinting())
      if (page->printer()) return true;
    return printedJob(w.job) || fs::exists(jobs() / w.job);
  };
  w.unblock(*this);
  double waited = 0;
  for (; waited < w.within && !goesOn(); waited += 0.25) pass(0.25);
  EXPECT_TRUE(goesOn()) << "still waiting " << w.within << " s after the change";
  for (waited = 0; waited < 30 && !printedJob(w.job); waited += 0.25) pass(0.25);
  EXPECT_TRUE(printedJob(w.job));
}

INSTANTIATE_TEST_SUITE_P(
    EveryWait, Waits,
    ::testing::Values(
        Wait{"AHotFolderPhotoAndAPrinterSwitchedOnLate",
             [](WaitFixture& f) {
               f.set->setEnabled(true);
               f.dropPhoto("photo.png", f.hot);
             },
             [](WaitFixture& f) { f.printer = f.ready("DS620", 30, "SNLATE"); }, "photo.zeloprintjob", 2},
        Wait{"AHotFolderPhotoAndARollLoadedLate",
             [](WaitFixture& f) {
               f.printer = f.ready("DS620", 30, "SNROLL");
               f.printer->dnp().setMediaTypeAnswer("MT990");  // its poll says "missing"
               f.set->setEnabled(true);
               f.dropPhoto("photo.png", f.hot);
             },
             // The printer's next poll (5 s) reads the roll.
             [](WaitFixture& f) { f.printer->dnp().setMedia(30); }, "photo.zeloprintjob", 7},
        Wait{"AHotFolderWhoseFolderCouldNotBeMade",
             [](WaitFixture& f) {
               f.printer = f.ready("DS620", 30);
               std::ofstream(f.hot) << "a plain file where the folder goes";
               f.set->setEnabled(true);
             },
             [](WaitFixture& f) {
               fs::remove(f.hot);
               // Waits for the retry, with nothing else happening, then lands as a user's copy does.
               f.pass(ZELO_HotFolderPath::kRetryInterval + 1);
               f.dropPhoto("late.png", f.hot);
             },
             "late.zeloprintjob", 6},
        Wait{"AHotFolderRepointed",
             [](WaitFixture& f) {
               f.printer = f.ready("DS620", 30);
               f.set->setEnabled(true);
               f.dropPhoto("new.png", f.home / "chosen");
             },
             [](WaitFixture& f) { f.set->setURL(Url::fileURLWithPath((f.home / "chosen").string(), true)); },
             "new.zeloprintjob", 2},
        Wait{"AJobAndMorePrintsOnARollOfTheSameKind",
             [](WaitFixture& f) {
               f.printer = f.ready("DS620", 30);
               f.printer->dnp().setRemainingPrints(1);
               f.pass(6);
               auto pkg = f.package(f.home, "twice");
               // Two copies, one print left: it waits for a roll with more.
               auto page = f.app->printPageForURL(Url::fileURLWithPath(pkg.string(), true));
               page->setCopies(2);
               auto data = page->archivedData();
               std::ofstream(pkg / "printpage.printpage", std::ios::binary | std::ios::trunc)
                   .write(reinterpret_cast<const char*>(data->data()), static_cast<std::streamsize>(data->size()));
               fs::rename(pkg, f.jobs() / "twice.zeloprintjob");
             },
             [](WaitFixture& f) { f.printer->dnp().setRemainingPrints(30); }, "twice.zeloprintjob",
             ZELO_HotFolderPath::kRetryInterval + AppDelegate::kLookAgainInterval + 1}),
    [](const ::testing::TestParamInfo<Wait>& info) { return std::string(info.param.name); });

// The only printer did not open when it came: it glitched at plug-in, or another program holds it and
// tells nobody when it lets go (as on Linux). Its own retries take it back, at the status poll's pace.
INSTANTIATE_TEST_SUITE_P(
    Printers, Waits,
    ::testing::Values(
        Wait{"AJobAndAPrinterWhoseFirstOpenFailed",
             [](WaitFixture& f) {
               f.attachFaulty("SNGLITCH", [](usb::EmulatedDevice& d) { d.failClaims(kIOReturnNotResponding); });
               f.dropJob("glitch");
             },
             [](WaitFixture& f) { f.printer->device->failClaims(kIOReturnSuccess); }, "glitch.zeloprintjob",
             WENDRO_USBPrinter::kStartupOpenRetryInterval + AppDelegate::kLookAgainInterval + 1},
        Wait{"AJobAndAPrinterHeldByAnotherProgram",
             [](WaitFixture& f) {
               f.attachFaulty("SNHELD", [](usb::EmulatedDevice& d) { d.setHeldByOtherApplication(true, false); });
               f.dropJob("held");
             },
             [](WaitFixture& f) { f.printer->device->setHeldByOtherApplication(false, false); }, "held.zeloprintjob",
             WENDRO_USBPrinter::kStartupOpenRetryInterval + AppDelegate::kLookAgainInterval + 1}),
    [](const ::testing::TestParamInfo<Wait>& info) { return std::string(info.param.name); });

size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

using ToldOnce = WaitFixture;

// The jobs folder is a plain file: the hot folder's package cannot be moved there, and every scan asks
// again for a minute. Each condition is said once, and once more when it ends.
TEST_F(ToldOnce, AJobsFolderThatCannotBeMadeOverAMinuteOfRetries) {
  printer = ready("DS620", 30);
  std::string log = loggedBy([&] {
    fs::remove_all(jobs());
    std::ofstream(jobs()) << "a plain file where the jobs folder goes";
    set->setEnabled(true);
    dropPhoto("photo.png", hot);
    pass(60);
  });
  EXPECT_TRUE(fs::is_directory(hot / "photo.zeloprintjob"));
  size_t boxes = 0;
  for (auto& a : presenter->alerts) boxes += a.messageText == "Halden Folder Error";
  EXPECT_EQ(boxes, 1u);
  EXPECT_EQ(occurrences(log, "Halden Folder Error: "), 1u) << log;
  EXPECT_EQ(occurrences(log, "was not taken and stays in"), 1u) << log;
  EXPECT_EQ(occurrences(log, "Cannot move \""), 1u) << log;
  EXPECT_EQ(occurrences(log, "-[AppDelegate fileURLForKey:]:alert"), 1u) << log;
  // Its listing fails only where a rescan ran while it was a file.
  EXPECT_LE(occurrences(log, "Be%20Printed---NEW/:Not a directory"), 1u) << log;
  const size_t unlisted = occurrences(log, "Be%20Printed---NEW/:");
  size_t told = 0;
  for (auto& n : desktop->notifications) told += n.title == "Job photo.zeloprintjob waits in the hot folder";
  EXPECT_EQ(told, 1u);

  const std::string named = "The Halden folder " + halden.string() + " is ";
  EXPECT_EQ(occurrences(log, named + "missing"), 1u) << log;
  log = loggedBy([&] {
    fs::remove(jobs());
    pass(ZELO_HotFolderPath::kRetryInterval + 1);
  });
  EXPECT_EQ(occurrences(log, "is there again"), 1u) << log;
  EXPECT_EQ(occurrences(log, jobs().string() + " can be listed again"), unlisted) << log;
  EXPECT_EQ(occurrences(log, named + "back"), 1u) << log;
  EXPECT_FALSE(fs::exists(hot / "photo.zeloprintjob")) << "taken";
  pass(20);
  EXPECT_TRUE(printedJob("photo.zeloprintjob"));
}

// The Halden folder itself is a plain file: each of its three subfolders is asked for, and the look
// asks again every few seconds. One condition, told once, and once more when the folder can be made.
TEST_F(ToldOnce, AHaldenFolderThatCannotBeMadeWhicheverSubfolderIsAskedFor) {
  std::string log = loggedBy([&] {
    fs::remove_all(halden);
    std::ofstream(halden) << "a plain file where the Halden folder goes";
    app->watchHaldenFolder();
    pass(3 * AppDelegate::kLookAgainInterval);
  });
  size_t boxes = 0;
  for (auto& a : presenter->alerts) boxes += a.messageText == "Halden Folder Error";
  EXPECT_EQ(boxes, 1u);
  EXPECT_EQ(occurrences(log, "Halden Folder Error: "), 1u) << log;
  EXPECT_NE(log.find("Halden Folder Error: \"" + halden.string() + "\" "), std::string::npos) << log;
  log = loggedBy([&] {
    fs::remove(halden);
    pass(AppDelegate::kLookAgainInterval + 1);
  });
  EXPECT_EQ(occurrences(log, "The folder " + halden.string() + " is there again"), 1u) << log;
  EXPECT_TRUE(fs::is_directory(jobs()));
}

using HaldenFolderLook = WaitFixture;

// The jobs folder is looked at again every few seconds as it is now: one put in place of the watched
// one, a share that is a network share now, a Halden folder deleted. Each change is told once, and the
// job dropped after it prints with no other event.
TEST_F(HaldenFolderLook, TheJobsFolderIsWatchedAsItIsNow) {
  printer = ready("DS620", 30);
  pass(2);
  auto dropJob = [&](const std::string& name) {
    auto pkg = package(home, name);
    fs::rename(pkg, jobs() / (name + ".zeloprintjob"));
  };
  const std::string named = "The Halden folder " + halden.string() + " is ";
  struct Case {
    const char* name;
    std::function<void()> change;
    std::vector<std::string> told;  // each once
    const char* job;
  };
  // Asked on the watch's queue, also after the test while the fixture winds down.
  auto network = std::make_shared<std::atomic<bool>>(false);
  app->setNetworkShareProbe([network](const std::string&) { return network->load(); });
  const std::vector<Case> cases{
      {"replaced: the watch stays on the folder moved away",
       [&] {
         fs::rename(jobs(), halden / "Old Jobs");
         fs::create_directories(jobs());
       },
       {named + "another folder now"}, "replacing"},
      {"deleted, and made again", [&] { fs::remove_all(halden); }, {named + "missing", named + "back"}, "remade"},
      // The kernel had no watch left for it, or its queue lost the event: the watch hears nothing.
      {"a watch that hears nothing", [&] { app->jobsFolderWatcher()->setRun(false); }, {}, "unheard"},
      // Written by another host: the local watch hears nothing of it, only the rescans find it.
      {"a network share now",
       [&] {
         *network = true;
         app->jobsFolderWatcher()->setRun(false);
       },
       {"lies on a network file system"}, "remote"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string job = std::string(c.job) + ".zeloprintjob";
    std::string log = loggedBy([&] {
      c.change();
      pass(AppDelegate::kLookAgainInterval + 1);
      dropJob(c.job);
      for (double waited = 0; waited < 30 && !printedJob(job); waited += 0.25) pass(0.25);
      pass(60);
    });
    EXPECT_TRUE(printedJob(job)) << log;
    for (const auto& told : c.told) EXPECT_EQ(occurrences(log, told), 1u) << told << "\n" << log;
  }
  std::string log = loggedBy([&] {
    *network = false;
    pass(60);
  });
  EXPECT_EQ(occurrences(log, "lies on a local file system now"), 1u) << log;
}

// A folder jobs cannot be filed into is told once, however many jobs meet it, and a good filing into
// the other folder does not end it.
TEST_F(ToldOnce, AFolderThatCannotTakeJobsIsToldOncePerFolder) {
  std::ofstream(printed()) << "not a folder";
  std::string why;
  auto job = [&](const char* name) { return std::vector<Url>{Url::fileURLWithPath(package(home, name).string(), true)}; };
  std::string log = loggedBy([&] {
    EXPECT_FALSE(app->fileJobFiles(job("one"), true, &why));
    EXPECT_TRUE(app->fileJobFiles(job("two"), false, &why));
    EXPECT_FALSE(app->fileJobFiles(job("three"), true, &why));
    EXPECT_FALSE(app->fileJobFiles(job("one"), true, &why));
  });
  size_t told = 0;
  for (auto& n : desktop->notifications) told += n.title == "Jobs cannot be filed";
  EXPECT_EQ(told, 1u);
  EXPECT_EQ(occurrences(log, "Jobs cannot be filed: "), 1u) << log;
  fs::remove(printed());
  log = loggedBy([&] { EXPECT_TRUE(app->fileJobFiles(job("four"), true, &why)); });
  EXPECT_EQ(occurrences(log, "Jobs are filed into"), 1u) << log;
}

// A printed job whose folder cannot take it stays, is filed again at every rescan, and says so once.
TEST_F(ToldOnce, AJobNotFiledSaysSoOnceWhileItIsTriedAgain) {
  printer = ready("DS620", 30);
  std::ofstream(printed()) << "not a folder";
  package(jobs(), "kept");
  pass(20);
  ASSERT_EQ(printer->printer->currentPageCount(), 1);
  std::string log = loggedBy([&] { pass(60); });
  EXPECT_EQ(occurrences(log, "kept.zeloprintjob"), 0u) << log;
  EXPECT_LT(log.size(), 2000u) << log;
  log = loggedBy([&] {
    fs::remove(printed());
    pass(AppDelegate::kLookAgainInterval + 1);
  });
  EXPECT_EQ(folderNames(printed()), std::vector<std::string>{"kept.zeloprintjob"});
  EXPECT_EQ(occurrences(log, "Job kept.zeloprintjob is filed now"), 1u) << log;
  EXPECT_EQ(printer->printer->currentPageCount(), 1);
}

}  // namespace

// A printer that never opened has read no roll: its waiting job reads the claim that stands in its way,
// not a media it cannot know.
TEST_F(WaitFixture, AJobForAHeldPrinterReadsTheClaimNotTheMedia) {
  attachFaulty("SNHOLD", [](usb::EmulatedDevice& d) { d.setHeldByOtherApplication(true, false); });
  dropJob("claimed");
  pass(20);
  auto pages = app->pagesPrinting();
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0]->printer(), nullptr);
  EXPECT_EQ(pages[0]->reason(), std::string("Printer Error:") + WENDRO_USBPrinter::kInUseByAnotherProgram);
}
