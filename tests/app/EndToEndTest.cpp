// Jobs of every kind through the real program: printed once, filed, never lost.
#include "EndToEndFixture.h"
#include "tests/support/DecimalCommaLocale.h"
#include "tests/support/FolderNames.h"
#include "tests/support/OtherFileSystem.h"

TEST_F(EndToEnd, EveryKindOfJobFilePrintsOnceAndIsFiled) {
  Process p;
  startAndWait(p, "DS620,DS820");
  sampleJob(jobs(), "package");
  sampleJob(jobs(), "archive", {"--archive-only"});
  oldFormatJob("oldjob");
  ASSERT_TRUE(eventually([&] { return entries(printed()).size() == 5; })) << logText();
  EXPECT_EQ(entries(printed()), (std::vector<std::string>{"archive.png", "archive.printpage", "oldjob.plist",
                                                          "oldjob.png", "package.zeloprintjob"}));
  EXPECT_TRUE(entries(jobs()).empty());
  EXPECT_EQ(sheets(), 3u);
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
  EXPECT_NE(readFile(home / "state/Zelo/zelo-halden.log").find("Adding job file:package.zeloprintjob"), std::string::npos);
  EXPECT_EQ(sheets(), 3u);  // once each
}

TEST_F(EndToEnd, AJobThatYieldsNoPageStaysAndIsTakenOnceMended) {
  Process p;
  startAndWait(p, "DS620");
  fs::path staging = home / "staging";
  fs::create_directories(staging);
  sampleJob(staging, "mended");
  fs::create_directories(jobs() / "mended.zeloprintjob/Contents");
  ASSERT_TRUE(eventually([&] { return logText().find("was not a dictionary plist") != std::string::npos; }));
  EXPECT_EQ(entries(jobs()), std::vector<std::string>{"mended.zeloprintjob"});
  // The record and the picture arrive: the next change of the folder takes it.
  fs::rename(staging / "mended.zeloprintjob/Contents/mended.png", jobs() / "mended.zeloprintjob/Contents/mended.png");
  fs::rename(staging / "mended.zeloprintjob/printpage.printpage", jobs() / "mended.zeloprintjob/printpage.printpage");
  ASSERT_TRUE(eventually([&] { return entries(printed()).size() == 1; })) << logText();
  EXPECT_EQ(sheets(), 1u);
}

TEST_F(EndToEnd, AJobForAModelNotAttachedWaitsUntilOneIs) {
  Process p;
  startAndWait(p, "DS620");
  sampleJob(jobs(), "eightbytwelve", {"--media", "51", "--multicut", "7"});
  sampleJob(jobs(), "sixbyfour");
  ASSERT_TRUE(eventually([&] { return entries(printed()).size() == 1; })) << logText();
  EXPECT_EQ(entries(jobs()), std::vector<std::string>{"eightbytwelve.zeloprintjob"});
  p.signal(SIGTERM);
  ASSERT_EQ(p.wait(), 0);

  Process q;
  startAndWait(q, "DS620,DS820");
  ASSERT_TRUE(eventually([&] { return entries(printed()).size() == 2; })) << logText();
  EXPECT_EQ(sheets(), 2u);
  auto names = entries(out, ".png");
  EXPECT_EQ(std::count_if(names.begin(), names.end(), [](auto& n) { return n.rfind("DS820", 0) == 0; }), 1);
}

// A printer that leaves before its page was started (unplugged, power-cycled to clear a jam) sent
// nothing that could print: its page waits again and the other printer prints it. Nothing fails.
TEST_F(EndToEnd, APrinterUnpluggedBeforeItsPageStartedLeavesItsPageToTheOther) {
  for (const char* at : {"IMAGE MPLANE", "INFO FREE_PBUFFER"}) {
    SCOPED_TRACE(at);
    const size_t from = logText().size();
    Process p;
    startAndWait(p, std::string("DS620:unplug-at=") + at + ",DS620");
    for (int i = 0; i < 3; ++i) sampleJob(jobs(), std::string("job") + std::to_string(i));
    ASSERT_TRUE(eventually([&] { return entries(printed()).size() == 3; })) << logText();
    EXPECT_TRUE(entries(failed()).empty()) << logText();
    EXPECT_EQ(logText().find("failed to print", from), std::string::npos);
    EXPECT_NE(logText().find("goes back to waiting, nothing printable was sent", from), std::string::npos);
    EXPECT_EQ(sheets(), 3u);
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(), 0);
    fs::remove_all(printed());
    fs::remove_all(out);
    fs::create_directories(out);
  }
}

