// The real zelo-halden (offscreen) with an emulated DS620: images dropped into an enabled hot folder
// are printed and filed, a disabled set's folder is left alone, and the stored sets hold across a
// restart of the program.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/ZELO_HotFolderPath.h"
#include "emulators/PngFile.h"
#include "platform/settings/Settings.h"
#include "tests/support/WallClockWait.h"

extern char** environ;
namespace fs = std::filesystem;
using zelo::Url;

namespace {

fs::path program() {
  return fs::canonical("/proc/self/exe").parent_path().parent_path() / "app" / "zelo-halden";
}

// Real time, bounded by a minute unless the caller says otherwise.
bool eventually(const std::function<bool()>& pred, double seconds = 60) { return waitUntil(pred, seconds); }

struct HotFolderEndToEndTest : ::testing::Test {
  fs::path home, halden, out, hotA, hotB;
  pid_t pid = -1;

  void SetUp() override {
    char tmpl[] = "/tmp/zelo-hot-e2e-XXXXXX";
    home = mkdtemp(tmpl);
    halden = home / "Halden";
    out = home / "sheets";
    hotA = home / "Drop A";
    hotB = home / "Drop B";
    for (const auto& p : {halden, hotA, hotB, home / "run", home / "config" / "zelo-halden"}) fs::create_directories(p);
    fs::permissions(home / "run", fs::perms::owner_all);
  }
  void TearDown() override {
    stop();
    fs::remove_all(home);
  }

  fs::path settingsFile() const { return home / "config" / "zelo-halden" / "settings.plist"; }
  fs::path jobsPrinted() const { return halden / "Jobs Printed---NEW"; }

  void writeSettings(bool withSets) {
    zelo::Settings s(settingsFile().string());
    s.setValue(zelo::Value(halden.string()), "prefUrlZeloHaldenFolder");
    s.setValue(zelo::Value(true), "launchWithoutRelaunch");
    s.setValue(zelo::Value(true), "prefActuallySendPrintCommand");
    if (!withSets) return;
    auto a = ZELO_HotFolderPath::makeWithNameURL("Drop A", Url::fileURLWithPath(hotA.string(), true));
    auto b = ZELO_HotFolderPath::makeWithNameURL("Drop B", Url::fileURLWithPath(hotB.string(), true));
    a->setProperties({{"enabled", zelo::Value(true)}});
    zelo::archive::Object::Array sets{zelo::archive::CodablePtr(a), zelo::archive::CodablePtr(b)};
    auto data = zelo::archive::KeyedArchiver::archivedDataWithRootObject(zelo::archive::Object(sets, true), true);
    ASSERT_TRUE(data);
    s.setValue(zelo::Value(*data), "ZELO_HotFolderPath");
  }
  // The stored sets as names and enabled flags, read as the program reads them.
  std::vector<std::string> storedSets() {
    zelo::Settings s(settingsFile().string());
    auto v = s.valueForKey("ZELO_HotFolderPath");
    std::vector<std::string> out;
    if (!v.asData()) return out;
    auto root = zelo::archive::KeyedUnarchiver::unarchivedObjectOfClasses(
        {"NSArray", "NSDictionary", "NSURL", "ZELO_HotFolderPath"}, *v.asData());
    if (const auto* a = root.asArray())
      for (const auto& o : *a)
        if (auto set = o.as<ZELO_FolderSet>())
          out.push_back(set->name() + (set->enabled() ? " on " : " off ") + set->URL().path());
    return out;
  }

