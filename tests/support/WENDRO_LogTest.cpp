#include "support/WENDRO_Log.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>

#include "platform/base/NotificationCenter.h"
#include "tests/support/Slurp.h"

namespace fs = std::filesystem;

namespace {
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  for (std::string l; std::getline(ss, l);) out.push_back(l);
  return out;
}

struct TempFolder {
  fs::path path;
  TempFolder() {
    char tmpl[] = "/tmp/zelo-wlog-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempFolder() { fs::remove_all(path); }
};

// The standard error stream redirected into a file while it lives.
struct StderrToFile {
  fs::path file;
  int saved = dup(2);
  explicit StderrToFile(fs::path f) : file(std::move(f)) {
    FILE* out = fopen(file.c_str(), "w");
    dup2(fileno(out), 2);
    fclose(out);
  }
  std::string finish() {
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    return slurp(file);
  }
};
}  // namespace

// Each test runs in a process of its own (ctest), so the class's process-wide state starts fresh.
TEST(WENDRO_Log, LinesWaitInMemoryUntilAFileIsNamedThenGoThereAndAreAnnounced) {
  TempFolder tmp;
  std::vector<zelo::Notification> seen;
  auto token = zelo::NotificationCenter::defaultCenter().addObserver(
      WENDRO_LogFileDidUpdate, [&](const zelo::Notification& n) { seen.push_back(n); });
  WENDRO_Log::setShouldNotifyForLogUpdates(true);
  WENDRO_Log::setApplicationName("tester");
  WENDRO_Log::setShouldLogAppName(true);
  StderrToFile console(tmp.path / "stderr.txt");

  WENDRO_Log::err("first");
  WENDRO_Log::debug("a\n\nb");
  WENDRO_Log::debug("");  // one empty line, as every line feed parts two
  WENDRO_Log::debug2("deep");
  WENDRO_Log::logLevelMessage(WENDRO_Log::Info, "note");
  WENDRO_Log::flush();
  const fs::path file = tmp.path / "made" / "below" / "app.log";
  EXPECT_TRUE(WENDRO_Log::setLogFile(file.string()));
  EXPECT_FALSE(WENDRO_Log::setLogFile(file.string()));  // already open
  WENDRO_Log::logLevelMessage(WENDRO_Log::Warn, "after");
  WENDRO_Log::flush();

  EXPECT_EQ(lines(console.finish()),
            (std::vector<std::string>{"ERROR: first", "DEBUG: tester: a", "DEBUG: tester: ", "DEBUG: tester: b",
                                      "DEBUG: tester: ", "DEBUG2: tester: deep", "INFO: note", "WARN: after"}));
  auto written = lines(slurp(file));
  ASSERT_EQ(written.size(), 8u);
  const std::regex line(R"(^(E|D|D2|I|W) \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{5}-[+-]\d{4} tester: (.*)$)");
  const char* expected[][2] = {{"E", "first"}, {"D", "a"},     {"D", ""},     {"D", "b"},
                               {"D", ""},      {"D2", "deep"}, {"I", "note"}, {"W", "after"}};
  for (size_t i = 0; i < written.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(written[i], m, line)) << written[i];
    EXPECT_EQ(m[1], expected[i][0]);
    EXPECT_EQ(m[2], expected[i][1]);
  }
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0664u);

  ASSERT_EQ(seen.size(), 8u);
  EXPECT_TRUE(seen[0].object.isNull());  // no file yet
  EXPECT_EQ(seen[7].object, zelo::Value(file.string()));
  EXPECT_EQ(seen[7].userInfo.at(WENDRO_LogFileAddedString), zelo::Value(written[7] + "\n"));
}

TEST(WENDRO_Log, TheLogFilesPathIsStandardizedWithTheHomeFolderExpanded) {
  TempFolder tmp;
  const fs::path home = tmp.path / "home", work = tmp.path / "work";
  fs::create_directories(work);
  setenv("HOME", home.c_str(), 1);
  const fs::path cwd = fs::current_path();
  fs::current_path(work);
  EXPECT_TRUE(WENDRO_Log::setLogFile("~/logs/./old/../w.log"));
  fs::current_path(cwd);
  EXPECT_EQ(WENDRO_Log::logFile(), (home / "logs" / "w.log").string());
  EXPECT_TRUE(fs::exists(home / "logs" / "w.log"));
  EXPECT_FALSE(fs::exists(work / "~"));
  EXPECT_FALSE(fs::exists(home / "logs" / "old"));
}

namespace {
// Lines of exactly 100 characters each in the memory buffer, until a file is named.
std::vector<std::string> bufferedThenWritten(int count, const fs::path& file) {
  StderrToFile console(file.string() + ".console");  // the buffer fills only while the console is on
  const size_t prefix = 2 + WENDRO_Log::logDateString().size() + 1;  // "D <date> "
  for (int i = 0; i < count; ++i) {
    std::string message = std::to_string(i);
    message.resize(100 - prefix - 1, '.');
    WENDRO_Log::debug(message);
  }
  WENDRO_Log::flush();
  console.finish();
  EXPECT_TRUE(WENDRO_Log::setLogFile(file.string()));
  return lines(slurp(file));
}
// The number a line of bufferedThenWritten carries.
std::string numberOf(const std::string& line) {
  std::string message = line.substr(line.rfind(' ') + 1);
  return message.substr(0, message.find('.'));
}
}  // namespace