TEST_F(EndToEnd, KilledInMidPrintAndStartedAgainNoJobIsLost) {
  Process p;
  startAndWait(p, "DS620");
  for (int i = 0; i < 4; ++i) sampleJob(jobs(), "job" + std::to_string(i));
  ASSERT_TRUE(eventually([&] { return logText().find("sending Y plane") != std::string::npos; })) << logText();
  p.signal(SIGKILL);
  EXPECT_EQ(p.wait(), 128 + SIGKILL);
  EXPECT_EQ(jobsEverywhere(".zeloprintjob"), 4u);

  Process q;
  startAndWait(q, "DS620");
  ASSERT_TRUE(eventually([&] { return entries(printed()).size() == 4; })) << logText();
  EXPECT_EQ(jobsEverywhere(".zeloprintjob"), 4u);
}

TEST_F(EndToEnd, ASecondCopyHandsOverItsPackageAndQuits) {
  Process first;
  startAndWait(first, "DS620");
  fs::path elsewhere = home / "Desktop";
  fs::create_directories(elsewhere);
  std::string pkg = sampleJob(elsewhere, "handed");
  Process second = start("DS620", {pkg});
  EXPECT_EQ(second.wait(), 0);
  ASSERT_TRUE(eventually([&] { return entries(printed()).size() == 1; })) << logText();
  EXPECT_EQ(entries(printed()), std::vector<std::string>{"handed.zeloprintjob"});
  EXPECT_FALSE(fs::exists(pkg));
  EXPECT_EQ(sheets(), 1u);  // the second copy opened no printer
  EXPECT_NE(logText().find("already running an instance of our app bundleIdentifier..."), std::string::npos);
  EXPECT_TRUE(first.running());
}

TEST_F(EndToEnd, TheRelaunchUnitIsInstalledAtStartAndRemovedAtACleanQuit) {
  // A service manager that cannot start the unit: the copy started by hand runs by itself.
  fakeSystemctl("[ \"$2\" = start ] && exit 1\nexit 0");
  Process p;
  startAndWait(p, "DS620");
  fs::path unit = home / "config/systemd/user/com.corvane.zelohalden64.service";
  ASSERT_TRUE(eventually([&] { return fs::exists(unit) && readFile(home / "systemctl.calls").find("enable") != std::string::npos; }));
  EXPECT_NE(logText().find("systemctl --user start com.corvane.zelohalden64.service failed: this copy runs by itself"),
            std::string::npos) << logText();
  // The unit as systemd reads it.
  fs::path said = home / "verify.txt";
  EXPECT_EQ(runProgram({"systemd-analyze", "--user", "verify", unit.string()}, said,
                       {{"XDG_RUNTIME_DIR", (home / "run").string()}}),
            0)
      << readFile(said);
  std::string text = readFile(unit);
  EXPECT_NE(text.find("ExecStart=\"" + std::string(ZELO_HALDEN_BINARY) + "\" -fromlaunchagent"), std::string::npos) << text;
  EXPECT_NE(text.find("Restart=on-failure"), std::string::npos);
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
  EXPECT_FALSE(fs::exists(unit));
  std::string calls = readFile(home / "systemctl.calls");
  EXPECT_NE(calls.find("--user enable com.corvane.zelohalden64.service"), std::string::npos) << calls;
  // Disabled before it is enabled at the start, and again at the quit.
  size_t first = calls.find("--user disable com.corvane.zelohalden64.service");
  ASSERT_NE(first, std::string::npos) << calls;
  EXPECT_NE(calls.find("--user disable com.corvane.zelohalden64.service", first + 1), std::string::npos) << calls;
}

