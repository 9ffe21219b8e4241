// What the real program's log holds when it dies, and when its log file is taken away while it runs.
#include <poll.h>
#include <sys/stat.h>

#include <regex>
#include <sstream>

#include "EndToEndFixture.h"

namespace {
size_t count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t i = hay.find(needle); i != std::string::npos; i = hay.find(needle, i + 1)) ++n;
  return n;
}

// An Xvfb on a display number it chose itself (one free on this machine, whatever else runs here),
// ended and its socket removed when the test ends: a killed X server leaves it behind.
struct XServer {
  pid_t pid = -1;
  std::string number;  // none: it did not start
  ino_t inode = 0;      // of its socket in the file system, when it made one

  XServer(const std::string& program, const fs::path& output) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    std::string fd = std::to_string(fds[1]);
    std::vector<std::string> args{program, "-displayfd", fd, "-nolisten", "tcp", "-noreset"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], fds[1]);  // the same descriptor: kept open across exec
    posix_spawn_file_actions_addopen(&fa, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    // It writes the number once it takes connections; an end of file when it gives up.
    for (char c = 0;;) {
      pollfd r{fds[0], POLLIN, 0};
      if (pid < 0 || ::poll(&r, 1, 20000) <= 0 || ::read(fds[0], &c, 1) != 1) {
        number.clear();
        break;
      }
      if (c == '\n') break;
      number += c;
    }
    ::close(fds[0]);
    struct stat st {};
    if (!number.empty() && ::stat(socket().c_str(), &st) == 0) inode = st.st_ino;
  }
  ~XServer() {
    if (pid < 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    // Its own socket only, not one that another server has made since at that number.
    struct stat st {};
    if (inode && ::stat(socket().c_str(), &st) == 0 && st.st_ino == inode) fs::remove(socket());
  }
  std::string socket() const { return "/tmp/.X11-unix/X" + number; }
  void die() { kill(pid, SIGKILL); }
};
}  // namespace

// The last line it logged and the reason it died, in the log file and on the console, however it dies.
TEST_F(EndToEnd, ACrashsLastLineAndItsReasonAreInTheLogFileAndOnTheConsole) {
  struct Case {
    const char* how;
    std::vector<std::string> reason;
  } cases[] = {
      {"segv", {"The program ends on signal SIGSEGV (Segmentation fault) at address 0x10;"}},
      {"abort", {"The program ends on signal SIGABRT (Aborted)"}},
      {"throw",
       {"terminate called after throwing an instance of 'std::runtime_error'", "what():  ZELO_TEST_CRASH asked for throw",
        "The program ends on signal SIGABRT (Aborted)"}},
      {"qfatal", {"ZELO_TEST_CRASH asked for qfatal", "The program ends on signal SIGABRT (Aborted)"}},
      {"overflow", {"[Q ZELO_TEST_CRASH] The program ends on signal SIGSEGV (Segmentation fault) at address"}},
#if defined(__SANITIZE_ADDRESS__)
      {"asan", {"ERROR: AddressSanitizer: heap-use-after-free"}},
#endif
  };
  const fs::path logFile = home / "state/Zelo/zelo-halden.log";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    env["ZELO_TEST_CRASH"] = c.how;
    Process p = start("DS620");
    int status = p.wait();
    EXPECT_NE(status, 0);
    EXPECT_NE(status, -1);
    const std::string console = logText(), log = readFile(logFile);
    for (const std::string* text : {&console, &log}) {
      EXPECT_EQ(count(*text, std::string("ZELO_TEST_CRASH: ending by ") + c.how + " now\n"), 1u) << *text;
      for (const auto& r : c.reason) EXPECT_EQ(count(*text, r), 1u) << r << "\n" << *text;
      EXPECT_EQ(count(*text, "has ended without a last word"), 0u) << "its own report is its last word";
    }
    fs::remove(home / "stderr.txt");
    fs::remove(logFile);
  }
}

// A kill leaves the program no word of its own: the capture tells it, once. A quit says its last word.
TEST_F(EndToEnd, AKillIsToldInTheLogFileAndAQuitIsNot) {
  const fs::path logFile = home / "state/Zelo/zelo-halden.log";
  const std::string unsaid = "has ended without a last word";
  for (int sig : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(sig);
    Process p;
    startAndWait(p, "DS620");
    p.signal(sig);
    // Collected only once the capture has written: until then the program's record says how it ended.
    if (sig == SIGKILL) EXPECT_TRUE(eventually([&] { return readFile(logFile).find(unsaid) != std::string::npos; }));
    p.wait();
    ASSERT_TRUE(eventually([&] { return logText().find(sig == SIGKILL ? unsaid : "Zelo-Halden quits") != std::string::npos; }));
    const std::string console = logText(), log = readFile(logFile);
    for (const std::string* text : {&console, &log}) {
      if (sig == SIGKILL) {
        EXPECT_EQ(count(*text, unsaid + ": on signal SIGKILL (Killed)\n"), 1u) << *text;
      } else {
        EXPECT_EQ(count(*text, unsaid), 0u) << *text;
      }
    }
    fs::remove(home / "stderr.txt");
    fs::remove(logFile);
  }
}

