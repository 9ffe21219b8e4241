// Printers that stop for the operator or are held by another program: the real program, left alone,
// prints every job on a printer that can print it and tells each printer's condition once.
#include "EndToEndFixture.h"

// Two DS620 with the same roll. The job goes to the second (neither has printed: the later one wins
// the tie), whose cover opens as its page begins, before anything of the page is sent, and closes ten
// minutes later: the job prints on the first at once, and so does the next one.
TEST_F(EndToEnd, APageMeetingAnOpenCoverPrintsOnTheFreePrinterBesideIt) {
  Process p;
  // Its first SENSOR is asked at plug-in, the second as its page begins.
  startAndWait(p, "DS620,DS620:error=cover-open@INFO SENSOR#2:clear-after=600");
  sampleJob(jobs(), "covered");
  ASSERT_TRUE(eventually([&] { return entries(printed()).size() == 1; }, 60)) << logText();
  sampleJob(jobs(), "next");
  ASSERT_TRUE(eventually([&] { return entries(printed()).size() == 2; }, 60)) << logText();
  ASSERT_TRUE(eventually([&] { return sheets() == 2; }, 30)) << sheets();
  EXPECT_EQ(sheetsPrintedBy("DS620000001"), 2u);
  EXPECT_EQ(sheetsPrintedBy("DS620000002"), 0u) << "nothing printed behind the open cover";
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
  const std::string log = logText();
  EXPECT_EQ(timesSaid(log, "Cover Open: it takes no page until that is over"), 1u) << log;
  EXPECT_EQ(timesSaid(log, "nothing printable was sent: Cover Open"), 1u) << "the page met the cover, once";
  EXPECT_EQ(timesSaid(log, "waiting to resolve status"), 0u) << "the page did not wait on the stopped printer";
  EXPECT_TRUE(entries(jobs()).empty());
  EXPECT_TRUE(entries(failed()).empty());
}

// The only DS620 is held by another program for its first 15 seconds: its job waits, reading what
// stands in its way (the claim, not the roll it could not read), and prints there once it is let go.
TEST_F(EndToEnd, AJobForAHeldPrinterWaitsForTheClaimAndPrintsThere) {
  Process p;
  startAndWait(p, "DS620:held-for=15");
  sampleJob(jobs(), "held");
  ASSERT_TRUE(eventually([&] { return entries(printed()).size() == 1; }, 90)) << logText();
  ASSERT_TRUE(eventually([&] { return sheets() == 1; }, 30)) << sheets();
  EXPECT_EQ(sheetsPrintedBy("DS620000001"), 1u);
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
  const std::string log = logText();
  EXPECT_EQ(timesSaid(log, "In use by another program: it takes no page"), 1u) << log;
  EXPECT_EQ(timesSaid(log, "No printer with 6x4 media"), 0u) << "a media reason sends the operator to the roll";
  EXPECT_TRUE(entries(jobs()).empty());
  EXPECT_TRUE(entries(failed()).empty());
}

// The only DS620 stops for the operator and is mended 15 seconds later: the job waits for it and prints
// there as its status comes back, and the stop is told once when it begins and once when it ends, also
// when the printer was plugged in stopped.
TEST_F(EndToEnd, AJobWaitsOutAStoppedLonePrinterAndPrintsThereOnceItIsMended) {
  const std::pair<const char*, const char*> cases[] = {
      {"cover opened as the page begins", "DS620:error=cover-open@INFO SENSOR#2:clear-after=15"},
      {"plugged in with its cover open", "DS620:error=cover-open@0:clear-after=15"},
  };
  for (const auto& [what, printers] : cases) {
    SCOPED_TRACE(what);
    // A station of its own each time: the same folders, emptied.
    for (auto& d : {jobs(), printed(), failed()}) fs::remove_all(d);
    fs::remove(home / "stderr.txt");
    const size_t before = sheetsPrintedBy("DS620000001");
    Process p;
    startAndWait(p, printers);
    sampleJob(jobs(), "lone");
    ASSERT_TRUE(eventually([&] { return entries(printed()).size() == 1; }, 60)) << logText();
    ASSERT_TRUE(eventually([&] { return sheetsPrintedBy("DS620000001") == before + 1; }, 30)) << sheets();
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(), 0);
    EXPECT_EQ(sheetsPrintedBy("DS620000001"), before + 1);
    const std::string log = logText();
    EXPECT_EQ(timesSaid(log, "Cover Open: it takes no page until that is over"), 1u) << log;
    EXPECT_EQ(timesSaid(log, "Cover Open is over: it takes pages again"), 1u) << log;
    EXPECT_LE(timesSaid(log, "nothing printable was sent: Cover Open"), 1u) << "no give-back and re-offer loop";
    EXPECT_TRUE(entries(jobs()).empty());
    EXPECT_TRUE(entries(failed()).empty());
  }
}
