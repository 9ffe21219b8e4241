// The capture of standard error into the log file and its roll. The capture cannot be undone, so
// each case runs zelo-logchild with HOME and the XDG folders in a temporary folder and looks at the
// files it leaves and at what reached its console.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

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
  Result run(const std::string& scenario, bool withStateHome = true, std::vector<std::string> holdFor = {}) {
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
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(err[1]);
    if (holdFor.empty()) {
      ::close(in[1]);
      in[1] = -1;
    }

    Result r;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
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
      pollfd p{err[0], POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[65536];
      ssize_t n = ::read(err[0], buf, sizeof buf);
      if (n <= 0) break;
      r.console.append(buf, static_cast<size_t>(n));
    }
    if (in[1] >= 0) ::close(in[1]);
    ::close(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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

  fs::path tmp_, logDir_, log_, old_;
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

TEST_F(LogFileTest, ReadErrorsDoNotStopTheCaptureNorBlockWriters) {
  auto r = run("read-error");
  ASSERT_EQ(r.exitCode, 0) << r.console.substr(0, 3000);
  std::string log = slurp(log_);
  EXPECT_NE(log.find("x-during-error"), std::string::npos);
  EXPECT_NE(log.find("after-retry"), std::string::npos);
  EXPECT_NE(log.find("Read Error"), std::string::npos);
  EXPECT_NE(r.console.find("END-CONSOLE"), std::string::npos);
  EXPECT_NE(r.console.find("after-retry"), std::string::npos);
}

}  // namespace
