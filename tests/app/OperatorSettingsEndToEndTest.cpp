// What the operator set stays set, and what cannot be written waits: the real program with a hot
// folder on a full or read-only file system, a Halden folder set by hand that comes late, and a second
// copy started without the desktop session's environment. Mounts need the right to make them (root in
// a mount namespace of the test's own); those parts are skipped where that is not allowed.
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>

#include "EndToEndFixture.h"
#include "app/ZELO_HotFolderPath.h"
#include "emulators/PngFile.h"
#include "platform/settings/Settings.h"
#include "support/MyBookmarkDataKit.h"

namespace {

// Mounts made from here on stay in this process and its children; false where that is not allowed.
bool ownMountNamespace() {
  return ::unshare(CLONE_NEWNS) == 0 && ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

struct Unmount {
  fs::path at;
  ~Unmount() {
    if (!at.empty()) ::umount2(at.c_str(), MNT_DETACH);
  }
};

void dropPhoto(const fs::path& folder, const std::string& name) {
  const uint32_t w = 300, h = 200;
  zelo::Data rgb(size_t{w} * h * 3);
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<uint8_t>(i * 7);
  ASSERT_TRUE(emu::writeRgbPng((folder / name).string(), w, h, rgb));
}

// Counts the times the program opens files of a folder, from now on.
struct Opens {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  size_t seen = 0;
  explicit Opens(const fs::path& folder) { ::inotify_add_watch(fd, folder.c_str(), IN_OPEN); }
  ~Opens() { ::close(fd); }
  size_t now() {
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
      for (char* p = buf; p < buf + n; p += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(p)->len) ++seen;
    return seen;
  }
};

struct OperatorSettings : EndToEnd {
  fs::path settingsFile() const { return home / "config/zelo-halden/settings.plist"; }
  std::string setting(const std::string& key) const { return zelo::Settings(settingsFile().string()).stringForKey(key); }
  std::optional<std::string> bookmarked() const {
    auto v = zelo::Settings(settingsFile().string()).valueForKey("prefUrlZeloHaldenFolderAliasData");
    return v.asData() ? MyBookmarkDataKit::pathOfBookmark(*v.asData()) : std::nullopt;
  }
  // As another program edits it: the whole file replaced, with the rest of it kept.
  void setHaldenFolderInTheFile(const fs::path& folder) {
    zelo::Settings(settingsFile().string()).setValue(zelo::Value(folder.string()), "prefUrlZeloHaldenFolder");
  }
};

// A photo whose package cannot be written leaves nothing behind and waits, told once; once the
// folder can be written it prints, and that is told once.
TEST_F(OperatorSettings, AHotFolderThatCannotBeWrittenKeepsItsPhotoUntilItCanAndSaysSoOnce) {
  if (!ownMountNamespace()) GTEST_SKIP() << "no mount namespace of our own: " << std::strerror(errno);
  struct Case {
    const char* name;
    std::string error;  // what the log tells, in the system's own words where it gives them
    // Makes the folder unwritable with the photo in it; answers what mends it.
    std::function<std::function<void()>(const fs::path& hot)> spoil;
    std::vector<std::string> left;  // what the hot folder holds while it cannot be written
  };
  const Case cases[] = {
      {"a full file system", systemError(ENOSPC),
       [](const fs::path& hot) -> std::function<void()> {
         if (::mount("tmpfs", hot.c_str(), "tmpfs", 0, "size=1m") != 0) return nullptr;
         dropPhoto(hot, "photo.png");
         // Filled to the last byte, beside the photo.
         std::ofstream filler(hot / ".filler", std::ios::binary);
         const std::string block(4096, 'x');
         while (filler.write(block.data(), block.size())) {}
         filler.close();
         return [hot] { fs::remove(hot / ".filler"); };
       },
       {".filler", "photo.png"}},
      {"a linked image with no room for its copy", "photo.png cannot be copied: ",
       [this](const fs::path& hot) -> std::function<void()> {
         if (::mount("tmpfs", hot.c_str(), "tmpfs", 0, "size=1m") != 0) return nullptr;
         // Noise, so that it stays larger than the room left.
         const uint32_t w = 300, h = 200;
         zelo::Data rgb(size_t{w} * h * 3);
         uint32_t x = 1;
         for (auto& b : rgb) b = static_cast<uint8_t>((x = x * 1664525u + 1013904223u) >> 24);
         fs::create_directories(home / "photos");
         if (!emu::writeRgbPng((home / "photos/photo.png").string(), w, h, rgb)) return nullptr;
         fs::create_symlink(home / "photos/photo.png", hot / "photo.png");
         std::ofstream filler(hot / ".filler", std::ios::binary);
         const std::string block(4096, 'x');
         while (filler.write(block.data(), block.size())) {}
         filler.close();
         // Room for the package's archive, not for the image.
         std::error_code ec;
         fs::resize_file(hot / ".filler", fs::file_size(hot / ".filler", ec) - 64 * 1024, ec);
         if (ec) return nullptr;
         return [hot] { fs::remove(hot / ".filler"); };
       },
       {".filler", "photo.png"}},
      {"a read-only folder", systemError(EROFS),
       [](const fs::path& hot) -> std::function<void()> {
         if (::mount(hot.c_str(), hot.c_str(), nullptr, MS_BIND, nullptr) != 0) return nullptr;
         dropPhoto(hot, "photo.png");
         if (::mount(nullptr, hot.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) return nullptr;
         return [hot] { ::mount(nullptr, hot.c_str(), nullptr, MS_REMOUNT | MS_BIND, nullptr); };
       },
       {"photo.png"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path hot = home / "hot";
    fs::create_directories(hot);
    Unmount unmount{hot};
    auto mend = c.spoil(hot);
    if (!mend) GTEST_SKIP() << c.name << " cannot be made here: " << std::strerror(errno);
    enableHotFolder(hot);
    fs::remove(home / "stderr.txt");
    Process p;
    startAndWait(p, "DS620");
    const std::string told = "The hot folder " + hot.string() + " cannot take job packages: ";
    ASSERT_TRUE(eventually([&] { return logText().find(told) != std::string::npos; })) << logText();
    EXPECT_NE(logText().find(c.error), std::string::npos) << logText();
    // No trace: neither a package nor a half-written archive, and the photo where it was.
    std::error_code ec;
    std::vector<std::string> left;
    for (auto& e : fs::directory_iterator(hot, ec)) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, c.left);
    // Later looks meet the same failure: each opens the photo again.
    Opens opens(hot);
    ASSERT_TRUE(eventually([&] { return opens.now() >= 4; }, 60)) << logText();
    EXPECT_TRUE(fs::exists(hot / "photo.png"));

    mend();
    ASSERT_TRUE(eventually([&] { return entries(printed()) == std::vector<std::string>{"photo.zeloprintjob"}; }))
        << logText();
    EXPECT_EQ(sheets(), 1u);
    EXPECT_TRUE(fs::exists(printed() / "photo.zeloprintjob/Contents/photo.png"));
    EXPECT_FALSE(fs::exists(hot / "photo.png"));
    EXPECT_TRUE(entries(failed()).empty());
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(), 0);
    const std::string text = logText();
    EXPECT_EQ(timesSaid(text, told), 1u) << text;
    EXPECT_EQ(timesSaid(text, "Notification: Hot folder hot cannot make jobs"), 1u) << text;
    EXPECT_EQ(timesSaid(text, "The hot folder " + hot.string() + " can be written again"), 1u) << text;
    // For the next case: a fresh folder, no sheets, no jobs.
    ::umount2(hot.c_str(), MNT_DETACH);
    unmount.at.clear();
    fs::remove_all(hot);
    fs::remove_all(out);
    fs::remove_all(printed());
  }
}

// A Halden folder set by hand is the folder: the bookmark follows every change of the setting, and
// one that names an earlier folder never takes the place of a folder set but not there yet.
TEST_F(OperatorSettings, AHaldenFolderSetByHandThatComesLateIsWaitedForAndKept) {
  const fs::path second = home / "Second";
  fs::create_directories(second);
  {
    Process p;
    startAndWait(p, "DS620");
    setHaldenFolderInTheFile(second);
    ASSERT_TRUE(eventually([&] { return logText().find("Watching the Halden folder ~/Second") != std::string::npos; }, 30))
        << logText();
    EXPECT_TRUE(eventually([&] { return bookmarked() == second.string(); }, 10)) << bookmarked().value_or("none");
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(), 0);
  }

  // The share the folder lies on is not there at the restart, and nothing can be made where it comes.
  if (!ownMountNamespace()) GTEST_SKIP() << "no mount namespace of our own: " << std::strerror(errno);
  const fs::path share = home / "share";
  fs::create_directories(share);
  if (::mount("tmpfs", share.c_str(), "tmpfs", MS_RDONLY, "size=1m") != 0)
    GTEST_SKIP() << "tmpfs cannot be mounted: " << std::strerror(errno);
  Unmount unmountEmpty{share};
  halden = share / "Halden";
  setHaldenFolderInTheFile(halden);
  fs::remove(home / "stderr.txt");
  Process p;
  startAndWait(p, "DS620");
  const std::string missing = "The Halden folder " + halden.string() + " is missing";
  ASSERT_TRUE(eventually([&] { return logText().find(missing) != std::string::npos; }, 30)) << logText();
  EXPECT_EQ(setting("prefUrlZeloHaldenFolder"), halden.string());
  // The earlier folder is not watched: a job put there stays.
  sampleJob(second / "Jobs To Be Printed---NEW", "earlier");

  // The share comes, and the other system makes the folder on it.
  if (::mount("tmpfs", share.c_str(), "tmpfs", 0, "size=64m") != 0)
    GTEST_SKIP() << "tmpfs cannot be mounted: " << std::strerror(errno);
  Unmount unmountShare{share};
  fs::create_directories(jobs());
  sampleJob(jobs(), "late");
  ASSERT_TRUE(eventually([&] { return entries(printed()) == std::vector<std::string>{"late.zeloprintjob"}; }))
      << logText();
  EXPECT_EQ(sheets(), 1u);
  EXPECT_EQ(entries(second / "Jobs To Be Printed---NEW"), std::vector<std::string>{"earlier.zeloprintjob"});
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
  const std::string text = logText();
  EXPECT_EQ(setting("prefUrlZeloHaldenFolder"), halden.string());
  EXPECT_EQ(timesSaid(text, missing), 1u) << text;
  EXPECT_EQ(timesSaid(text, "The Halden folder " + halden.string() + " is back"), 1u) << text;
  EXPECT_EQ(timesSaid(text, "Halden Folder Error: "), 1u) << text;
  EXPECT_EQ(timesSaid(text, "The folder " + halden.string() + " is set but not there"), 1u) << text;
}

// One copy per user and edition, whether or not the session's runtime folder is in its environment.
TEST_F(OperatorSettings, ASecondCopyFindsTheRunningOneWithOrWithoutTheRuntimeFolder) {
  const std::optional<std::string> runtime = (home / "run").string();
  struct Case {
    const char* name;
    std::optional<std::string> first, second;  // XDG_RUNTIME_DIR of each
  };
  for (const auto& c : {Case{"the second without it", runtime, std::nullopt},
                        Case{"the first without it", std::nullopt, runtime}}) {
    SCOPED_TRACE(c.name);
    fs::remove(home / "stderr.txt");
    fs::remove_all(out);
    fs::remove_all(printed());
    env = {{"XDG_RUNTIME_DIR", c.first}};
    Process first;
    startAndWait(first, "DS620");
    env = {{"XDG_RUNTIME_DIR", c.second}};
    Process second = start("DS620");
    EXPECT_EQ(second.wait(), 0) << logText();
    const std::string name = std::string("twice-") + (c.first ? "a" : "b");
    sampleJob(jobs(), name);
    ASSERT_TRUE(eventually([&] { return entries(printed()) == std::vector<std::string>{name + ".zeloprintjob"}; }))
        << logText();
    EXPECT_EQ(sheets(), 1u);
    EXPECT_TRUE(first.running());
    first.signal(SIGTERM);
    EXPECT_EQ(first.wait(), 0);
    const std::string text = logText();
    EXPECT_EQ(timesSaid(text, "already running an instance of our app bundleIdentifier..."), 1u) << text;
    EXPECT_EQ(timesSaid(text, "Adding job file:" + name + ".zeloprintjob"), 1u) << text;
  }
}

// Earlier builds kept the lock in the session's runtime folder: a copy of one still running there (an
// upgrade while it runs) is the running copy, and this one holds that place too for one started later.
TEST_F(OperatorSettings, ACopyOfAnEarlierBuildThatLocksTheRuntimeFolderIsTheRunningCopy) {
  const fs::path runtime = home / "run";
  const fs::path earlierLock = runtime / "com.corvane.ZeloHalden64.lock";
  env = {{"XDG_RUNTIME_DIR", runtime.string()}};
  {
    // The earlier copy: its lock held, its process named in it.
    int fd = ::open(earlierLock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    const std::string pid = std::to_string(::getpid()) + "\n";
    ASSERT_EQ(::pwrite(fd, pid.data(), pid.size(), 0), static_cast<ssize_t>(pid.size()));
    Process p = start("DS620");
    EXPECT_EQ(p.wait(), 0) << logText();
    EXPECT_EQ(timesSaid(logText(), "already running an instance of our app bundleIdentifier..."), 1u) << logText();
    EXPECT_EQ(logText().find("handleFileEventpaths"), std::string::npos) << logText();
    ::close(fd);
  }
  fs::remove(home / "stderr.txt");
  Process p;
  startAndWait(p, "DS620");
  int fd = ::open(earlierLock.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_NE(::flock(fd, LOCK_SH | LOCK_NB), 0) << "the earlier build's place is not held";
  ::close(fd);
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
}

}  // namespace