TEST_F(EndToEnd, WithoutAUserServiceManagerOrBusesItLogsOneLineEachAndGoesOn) {
  Process p;
  startAndWait(p, "DS620");
  sampleJob(jobs(), "plain");
  ASSERT_TRUE(eventually([&] { return entries(printed()).size() == 1; })) << logText();
  std::string text = logText();
  EXPECT_NE(text.find("No user service manager (systemd --user): the relaunch unit is not installed"), std::string::npos);
  EXPECT_NE(text.find("No system bus: sleep and wake are not observed"), std::string::npos);
  EXPECT_FALSE(fs::exists(home / "config/systemd/user/com.corvane.zelohalden64.service"));
  p.signal(SIGINT);
  EXPECT_EQ(p.wait(), 0);
}

TEST_F(EndToEnd, CPD90DWPagesAndBothPanoramaLengthsPrintSectionBySectionAndAreFiled) {
  Process p;
  startAndWait(p, "CP-D90DW");
  sampleJob(jobs(), "page", {"--mitsubishi", "--multicut", "128", "--copies", "2"});
  sampleJob(jobs(), "fourteen", {"--mitsubishi", "--multicut", "4232", "--size", "150x400"});
  sampleJob(jobs(), "twenty", {"--mitsubishi", "--multicut", "6036", "--size", "150x500"});
  ASSERT_TRUE(eventually([&] { return entries(printed()).size() == 3; }, 280)) << logText();
  EXPECT_TRUE(entries(failed()).empty());
  EXPECT_EQ(logText().find("protocol error"), std::string::npos) << logText();

  // Each sheet the printer kept, in the order it printed them: its size, copies and section.
  std::vector<std::string> kept;
  for (const std::string& name : entries(out, ".txt")) {
    std::istringstream text(readFile(out / name));
    std::string line, size, copies, section;
    while (std::getline(text, line)) {
      if (line.rfind("size: ", 0) == 0) size = line.substr(6);
      if (line.rfind("copies: ", 0) == 0) copies = line.substr(8);
      if (line.rfind("section: ", 0) == 0) section = line.substr(9);
    }
    kept.push_back(size + ", " + copies + " copies, section " + section);
  }
  ASSERT_EQ(kept.size(), 6u);
  EXPECT_EQ(entries(out, ".png").size(), 6u);
  std::string order;
  for (const auto& k : kept) order += k + "\n";
  // The page goes once with its copies in the print setting; a panorama's sections follow each other.
  for (const char* expected : {"1852 x 1226, 2 copies, section 0 of 0\n",
                               "1852 x 2428, 0 copies, section 1 of 2\n1852 x 2404, 0 copies, section 2 of 2\n",
                               "1852 x 2428, 0 copies, section 1 of 3\n1852 x 2428, 0 copies, section 2 of 3\n"
                               "1852 x 2380, 0 copies, section 3 of 3\n"})
    EXPECT_NE(order.find(expected), std::string::npos) << expected << "in\n" << order;
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
}

