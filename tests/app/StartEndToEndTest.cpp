// How the real program starts wherever it lies: its resources found or their absence made loud.
#include "EndToEndFixture.h"

TEST_F(EndToEnd, MissingResourcesAreLoudAndJobsStillPrintOnPaper) {
  // The folder named here is not created, so the lookup fails, and the expected message has to
  // give both the path tried and the variable that named it.
  env["ZELO_RESOURCES_DIR"] = (home / "nowhere").string();
  Process p;
  startAndWait(p, "DS620");
  sampleJob(jobs(), "plain");
  ASSERT_TRUE(eventually([&] { return entries(printed()).size() == 1; })) << logText();
  EXPECT_EQ(sheets(), 1u);  // not the test mode
  std::string why = "no resource folder (looked in " + (home / "nowhere").string() + ", named by ZELO_RESOURCES_DIR)";
  EXPECT_NE(logText().find("RESOURCES MISSING: " + why), std::string::npos) << logText();
  // The settings file is read only once the program has ended with status 0. It must hold the same
  // sentence as the log, which is why the text is built once in `why`.
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
  EXPECT_NE(readFile(home / "config/zelo-halden/settings.plist").find("RESOURCES MISSING: " + why), std::string::npos);
}

TEST_F(EndToEnd, WithNoDisplayItPrintsWithoutWindowsAndAQuitLetsThePrintingPageEnd) {
  env = {{"QT_QPA_PLATFORM", std::nullopt}, {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}};
  Process p;
  startAndWait(p, "DS620");
  // Told after the printers, in a line of its own.
  EXPECT_TRUE(eventually([&] {
    return logText().find("Running without windows: there is no display (DISPLAY and WAYLAND_DISPLAY are unset)") !=
           std::string::npos;
  })) << logText();
  sampleJob(jobs(), "first");
  ASSERT_TRUE(eventually([&] { return entries(printed()).size() == 1; })) << logText();

  // Stopped while the next page prints: the page ends, its job is filed as printed, the program quits.
  sampleJob(jobs(), "second");
  // The first job's begin line is still in the log, so finding one proves nothing about the second
  // page. The search resumes one character past the first match and is true only when another
  // follows.
  auto begun = [&] {
    std::string t = logText();
    size_t first = t.find(": begin page ");
    return first != std::string::npos && t.find(": begin page ", first + 1) != std::string::npos;
  };
  ASSERT_TRUE(eventually(begun)) << logText();
  // The signal must come after the second page has begun: sent earlier, it could end the program
  // with that job still waiting, and neither the two filed jobs nor the two quit lines would be
  // tested. The longer wait leaves time for the page to finish.
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(60), 0) << logText();
  EXPECT_EQ(entries(printed()), (std::vector<std::string>{"first.zeloprintjob", "second.zeloprintjob"}));
  EXPECT_EQ(sheets(), 2u);
  EXPECT_NE(logText().find("Quit while a page prints, with nobody to answer"), std::string::npos) << logText();
  EXPECT_NE(logText().find("The printing page has ended: quitting"), std::string::npos) << logText();
}

TEST_F(EndToEnd, ADisplayThatRefusesTheConnectionMeansNoWindowsAndAPlatformNamedIsKept) {
  struct Case {
    std::map<std::string, std::optional<std::string>> env;
    std::string line;
  };
  // Both cases name the same display, :97. Only the second also names a platform, so its different
  // line shows that a named platform decides before the display is considered.
  for (const auto& c : {Case{{{"QT_QPA_PLATFORM", std::nullopt}, {"DISPLAY", ":97"}},
                             "Running without windows: the display :97 refused the connection"},
                        Case{{{"QT_QPA_PLATFORM", "offscreen"}, {"DISPLAY", ":97"}},
                             "Running without windows: QT_QPA_PLATFORM is offscreen"}}) {
    // The whole map is replaced, so no variable set for one case is carried into the next.
    env = c.env;
    Process p;
    startAndWait(p, "DS620");
    EXPECT_TRUE(eventually([&] { return logText().find(c.line) != std::string::npos; })) << logText();
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(), 0);
    // Without this, a line logged in the first pass could be mistaken for one of the second.
    fs::remove(home / "stderr.txt");
  }
}
