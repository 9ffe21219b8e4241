// How the real program starts wherever it lies: its resources found or their absence made loud.
#include "EndToEndFixture.h"

TEST_F(EndToEnd, MissingResourcesAreLoudAndJobsStillPrintOnPaper) {
  env["ZELO_RESOURCES_DIR"] = (home / "nowhere").string();
  Process p;
  startAndWait(p, "DS620");
  sampleJob(jobs(), "plain");
  ASSERT_TRUE(eventually([&] { return entries(printed()).size() == 1; })) << logText();
  EXPECT_EQ(sheets(), 1u);  // not the test mode
  std::string why = "no resource folder (looked in " + (home / "nowhere").string() + ", named by ZELO_RESOURCES_DIR)";
  EXPECT_NE(logText().find("RESOURCES MISSING: " + why), std::string::npos) << logText();
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
  EXPECT_NE(readFile(home / "config/zelo-halden/settings.plist").find("RESOURCES MISSING: " + why), std::string::npos);
}