// Handed a package from another file system under the name of a job that waits, the program leaves
// both as they were; a package of a free name from there arrives whole and prints.
TEST_F(EndToEnd, APackageFromAnotherFileSystemNeverTouchesTheWaitingJobOfItsName) {
  OtherFileSystemFolder shm(home);
  if (shm.path.empty()) GTEST_SKIP() << "no second file system here";
  const fs::path& other = shm.path;
  Process first;
  startAndWait(first, "DS620");
  sampleJob(jobs(), "twin", {"--media", "51", "--multicut", "7"});  // 8x12: it waits for a DS820
  ASSERT_TRUE(eventually([&] { return logText().find("Adding job file:twin.zeloprintjob") != std::string::npos; }));
  const auto waiting = folderTree(jobs() / "twin.zeloprintjob");
  const std::string twin = sampleJob(other, "twin");
  const auto handed = folderTree(twin);
  Process second = start("DS620", {twin});
  EXPECT_EQ(second.wait(), 0);
  ASSERT_TRUE(eventually([&] { return logText().find("Code=17") != std::string::npos; })) << logText();
  EXPECT_EQ(folderTree(jobs() / "twin.zeloprintjob"), waiting);
  EXPECT_EQ(folderTree(twin), handed);

  const std::string fresh = sampleJob(other, "fresh");
  Process third = start("DS620", {fresh});
  EXPECT_EQ(third.wait(), 0);
  ASSERT_TRUE(eventually([&] { return entries(printed()) == std::vector<std::string>{"fresh.zeloprintjob"}; }))
      << logText();
  EXPECT_FALSE(fs::exists(fresh));
  EXPECT_EQ(sheets(), 1u);
  EXPECT_EQ(entries(jobs()), std::vector<std::string>{"twin.zeloprintjob"});
}

// All three Mitsubishi models at once, each with the 6 x 8 roll: every job goes to a printer that can
// print it or waits for one. The 6 x 20 panoramas go to the CP-D90DW alone, a 6 x 8 to any, a 5 x 7
// (no 5-inch media loaded anywhere) to none; nothing fails.
TEST_F(EndToEnd, MitsubishiJobsGoOnlyToAModelThatCanPrintThem) {
  Process p;
  startAndWait(p, "CP-D70DW,CP-D80DW,CP-D90DW");
  for (const char* name : {"twenty-1", "twenty-2"})
    sampleJob(jobs(), name, {"--mitsubishi", "--multicut", "6036", "--size", "150x500"});
  sampleJob(jobs(), "eight", {"--mitsubishi", "--multicut", "512", "--size", "150x200"});
  sampleJob(jobs(), "five-by-seven", {"--mitsubishi", "--media", "4", "--multicut", "64"});
  ASSERT_TRUE(eventually([&] { return entries(printed()).size() == 3; }, 280)) << logText();
  EXPECT_TRUE(entries(failed()).empty()) << logText();
  EXPECT_EQ(entries(jobs()), std::vector<std::string>{"five-by-seven.zeloprintjob"}) << "the 5 x 7 waits";
  EXPECT_EQ(logText().find("protocol error"), std::string::npos) << logText();
  size_t sections = 0, others = 0;
  for (const std::string& name : entries(out, ".txt")) {
    const std::string settings = readFile(out / name);
    if (settings.find("of 3\n") != std::string::npos) {
      ++sections;
      EXPECT_EQ(name.rfind("CP-D90DW-", 0), 0u) << name << " is a panorama section printed elsewhere";
    } else {
      ++others;
    }
  }
  EXPECT_EQ(sections, 6u);
  EXPECT_EQ(others, 1u);
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
}

// A German station: the program runs under LANG=de_DE.UTF-8, whose numbers have a decimal comma. An
// old-format job with a real and a string adjustment prints there the very sheet it prints under C.
TEST_F(EndToEnd, UnderADecimalCommaLocaleAnOldFormatJobPrintsAsUnderC) {
  ZELO_REQUIRE_DECIMAL_COMMA_LOCALE();
  const std::string adjustments =
      "<key>colorAdjustSettings</key><dict><key>colorAdjustBrightness</key><real>0.2</real>"
      "<key>Contrast</key><string>1.5</string></dict>";
  auto printOnce = [&](const std::map<std::string, std::string>& locale) {
    env.clear();
    env["LANG"] = env["LC_ALL"] = "C.UTF-8";
    for (auto& [k, v] : locale) env[k] = v;
    fs::remove_all(out);
    Process p;
    startAndWait(p, "DS620");
    oldFormatJob("oldjob", adjustments);
    EXPECT_TRUE(eventually([&] { return entries(printed()).size() == 2; })) << logText();
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(), 0);
    fs::remove_all(printed());
    auto pngs = entries(out, ".png");
    return pngs.size() == 1 ? readFile(out / pngs[0]) : std::string();
  };
  std::string underC = printOnce({});
  ASSERT_FALSE(underC.empty());
  std::string underDe = printOnce(zelotest::DecimalCommaLocale::get().environment());
  EXPECT_EQ(logText().find("was not a dictionary plist"), std::string::npos) << logText();
  ASSERT_FALSE(underDe.empty()) << "nothing printed under " << zelotest::DecimalCommaLocale::get().name;
  EXPECT_TRUE(underDe == underC);  // the same adjustments: "1.5" is not read as 1
}