  // A DS620 writes its sheets once printed, at once.
  void start(const std::string& printers = "DS620:seconds-per-print=0") {
    std::vector<std::string> env = {
        "HOME=" + home.string(),
        "XDG_CONFIG_HOME=" + (home / "config").string(),
        "XDG_STATE_HOME=" + (home / "state").string(),
        "XDG_DATA_HOME=" + (home / "data").string(),
        "XDG_RUNTIME_DIR=" + (home / "run").string(),
        "QT_QPA_PLATFORM=offscreen",
        "ZELO_USB_EMULATE=" + printers,
        "ZELO_USB_EMULATE_OUT=" + out.string(),
    };
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      for (const char* keep : {"PATH=", "ASAN_OPTIONS=", "UBSAN_OPTIONS=", "LSAN_OPTIONS="})
        if (kv.rfind(keep, 0) == 0) env.push_back(kv);
    }
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string path = program().string();
    char* argv[] = {path.data(), nullptr};
    ASSERT_EQ(posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, envp.data()), 0) << path;
  }
  // Asks the program to quit as a user's logout does, and waits for it to end.
  int stop() {
    if (pid <= 0) return -1;
    kill(pid, SIGTERM);
    int status = -1;
    bool ended = eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 30);
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    pid = -1;
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  static void dropPhoto(const fs::path& folder, const std::string& name, uint8_t seed) {
    const uint32_t w = 600, h = 400;
    zelo::Data rgb(size_t{w} * h * 3);
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        uint8_t* p = rgb.data() + (size_t{y} * w + x) * 3;
        p[0] = static_cast<uint8_t>(x + seed);
        p[1] = static_cast<uint8_t>(y);
        p[2] = static_cast<uint8_t>(seed);
      }
    fs::path staging = folder.parent_path() / ("." + name);
    ASSERT_TRUE(emu::writeRgbPng(staging.string(), w, h, rgb));
    fs::rename(staging, folder / name);
  }
  // Waits until a printer can take a page: a job dropped into the Halden folder has printed.
  void waitForAPrinterWithMedia(std::vector<std::string> options = {}) {
    const fs::path jobs = halden / "Jobs To Be Printed---NEW";
    ASSERT_TRUE(eventually([&] { return fs::is_directory(jobs); }));
    const std::string name = "ready-" + std::to_string(++readyJobs);
    std::string tool = ZELO_SAMPLEJOB_BINARY, folder = jobs.string(), job = name;
    std::vector<char*> argv{tool.data(), folder.data(), job.data()};
    for (auto& o : options) argv.push_back(o.data());
    argv.push_back(nullptr);
    pid_t child = -1;
    ASSERT_EQ(posix_spawn(&child, tool.c_str(), nullptr, nullptr, argv.data(), environ), 0) << tool;
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << tool;
    ASSERT_TRUE(eventually([&] { return printed(name + ".zeloprintjob"); })) << name;
  }
  int readyJobs = 0;
  size_t sheets() const {
    size_t n = 0;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(out, ec)) n += e.path().extension() == ".txt";
    return n;
  }
  bool printed(const std::string& package) const { return fs::exists(jobsPrinted() / package / "Contents"); }
};

TEST_F(HotFolderEndToEndTest, ImagesInAnEnabledHotFolderPrintAndTheSetsHoldAcrossARestart) {
  writeSettings(true);
  start();
  // Dropped at once, before the printer has told its media: taken once it has, with nothing else
  // landing in the folder.
  dropPhoto(hotA, "first.png", 10);
  dropPhoto(hotB, "waits.png", 20);
  ASSERT_TRUE(eventually([&] { return printed("first.zeloprintjob") && sheets() == 1; }))
      << "sheets " << sheets();
  EXPECT_TRUE(fs::exists(jobsPrinted() / "first.zeloprintjob" / "Contents" / "first.png"));
  EXPECT_TRUE(fs::is_empty(hotA));
  EXPECT_EQ(stop(), 0);
  EXPECT_TRUE(fs::exists(hotB / "waits.png")) << "a disabled set is not watched";

  // Dropped while the program is down: the restarted program reads its sets and takes it.
  dropPhoto(hotA, "second.png", 30);
  start();
  ASSERT_TRUE(eventually([&] { return printed("second.zeloprintjob") && sheets() == 2; })) << "sheets " << sheets();
  EXPECT_TRUE(fs::exists(hotB / "waits.png"));
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(storedSets(), (std::vector<std::string>{"Drop A on " + hotA.string(), "Drop B off " + hotB.string()}));
}

// A link to an image prints as that image and leaves the image where it was; a link to anything
// else is refused once in the log and stays.
TEST_F(HotFolderEndToEndTest, ALinkedImagePrintsAndAnyOtherLinkIsRefusedOnce) {
  writeSettings(true);
  start();
  waitForAPrinterWithMedia();
  const fs::path elsewhere = home / "elsewhere";
  fs::create_directories(elsewhere);
  dropPhoto(elsewhere, "target.png", 50);
  std::ofstream(elsewhere / "notes.txt") << "private\n";
  fs::create_symlink(elsewhere / "notes.txt", hotA / "secret.png");
  fs::create_symlink(elsewhere / "target.png", hotA / "linked.png");
  ASSERT_TRUE(eventually([&] { return printed("linked.zeloprintjob") && sheets() == 2; })) << "sheets " << sheets();
  EXPECT_FALSE(fs::is_symlink(jobsPrinted() / "linked.zeloprintjob" / "Contents" / "linked.png"));
  EXPECT_TRUE(fs::exists(elsewhere / "target.png"));
  EXPECT_EQ(stop(), 0);
  EXPECT_TRUE(fs::is_symlink(hotA / "secret.png"));
  std::ifstream in(home / "state" / "Zelo" / "zelo-halden.log");
  const std::string log((std::istreambuf_iterator<char>(in)), {});
  size_t refusals = 0;
  for (size_t at = 0; (at = log.find("secret.png is not printed", at)) != std::string::npos; ++at) ++refusals;
  EXPECT_EQ(refusals, 1u) << log;
}