// A start without buses: its first line is the banner, and every line it wrote, those said before the
// log file opened among them, is in the log file.
TEST_F(EndToEnd, AStartBeginsWithTheBannerAndItsLogFileHoldsEveryLineOfIt) {
  Process p;
  startAndWait(p, "DS620");
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
  const std::string console = logText(), log = readFile(home / "state/Zelo/zelo-halden.log");
  EXPECT_TRUE(std::regex_search(console, std::regex(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\[Q [^\]]*\] \n    =====)")))
      << console.substr(0, 300);
  EXPECT_NE(log.find("] No system bus: sleep and wake are not observed\n"), std::string::npos) << log;
  std::istringstream lines(console);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) EXPECT_NE(log.find(line + "\n"), std::string::npos) << line;
}

// A start that ends before its log file opens, here by the toolkit's fatal message, still says what
// was held for the log file: the reason the toolkit gives before its last line.
TEST_F(EndToEnd, AStartEndedByTheToolkitBeforeItsLogFileSaysTheHeldLines) {
  Process p = start("DS620", {"-platform", "no-such-platform"});
  EXPECT_NE(p.wait(), 0);
  const std::string console = logText();
  EXPECT_NE(console.find("] Could not find the Qt platform plugin \"no-such-platform\""), std::string::npos) << console;
  EXPECT_NE(console.find("no Qt platform plugin could be initialized"), std::string::npos) << console;
}

TEST_F(EndToEnd, ALogFileRemovedWhileItRunsBeginsAgainAndHoldsTheJobsThatFollow) {
  Process p;
  startAndWait(p, "DS620");
  const fs::path logFile = home / "state/Zelo/zelo-halden.log";
  ASSERT_TRUE(fs::exists(logFile));
  fs::remove(logFile);
  sampleJob(jobs(), "afterwards");
  ASSERT_TRUE(eventually([&] { return entries(printed()).size() == 1; })) << logText();
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
  const std::string log = readFile(logFile);
  EXPECT_NE(log.find("====================================================\n"), std::string::npos) << log;
  EXPECT_NE(log.find("was removed or replaced: it begins again"), std::string::npos);
  EXPECT_NE(log.find("afterwards.zeloprintjob"), std::string::npos) << log;
  EXPECT_NE(log.find("Zelo-Halden quits"), std::string::npos);
}

// On a real X server that dies under it (the session ended), the program ends as after a quit, with
// status 1 for its relaunch unit: its lines kept, no crash of its queues while the process is torn down.
TEST_F(EndToEnd, AnXServerThatDiesEndsTheProgramWithItsLastWordsKept) {
  const std::string xvfb = findOnPath("Xvfb", getenv("PATH") ? getenv("PATH") : "");
  if (::access(xvfb.c_str(), X_OK) != 0) GTEST_SKIP() << "no Xvfb";
  XServer x(xvfb, home / "xvfb.txt");
  if (x.number.empty()) GTEST_SKIP() << "Xvfb did not start: " << readFile(home / "xvfb.txt");
  const std::string display = ":" + x.number;
  env["QT_QPA_PLATFORM"] = std::nullopt;
  env["DISPLAY"] = display;
  env["WAYLAND_DISPLAY"] = std::nullopt;
  // Pages on their way while it ends: their rendering and the queues are at work.
  for (int i = 0; i < 6; ++i) sampleJob(jobs(), "busy" + std::to_string(i));
  Process p;
  startAndWait(p, "DS620:seconds-per-print=2");
  ASSERT_EQ(logText().find("Running without windows"), std::string::npos) << "on the X server, not offscreen";
  ASSERT_TRUE(eventually([&] { return logText().find("busy0") != std::string::npos; })) << logText();
  x.die();
  EXPECT_EQ(p.wait(30), 1) << logText();
  const fs::path logFile = home / "state/Zelo/zelo-halden.log";
  const std::string console = logText(), log = readFile(logFile);
  for (const std::string* text : {&console, &log}) {
    EXPECT_EQ(count(*text, "The connection to the display broke: the program ends\n"), 1u) << *text;
    EXPECT_EQ(count(*text, "has ended without a last word"), 0u) << *text;
    EXPECT_EQ(count(*text, "The program ends on signal"), 0u) << *text;
    EXPECT_EQ(count(*text, "Sanitizer"), 0u) << *text;
  }
  // Nothing of the jobs is lost: each is still waiting or filed.
  EXPECT_EQ(jobsEverywhere(".zeloprintjob"), 6u);
}
