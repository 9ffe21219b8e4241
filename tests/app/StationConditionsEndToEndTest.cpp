// Conditions of the station that no job can mend, through the real program left alone: the job waits,
// told once by its name and reason, never fails, and prints once the condition ends; each condition is
// told once when it begins and once when it ends.
#include <regex>

#include "EndToEndFixture.h"

namespace {
// The log's lines that hold `what`, without their time stamps and queue labels.
std::vector<std::string> linesWith(const std::string& log, const std::string& what) {
  std::vector<std::string> out;
  std::stringstream in(log);
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find(what);
    if (at != std::string::npos) out.push_back(line.substr(at));
  }
  return out;
}
// Each different line about a job's wait is there at most once: told again only when its reason changes.
void expectEachWaitToldOnce(const std::string& log, const std::string& job) {
  auto lines = linesWith(log, "Job " + job + " waits: ");
  EXPECT_FALSE(lines.empty()) << job << " was never told to wait\n" << log;
  for (const auto& line : lines) EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << line;
}
}  // namespace

struct StationConditions : EndToEnd {
  // The settings file as the program starts with it: the Halden folder and these entries (XML).
  void settingsWith(const std::string& entries) {
    std::ofstream(home / "config/zelo-halden/settings.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>prefUrlZeloHaldenFolder</key><string>" << halden.string() << "</string>" << entries
        << "</dict></plist>\n";
  }
  // Another program sets the pause in the settings file the running program keeps, leaving the rest
  // as the program wrote it, and puts it in place in one rename.
  void otherProgramSetsPause(bool paused) {
    const fs::path file = home / "config/zelo-halden/settings.plist";
    const std::string text = readFile(file);
    const std::string edited = std::regex_replace(text, std::regex("(<key>allPrintersSuspended</key>\\s*)<(true|false)/>"),
                                                  std::string("$1<") + (paused ? "true" : "false") + "/>");
    ASSERT_NE(edited, text) << text;
    std::ofstream(home / "edited.plist") << edited;
    fs::rename(home / "edited.plist", file);
  }
};

// Paused in an earlier session, started again without anyone at the window: the pause is told, the job
// waits beside the paused printer; another program then plays the printers in the settings file and
// the job prints with nothing else happening.
TEST_F(StationConditions, StartedPausedTheJobWaitsAndPrintsOnceTheSettingsFilePlays) {
  settingsWith("<key>allPrintersSuspended</key><true/>");
  Process p;
  startAndWait(p, "DS620");
  sampleJob(jobs(), "paused");
  ASSERT_TRUE(eventually([&] { return logText().find("Job paused.zeloprintjob waits: Printer is suspended") != std::string::npos; }))
      << logText();
  EXPECT_EQ(sheets(), 0u);
  EXPECT_TRUE(entries(printed()).empty());

  otherProgramSetsPause(false);
  ASSERT_TRUE(eventually([&] { return entries(printed()).size() == 1; }, 60)) << logText();
  ASSERT_EQ(sheets(), 1u);
  EXPECT_EQ(entries(out, ".png").front().rfind("DS620", 0), 0u);
  ASSERT_TRUE(eventually([&] { return logText().find("Printed paused.zeloprintjob on ") != std::string::npos; }, 10))
      << logText();
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
  const std::string log = logText();
  EXPECT_EQ(linesWith(log, "All printers are paused: jobs wait until they are played again").size(), 1u) << log;
  EXPECT_EQ(linesWith(log, "Printers play again").size(), 1u) << log;
  expectEachWaitToldOnce(log, "paused.zeloprintjob");
  EXPECT_EQ(linesWith(log, "Printed paused.zeloprintjob on ").size(), 1u) << log;
  EXPECT_NE(log.find("Printed paused.zeloprintjob on DNP DS620 "), std::string::npos) << log;
  EXPECT_NE(log.find(", filed in Jobs Printed---NEW"), std::string::npos) << log;
  EXPECT_TRUE(entries(jobs()).empty());
  EXPECT_TRUE(entries(failed()).empty());
}

// A job for media no attached printer holds waits, told once by its name and reason however often it
// is offered again (the log's "No printer for" lines count the offers), and never fails.
TEST_F(StationConditions, AJobForMediaNoPrinterHoldsWaitsToldOnceAndNeverFails) {
  struct Case {
    const char* printer;
    const char* job;
    std::vector<std::string> options;
  } cases[] = {
      {"DS620", "eightbytwelve", {"--media", "51", "--multicut", "7"}},
      {"CP-D80DW", "fivebyseven", {"--mitsubishi", "--media", "4", "--multicut", "64"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.printer);
    settingsWith("<key>debugLogLevel</key><integer>2</integer>");  // the offers are told at this level
    fs::remove(home / "stderr.txt");
    Process p;
    startAndWait(p, c.printer);
    sampleJob(jobs(), c.job, c.options);
    const std::string job = std::string(c.job) + ".zeloprintjob";
    ASSERT_TRUE(eventually([&] { return logText().find("Job " + job + " waits: ") != std::string::npos; })) << logText();
    // Offered again at the looks at the jobs folder, every 5 seconds.
    ASSERT_TRUE(eventually([&] { return linesWith(logText(), "No printer for ").size() >= 3; }, 60)) << logText();
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(), 0);
    const std::string log = logText();
    const auto waits = linesWith(log, "Job " + job + " waits: ");
    EXPECT_EQ(waits.size(), 1u) << log;
    EXPECT_EQ(waits.front().find("no printer"), std::string::npos) << "a reason of its own: " << waits.front();
    EXPECT_EQ(entries(jobs()), std::vector<std::string>{job});
    EXPECT_TRUE(entries(failed()).empty()) << log;
    EXPECT_EQ(sheets(), 0u);
    EXPECT_EQ(log.find("failed to print"), std::string::npos) << log;
    fs::remove_all(jobs() / job);
  }
}