// Left alone, the program prints a photo and a job dropped before any printer could take them: a
// printer switched on late, a roll loaded late.
TEST_F(HotFolderEndToEndTest, APhotoAndAJobDroppedBeforeAnyPrinterCanPrintThemPrintOnceOneCan) {
  for (const std::string printers : {"DS620:arrive-after=6:seconds-per-print=0", "DS620:media-after=8:seconds-per-print=0"}) {
    SCOPED_TRACE(printers);
    fs::remove_all(halden);
    fs::remove_all(out);
    writeSettings(true);
    start(printers);
    dropPhoto(hotA, "early.png", 60);
    const fs::path jobs = halden / "Jobs To Be Printed---NEW";
    ASSERT_TRUE(eventually([&] { return fs::is_directory(jobs); }));
    std::string tool = ZELO_SAMPLEJOB_BINARY, folder = jobs.string(), job = "waiting";
    char* argv[] = {tool.data(), folder.data(), job.data(), nullptr};
    pid_t child = -1;
    ASSERT_EQ(posix_spawn(&child, tool.c_str(), nullptr, nullptr, argv, environ), 0);
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(eventually([&] { return printed("early.zeloprintjob") && printed("waiting.zeloprintjob"); }, 90))
        << "sheets " << sheets() << "\n"
        << std::string(std::istreambuf_iterator<char>(std::ifstream(home / "state" / "Zelo" / "zelo-halden.log").rdbuf()), {});
    EXPECT_EQ(sheets(), 2u);
    EXPECT_EQ(stop(), 0);
  }
}

// A hot folder whose folder cannot be made at the start (a plain file where it goes) is said once not
// to be watched; once the way is free it is made and watched by itself, and its photo prints.
TEST_F(HotFolderEndToEndTest, AHotFolderThatCouldNotBeMadeIsWatchedOnceItCanBeAndItsPhotoPrints) {
  writeSettings(true);
  fs::remove_all(hotA);
  std::ofstream(hotA) << "a plain file where the folder goes";
  start();
  waitForAPrinterWithMedia();
  const fs::path logFile = home / "state" / "Zelo" / "zelo-halden.log";
  auto log = [&] { return std::string(std::istreambuf_iterator<char>(std::ifstream(logFile).rdbuf()), {}); };
  auto count = [&](const std::string& part) {
    const std::string text = log();
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  };
  ASSERT_TRUE(eventually([&] { return count("Hot folder \"Drop A\" is not watched") == 1; })) << log();
  std::this_thread::sleep_for(std::chrono::seconds(6));  // a retry
  fs::remove(hotA);
  ASSERT_TRUE(eventually([&] { return fs::is_directory(hotA); }, 15)) << log();
  dropPhoto(hotA, "late.png", 90);
  ASSERT_TRUE(eventually([&] { return printed("late.zeloprintjob"); }, 30)) << log();
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(count("Hot folder \"Drop A\" is not watched"), 1u) << log();
  EXPECT_EQ(count("Hot folder \"Drop A\" is watched now"), 1u) << log();
}

TEST_F(HotFolderEndToEndTest, AtTheFirstStartTheDefaultSetIsMadeOnItsFolderAndNotWatched) {
  writeSettings(false);
  start();
  ASSERT_TRUE(eventually([&] { return fs::is_directory(home / "Zelo-HotFolder"); }));
  dropPhoto(home / "Zelo-HotFolder", "ignored.png", 40);
  // The program has taken its jobs folder by now; the image stays where it is.
  ASSERT_TRUE(eventually([&] { return fs::is_directory(halden / "Jobs To Be Printed---NEW"); }));
  EXPECT_EQ(stop(), 0);
  EXPECT_TRUE(fs::exists(home / "Zelo-HotFolder" / "ignored.png"));
  EXPECT_TRUE(storedSets().empty()) << "the default set is stored only once a change saves it";
}

}  // namespace

// A CP-D80DW with 6 x 9 media, which it cuts no 6 x 9 from: an image gets the printer's own largest
// print on that roll, 6 x 8, and prints.
TEST_F(HotFolderEndToEndTest, ACPD80DWWithSixByNineMediaPrintsItsImages) {
  writeSettings(true);
  start("CP-D80DW:media=5");
  waitForAPrinterWithMedia({"--mitsubishi", "--media", "5", "--multicut", "512"});
  dropPhoto(hotA, "nine.png", 40);
  ASSERT_TRUE(eventually([&] { return printed("nine.zeloprintjob") && sheets() == 2; }, 120)) << "sheets " << sheets();
  size_t sixByEight = 0;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(out, ec)) {
    if (e.path().extension() != ".txt") continue;
    std::ifstream in(e.path());
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    sixByEight += text.find("size: 1864 x 2422\n") != std::string::npos;
  }
  EXPECT_EQ(sixByEight, 2u);
  EXPECT_EQ(stop(), 0);
}
