// Hot folders on an emulated DNP printer with the manual clock and real file events: what becomes a
// package, when, under which name, and what a disabled set leaves alone.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <optional>

#include "app/ZELO_HotFolderPath.h"
#include "support/WENDRO_FileEvent.h"
#include "tests/dnp/DnpPageFixture.h"
#include "tests/support/FolderNames.h"
#include "tests/support/LoggedBy.h"

using zelo::Url;

namespace {

struct HotFolderTest : DnpPageFixture {
  fs::path hot, jobsFolder;
  ZELO_HotFolderPath::Ptr set;
  std::vector<std::string> opened, notified;

  void SetUp() override {
    DnpPageFixture::SetUp();
    hot = home / "hot";
    jobsFolder = home / "jobs";
    fs::create_directories(jobsFolder);
    auto& services = ZELO_FolderSetServices::shared();
    services.openPackage = [this](const Url& u) {
      opened.push_back(u.path());
      return true;
    };
    services.notify = [this](const std::string& title, const std::string& text, const std::string& path) {
      notified.push_back(title + " | " + text + " | " + path);
    };
    services.jobsFolder = [this] { return std::optional<Url>(Url::fileURLWithPath(jobsFolder.string(), true)); };
    set = ZELO_HotFolderPath::makeWithNameURL("Hot", Url::fileURLWithPath(hot.string(), true));
    ZELO_HotFolderPath::kind().setFolderSets({set});
  }
  void TearDown() override {
    set->setEnabled(false);
    ZELO_HotFolderPath::kind().setFolderSets({});
    set.reset();
    ZELO_FolderSetServices::shared() = {};
    dispatch::advanceAndSettle(*clock, 5.0);
    DnpPageFixture::TearDown();
  }

  // Time passes in quarter seconds, each after the kernel's events so far have reached the watch.
  void pass(double seconds) {
    for (double t = 0; t < seconds; t += 0.25) {
      if (auto e = set->fileEvent()) e->eventStream().flushKernelEvents();
      dispatch::advanceAndSettle(*clock, 0.25);
    }
  }
  static std::string contents(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // A finished picture renamed into the folder, as a local copy arrives.
  std::string drop(const std::string& name, const fs::path& folder) {
    Url made = photo(name, 40, 30);
    std::string bytes = contents(made.path());
    fs::create_directories(folder);
    fs::rename(made.path(), folder / name);
    return bytes;
  }
};

TEST_F(HotFolderTest, ADroppedImageBecomesAPackageBesideItThatIsHandedToTheApplication) {
  Attached a = ready("DS620", 30);
  set->setEnabled(true);
  EXPECT_TRUE(fs::is_directory(hot)) << "enabling makes the missing folder";
  std::string bytes = drop("photo.png", hot);
  pass(2.5);

  fs::path pkg = hot / "photo.zeloprintjob";
  EXPECT_EQ(folderNames(hot), std::vector<std::string>{"photo.zeloprintjob"});
  EXPECT_EQ(folderNames(pkg), (std::vector<std::string>{"Contents", "printpage.printpage"}));
  EXPECT_EQ(contents(pkg / "Contents" / "photo.png"), bytes);
  EXPECT_EQ(opened, std::vector<std::string>{pkg.string()});
  EXPECT_TRUE(set->jobs().empty()) << "moved into its package, the image leaves the record at once";

  std::string record = contents(pkg / "printpage.printpage");
  auto page = WENDRO_PrintPage::printPageWithArchiveData(zelo::Data(record.begin(), record.end()));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->archiveClassName(), a.printer->classForPrintPage());
  EXPECT_EQ(page->printerModel(), WENDRO_PrinterModelAny);
  ASSERT_TRUE(page->inputImages());
  ASSERT_EQ(page->inputImages()->size(), 1u);
  EXPECT_EQ(page->inputImages()->at(0).path(), (hot / "photo.png").string());