// The buffer may hold 1,000,000 characters; only a line added to a longer one drops its first 10,000.
TEST(WENDRO_Log, TheMemoryBufferKeepsAMillionCharacters) {
  TempFolder tmp;
  auto written = bufferedThenWritten(10001, tmp.path / "full.log");
  ASSERT_EQ(written.size(), 10001u);
  for (const auto& l : written) ASSERT_EQ(l.size(), 99u) << l;
  EXPECT_EQ(numberOf(written.front()), "0");
}

TEST(WENDRO_Log, ALineAddedBeyondAMillionCharactersDropsTheFirstTenThousand) {
  TempFolder tmp;
  auto written = bufferedThenWritten(10002, tmp.path / "trimmed.log");
  ASSERT_EQ(written.size(), 10002u - 100u);
  EXPECT_EQ(numberOf(written.front()), "100");
  EXPECT_EQ(numberOf(written.back()), "10001");
}

TEST(WENDRO_Log, WithoutTheConsoleNothingIsKeptUntilAFileIsOpen) {
  TempFolder tmp;
  WENDRO_Log::setShouldLogToStdErr(false);
  WENDRO_Log::err("lost");
  WENDRO_Log::flush();
  const fs::path file = tmp.path / "quiet.log";
  int saved = dup(2);
  ASSERT_TRUE(WENDRO_Log::setLogFile(file.string()));
  WENDRO_Log::err("kept");
  WENDRO_Log::flush();
  fprintf(stderr, "raw\n");  // the standard error stream now appends to the file
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  auto written = lines(slurp(file));
  ASSERT_EQ(written.size(), 2u);
  EXPECT_NE(written[0].find(" kept"), std::string::npos);
  EXPECT_EQ(written[1], "raw");
}

TEST(WENDRO_Log, RollAppendsToTheOlderCopyKeepingItsLastTenMebibytesFromALineStart) {
  TempFolder tmp;
  const fs::path log = tmp.path / "app.log", older = tmp.path / "app_old.log";
  {
    std::ofstream o(older, std::ios::binary);
    std::string row(99, 'o');
    for (int i = 0; i < 110000; ++i) o << row << '\n';  // 11 MB of 100-byte lines
    std::ofstream l(log, std::ios::binary);
    l << std::string(1048575, 'n') << '\n';
  }
  WENDRO_Log::rollLogFileToPathAtSize(log.string(), std::nullopt, 2 * 1048576);  // under the size: nothing
  EXPECT_EQ(fs::file_size(log), 1048576u);

  WENDRO_Log::rollLogFileIfNecessary(log.string());
  EXPECT_EQ(fs::file_size(log), 0u);
  std::string kept = slurp(older);
  EXPECT_LE(kept.size(), WENDRO_Log::kOlderCopyCap);
  EXPECT_GT(kept.size(), WENDRO_Log::kOlderCopyCap - 100);
  EXPECT_EQ(kept.substr(0, 100), std::string(99, 'o') + "\n");  // begins at a line start
  EXPECT_EQ(kept.substr(kept.size() - 1048576), std::string(1048575, 'n') + "\n");
  struct stat st {};
  ASSERT_EQ(stat(older.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0664u);

  // A name without an extension rolls into "<name>_old.log"; an older path given is used as it is.
  const fs::path bare = tmp.path / "bare";
  std::ofstream(bare) << "xx\n";
  WENDRO_Log::rollLogFileToPathAtSize(bare.string(), std::nullopt, 3);
  EXPECT_EQ(slurp(tmp.path / "bare_old.log"), "xx\n");
  std::ofstream(bare) << "yy\n";
  WENDRO_Log::rollLogFileToPathAtSize(bare.string(), (tmp.path / "elsewhere.txt").string(), 1);
  EXPECT_EQ(slurp(tmp.path / "elsewhere.txt"), "yy\n");
}

TEST(WENDRO_Log, FatalWritesItsLineAndEndsTheProcess) {
  // Earlier tests of this binary left queue threads running: a forked child would wait on their locks.
  // The thread-safe style starts the binary afresh, which runs this test's body again up to the death:
  // the folder is handed to that run by the environment.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* kFolder = "ZELO_TEST_FATAL_FOLDER";
  std::optional<TempFolder> tmp;
  if (!getenv(kFolder)) {
    tmp.emplace();
    setenv(kFolder, tmp->path.c_str(), 1);
  }
  const fs::path file = fs::path(getenv(kFolder)) / "fatal.log";
  EXPECT_EXIT(
      {
        WENDRO_Log::setShouldLogToStdErr(false);
        WENDRO_Log::setLogFile(file.string());
        WENDRO_Log::fatal("the end");
      },
      ::testing::ExitedWithCode(1), "");
  unsetenv(kFolder);
  EXPECT_NE(slurp(file).find(" the end"), std::string::npos);
}

TEST(WENDRO_Log, HexTexts) {
  EXPECT_EQ(WENDRO_Log::asciiHexForData({0x00, 0xAB, 0x7F}), "00 ab 7f ");
  EXPECT_EQ(WENDRO_Log::asciiHexForData({}), "");
  zelo::Data d;
  for (int i = 0; i < 18; ++i) d.push_back(static_cast<uint8_t>(i == 1 ? '%' : 'A' + i));
  EXPECT_EQ(WENDRO_Log::logData(d),
            "00000000  41 25 43 44 45 46 47 48  49 4a 4b 4c 4d 4e 4f 50  |A%%CDEFGHIJKLMNOP|\n"
            "00000010  51 52                                             |QR|\n");
  EXPECT_EQ(WENDRO_Log::version(), 1);
  EXPECT_EQ(WENDRO_Log::loggingQueue()->label(), "loggingQueue");
}
