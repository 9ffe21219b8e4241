/*
 * Checks the text the logger puts on standard error, its filtering by level and by quiet scope,
 * and the formatting and parsing of dates. Where output matters, a test points descriptor 2 at a
 * temporary file, logs from the main thread or from dispatch queues, then restores the descriptor
 * and examines what the file holds. Descriptor 2 and the log level belong to the whole process, so
 * one capture has to be finished before the next begins, and a changed level is put back when the
 * test leaves its scope.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>

#include "support/LogCapture.h"
#include "support/Logger.h"
#include "support/WENDRO_ClassExtensions.h"
#include "support/WENDRO_Dispatch.h"
#include <thread>

namespace {
// Collects what the logger writes to the standard error stream while it lives.
class StderrCapture {
 public:
  // Flushing first sends lines logged earlier to the old standard error, not into the capture.
  // After dup2, descriptor 2 refers to the file by itself, so closing f leaves the capture
  // running.
  StderrCapture() {
    Logger::flush();
    fflush(stderr);
    path_ = ::testing::TempDir() + "/stderr-" + std::to_string(getpid()) + ".txt";
    saved_ = dup(2);
    FILE* f = fopen(path_.c_str(), "w");
    dup2(fileno(f), 2);
    fclose(f);
  }
  // Call it once per capture: the destructor does not restore descriptor 2. The flushes must come
  // before dup2, or lines still on their way would miss the file.
  std::string finish() {
    Logger::flush();
    fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    remove(path_.c_str());
    return ss.str();
  }

 private:
  std::string path_;
  int saved_;
};

struct LevelGuard {
  int64_t saved = Logger::logLevel();
  ~LevelGuard() { Logger::setLogLevel(saved); }
};

// A final newline adds no empty element, so "a\nb\n" gives two entries.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  for (std::string l; std::getline(ss, l);) out.push_back(l);
  return out;
}
}  // namespace

TEST(Logger, LineFormatCarriesTimeAndQueueLabel) {
  StderrCapture cap;
  Logger::setError("on main");
  auto q = WENDRO_Dispatch::dispatchQueueSerialWithDebugLabel(std::string("printer.io"));
  q->sync([] { Logger::setError("on a queue"); });
  auto unlabelled = WENDRO_Dispatch::dispatchQueueSerial();
  unlabelled->sync([] { Logger::setError("two\nlines"); });
  auto out = lines(cap.finish());
  // Three messages give four lines, as the newline inside the last one splits it and its second
  // half carries no stamp.
  ASSERT_EQ(out.size(), 4u);
  std::regex stamp(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\[Q (.*)\] (.*)$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(out[0], m, stamp));
  EXPECT_EQ(m[1], "main-thread");
  EXPECT_EQ(m[2], "on main");
  ASSERT_TRUE(std::regex_match(out[1], m, stamp));
  EXPECT_EQ(m[1], "printer.io");
  ASSERT_TRUE(std::regex_match(out[2], m, stamp));
  EXPECT_EQ(m[1], "");
  // The time stamp takes 23 characters: 10 for the date, a space, and 12 for the time with
  // milliseconds.
  EXPECT_EQ(out[2].substr(23), "[Q ] two");
  EXPECT_EQ(out[3], "lines");
}

TEST(Logger, LevelsFilterDebugAndVerbose) {
  LevelGuard g;
  struct Case {
    int64_t level;
    std::vector<std::string> expected;  // the texts that get through, in order
  } cases[] = {{-1, {"error"}},
               {0, {"error"}},
               {1, {"error", "debug"}},
               {2, {"error", "debug", "verbose"}},
               {7, {"error", "debug", "verbose"}}};
  for (const auto& c : cases) {
    Logger::setLogLevel(c.level);
    StderrCapture cap;
    Logger::setError("error");
    Logger::setDebug("debug");
    Logger::setVerbose("verbose");
    std::vector<std::string> texts;
    // Keeps what follows the last space, which works because each logged text is a single word.
    for (const auto& l : lines(cap.finish())) texts.push_back(l.substr(l.rfind(' ') + 1));
    EXPECT_EQ(texts, c.expected) << "level " << c.level;
  }
}

TEST(Logger, QuietScopesSilenceOnlyTheirOwnQueueAndNeverLoseTheLevel) {
  LevelGuard g;
  Logger::setLogLevel(1);
  StderrCapture cap;
  dispatch::Group group;
  std::atomic<int> inside{0};
  // Each block waits until all eight scopes are open, so they overlap on separate queues; a scope
  // that saved and restored a shared level could leave it wrong here.
  for (int i = 0; i < 8; ++i) {
    auto q = WENDRO_Dispatch::dispatchQueueSerialWithDebugLabel("poll." + std::to_string(i));
    group.async(q, [&, i] {
      Logger::QuietScope quiet;
      ++inside;
      while (inside.load() < 8) std::this_thread::yield();  // all scopes open at once
      Logger::setDebug("quiet " + std::to_string(i));
    });
  }
  group.wait();
  auto loud = WENDRO_Dispatch::dispatchQueueSerialWithDebugLabel(std::string("loud"));
  loud->sync([] { Logger::setDebug("loud line"); });
  Logger::setDebug("main line");
  auto out = cap.finish();
  EXPECT_EQ(out.find("quiet "), std::string::npos);
  EXPECT_NE(out.find("loud line"), std::string::npos);
  EXPECT_NE(out.find("main line"), std::string::npos);
  EXPECT_EQ(Logger::logLevel(), 1);

  // at level 2 a quiet scope lets debug lines through
  Logger::setLogLevel(2);
  StderrCapture cap2;
  {
    Logger::QuietScope quiet;
    Logger::setDebug("verbose operator sees this");
  }
  EXPECT_NE(cap2.finish().find("verbose operator sees this"), std::string::npos);
}

// A crash waits for the Logger's lines on their way unless it is the thread writing one; a pool thread
// that wrote lines before and now runs another block is no longer that thread.
TEST(Logger, AThreadIsTheWritingOneOnlyWhileItWritesALine) {
  Logger::setError("a line written on the writing queue's thread");
  // Stays at -1 until the block runs, so giving up after 500 waits of 10 ms fails the check below.
  std::atomic<int> seen{-1};
  Logger::queueForWriting()->async([&] { seen = logcapture::onLoggerWritingThread() ? 1 : 0; });
  for (int i = 0; i < 500 && seen < 0; ++i) usleep(10 * 1000);
  EXPECT_EQ(seen.load(), 0);
}

TEST(DateAdditions, UtsPatterns) {
  setenv("TZ", "UTC", 1);
  tzset();
  // A fraction of .25 is exact in binary, so the milliseconds come out as 250 without rounding.
  zelo::Date d = zelo::Date::fromUnix(1797592968.25);  // 2026-12-18 11:22:48.250 UTC
  using WENDRO_NSDateAdditions::stringWithUTSFormat;
  EXPECT_EQ(stringWithUTSFormat(d, "yyyy-MM-dd HH:mm:ss.SSS"), "2026-12-18 11:22:48.250");
  // Inside quoted text, a doubled quote stands for one apostrophe.
  EXPECT_EQ(stringWithUTSFormat(d, "EEE, d MMM yy h:mm a 'o''clock'"), "Fri, 18 Dec 26 11:22 AM o'clock");
  EXPECT_EQ(WENDRO_NSDateAdditions::localizedStringWithStyleMedium(d), "Dec 18, 2026 at 11:22:48 AM");
  auto back = WENDRO_NSString::dateWithUTSFormat("2026-12-18 11:22:48", "yyyy-MM-dd HH:mm:ss");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->unixTime(), 1797592968.0);
  EXPECT_FALSE(WENDRO_NSString::dateWithUTSFormat("2026-13-18", "yyyy-MM-dd"));
  EXPECT_FALSE(WENDRO_NSString::dateWithUTSFormat("2026-12-18 junk", "yyyy-MM-dd"));
}