// On a CP-D80DW with its 6 x 8 roll: a Mitsubishi job that no printer of any model could print fails
// at once, filed with its reason and a notification (old-format codes without a layout, a panorama for
// the CP-D70DW, a package without a print size); one only no attached printer can print waits; the
// rest print.
TEST_F(EndToEnd, MitsubishiJobsThatCanNeverPrintFailAtOnceAndTheOthersPrintOrWait) {
  Process p;
  startAndWait(p, "CP-D80DW");
  oldFormatJob("unsupported-media", "", 56, 3, 1);
  oldFormatJob("no-layout-for-the-cut", "", 56, 1, 3);
  oldFormatJob("panorama-for-a-d70", "", 47, 4, 5);
  sampleJob(jobs(), "no-print-size", {"--mitsubishi", "--multicut", "0"});
  oldFormatJob("eight-for-a-d80", "", 56, 2, 2);
  oldFormatJob("eight-for-a-d70", "", 47, 4, 2);
  ASSERT_TRUE(eventually([&] { return entries(failed(), ".plist").size() == 3 && entries(failed()).size() == 7; }, 60))
      << logText();
  ASSERT_TRUE(eventually([&] { return entries(printed()).size() == 2; }, 120)) << logText();
  EXPECT_EQ(entries(printed()), (std::vector<std::string>{"eight-for-a-d80.plist", "eight-for-a-d80.png"}));
  EXPECT_EQ(entries(jobs()), (std::vector<std::string>{"eight-for-a-d70.plist", "eight-for-a-d70.png"})) << "it waits";
  EXPECT_EQ(sheets(), 1u);
  for (const char* line : {"Notification: Job unsupported-media.plist failed to print",
                           "Notification: Job no-layout-for-the-cut.plist failed to print",
                           "Notification: Job panorama-for-a-d70.plist failed to print",
                           "Notification: Job no-print-size.zeloprintjob failed to print",
                           "can never print: Unsupported Printer/Media",
                           "can never print: No Mitsu CP-D70DW [BETA-may not work] cuts the layout 6 x 14 Panorama",
                           "can never print: The layout 0 has no print size"})
    EXPECT_TRUE(eventually([&] { return logText().find(line) != std::string::npos; }, 10)) << line;
  EXPECT_EQ(logText().find("protocol error"), std::string::npos) << logText();
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
}

// A hot folder or the other system reuses a name at once: the job moved in just after the first of
// that name was filed is printed and filed too, under the next free name.
TEST_F(EndToEnd, AJobMovedInUnderTheNameOfOneJustFiledIsPrinted) {
  Process p;
  startAndWait(p, "DS620");
  const fs::path staging = home / "staging";
  fs::create_directories(staging);
  std::string second = sampleJob(staging, "order-17");
  sampleJob(jobs(), "order-17");
  // Moved in within a millisecond or two of the filing, before the rescan that the filing brings.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (!fs::exists(printed() / "order-17.zeloprintjob") && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  fs::rename(second, jobs() / "order-17.zeloprintjob");
  ASSERT_TRUE(eventually([&] { return entries(printed()).size() == 2; }, 120)) << logText();
  EXPECT_EQ(entries(printed()), (std::vector<std::string>{"order-17 2.zeloprintjob", "order-17.zeloprintjob"}));
  EXPECT_TRUE(entries(jobs()).empty());
  EXPECT_EQ(sheets(), 2u);
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
}
