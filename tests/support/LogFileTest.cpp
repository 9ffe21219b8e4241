// The capture of standard error into the log file and its roll. The capture cannot be undone, so
// each case runs zelo-logchild with HOME and the XDG folders in a temporary folder and looks at the
// files it leaves and at what reached its console.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <thread>

#include "support/Logger.h"
#include "tests/support/Slurp.h"

extern char** environ;
namespace fs = std::filesystem;

namespace {

size_t count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t i = hay.find(needle); i != std::string::npos; i = hay.find(needle, i + 1)) ++n;
  return n;
}

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zelo-logfile-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
    fs::create_directories(tmp_ / "home");
    logDir_ = tmp_ / "state" / "Zelo";
    log_ = logDir_ / "zelo-logchild.log";
    old_ = logDir_ / "zelo-logchild.old.log";
  }
  void TearDown() override { fs::remove_all(tmp_); }

  struct Result {
    int exitCode = -1;
    std::string console;
  };

  // Runs a scenario; the child's standard input stays open until every text of holdFor has reached the
  // console.
  // With stallUntil, the console is not read (and standard input stays open) until the log file holds
  // that text.
  Result run(const std::string& scenario, bool withStateHome = true, std::vector<std::string> holdFor = {},
             const std::string& stallUntil = "") {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string v = *e;
      if (v.rfind("HOME=", 0) == 0 || v.rfind("XDG_", 0) == 0) continue;
      env.push_back(v);
    }
    env.push_back("HOME=" + (tmp_ / "home").string());
    if (withStateHome) env.push_back("XDG_STATE_HOME=" + (tmp_ / "state").string());
    for (const char* k : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"})
      env.push_back(std::string(k) + "=" + (tmp_ / "xdg").string());
    std::vector<char*> envp;
    for (auto& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);

    int in[2], err[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::string prog = ZELO_LOG_CHILD;
    char* argv[] = {prog.data(), const_cast<char*>(scenario.c_str()), nullptr};
    // The capture outlives the child: adopted here, it can be ended with it, as a service manager does.
    if (killCaptureAtExit_) prctl(PR_SET_CHILD_SUBREAPER, 1);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(err[1]);
    if (holdFor.empty() && stallUntil.empty()) {
      ::close(in[1]);
      in[1] = -1;
    }

    Result r;
    int status = 0;
    bool ended = false, captureKilled = false;
    std::chrono::steady_clock::time_point endedAt;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!stallUntil.empty() && slurp(log_).find(stallUntil) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!stallUntil.empty() && holdFor.empty()) {
      ::close(in[1]);
      in[1] = -1;
    }
    for (;;) {
      auto seen = [&](const std::string& t) { return r.console.find(t) != std::string::npos; };
      if (in[1] >= 0 && std::all_of(holdFor.begin(), holdFor.end(), seen)) {
        ::close(in[1]);
        in[1] = -1;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "child hung in " << scenario;
        kill(pid, SIGKILL);
        break;
      }
      if (killCaptureAtExit_ && !ended && waitpid(pid, &status, WNOHANG) == pid) {
        ended = true;
        endedAt = std::chrono::steady_clock::now();
      }
      // As a service manager does once the program has gone: at once, or a few milliseconds later and
      // no later than the capture waits for the pipe's other writers. The console is read meanwhile.
      if (ended && !captureKilled) {
        const auto now = std::chrono::steady_clock::now();
        bool due = now >= endedAt + captureKillDelay_;
        if (due && captureKillDelay_.count() > 0 && now < endedAt + std::chrono::seconds(30))
          for (pid_t other : children()) due = due && (!isCapture(other) || waitsOnItsPipeAlone(other));
        if (due) {
          captureKilled = true;
          for (pid_t other : children()) {
            kill(other, SIGKILL);
            waitpid(other, nullptr, 0);
          }
        }
      }
      pollfd p{err[0], POLLIN, 0};
      if (::poll(&p, 1, killCaptureAtExit_ ? 1 : 200) <= 0) continue;
      char buf[65536];
      ssize_t n = ::read(err[0], buf, sizeof buf);
      if (n <= 0) break;
      r.console.append(buf, static_cast<size_t>(n));
    }
    if (in[1] >= 0) ::close(in[1]);
    ::close(err[0]);
    if (!ended) waitpid(pid, &status, 0);
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
  }

  void writeLog(const fs::path& p, size_t bytes, const std::string& tail = "") {
    fs::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary);
    std::string chunk(1 << 16, 'a');
    for (size_t left = bytes; left > 0;) {
      size_t n = std::min(left, chunk.size());
      f.write(chunk.data(), static_cast<std::streamsize>(n));
      left -= n;
    }
    f << tail;
  }

  static bool isCapture(pid_t pid) {
    return slurp("/proc/" + std::to_string(pid) + "/cmdline").find("--zelo-log-capture") != std::string::npos;
  }

  // Whether a thread of the capture waits in poll on one descriptor, the pipe: the program's sockets
  // have closed, and it waits for the pipe's other writers.
  static bool waitsOnItsPipeAlone(pid_t pid) {
    std::error_code ec;
    for (auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
      std::ifstream f(task.path() / "syscall");
      long number = -1;
      std::string fds, nfds;
      if (f >> number >> fds >> nfds && (number == SYS_poll || number == SYS_ppoll) && nfds == "0x1") return true;
    }
    return false;
  }

  // Children of this process (a capture adopted once its program has ended).
  static std::vector<pid_t> children() {
    std::vector<pid_t> out;
    for (auto& task : fs::directory_iterator("/proc/self/task")) {
      std::ifstream f(task.path() / "children");
      for (pid_t pid; f >> pid;) out.push_back(pid);
    }
    return out;
  }

  fs::path tmp_, logDir_, log_, old_;
  bool killCaptureAtExit_ = false;
  std::chrono::milliseconds captureKillDelay_{0};
};

