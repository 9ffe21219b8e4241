// What the real program's log holds when it dies, and when its log file is taken away while it runs.
#include "EndToEndFixture.h"

namespace {
size_t count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t i = hay.find(needle); i != std::string::npos; i = hay.find(needle, i + 1)) ++n;
  return n;
}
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
      if (sig == SIGKILL) EXPECT_EQ(count(*text, unsaid + ": on signal SIGKILL (Killed)\n"), 1u) << *text;
      else EXPECT_EQ(count(*text, unsaid), 0u) << *text;
    }
    fs::remove(home / "stderr.txt");
    fs::remove(logFile);
  }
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
