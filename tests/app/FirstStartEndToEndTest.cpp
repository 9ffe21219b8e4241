// The first minute of a new user: the real program on a machine without a display, a home with no
// settings, and nothing but the two commands the README gives.
#include <regex>

#include "EndToEndFixture.h"

namespace {
size_t at(const std::string& text, const std::string& what) { return text.find(what); }
}  // namespace

TEST_F(EndToEnd, AFirstStartWithoutADisplayWatchesHomeHaldenAndPrintsTheFirstJob) {
  fs::remove_all(home / "config");
  fs::remove_all(halden);
  env = {{"QT_QPA_PLATFORM", std::nullopt}, {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}};
  Process p = start("DS620", {"--no-such-option"});
  ASSERT_TRUE(eventually([&] { return fs::is_directory(jobs()) && fs::is_directory(printed()) && fs::is_directory(failed()); },
                         10))
      << logText();
  sampleJob(jobs(), "test");
  ASSERT_TRUE(eventually([&] { return entries(printed()) == std::vector<std::string>{"test.zeloprintjob"}; })) << logText();
  EXPECT_EQ(sheets(), 1u);
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);

  const std::string text = logText();
  // The start says what matters, in this order.
  const size_t version = at(text, "Zelo-Halden - v0.1"),
               watching = at(text, "Watching the Halden folder ~/Halden: drop jobs into ~/Halden/Jobs To Be Printed---NEW"),
               printers = at(text, "Printers found: DNP DS620"), headless = at(text, "Running without windows: ");
  ASSERT_NE(version, std::string::npos) << text;
  ASSERT_NE(watching, std::string::npos) << text;
  ASSERT_NE(printers, std::string::npos) << text;
  ASSERT_NE(headless, std::string::npos) << text;
  EXPECT_LT(version, watching);
  EXPECT_LT(watching, printers);
  EXPECT_LT(printers, headless);
  EXPECT_NE(at(text, "Unknown option --no-such-option: ignored"), std::string::npos) << text;
  for (const char* noise : {"Unable to resolve as bookmark data", "propagateSizeHints", "Failed to connect to bus",
                            "nobody to choose one"})
    EXPECT_EQ(at(text, noise), std::string::npos) << noise;
  // Kept for the next start, as the user would have written it.
  EXPECT_NE(readFile(home / "config/zelo-halden/settings.plist").find("<string>~/Halden</string>"), std::string::npos);
}

TEST_F(EndToEnd, AHaldenFolderWrittenAsTheManPageWritesItIsWatchedWithoutBookmarkNotices) {
  // The man page's recipe: the folder alone, with "~", no bookmark yet.
  std::ofstream(home / "config/zelo-halden/settings.plist")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
         "<key>prefUrlZeloHaldenFolder</key><string>~/Halden</string></dict></plist>\n";
  Process p;
  startAndWait(p, "DS620");
  ASSERT_TRUE(eventually([&] { return logText().find("Running without windows: ") != std::string::npos; })) << logText();
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
  const std::string text = logText();
  EXPECT_NE(at(text, "Watching the Halden folder ~/Halden: drop jobs into ~/Halden/Jobs To Be Printed---NEW"),
            std::string::npos)
      << text;
  for (const char* noise : {"MyBookmarkDataKit", "bookmark data", "AliasHandle"})
    EXPECT_EQ(at(text, noise), std::string::npos) << noise << ":\n" << text;
}

TEST_F(EndToEnd, HelpAndVersionAnswerAtOnceAndMakeNothing) {
  const fs::path bare = home / "bare";
  fs::create_directories(bare);
  const std::map<std::string, std::string> vars{
      {"HOME", bare.string()}, {"XDG_CONFIG_HOME", (bare / "config").string()},
      {"XDG_STATE_HOME", (bare / "state").string()}, {"XDG_RUNTIME_DIR", (bare / "run").string()},
      {"QT_QPA_PLATFORM", "offscreen"}};
  struct Case {
    const char* option;
    std::vector<std::string> says;
  };
  const std::vector<std::string> usage{"Usage: zelo-halden", "--relaunch-choice", (bare / "config/zelo-halden/settings.plist").string(),
                                       (bare / "state/Zelo/zelo-halden.log").string(), "ZELO_USB_EMULATE", "XDG_CONFIG_HOME",
                                       "Ctrl+C"};
  for (const auto& c : {Case{"--help", usage}, Case{"-h", usage}, Case{"--version", {"zelo-halden 0.1"}}}) {
    // A program that started the server instead would be stopped by timeout, with its status.
    const fs::path said = home / "said.txt";
    EXPECT_EQ(runProgram({"timeout", "30", binary, c.option}, said, vars), 0) << c.option << ": " << readFile(said);
    const std::string text = readFile(said);
    for (const auto& s : c.says) EXPECT_NE(text.find(s), std::string::npos) << c.option << " lacks " << s << ":\n" << text;
    EXPECT_TRUE(fs::is_empty(bare)) << c.option;
  }
}

TEST_F(EndToEnd, ASettingsFileEditedWhileItRunsIsReadAgainAndKeptByItsNextWrite) {
  Process p;
  startAndWait(p, "DS620");
  // The user's edit, as an editor saves it: another Halden folder, and a key of the user's own.
  const fs::path settings = home / "config/zelo-halden/settings.plist";
  std::string text = readFile(settings);
  const std::string was = "<string>" + halden.string() + "</string>";
  ASSERT_NE(text.find(was), std::string::npos) << text;
  text.replace(text.find(was), was.size(), "<string>~/Other</string><key>userNote</key><string>kept</string>");
  std::ofstream(settings.string() + ".edit") << text;
  fs::rename(settings.string() + ".edit", settings);

  halden = home / "Other";
  // However long a loaded machine takes: the edit is looked for each second on a busy main queue.
  ASSERT_TRUE(eventually([&] { return logText().find("Watching the Halden folder ~/Other: drop jobs into ~/Other/Jobs To Be Printed---NEW") != std::string::npos; }))
      << logText();
  // Told in the log file, in the log's form, so that one can tell when the edit was taken.
  EXPECT_TRUE(std::regex_search(readFile(home / "state/Zelo/zelo-halden.log"),
                                std::regex(R"(\n\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\[Q [^\]]*\] settings: \S*settings\.plist was changed by another program and is read again \()")))
      << logText();
  sampleJob(jobs(), "moved");
  ASSERT_TRUE(eventually([&] { return entries(printed()) == std::vector<std::string>{"moved.zeloprintjob"}; })) << logText();
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
  // The program wrote its own values since (the new jobs folder's place among them) and kept the edit.
  text = readFile(settings);
  EXPECT_NE(text.find("<key>userNote</key>"), std::string::npos) << text;
  EXPECT_NE(text.find("Other/Jobs"), std::string::npos) << text;
}
