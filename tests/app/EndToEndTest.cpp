// The real zelo-halden as a user runs it: offscreen, with a temporary home (XDG folders, Halden folder),
// emulated DNP and Mitsubishi printers and their sheets in a folder (Mitsubishi pages converted by the
// real service beside the program). Jobs are dropped into "Jobs To Be Printed---NEW" and the test looks
// where a user would: the sheets, the three job folders, the log, the exit status.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/WallClockWait.h"

namespace fs = std::filesystem;

namespace {

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> entries(const fs::path& folder, const std::string& ext = "") {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(folder, ec)) {
    auto name = e.path().filename().string();
    if (name[0] == '.') continue;
    if (ext.empty() || e.path().extension() == ext) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Real time, bounded by a minute and a half unless the caller says otherwise.
bool eventually(const std::function<bool()>& pred, double seconds = 90) { return waitUntil(pred, seconds); }

struct Process {
  pid_t pid = -1;
  int status = -1;
  bool running() {
    if (pid < 0) return false;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      pid = -1;
      return false;
    }
    return true;
  }
  // The exit status, or -1 when it did not end in time.
  int wait(double seconds = 60) {
    if (!eventually([&] { return !running(); }, seconds)) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  void signal(int sig) {
    if (pid > 0) kill(pid, sig);
  }
};

struct EndToEnd : ::testing::Test {
  fs::path home, halden, out, log, fakeBin;

  void SetUp() override {
    char t[] = "/tmp/zelo-e2e-XXXXXX";
    home = mkdtemp(t);
    halden = home / "Halden";
    out = home / "sheets";
    fakeBin = home / "bin";
    for (auto& d : {halden, home / "config/zelo-halden", home / "state", home / "run", fakeBin}) fs::create_directories(d);
    fs::permissions(home / "run", fs::perms::owner_all);
    std::ofstream(home / "config/zelo-halden/settings.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>prefUrlZeloHaldenFolder</key><string>" << halden.string() << "</string></dict></plist>\n";
    // No user service manager here unless a test puts one on the PATH.
    fakeSystemctl("exit 1");
  }
  void TearDown() override {
    // By process identifier: the tests' Process objects are gone by now.
    for (pid_t pid : started) {
      if (waitpid(pid, nullptr, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
    if (!HasFailure()) fs::remove_all(home);
    else std::cerr << "left for inspection: " << home << "\n";
  }

  void fakeSystemctl(const std::string& body) {
    std::ofstream(fakeBin / "systemctl") << "#!/bin/sh\necho \"$@\" >> \"" << (home / "systemctl.calls").string()
                                         << "\"\n" << body << "\n";
    fs::permissions(fakeBin / "systemctl", fs::perms::owner_all);
  }

  fs::path jobs() const { return halden / "Jobs To Be Printed---NEW"; }
  fs::path printed() const { return halden / "Jobs Printed---NEW"; }
  fs::path failed() const { return halden / "Jobs Failed---NEW"; }
  // Everything the program wrote to its standard error stream (the log file has it from its opening on).
  std::string logText() const { return readFile(home / "stderr.txt"); }
  size_t sheets() const { return entries(out, ".png").size(); }

  std::vector<pid_t> started;
  Process start(const std::string& printers, std::vector<std::string> args = {}) {
    Process p;
    p.pid = fork();
    if (p.pid == 0) {
      setenv("HOME", home.c_str(), 1);
      setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
      setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);
      setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
      setenv("QT_QPA_PLATFORM", "offscreen", 1);
      setenv("ZELO_USB_EMULATE", printers.c_str(), 1);
      setenv("ZELO_USB_EMULATE_OUT", out.c_str(), 1);
      setenv("PATH", (fakeBin.string() + ":" + getenv("PATH")).c_str(), 1);
      unsetenv("DBUS_SESSION_BUS_ADDRESS");
      unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
      std::string lg = (home / "stderr.txt").string();
      FILE* f = freopen(lg.c_str(), "a", stderr);
      (void)f;
      std::vector<char*> argv{const_cast<char*>(ZELO_HALDEN_BINARY)};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(ZELO_HALDEN_BINARY, argv.data());
      _exit(127);
    }
    started.push_back(p.pid);
    return p;
  }
  // Started and watching the jobs folder.
  void startAndWait(Process& p, const std::string& printers, std::vector<std::string> args = {}) {
    p = start(printers, std::move(args));
    ASSERT_TRUE(eventually([&] { return logText().find("handleFileEventpaths") != std::string::npos; }))
        << logText();
  }

  // A job written with the program's own page writer; returns its path.
  std::string sampleJob(const fs::path& folder, const std::string& name, std::vector<std::string> options = {}) {
    std::string cmd = std::string(ZELO_SAMPLEJOB_BINARY) + " '" + folder.string() + "' " + name;
    for (auto& o : options) cmd += " " + o;
    cmd += " > /dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return (folder / (name + ".zeloprintjob")).string();
  }

  // An old-format job for a DS620 with 6x8 media, its picture beside it.
  void oldFormatJob(const std::string& name) {
    fs::path staging = home / "staging";
    fs::create_directories(staging);
    sampleJob(staging, name, {"--archive-only"});
    fs::rename(staging / (name + ".png"), jobs() / (name + ".png"));
    std::ofstream(home / "old.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>printer</key><integer>54</integer>"
           "<key>inputImages</key><array><string>" << name << ".png</string></array>"
           "<key>mediaSettings</key><dict><key>mediaType</key><integer>4</integer><key>cutInHalf</key><integer>0</integer></dict>"
           "<key>printQuantity</key><integer>1</integer></dict></plist>\n";
    fs::rename(home / "old.plist", jobs() / (name + ".plist"));
  }

  // Every job is in exactly one of the three folders.
  size_t jobsEverywhere(const std::string& ext) {
    return entries(jobs(), ext).size() + entries(printed(), ext).size() + entries(failed(), ext).size();
  }
};

}  // namespace

TEST_F(EndToEnd, EveryKindOfJobFilePrintsOnceAndIsFiled) {
  Process p;
  startAndWait(p, "DS620,DS820");
  sampleJob(jobs(), "package");
  sampleJob(jobs(), "archive", {"--archive-only"});
  oldFormatJob("oldjob");
  ASSERT_TRUE(eventually([&] { return entries(printed()).size() == 5; })) << logText();
  EXPECT_EQ(entries(printed()), (std::vector<std::string>{"archive.png", "archive.printpage", "oldjob.plist",
                                                          "oldjob.png", "package.zeloprintjob"}));
  EXPECT_TRUE(entries(jobs()).empty());
  EXPECT_EQ(sheets(), 3u);
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
  EXPECT_NE(readFile(home / "state/Zelo/zelo-halden.log").find("Adding job file:package.zeloprintjob"), std::string::npos);
  EXPECT_EQ(sheets(), 3u);  // once each
}

TEST_F(EndToEnd, AJobThatYieldsNoPageStaysAndIsTakenOnceMended) {
  Process p;
  startAndWait(p, "DS620");
  fs::path staging = home / "staging";
  fs::create_directories(staging);
  sampleJob(staging, "mended");
  fs::create_directories(jobs() / "mended.zeloprintjob/Contents");
  ASSERT_TRUE(eventually([&] { return logText().find("was not a dictionary plist") != std::string::npos; }));
  EXPECT_EQ(entries(jobs()), std::vector<std::string>{"mended.zeloprintjob"});
  // The record and the picture arrive: the next change of the folder takes it.
  fs::rename(staging / "mended.zeloprintjob/Contents/mended.png", jobs() / "mended.zeloprintjob/Contents/mended.png");
  fs::rename(staging / "mended.zeloprintjob/printpage.printpage", jobs() / "mended.zeloprintjob/printpage.printpage");
  ASSERT_TRUE(eventually([&] { return entries(printed()).size() == 1; })) << logText();
  EXPECT_EQ(sheets(), 1u);
}

TEST_F(EndToEnd, AJobForAModelNotAttachedWaitsUntilOneIs) {
  Process p;
  startAndWait(p, "DS620");
  sampleJob(jobs(), "eightbytwelve", {"--media", "51", "--multicut", "7"});
  sampleJob(jobs(), "sixbyfour");
  ASSERT_TRUE(eventually([&] { return entries(printed()).size() == 1; })) << logText();
  EXPECT_EQ(entries(jobs()), std::vector<std::string>{"eightbytwelve.zeloprintjob"});
  p.signal(SIGTERM);
  ASSERT_EQ(p.wait(), 0);

  Process q;
  startAndWait(q, "DS620,DS820");
  ASSERT_TRUE(eventually([&] { return entries(printed()).size() == 2; })) << logText();
  EXPECT_EQ(sheets(), 2u);
  auto names = entries(out, ".png");
  EXPECT_EQ(std::count_if(names.begin(), names.end(), [](auto& n) { return n.rfind("DS820", 0) == 0; }), 1);
}

TEST_F(EndToEnd, APrinterUnpluggedInMidPageFilesTheJobAsFailedAndLosesNoFile) {
  Process p;
  startAndWait(p, "DS620:unplug-at=IMAGE MPLANE");
  sampleJob(jobs(), "unplugged");
  ASSERT_TRUE(eventually([&] { return entries(failed()).size() == 1; })) << logText();
  EXPECT_EQ(entries(failed()), std::vector<std::string>{"unplugged.zeloprintjob"});
  EXPECT_TRUE(fs::exists(failed() / "unplugged.zeloprintjob/Contents/unplugged.png"));
  // The log is written on a queue of its own: the line may follow the filing.
  EXPECT_TRUE(eventually([&] {
    return logText().find("Notification: Job unplugged.zeloprintjob failed to print") != std::string::npos;
  })) << logText();
  EXPECT_EQ(sheets(), 0u);
}

TEST_F(EndToEnd, KilledInMidPrintAndStartedAgainNoJobIsLost) {
  Process p;
  startAndWait(p, "DS620");
  for (int i = 0; i < 4; ++i) sampleJob(jobs(), "job" + std::to_string(i));
  ASSERT_TRUE(eventually([&] { return logText().find("sending Y plane") != std::string::npos; })) << logText();
  p.signal(SIGKILL);
  EXPECT_EQ(p.wait(), 128 + SIGKILL);
  EXPECT_EQ(jobsEverywhere(".zeloprintjob"), 4u);

  Process q;
  startAndWait(q, "DS620");
  ASSERT_TRUE(eventually([&] { return entries(printed()).size() == 4; })) << logText();
  EXPECT_EQ(jobsEverywhere(".zeloprintjob"), 4u);
}

TEST_F(EndToEnd, ASecondCopyHandsOverItsPackageAndQuits) {
  Process first;
  startAndWait(first, "DS620");
  fs::path elsewhere = home / "Desktop";
  fs::create_directories(elsewhere);
  std::string pkg = sampleJob(elsewhere, "handed");
  Process second = start("DS620", {pkg});
  EXPECT_EQ(second.wait(), 0);
  ASSERT_TRUE(eventually([&] { return entries(printed()).size() == 1; })) << logText();
  EXPECT_EQ(entries(printed()), std::vector<std::string>{"handed.zeloprintjob"});
  EXPECT_FALSE(fs::exists(pkg));
  EXPECT_EQ(sheets(), 1u);  // the second copy opened no printer
  EXPECT_NE(logText().find("already running an instance of our app bundleIdentifier..."), std::string::npos);
  EXPECT_TRUE(first.running());
}

TEST_F(EndToEnd, TheRelaunchUnitIsInstalledAtStartAndRemovedAtACleanQuit) {
  fakeSystemctl("exit 0");
  Process p;
  startAndWait(p, "DS620");
  fs::path unit = home / "config/systemd/user/com.corvane.zelohalden64.service";
  ASSERT_TRUE(eventually([&] { return fs::exists(unit) && readFile(home / "systemctl.calls").find("enable") != std::string::npos; }));
  std::string text = readFile(unit);
  EXPECT_NE(text.find("ExecStart=\"" + std::string(ZELO_HALDEN_BINARY) + "\" -fromlaunchagent"), std::string::npos) << text;
  EXPECT_NE(text.find("Restart=on-failure"), std::string::npos);
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
  EXPECT_FALSE(fs::exists(unit));
  std::string calls = readFile(home / "systemctl.calls");
  EXPECT_NE(calls.find("--user enable com.corvane.zelohalden64.service"), std::string::npos) << calls;
  // Disabled before it is enabled at the start, and again at the quit.
  size_t first = calls.find("--user disable com.corvane.zelohalden64.service");
  ASSERT_NE(first, std::string::npos) << calls;
  EXPECT_NE(calls.find("--user disable com.corvane.zelohalden64.service", first + 1), std::string::npos) << calls;
}

TEST_F(EndToEnd, WithoutAUserServiceManagerOrBusesItLogsOneLineEachAndGoesOn) {
  Process p;
  startAndWait(p, "DS620");
  sampleJob(jobs(), "plain");
  ASSERT_TRUE(eventually([&] { return entries(printed()).size() == 1; })) << logText();
  std::string text = logText();
  EXPECT_NE(text.find("No user service manager (systemd --user): the relaunch unit is not installed"), std::string::npos);
  EXPECT_NE(text.find("No system bus: sleep and wake are not observed"), std::string::npos);
  EXPECT_FALSE(fs::exists(home / "config/systemd/user/com.corvane.zelohalden64.service"));
  p.signal(SIGINT);
  EXPECT_EQ(p.wait(), 0);
}

TEST_F(EndToEnd, CPD90DWPagesAndBothPanoramaLengthsPrintSectionBySectionAndAreFiled) {
  Process p;
  startAndWait(p, "CP-D90DW");
  sampleJob(jobs(), "page", {"--mitsubishi", "--multicut", "128", "--copies", "2"});
  sampleJob(jobs(), "fourteen", {"--mitsubishi", "--multicut", "4232", "--size", "150x400"});
  sampleJob(jobs(), "twenty", {"--mitsubishi", "--multicut", "6036", "--size", "150x500"});
  ASSERT_TRUE(eventually([&] { return entries(printed()).size() == 3; }, 280)) << logText();
  EXPECT_TRUE(entries(failed()).empty());
  EXPECT_EQ(logText().find("protocol error"), std::string::npos) << logText();

  // Each sheet the printer kept, in the order it printed them: its size, copies and section.
  std::vector<std::string> kept;
  for (const std::string& name : entries(out, ".txt")) {
    std::istringstream text(readFile(out / name));
    std::string line, size, copies, section;
    while (std::getline(text, line)) {
      if (line.rfind("size: ", 0) == 0) size = line.substr(6);
      if (line.rfind("copies: ", 0) == 0) copies = line.substr(8);
      if (line.rfind("section: ", 0) == 0) section = line.substr(9);
    }
    kept.push_back(size + ", " + copies + " copies, section " + section);
  }
  ASSERT_EQ(kept.size(), 6u);
  EXPECT_EQ(entries(out, ".png").size(), 6u);
  std::string order;
  for (const auto& k : kept) order += k + "\n";
  // The page goes once with its copies in the print setting; a panorama's sections follow each other.
  for (const char* expected : {"1852 x 1226, 2 copies, section 0 of 0\n",
                               "1852 x 2428, 0 copies, section 1 of 2\n1852 x 2404, 0 copies, section 2 of 2\n",
                               "1852 x 2428, 0 copies, section 1 of 3\n1852 x 2428, 0 copies, section 2 of 3\n"
                               "1852 x 2380, 0 copies, section 3 of 3\n"})
    EXPECT_NE(order.find(expected), std::string::npos) << expected << "in\n" << order;
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
}
