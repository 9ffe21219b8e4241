// Printers that could not be opened when they came: the real program, left alone, takes them back
// into service by itself and prints every job, telling each condition once.
#include "EndToEndFixture.h"

// The first DS620 glitches at plug-in (its claims fail for a while); the second is held by another
// program for its first 25 seconds. Nothing else happens: no replug, no other event.
TEST_F(EndToEnd, PrintersThatDidNotOpenAtPlugInComeBackByThemselves) {
  Process p;
  startAndWait(p, "DS620:fail-claims=20,DS620:held-for=25");
  sampleJob(jobs(), "first");
  sampleJob(jobs(), "second");
  // Both wait until the glitched printer opens on its own.
  ASSERT_TRUE(eventually([&] { return entries(printed()).size() == 2; }, 60)) << logText();
  EXPECT_EQ(sheetsPrintedBy("DS620000001"), 2u);
  EXPECT_EQ(sheetsPrintedBy("DS620000002"), 0u) << "the held printer took nothing";
  ASSERT_TRUE(eventually([&] { return timesSaid(logText(), "the printer opens again") == 2; }, 60)) << logText();
  // Back in service: a printer that never printed wins the tie, so the next job goes to it.
  sampleJob(jobs(), "third");
  ASSERT_TRUE(eventually([&] { return entries(printed()).size() == 3; }, 60)) << logText();
  EXPECT_EQ(sheetsPrintedBy("DS620000002"), 1u);
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
  const std::string log = logText();
  EXPECT_EQ(timesSaid(log, "In use by another program: it takes no page"), 1u) << log;
  EXPECT_EQ(timesSaid(log, "Cannot open the printer (kIOReturnNotResponding): it takes no page"), 1u) << log;
  EXPECT_EQ(timesSaid(log, "the printer opens again"), 2u) << log;
  EXPECT_TRUE(entries(jobs()).empty());
  EXPECT_TRUE(entries(failed()).empty());
}

// The only printer is switched on 8 seconds after the start: the job that waited for it prints, with no
// other event, and the printer is taken in once.
TEST_F(EndToEnd, AJobWaitingForAPrinterSwitchedOnLatePrints) {
  Process p;
  startAndWait(p, "DS620:arrive-after=8");
  sampleJob(jobs(), "early");
  ASSERT_TRUE(eventually([&] { return entries(printed()).size() == 1; }, 60)) << logText();
  EXPECT_EQ(sheetsPrintedBy("DS620000001"), 1u);
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
  EXPECT_TRUE(entries(jobs()).empty());
  EXPECT_TRUE(entries(failed()).empty());
}
