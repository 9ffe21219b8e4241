// The Halden folder and the intake of jobs: folder lookup and start-up repair, reading the three kinds
// of job file into pages, rescans oldest first, jobs taken once, vanished jobs dropped, open requests.
#include <gtest/gtest.h>
#include <linux/magic.h>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "AppFixture.h"
#include "tests/support/FolderNames.h"
#include "tests/support/OtherFileSystem.h"
#include "tests/support/WallClockWait.h"
#include "support/MyBookmarkDataKit.h"
#include "support/WENDRO_FileEvent.h"

using zelo::Url;
using zelo::Value;

extern char** environ;

using Intake = AppFixture;

TEST_F(Intake, SubfoldersAreMadeOnDemandAndNoFolderMeansThePrompt) {
  auto url = app->fileURLForKey(ZELO_defaultsKey_FolderJobsFailed);
  ASSERT_TRUE(url);
  EXPECT_EQ(url->path(), failed().string());
  EXPECT_TRUE(fs::is_directory(failed()));
  zelo::Settings::standard().removeObjectForKey("prefUrlZeloHaldenFolder");
  EXPECT_FALSE(app->fileURLForKey(ZELO_defaultsKey_FolderJobsToBePrinted));
  EXPECT_FALSE(app->fileURLForKey(ZELO_defaultsKey_FolderJobsPrinted));  // one prompt for both
  presenter->chosenFolder = {(home / "Chosen").string()};
  fs::create_directories(home / "Chosen");
  advance(1.0);
  EXPECT_EQ(presenter->panels, 1);
  // Stored as the home folder's "~" path, and its bookmark with it.
  EXPECT_EQ(zelo::Settings::standard().stringForKey("prefUrlZeloHaldenFolder"), "~/Chosen");
  EXPECT_TRUE(fs::is_directory(home / "Chosen/Jobs To Be Printed---NEW"));
  EXPECT_TRUE(app->validateHaldenFolderAtStartup());
}