  pass(3.5);
  EXPECT_TRUE(set->jobs().empty()) << "the record of an image that left the folder is dropped";
  EXPECT_EQ(opened.size(), 1u);
}

size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A photo dropped while no printer could take it is taken once one can, with no other file landing in
// the folder; while it waits, the log says so once.
TEST_F(HotFolderTest, AnImageThatWaitsForAPrinterIsTakenOnceOneCanWithNoOtherEvent) {
  struct Case {
    const char* name;
    std::function<void(std::optional<Attached>&)> before, after;
  };
  const std::vector<Case> cases{
      {"no printer, then one is attached", [](auto&) {}, [&](auto& a) { a = ready("DS620", 30, "SNLATE"); }},
      {"no media, then a roll is loaded",
       [&](auto& a) {
         a = ready("DS620", 30, "SNROLL");
         a->dnp().setMediaTypeAnswer("MT990");  // no media the printer knows: its poll says "missing"
       },
       [](auto& a) { a->dnp().setMedia(30); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Attached> a;
    c.before(a);
    pass(6);
    set->setEnabled(true);
    std::string log = loggedBy([&] {
      drop("photo.png", hot);
      pass(30);
    });
    EXPECT_EQ(folderNames(hot), std::vector<std::string>{"photo.png"});
    EXPECT_TRUE(opened.empty());
    EXPECT_TRUE(set->jobs().empty()) << "not recorded: tried again";
    EXPECT_EQ(occurrences(log, "photo.png cannot become a job yet"), 1u) << log;
    EXPECT_EQ(occurrences(log, "scanning Hot:"), 1u) << log;

    log = loggedBy([&] {
      c.after(a);
      pass(6 + ZELO_HotFolderPath::kRetryInterval);
    });
    EXPECT_EQ(folderNames(hot), std::vector<std::string>{"photo.zeloprintjob"});
    EXPECT_EQ(opened.size(), 1u);
    EXPECT_EQ(occurrences(log, "its images are taken again"), 1u) << log;

    set->setEnabled(false);
    fs::remove_all(hot);
    opened.clear();
    a->device->unplug();
    pass(1);
    ASSERT_TRUE(WENDRO_USBPrinter::printers().empty());
  }
}

TEST_F(HotFolderTest, OnlyImagesDirectlyInTheFolderAreTaken) {
  ready("DS620", 30);
  set->setEnabled(true);
  std::ofstream(hot / "note.txt") << "not an image";
  fs::create_directories(hot / "folder.png");
  drop("deep.png", hot / "sub");
  pass(5);
  EXPECT_TRUE(opened.empty());
  EXPECT_EQ(folderNames(hot), (std::vector<std::string>{"folder.png", "note.txt", "sub"}));
  EXPECT_EQ(folderNames(hot / "sub"), std::vector<std::string>{"deep.png"});
}

TEST_F(HotFolderTest, ImagesOfOneNameAndNamesTakenInTheJobsFolderGetPackagesOfTheirOwn) {
  ready("DS620", 30);
  fs::create_directories(jobsFolder / "photo.zeloprintjob");
  set->setEnabled(true);
  std::string png = drop("photo.png", hot);
  std::string jpg = drop("photo.jpg", hot);
  pass(2.5);
  EXPECT_EQ(folderNames(hot), (std::vector<std::string>{"photo 1.zeloprintjob", "photo 2.zeloprintjob"}));
  EXPECT_EQ(opened.size(), 2u);
  std::string first = folderNames(hot / "photo 1.zeloprintjob" / "Contents").at(0);
  std::string second = folderNames(hot / "photo 2.zeloprintjob" / "Contents").at(0);
  EXPECT_NE(first, second);
  EXPECT_EQ(contents(hot / "photo 1.zeloprintjob" / "Contents" / first), first == "photo.png" ? png : jpg);
}

TEST_F(HotFolderTest, ADisabledSetStopsItsWatchAndIsScannedAfreshWhenEnabledAgain) {
  ready("DS620", 30);
  set->setEnabled(true);
  std::ofstream(home / "note.txt") << "x";
  fs::create_symlink(home / "note.txt", hot / "one.png");  // refused, and kept in the record
  pass(2.5);
  ASSERT_EQ(set->jobs().size(), 1u);

  int announced = 0;
  auto token = zelo::observe(*set, "jobs", [&](const zelo::Change& c) { announced += !c.isPrior; });
  set->setEnabled(false);
  EXPECT_EQ(announced, 1);
  EXPECT_TRUE(set->jobs().empty());
  EXPECT_FALSE(set->isWatched());
  drop("two.png", hot);
  pass(5);
  EXPECT_EQ(folderNames(hot), (std::vector<std::string>{"one.png", "two.png"}));

  set->setEnabled(true);
  pass(2.5);
  EXPECT_EQ(folderNames(hot), (std::vector<std::string>{"one.png", "two.zeloprintjob"}));
  EXPECT_EQ(notified.size(), 2u) << "the record is made afresh: the link is refused again";
}

// Cameras and scanners write under one name again and again: a second image under the name of one just
// packaged is taken too, at once, whatever the scans in between.
TEST_F(HotFolderTest, ASecondImageUnderTheNameOfOneJustPackagedIsTaken) {
  ready("DS620", 30);
  set->setEnabled(true);
  for (double delay : {0.0, 1.0, 2.5}) {
    SCOPED_TRACE(delay);
    opened.clear();
    for (auto& e : fs::directory_iterator(hot)) fs::remove_all(e.path());
    pass(5);
    std::string first = drop("print.png", hot);
    for (int i = 0; i < 20 && opened.empty(); ++i) pass(0.25);
    ASSERT_EQ(opened.size(), 1u);
    pass(delay);
    Url made = photo("print.png", 40, 30, 7);
    std::string second = contents(made.path());
    fs::rename(made.path(), hot / "print.png");
    pass(6);
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(folderNames(hot), (std::vector<std::string>{"print 1.zeloprintjob", "print.zeloprintjob"}));
    EXPECT_EQ(contents(hot / "print.zeloprintjob" / "Contents" / "print.png"), first);
    EXPECT_EQ(contents(hot / "print 1.zeloprintjob" / "Contents" / "print.png"), second);
  }
}

// The jobs folder cannot be made, the share is down: the package written stays beside the images,
// said once, and is handed over at each later scan until it is taken; a new start takes it as well.
TEST_F(HotFolderTest, APackageNotTakenIsHandedOverAgainAtEachScanAndToldOnce) {
  ready("DS620", 30);
  bool takes = false;
  std::vector<std::string> offered;
  ZELO_FolderSetServices::shared().openPackage = [&](const Url& u) {
    offered.push_back(u.path());
    if (!takes) return false;
    fs::rename(u.path(), jobsFolder / u.lastPathComponent());
    return true;
  };
  set->setEnabled(true);
  std::string log = loggedBy([&] {
    drop("photo.png", hot);
    pass(2.5);
    std::ofstream(hot / "a.txt") << "an event";
    pass(4);
    std::ofstream(hot / "b.txt") << "another";
    pass(4);
  });
  const fs::path pkg = hot / "photo.zeloprintjob";
  EXPECT_TRUE(fs::is_directory(pkg));
  EXPECT_GE(offered.size(), 3u) << "handed over at every scan";
  EXPECT_EQ(std::count(offered.begin(), offered.end(), pkg.string()), long(offered.size()));
  ASSERT_EQ(notified.size(), 1u);
  EXPECT_EQ(notified[0].rfind("Job photo.zeloprintjob waits in the hot folder | ", 0), 0u) << notified[0];
  size_t lines = 0;
  for (size_t at = 0; (at = log.find("was not taken and stays in", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 1u) << log;

  // Disabled and enabled again (as at a new start): the package lying there is handed over, and taken.
  set->setEnabled(false);
  takes = true;
  set->setEnabled(true);
  pass(2.5);
  EXPECT_EQ(folderNames(jobsFolder), std::vector<std::string>{"photo.zeloprintjob"});
  EXPECT_EQ(folderNames(hot), (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(notified.size(), 1u);
}

TEST_F(HotFolderTest, AnImageWrittenSlowlyBecomesOneJobOfTheWholeImage) {
  ready("DS620", 30);
  set->setEnabled(true);
  std::string bytes = contents(photo("slow.png", 200, 150).path());
  const size_t third = bytes.size() / 3;

  // A local writer that pauses with the file open: the size stands still, the file is not complete;
  // told once while it waits, whatever the looks and pauses.
  Logger::flush();
  testing::internal::CaptureStderr();
  {
    std::ofstream out(hot / "slow.png", std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(third));
    out.flush();
    pass(5);
    EXPECT_TRUE(opened.empty());
    out.write(bytes.data() + third, static_cast<std::streamsize>(third));
    out.flush();
    pass(3);
    EXPECT_TRUE(opened.empty());
    out.write(bytes.data() + 2 * third, static_cast<std::streamsize>(bytes.size() - 2 * third));
  }
  pass(2.5);
  Logger::flush();
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(contents(hot / "slow.zeloprintjob" / "Contents" / "slow.png"), bytes);
  size_t told = 0;
  for (size_t at = log.find("slow.png is still open for writing"); at != std::string::npos;
       at = log.find("slow.png is still open for writing", at + 1))
    ++told;
  EXPECT_EQ(told, 1u) << log;

  // A writer that closes the file after every piece, as a copy over a network share may look here:
  // only a size that stays put for the latency counts. The folder is quiet first, so that the
  // pieces are looked at as they come.
  pass(5);
  for (size_t at = 0; at < bytes.size(); at += third) {
    std::ofstream(hot / "share.png", std::ios::binary | std::ios::app)
        .write(bytes.data() + at, static_cast<std::streamsize>(std::min(third, bytes.size() - at)));
    pass(0.75);
    EXPECT_EQ(opened.size(), 1u);
  }
  pass(5);
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(contents(hot / "share.zeloprintjob" / "Contents" / "share.png"), bytes);
  pass(5);
  EXPECT_EQ(opened.size(), 2u);
}

// A link is taken as the image it leads to: the package holds a copy of that image, never the link,
// whose target lies outside the job. A link to anything but an image is refused once, and said so.
TEST_F(HotFolderTest, ALinkedImageIsCopiedIntoItsPackageAndAnyOtherLinkIsRefusedOnce) {
  ready("DS620", 30);
  set->setEnabled(true);
  std::string bytes = drop("target.png", home / "elsewhere");
  fs::create_symlink(home / "elsewhere" / "target.png", hot / "linked.png");
  std::ofstream(home / "elsewhere" / "notes.txt") << "private";
  fs::create_symlink(home / "elsewhere" / "notes.txt", hot / "secret.png");
  pass(2.5);

  fs::path pkg = hot / "linked.zeloprintjob";
  EXPECT_EQ(folderNames(hot), (std::vector<std::string>{"linked.zeloprintjob", "secret.png"}));
  EXPECT_EQ(folderNames(pkg / "Contents"), std::vector<std::string>{"linked.png"});
  EXPECT_FALSE(fs::is_symlink(pkg / "Contents" / "linked.png"));
  EXPECT_EQ(contents(pkg / "Contents" / "linked.png"), bytes);
  EXPECT_EQ(contents(home / "elsewhere" / "target.png"), bytes) << "the linked image stays where it is";
  EXPECT_EQ(opened, std::vector<std::string>{pkg.string()});

  ASSERT_EQ(notified.size(), 1u);
  EXPECT_NE(notified[0].find("Image secret.png cannot be printed"), std::string::npos) << notified[0];
  EXPECT_NE(notified[0].find("no image"), std::string::npos) << notified[0];
  for (int i = 0; i < 3; ++i) {
    std::ofstream(hot / "note.txt") << i;
    pass(4);
  }
  EXPECT_EQ(notified.size(), 1u);
  EXPECT_TRUE(fs::is_symlink(hot / "secret.png"));
  EXPECT_EQ(contents(home / "elsewhere" / "notes.txt"), "private");
}

}  // namespace

namespace {

// An empty file is an image that has not begun to arrive: it waits, however long it stays so, and is
// taken once its bytes are there.
TEST_F(HotFolderTest, AnEmptyImageWaitsForItsBytes) {
  ready("DS620", 30);
  set->setEnabled(true);
  std::ofstream(hot / "late.png").close();
  pass(6);
  EXPECT_TRUE(opened.empty());
  EXPECT_EQ(folderNames(hot), std::vector<std::string>{"late.png"});

  std::string bytes = contents(photo("late-bytes.png", 40, 30).path());
  std::ofstream(hot / "late.png", std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  pass(5);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(contents(hot / "late.zeloprintjob" / "Contents" / "late.png"), bytes);
}

// A watched folder that goes is told once, made again and watched afresh; a folder that cannot be made
// (a plain file in its place, a volume not there yet) is told once, the set says it is not watched,
// and its watch starts by itself once the folder can be made.
TEST_F(HotFolderTest, AFolderThatGoesOrCannotBeMadeIsToldOnceAndWatchedOnceItCanBe) {
  ready("DS620", 30);
  set->setEnabled(true);
  pass(5);
  const std::string unlisted = Url::fileURLWithPath(hot.string(), true).description() + ":";
  std::string log = loggedBy([&] {
    fs::remove_all(hot);
    pass(20);
  });
  EXPECT_LE(occurrences(log, unlisted), 1u) << log;
  EXPECT_EQ(occurrences(log, hot.string() + " can be listed again"), occurrences(log, unlisted)) << log;
  EXPECT_TRUE(fs::is_directory(hot)) << "made again";
  drop("back.png", hot);
  pass(3);
  EXPECT_EQ(folderNames(hot), std::vector<std::string>{"back.zeloprintjob"});

  set->setEnabled(false);
  fs::remove_all(hot);
  std::ofstream(hot) << "a plain file where the folder goes";
  notified.clear();
  log = loggedBy([&] {
    set->setEnabled(true);
    pass(60);
  });
  EXPECT_FALSE(set->isWatched());
  ASSERT_TRUE(set->watchProblem());
  EXPECT_NE(set->watchProblem()->find(hot.string()), std::string::npos) << *set->watchProblem();
  EXPECT_EQ(occurrences(log, "ERROR: "), 1u) << log;
  ASSERT_EQ(notified.size(), 1u);
  EXPECT_EQ(notified[0].rfind("Hot folder Hot is not watched | ", 0), 0u) << notified[0];
  // Enabled anew, it is told anew.
  set->setEnabled(false);
  set->setEnabled(true);
  pass(6);
  ASSERT_EQ(notified.size(), 2u);

  int announced = 0;
  auto token = zelo::observe(*set, "watched", [&](const zelo::Change& c) { announced += !c.isPrior; });
  fs::remove(hot);
  pass(ZELO_HotFolderPath::kRetryInterval + 0.5);
  EXPECT_TRUE(set->isWatched());
  EXPECT_FALSE(set->watchProblem());
  EXPECT_EQ(announced, 1);
  drop("late.png", hot);
  pass(6);
  EXPECT_EQ(folderNames(hot), std::vector<std::string>{"late.zeloprintjob"});
  EXPECT_EQ(notified.size(), 2u);
}

// Choosing a new folder for a watched set moves the watch at once: the new folder's photo is taken,
// the old folder is left alone.
TEST_F(HotFolderTest, ANewFolderForAWatchedSetIsWatchedAtOnce) {
  ready("DS620", 30);
  set->setEnabled(true);
  pass(2);
  const fs::path chosen = home / "chosen";
  set->setURL(Url::fileURLWithPath(chosen.string(), true));
  drop("new.png", chosen);
  drop("old.png", hot);
  pass(2.5);
  EXPECT_EQ(folderNames(chosen), std::vector<std::string>{"new.zeloprintjob"});
  EXPECT_EQ(folderNames(hot), std::vector<std::string>{"old.png"});
  EXPECT_EQ(opened, std::vector<std::string>{(chosen / "new.zeloprintjob").string()});
}

// A package copied into the folder is handed over once its members have stopped changing, never while
// it is half-written: whether a writer holds a file open, or each piece is closed as it lands (a copy
// from another host, or by another user, where no open file can be seen).
TEST_F(HotFolderTest, APackageCopiedInIsHandedOverOnlyOnceWhole) {
  ready("DS620", 30);
  set->setEnabled(true);
  pass(2);
  for (const bool keptOpen : {true, false}) {
    SCOPED_TRACE(keptOpen ? "written through one open file" : "written piece by piece, each closed");
    opened.clear();
    const std::string name = keptOpen ? "open" : "pieces";
    const fs::path pkg = hot / (name + ".zeloprintjob");
    fs::create_directories(pkg / "Contents");
    pass(5);
    EXPECT_TRUE(opened.empty()) << "an empty package has not begun to arrive";
    std::string bytes = drop(name + ".png", home / "staging");
    const fs::path image = pkg / "Contents" / (name + ".png");
    std::ofstream out;
    if (keptOpen) out.open(image, std::ios::binary);
    for (size_t at = 0; at < bytes.size(); at += bytes.size() / 4) {
      if (!keptOpen) out.open(image, std::ios::binary | std::ios::app);
      out.write(bytes.data() + at, static_cast<std::streamsize>(std::min(bytes.size() / 4, bytes.size() - at)));
      out.flush();
      if (!keptOpen) out.close();
      pass(keptOpen ? 3 : ZELO_HotFolderPath::kLatency / 2);
      EXPECT_TRUE(opened.empty()) << "handed over while a member is still written";
    }
    out.close();
    pass(6);
    EXPECT_EQ(opened, std::vector<std::string>{pkg.string()});
  }
}

// The watcher itself, for files of any type: its container, its announcements and its reload block.
TEST_F(HotFolderTest, TheGenericWatcherKeepsAnObjectPerFileAndReportsEachChange) {
  auto texts = std::make_shared<ZELO_HotFolderPath::Container>();
  (*texts)["stale"] = std::make_shared<zelo::Observable>();
  std::vector<std::string> reloads;  // "-name" for each entry gone, "+name" for each added
  auto keys = [](const ZELO_HotFolderPath::Container& c) {
    std::vector<std::string> out;
    for (auto& [k, v] : c) out.push_back(fs::path(k).filename().string());
    return out;
  };
  bool refuse = true;
  int announced = 0;
  auto token = zelo::observe(*set, "texts", [&](const zelo::Change& c) { announced += !c.isPrior; });
  const fs::path folder = home / "texts";
  set->configureFolder(Url::fileURLWithPath(folder.string(), true), texts, "texts", "public.plain-text",
                       [&](const Url&) { return refuse ? nullptr : std::make_shared<zelo::Observable>(); },
                       [&](const auto& gone, const auto& added) {
                         for (auto& k : keys(gone)) reloads.push_back("-" + k);
                         for (auto& k : keys(added)) reloads.push_back("+" + k);
                       });
  EXPECT_TRUE(fs::is_directory(folder)) << "the missing folder is made";
  EXPECT_TRUE(texts->empty()) << "the container starts empty";
  EXPECT_EQ(announced, 1);

  std::ofstream(folder / "a.txt") << "a";
  std::ofstream(folder / "b.png") << "not of the type";
  pass(5);
  EXPECT_TRUE(texts->empty()) << "a file the maker refused is not recorded";
  EXPECT_TRUE(reloads.empty());

  refuse = false;
  std::ofstream(folder / "c.txt") << "c";
  pass(5);
  EXPECT_EQ(keys(*texts), (std::vector<std::string>{"a.txt", "c.txt"})) << "the refused file is tried again";
  EXPECT_EQ(reloads, (std::vector<std::string>{"+a.txt", "+c.txt"}));
  const int afterAdding = announced;

  fs::remove(folder / "a.txt");
  pass(5);
  EXPECT_EQ(keys(*texts), std::vector<std::string>{"c.txt"});
  EXPECT_EQ(reloads, (std::vector<std::string>{"+a.txt", "+c.txt", "-a.txt"}));
  EXPECT_EQ(announced, afterAdding + 1);

  // Without a maker, a key path or a container nothing is watched.
  auto stream = set->fileEvent();
  set->configureFolder(Url::fileURLWithPath((home / "none").string(), true), texts, "texts", "public.plain-text",
                       nullptr, nullptr);
  set->configureFolder(Url::fileURLWithPath((home / "none").string(), true), nullptr, "texts", "public.plain-text",
                       [](const Url&) { return nullptr; }, nullptr);
  EXPECT_FALSE(fs::exists(home / "none"));
  EXPECT_EQ(set->fileEvent(), stream);
}

}  // namespace

// What kept a package from being taken goes without an event in the hot folder: it is taken all the same.
TEST_F(HotFolderTest, APackageNotTakenIsTakenOnceItCanBeInAQuietFolder) {
  ready("DS620", 30);
  bool takes = false;
  ZELO_FolderSetServices::shared().openPackage = [&](const Url& u) {
    if (!takes) return false;
    fs::rename(u.path(), jobsFolder / u.lastPathComponent());
    return true;
  };
  set->setEnabled(true);
  drop("photo.png", hot);
  for (int i = 0; i < 6; ++i) pass(5);
  ASSERT_TRUE(fs::is_directory(hot / "photo.zeloprintjob"));
  takes = true;
  pass(12);
  EXPECT_EQ(folderNames(jobsFolder), std::vector<std::string>{"photo.zeloprintjob"});
}