TEST_F(LogFileTest, DefaultPlaces) {
  struct Case {
    const char* scenario;
    bool stateHome;
    fs::path log;
  } cases[] = {
      {"capture", true, "state/Zelo/zelo-logchild.log"},
      {"capture", false, "home/.local/state/Zelo/zelo-logchild.log"},
      {"capture-default", true, "state/zelo-logchild.log"},
  };
  for (const auto& c : cases) {
    auto r = run(c.scenario, c.stateHome);
    EXPECT_EQ(r.exitCode, 0) << c.scenario << r.console;
    EXPECT_NE(slurp(tmp_ / c.log).find("END-MARK"), std::string::npos) << c.log;
    fs::remove_all(tmp_ / "state");
    fs::remove_all(tmp_ / "home/.local");
  }
}

TEST_F(LogFileTest, EverythingWrittenToStandardErrorReachesConsoleAndFileAndASmallFileIsContinued) {
  writeLog(log_, 5 << 20, "\nprevious-run\n");
  auto r = run("capture");
  ASSERT_EQ(r.exitCode, 0) << r.console;
  std::string log = slurp(log_);
  for (const char* line : {"fprintf-line", "logger-line", "child-process-line", "END-MARK"}) {
    EXPECT_EQ(count(log, line), 1u) << line;
    EXPECT_EQ(count(r.console, line), 1u) << line;
  }
  EXPECT_EQ(log.rfind("aaaa", 0), 0u);
  EXPECT_NE(log.find("previous-run\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(old_));
  // A Logger line carries the time and the queue, as on the console.
  EXPECT_NE(log.find("[Q main-thread] logger-line\n"), std::string::npos);
}

// Standard error closed, /dev/null or a terminal at the start: the log file gets everything all the
// same, the terminal its copy, and the program ends as it should.
TEST_F(LogFileTest, ClosedNullOrTerminalStandardErrorAllWork) {
  for (const char* console : {"closed", "null", "terminal"}) {
    SCOPED_TRACE(console);
    std::string which = console;
    int master = -1, slave = -1;
    if (which == "terminal") {
      master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0)
        slave = ::open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (slave < 0) {
        std::cerr << "no pseudo-terminal here: the terminal case is left out\n";
        if (master >= 0) ::close(master);
        continue;
      }
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (which == "closed") posix_spawn_file_actions_addclose(&fa, 2);
    if (which == "null") posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (which == "terminal") posix_spawn_file_actions_adddup2(&fa, slave, 2);
    std::string prog = ZELO_LOG_CHILD, scenario = "capture";
    char* argv[] = {prog.data(), scenario.data(), nullptr};
    std::string home = "HOME=" + (tmp_ / "home").string(), state = "XDG_STATE_HOME=" + (tmp_ / "state").string();
    char* envp[] = {home.data(), state.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv, envp), 0);
    posix_spawn_file_actions_destroy(&fa);
    if (slave >= 0) ::close(slave);
    std::string seen;
    int status = -1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (waitpid(pid, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline) {
      pollfd p{master, POLLIN, 0};
      if (master >= 0 && ::poll(&p, 1, 50) > 0) {
        char buf[4096];
        ssize_t n = ::read(master, buf, sizeof buf);
        if (n > 0) seen.append(buf, static_cast<size_t>(n));
      } else if (master < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::string log = slurp(log_);
    for (const char* line : {"fprintf-line", "logger-line", "child-process-line", "END-MARK"})
      EXPECT_EQ(count(log, line), 1u) << line << "\n" << log;
    if (master >= 0) {
      EXPECT_NE(seen.find("END-MARK"), std::string::npos) << seen;
      ::close(master);
    }
    fs::remove_all(tmp_ / "state");
  }
}

TEST_F(LogFileTest, FullFileRollsIntoTheOlderCopyAndBeginsAgainWithTheBanner) {
  writeLog(log_, Logger::kLogFileRollSize - 5);
  { std::ofstream(old_) << "earlier older copy"; }
  auto r = run("roll");
  ASSERT_EQ(r.exitCode, 0) << r.console;
  std::string older = slurp(old_);
  EXPECT_EQ(older.find("earlier older copy"), std::string::npos);
  EXPECT_EQ(older.rfind("aaaa", 0), 0u);
  EXPECT_NE(older.find("crossing-line"), std::string::npos);
  std::string fresh = slurp(log_);
  EXPECT_EQ(fresh.rfind("BANNER-TEXT\n", 0), 0u) << fresh.substr(0, 200);
  EXPECT_NE(fresh.find("in-new-file"), std::string::npos);
  EXPECT_EQ(fresh.find("aaaa"), std::string::npos);
  EXPECT_EQ(count(r.console, "in-new-file"), 1u);
}

TEST_F(LogFileTest, FailedRenameBeginsTheFileAgainInsteadOfRollingAtEveryWrite) {
  writeLog(log_, Logger::kLogFileRollSize - 5);
  fs::create_directories(old_ / "in-the-way");
  auto r = run("rename-fails");
  ASSERT_EQ(r.exitCode, 0) << r.console.substr(0, 2000);
  std::string fresh = slurp(log_);
  EXPECT_EQ(fresh.rfind("BANNER-TEXT\n", 0), 0u);
  EXPECT_NE(fresh.find("after3"), std::string::npos);
  EXPECT_LT(fresh.size(), 4096u);
  EXPECT_EQ(count(r.console, "Failed to move file"), 1u) << r.console.substr(0, 2000);
  EXPECT_EQ(count(fresh, "Failed to move file"), 1u);
  EXPECT_EQ(count(r.console, "BANNER-TEXT"), 0u);
}

TEST_F(LogFileTest, UnwritableLogFileDoesNotFeedOnItsOwnErrorLines) {
  fs::create_directories(tmp_ / "state");
  { std::ofstream(logDir_) << "a file where the log folder should be"; }
  auto r = run("unwritable", true, {"END-MARK", "write Error (log)", "make error (log path)"});
  ASSERT_EQ(r.exitCode, 0) << r.console.substr(0, 2000);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(count(r.console, "line-" + std::to_string(i) + "\n"), 1u) << i;
  size_t errors = count(r.console, "an io error has occurred");
  EXPECT_GE(errors, 1u);
  EXPECT_LE(errors, 3u) << r.console;
}

TEST_F(LogFileTest, ACaptureThatEndsBeginsAgainLosingNothingAndWritersNeverBlock) {
  auto r = run("capture-ends");
  ASSERT_EQ(r.exitCode, 0) << r.console.substr(0, 3000);
  std::string log = slurp(log_);
  for (const char* line : {"before", "while-ended-1", "after-1", "while-ended-2", "after-2"}) {
    EXPECT_EQ(count(log, std::string(line) + "\n"), 1u) << line << "\n" << log;
    EXPECT_EQ(count(r.console, std::string(line) + "\n"), 1u) << line;
  }
  EXPECT_EQ(count(log, ": it begins again"), 2u) << log;
  EXPECT_NE(log.find("standard error no longer captured"), std::string::npos) << log;
  EXPECT_NE(r.console.find("END-CONSOLE"), std::string::npos);
}

TEST_F(LogFileTest, ALogFileRemovedRenamedOrReplacedBeginsAgainAtItsPlace) {
  for (const char* scenario : {"removed", "renamed", "replaced"}) {
    SCOPED_TRACE(scenario);
    auto r = run(scenario);
    ASSERT_EQ(r.exitCode, 0) << r.console.substr(0, 3000);
    std::string fresh = slurp(log_);
    size_t banner = fresh.find("BANNER-TEXT\n");
    ASSERT_NE(banner, std::string::npos) << fresh;
    EXPECT_NE(fresh.find("was removed or replaced: it begins again"), std::string::npos);
    for (int i = 0; i < 10; ++i) {
      std::string line = "later-" + std::to_string(i) + "\n";
      EXPECT_EQ(count(fresh, line), 1u) << line;
      EXPECT_GT(fresh.find(line), banner) << line;
      EXPECT_EQ(count(r.console, line), 1u) << line;
    }
    EXPECT_EQ(fresh.find("first-line"), std::string::npos);
    if (std::string(scenario) == "renamed") {
      std::string moved = slurp(log_.string() + ".moved");
      EXPECT_NE(moved.find("first-line"), std::string::npos);
      EXPECT_EQ(moved.find("later-"), std::string::npos);
    }
    if (std::string(scenario) == "replaced") {
      EXPECT_EQ(fresh.rfind("someone else's file\n", 0), 0u);
    }
    fs::remove_all(logDir_);
  }
}

TEST_F(LogFileTest, ALogFileThatCouldNotBeOpenedIsOpenedOnceItCanBe) {
  fs::create_directories(tmp_ / "state");
  { std::ofstream(logDir_) << "a file where the log folder should be"; }
  auto r = run("late-open");
  ASSERT_EQ(r.exitCode, 0) << r.console.substr(0, 3000);
  std::string log = slurp(log_);
  EXPECT_EQ(log.rfind("BANNER-TEXT\n", 0), 0u) << log;
  EXPECT_NE(log.find("after-room\n"), std::string::npos);
  EXPECT_EQ(count(r.console, "make error (log path)"), 1u) << r.console;
  EXPECT_EQ(count(r.console, "while-unopenable\n"), 1u);
}

// Four threads write across the limit at once: one roll, and the older copy holds the whole log.
TEST_F(LogFileTest, WritesRacingAcrossTheLimitRollOnceAndKeepThePreviousLogWhole) {
  writeLog(log_, Logger::kLogFileRollSize - 5, "\nprevious-end\n");
  auto r = run("roll-race");
  ASSERT_EQ(r.exitCode, 0) << r.console.substr(0, 2000);
  std::string older = slurp(old_), fresh = slurp(log_);
  EXPECT_EQ(older.rfind("aaaa", 0), 0u);
  EXPECT_NE(older.find("previous-end\n"), std::string::npos);
  EXPECT_GE(older.size(), Logger::kLogFileRollSize);
  EXPECT_EQ(fresh.rfind("BANNER-TEXT\n", 0), 0u) << fresh.substr(0, 200);
  EXPECT_EQ(count(fresh, "BANNER-TEXT"), 1u);
  for (int t = 0; t < 4; ++t)
    for (int i = 0; i < 2000; ++i) {
      std::string line = "race-" + std::to_string(t) + "-" + std::to_string(i) + "\n";
      ASSERT_EQ(count(older, line) + count(fresh, line), 1u) << line;
    }
}

// The console reads nothing while 32 MiB are logged: the file gets every line, the console whole lines
// and one count of the rest, and neither process holds what the console did not take.
TEST_F(LogFileTest, AStalledConsoleLosesWholeLinesCountedOnceAndNoMemory) {
  auto r = run("stalled", true, {}, "burst-done");
  ASSERT_EQ(r.exitCode, 0) << r.console.substr(0, 2000);
  std::string log = slurp(old_) + slurp(log_);
  EXPECT_NE(log.find("burst-done\n"), std::string::npos);
  EXPECT_NE(log.find("END-MARK\n"), std::string::npos);
  EXPECT_EQ(count(log, "were not copied to the console"), 1u);
  EXPECT_EQ(count(r.console, "were not copied to the console"), 1u) << r.console.substr(r.console.size() - 2000);
  EXPECT_NE(r.console.find("END-MARK\n"), std::string::npos);
  std::istringstream lines(r.console);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && line[0] == 'b') {
      ASSERT_TRUE(line == std::string(99, 'b') || line == "burst-done") << line.size();
    }
  long selfGrowth = -1, captureGrowth = -1;
  std::ifstream(logDir_ / "memory.txt") >> selfGrowth >> captureGrowth;
  EXPECT_LT(selfGrowth, 12 << 10) << "KiB";
  EXPECT_GE(captureGrowth, 0);
  EXPECT_LT(captureGrowth, 12 << 10) << "KiB";
}

// However the program ends, what it wrote last and why it ended are in the log file and on the console
// by the time it has ended: its capture is killed right then (but after a kill, which nobody can wait for).
// An end the program could not say is told by the capture, once.
TEST_F(LogFileTest, ACrashsLastWordsAndItsReasonReachTheFileAndTheConsole) {
  const std::string unsaid = "has ended without a last word";
  struct Case {
    const char* scenario;
    std::vector<std::string> reason;
    bool backtrace;
  } cases[] = {
      // An abort is the program's own: sent by no other process.
      {"crash-throw",
       {"terminate called after throwing an instance of 'std::runtime_error'", "the-reason-it-died",
        "The program ends on signal SIGABRT (Aborted); its stack:"},
       true},
      {"crash-abort", {"The program ends on signal SIGABRT (Aborted); its stack:"}, true},
      {"crash-abort-slow-capture", {"The program ends on signal SIGABRT (Aborted); its stack:"}, true},
      {"crash-segv", {"The program ends on signal SIGSEGV (Segmentation fault) at address 0x10;"}, true},
      {"crash-fpe", {"The program ends on signal SIGFPE (Floating point exception) at address 0x"}, true},
      {"crash-ill", {"The program ends on signal SIGILL (Illegal instruction) at address 0x"}, true},
      // The thread's own stack is full: the report runs on a stack of its own.
      {"crash-overflow-on-queue", {"[Q overflow-queue] The program ends on signal SIGSEGV (Segmentation fault)"}, true},
      // Sent by another process, a signal has no faulting address.
      {"crash-sent-bus", {"The program ends on signal SIGBUS (Bus error), sent by process"}, true},
#if defined(__SANITIZE_ADDRESS__)
      {"crash-asan", {"ERROR: AddressSanitizer: heap-use-after-free"}, false},
      {"crash-asan-slow-capture", {"ERROR: AddressSanitizer: heap-use-after-free"}, false},
#endif
      // Every line logged before exit() was called.
      {"crash-exit", {"] exit-line-0\n", "] exit-line-199\n"}, false},
      {"crash-kill",
       {"killed-line-0\n", "killed-line-4999\n", unsaid + ": on signal SIGKILL (Killed)\n"},
       false},
      // A child holds standard error, and the capture is killed shortly after the program, as a service
      // manager ends what is left of a unit: the end is told all the same.
      {"crash-kill-child-holds",
       {"killed-line-0\n", "killed-line-4999\n", unsaid + ": on signal SIGKILL (Killed)\n"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    const std::string scenario = c.scenario;
    killCaptureAtExit_ = scenario != "crash-kill";
    captureKillDelay_ = std::chrono::milliseconds(scenario == "crash-kill-child-holds" ? 10 : 0);
    const bool told = scenario.rfind("crash-kill", 0) == 0;
    auto r = run(c.scenario);
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.exitCode, 3) << "did not end";
    std::string log = slurp(log_);
    for (const std::string* text : {&r.console, &log}) {
      EXPECT_EQ(count(*text, "stderr-last-words\n"), 1u) << *text;
      EXPECT_EQ(count(*text, "] logger-last-words\n"), 1u);
      for (const auto& reason : c.reason) EXPECT_EQ(count(*text, reason), 1u) << reason << "\n" << *text;
      if (!told) EXPECT_EQ(count(*text, unsaid), 0u);
      if (std::string(c.scenario) != "crash-sent-bus") EXPECT_EQ(count(*text, "sent by process"), 0u);
      // Our own line is in the Logger's form; the stack follows it.
      size_t at = text->find("] The program ends on signal");
      EXPECT_EQ(at != std::string::npos, c.backtrace);
      if (at != std::string::npos) {
        size_t lineStart = text->rfind('\n', at) + 1;
        EXPECT_TRUE(std::regex_match(text->substr(lineStart, at + 1 - lineStart),
                                     std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\[Q [^\]]*\])")))
            << text->substr(lineStart, 80);
        EXPECT_NE(text->find("(+0x", at), std::string::npos) << text->substr(at);
      }
    }
    fs::remove_all(logDir_);
  }
}

}  // namespace