TEST_F(Intake, StartUpValidationRepairsFromTheBookmark) {
  auto& s = zelo::Settings::standard();
  struct Case {
    const char* name;
    std::function<void()> setup;
    bool answer;
    std::string path;  // what the setting holds afterwards
  };
  const std::string moved = (home / "Moved").string();
  const Case cases[] = {
      {"no folder set", [&] { s.removeObjectForKey("prefUrlZeloHaldenFolder"); }, false, ""},
      {"an existing folder", [&] { s.setValue(Value(halden.string()), "prefUrlZeloHaldenFolder"); }, true, halden.string()},
      {"a home path with \"~\"", [&] { s.setValue(Value("~/Halden"), "prefUrlZeloHaldenFolder"); }, true, "~/Halden"},
      {"moved: the bookmark finds it",
       [&] {
         fs::create_directories(home / "Before");
         s.setValue(Value(*MyBookmarkDataKit::bookmarkForURL((home / "Before").string())),
                    "prefUrlZeloHaldenFolderAliasData");
         fs::rename(home / "Before", moved);
         s.setValue(Value((home / "Before").string()), "prefUrlZeloHaldenFolder");
       },
       true, moved},
      {"set by hand, not there yet: a bookmark of another folder takes not its place",
       [&] {
         s.setValue(Value(*MyBookmarkDataKit::bookmarkForURL(halden.string())), "prefUrlZeloHaldenFolderAliasData");
         s.setValue(Value((home / "Share/Halden").string()), "prefUrlZeloHaldenFolder");
       },
       false, (home / "Share/Halden").string()},
      {"gone and no bookmark",
       [&] {
         s.removeObjectForKey("prefUrlZeloHaldenFolderAliasData");
         s.setValue(Value((home / "Vanished").string()), "prefUrlZeloHaldenFolder");
       },
       false, (home / "Vanished").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s.removeObjectForKey("prefUrlZeloHaldenFolderAliasData");
    c.setup();
    EXPECT_EQ(app->validateHaldenFolderAtStartup(), c.answer);
    EXPECT_EQ(s.stringForKey("prefUrlZeloHaldenFolder"), c.path);
    if (c.answer) { EXPECT_TRUE(s.boolForKey("prefUrlZeloHaldenFolderAliasDataIsValid")); }
  }
}

TEST_F(Intake, AHomePathChosenInThePromptDoesNotFallBackToTheOldBookmark) {
  auto& s = zelo::Settings::standard();
  ASSERT_TRUE(app->validateHaldenFolderAtStartup());  // bookmarks the first folder
  fs::create_directories(home / "Second");
  app->moveHaldenFolder((home / "Second").string());
  ASSERT_EQ(s.stringForKey("prefUrlZeloHaldenFolder"), "~/Second");
  EXPECT_TRUE(app->validateHaldenFolderAtStartup());
  EXPECT_EQ(s.stringForKey("prefUrlZeloHaldenFolder"), "~/Second");
  EXPECT_EQ(app->fileURLForKey(ZELO_defaultsKey_FolderZeloHalden)->path(), (home / "Second").string());
}

TEST_F(Intake, APackageFindsItsImagesInContents) {
  fs::create_directories(jobs());
  struct Case {
    const char* name;
    std::function<Url(const std::string&)> reference;
  };
  const Case cases[] = {
      {"stale", [&](const std::string& n) { return Url::fileURLWithPath((home / "elsewhere" / (n + ".png")).string()); }},
      {"bare", [&](const std::string& n) { return *Url::withString(n + ".png"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pkg = package(jobs(), c.name, 30, 2, c.reference(c.name));
    auto page = app->printPageForURL(Url::fileURLWithPath(pkg.string(), true));
    ASSERT_TRUE(page);
    ASSERT_EQ(page->inputImages()->size(), 1u);
    EXPECT_EQ(page->inputImages()->front().path(), (pkg / "Contents" / (std::string(c.name) + ".png")).string());
    ASSERT_EQ(page->fileURLs()->size(), 1u);
    EXPECT_EQ(page->fileURLs()->front().path(), pkg.string());
  }
}

TEST_F(Intake, JobFilesThatYieldNoPage) {
  fs::create_directories(jobs());
  // An image outside the package: filing the job would move it.
  fs::create_directories(home / "private");
  auto outside = photo("secret.png", 100, 100);
  fs::rename(outside.path(), home / "private/secret.png");
  auto pkg = package(jobs(), "outside", 30, 2, Url::fileURLWithPath((home / "private/secret.png").string()));
  EXPECT_FALSE(app->printPageForURL(Url::fileURLWithPath(pkg.string(), true)));

  fs::create_directories(jobs() / "empty.zeloprintjob/Contents");
  EXPECT_FALSE(app->printPageForURL(Url::fileURLWithPath((jobs() / "empty.zeloprintjob").string(), true)));

  std::ofstream(jobs() / "corrupt.printpage") << "not an archive";
  EXPECT_FALSE(app->printPageForURL(Url::fileURLWithPath((jobs() / "corrupt.printpage").string())));
}

TEST_F(Intake, APageArchiveFileFilesItsImagesOnlyFromTheJobsFolder) {
  fs::create_directories(jobs());
  auto write = [&](const std::string& name, const Url& image) {
    auto p = WENDRO_PrintPage_DNP::make();
    p->setMulticut(2);
    p->setInputImages(std::vector<Url>{image});
    auto data = p->archivedData();
    std::ofstream(jobs() / name, std::ios::binary).write(reinterpret_cast<const char*>(data->data()), data->size());
    return Url::fileURLWithPath((jobs() / name).string());
  };
  auto inside = photo("in.png", 100, 100);
  fs::rename(inside.path(), jobs() / "in.png");
  auto good = write("good.printpage", Url::fileURLWithPath((jobs() / "in.png").string()));
  auto page = app->printPageForURL(good);
  ASSERT_TRUE(page);
  EXPECT_EQ(*page->fileURLs(), (std::vector<Url>{Url::fileURLWithPath((jobs() / "in.png").string()), good}));

  auto elsewhere = photo("elsewhere.png", 100, 100);
  EXPECT_FALSE(app->printPageForURL(write("bad.printpage", elsewhere)));
  EXPECT_TRUE(fs::exists(elsewhere.path()));
}

TEST_F(Intake, RescansTakeJobsOldestFirstAndEachOnce) {
  fs::create_directories(jobs());  // no printer: the pages wait in the list
  auto late = package(jobs(), "aaa-late");
  auto early = package(jobs(), "zzz-early");
  fs::last_write_time(late, fs::file_time_type::clock::now());
  fs::last_write_time(early, fs::file_time_type::clock::now() - std::chrono::minutes(5));
  fs::create_directories(jobs() / "broken.zeloprintjob");
  std::ofstream(jobs() / "photo.jpg") << "an image is no job";

  rescan();
  auto pages = app->pagesPrinting();
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0]->fileURLs()->front().lastPathComponent(), "zzz-early.zeloprintjob");
  auto known = knownJobs();
  ASSERT_EQ(known.size(), 2u);  // the broken package is tried again next time
  EXPECT_EQ(known[0].lastPathComponent(), "zzz-early.zeloprintjob");

  rescan();
  EXPECT_EQ(app->pagesPrinting().size(), 2u);  // taken once while they stay

  // The broken one, mended, is taken at the next rescan.
  fs::remove_all(jobs() / "broken.zeloprintjob");
  package(jobs(), "broken");
  rescan();
  EXPECT_EQ(app->pagesPrinting().size(), 3u);
}

TEST_F(Intake, AJobMovedAwayLeavesTheListAndItsPrintersQueue) {
  fs::create_directories(jobs());
  auto pkg = package(jobs(), "waiting", 51, 7);  // 8x12: no printer here can take it
  rescan();
  ASSERT_EQ(app->pagesPrinting().size(), 1u);
  EXPECT_EQ(app->pagesPrinting()[0]->printer(), nullptr);
  fs::rename(pkg, home / "waiting.zeloprintjob");
  rescan();
  advance(0.2);
  EXPECT_TRUE(knownJobs().empty());
  EXPECT_TRUE(app->pagesPrinting().empty());
}

// Queued on a paused printer, not printing: the job moved away leaves the list and the queue, and is
// not printed when the printer plays again.
TEST_F(Intake, AJobQueuedOnAPrinterThatVanishesLeavesItsQueueAndIsNotPrinted) {
  auto a = ready("DS620", 30, "SNVANISH");
  zelo::Settings::standard().setValue(zelo::Value(false), "prefActuallySendPrintCommand");
  a.printer->setSuspended(true);
  fs::create_directories(jobs());
  auto pkg = package(jobs(), "queued");
  rescan();
  advance(1);
  ASSERT_EQ(app->pagesPrinting().size(), 1u);
  auto page = app->pagesPrinting()[0];
  ASSERT_EQ(page->printer(), a.printer);
  ASSERT_EQ(a.printer->queuePages().size(), 1u);
  fs::rename(pkg, home / "queued.zeloprintjob");
  rescan();
  advance(0.2);
  EXPECT_TRUE(app->pagesPrinting().empty());
  EXPECT_TRUE(a.printer->queuePages().empty());
  EXPECT_EQ(page->printer(), nullptr);
  a.printer->setSuspended(false);
  for (int i = 0; i < 20; ++i) advance(0.25);
  EXPECT_EQ(a.printer->currentPageCount(), 0);
  EXPECT_TRUE(fs::is_directory(home / "queued.zeloprintjob"));
}

namespace {
// Ends the test binary, saying why, when the guarded code has not come back in time: a deadlock fails
// the test rather than hangs it.
struct Watchdog {
  std::mutex m;
  std::condition_variable cv;
  bool finished = false;
  std::thread thread;
  Watchdog(double seconds, std::string what)
      : thread([this, seconds, what = std::move(what)] {
          std::unique_lock lk(m);
          // Ends when the guarded code comes back, or after the time.
          if (cv.wait_for(lk, std::chrono::duration<double>(seconds), [&] { return finished; })) return;
          std::fprintf(stderr, "FAILED after %g s: %s\n", seconds, what.c_str());
          std::_Exit(1);
        }) {}
  ~Watchdog() {
    {
      std::lock_guard g(m);
      finished = true;
    }
    cv.notify_all();
    thread.join();
  }
};
}  // namespace

// A vanished job is dropped while the main queue takes a job handed to it, which waits for the
// known-job list: neither queue may wait for the other.
TEST_F(Intake, AVanishedJobIsDroppedWhileTheMainQueueTakesAJob) {
  fs::create_directories(jobs());
  auto gone = package(jobs(), "gone", 51, 7);  // 8x12: no printer here can take it
  rescan();
  ASSERT_EQ(app->pagesPrinting().size(), 1u);
  fs::rename(gone, home / "gone.zeloprintjob");
  rescanOnce();  // the clock stays: the drop it starts is timed below
  auto handed = package(jobs(), "handed", 51, 7);
  {
    Watchdog watchdog(30, "AVanishedJobIsDroppedWhileTheMainQueueTakesAJob: the job-list queue and the main queue "
                          "wait for each other");
    clock->advance(std::chrono::milliseconds(200));  // the drop, collapsed for 0.1 s, begins
    // Once it waits for the main queue, the main queue takes the job, waiting for the list.
    ASSERT_TRUE(waitUntil([] { return dispatch::Queue::main()->pending() > 0; }, 30));
    app->processPrintPage(Url::fileURLWithPath(handed.string(), true));
    settle();
  }
  ASSERT_EQ(app->pagesPrinting().size(), 1u);
  EXPECT_EQ(app->pagesPrinting()[0]->fileURLs()->front().path(), handed.string());
  EXPECT_EQ(knownJobs(), std::vector<Url>{Url::fileURLWithPath(handed.string(), true)});
}

TEST_F(Intake, OpenRequestsMoveOnlyPackagesIntoTheJobsFolder) {
  auto pkg = package(home, "opened");
  EXPECT_TRUE(app->applicationOpenFileURL(Url::fileURLWithPath(pkg.string(), true)));
  EXPECT_TRUE(fs::is_directory(jobs() / "opened.zeloprintjob"));
  EXPECT_FALSE(fs::exists(pkg));
  // Already there: nothing moves.
  EXPECT_FALSE(app->applicationOpenFileURL(Url::fileURLWithPath((jobs() / "opened.zeloprintjob").string(), true)));
  // A second package of the same name never replaces the waiting one.
  auto twin = package(home, "opened");
  EXPECT_FALSE(app->applicationOpenFileURL(Url::fileURLWithPath(twin.string(), true)));
  EXPECT_TRUE(fs::exists(twin));
  // Other kinds of file are refused.
  auto image = photo("plain.png", 10, 10);
  EXPECT_FALSE(app->applicationOpenFileURL(image));
  EXPECT_TRUE(fs::exists(image.path()));
}

// A package from another file system is copied: the waiting package of the same name is never
// touched, and a copy that fails leaves nothing in the jobs folder and the package where it was.
TEST_F(Intake, APackageFromAnotherFileSystemNeverTouchesTheWaitingOne) {
  OtherFileSystemFolder shm(home);
  if (shm.path.empty()) GTEST_SKIP() << "no second file system here";
  const fs::path& other = shm.path;
  // Made here, then carried over: the fixture's photos lie on this file system.
  auto packageThere = [&](const std::string& name, int32_t multicut) {
    auto made = package(home, name, 30, multicut);
    fs::copy(made, other / made.filename(), fs::copy_options::recursive);
    fs::remove_all(made);
    return other / made.filename();
  };
  fs::create_directories(jobs());
  const auto waiting = package(jobs(), "twin", 30, 2);
  const auto before = folderTree(waiting);
  auto twin = packageThere("twin", 7);
  const auto twinBefore = folderTree(twin);
  EXPECT_FALSE(app->applicationOpenFileURL(Url::fileURLWithPath(twin.string(), true)));
  EXPECT_EQ(folderTree(waiting), before);
  EXPECT_EQ(folderTree(twin), twinBefore);
  auto listing = [&] {
    std::set<std::string> names;
    for (auto& e : fs::directory_iterator(jobs())) names.insert(e.path().filename().string());
    return names;
  };
  EXPECT_EQ(listing(), std::set<std::string>{"twin.zeloprintjob"});

  // A copy that cannot be finished (a pipe in the package) leaves no trace in the jobs folder.
  auto broken = packageThere("broken", 2);
  ASSERT_EQ(::mkfifo((broken / "Contents/pipe").c_str(), 0600), 0);
  const auto brokenBefore = folderTree(broken);
  EXPECT_FALSE(app->applicationOpenFileURL(Url::fileURLWithPath(broken.string(), true)));
  EXPECT_EQ(folderTree(broken), brokenBefore);
  EXPECT_EQ(listing(), std::set<std::string>{"twin.zeloprintjob"});

  // A free name: copied whole, and gone from where it was.
  auto fresh = packageThere("fresh", 2);
  const auto freshBefore = folderTree(fresh);
  EXPECT_TRUE(app->applicationOpenFileURL(Url::fileURLWithPath(fresh.string(), true)));
  EXPECT_FALSE(fs::exists(fresh));
  EXPECT_EQ(folderTree(jobs() / "fresh.zeloprintjob"), freshBefore);
  EXPECT_EQ(listing(), (std::set<std::string>{"twin.zeloprintjob", "fresh.zeloprintjob"}));
}

TEST_F(Intake, JobsFoldersOnNetworkFileSystemsAreAlsoRescannedEveryFiveSeconds) {
  // The kernel's own names for the file systems whose writers may be other hosts, and for local ones.
  struct Case {
    int64_t type;
    bool network;
  };
  for (auto c : {Case{NFS_SUPER_MAGIC, true}, Case{SMB_SUPER_MAGIC, true}, Case{CIFS_SUPER_MAGIC, true},
                 Case{SMB2_SUPER_MAGIC, true}, Case{FUSE_SUPER_MAGIC, true}, Case{V9FS_MAGIC, true},
                 Case{CEPH_SUPER_MAGIC, true}, Case{AFS_SUPER_MAGIC, true}, Case{AFS_FS_MAGIC, true},
                 Case{CODA_SUPER_MAGIC, true}, Case{NCP_SUPER_MAGIC, true}, Case{EXT4_SUPER_MAGIC, false},
                 Case{TMPFS_MAGIC, false}, Case{BTRFS_SUPER_MAGIC, false}, Case{XFS_SUPER_MAGIC, false},
                 Case{OVERLAYFS_SUPER_MAGIC, false}, Case{PROC_SUPER_MAGIC, false}, Case{MSDOS_SUPER_MAGIC, false}})
    EXPECT_EQ(AppDelegate::isNetworkFileSystemType(c.type), c.network) << std::hex << c.type;

  fs::create_directories(jobs());
  app->setNetworkShareProbe([](const std::string&) { return true; });
  app->configureHotFolder(Url::fileURLWithPath(jobs().string(), true));
  advance(1.5);
  // Written by another host: the local watch hears nothing of it, the periodic rescan finds it.
  auto pkg = package(home, "remote");
  ASSERT_EQ(::rename(pkg.c_str(), (jobs() / "remote.zeloprintjob").c_str()), 0);
  app->jobsFolderWatcher()->setRun(false);
  advance(5.0);
  ASSERT_EQ(app->pagesPrinting().size(), 1u);
}

// The sample-job tool takes any job name a file name can hold, and the intake reads what it wrote.
TEST_F(Intake, TheSampleJobToolTakesAnyNameAFileNameCanHold) {
  auto run = [&](const std::vector<std::string>& args) {
    std::vector<std::string> all{ZELO_SAMPLEJOB_BINARY};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t child = -1;
    if (posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = -1;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  fs::create_directories(jobs());
  for (std::string name : {"with space", "a \"quoted\" name", "100% sure", "#1?&=", "ünïcödé", "-dash", ".hidden"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(run({jobs().string(), name, "--size", "60x40"}), 0);
    const fs::path pkg = jobs() / (name + ".zeloprintjob");
    auto page = app->printPageForURL(Url::fileURLWithPath(pkg.string(), true));
    ASSERT_TRUE(page);
    ASSERT_EQ(page->inputImages()->size(), 1u);
    EXPECT_EQ(page->inputImages()->front().path(), (pkg / "Contents" / (name + ".png")).string());

    ASSERT_EQ(run({jobs().string(), name + " loose", "--archive-only", "--size", "60x40"}), 0);
    EXPECT_TRUE(app->printPageForURL(Url::fileURLWithPath((jobs() / (name + " loose.printpage")).string())));
  }
  for (std::string name : {"", ".", "..", "a/b"}) EXPECT_EQ(run({jobs().string(), name}), 2) << name;
}
