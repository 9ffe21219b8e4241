// Two DNP printers, one near the end of its roll: every job prints once, on a sheet each, on the
// printer that has the prints, and none is sent into an empty roll.
#include "EndToEndFixture.h"

TEST_F(EndToEnd, JobsBeyondWhatARollHoldsGoToThePrinterWithPaper) {
  Process p;
  // The first printer's roll holds two prints; each print takes two seconds, so that pages wait in its
  // buffers while the next ones are given out.
  startAndWait(p, "DS620:prints=2:seconds-per-print=2,DS620:prints=99999:seconds-per-print=2");
  for (int i = 0; i < 8; ++i) sampleJob(jobs(), "sixbyfour" + std::to_string(i), {"--media", "30", "--multicut", "2"});
  ASSERT_TRUE(eventually([&] { return entries(printed()).size() == 8; }, 120)) << logText();
  EXPECT_TRUE(entries(failed()).empty());
  ASSERT_TRUE(eventually([&] { return sheets() == 8; }, 30)) << sheets();
  size_t first = 0;
  for (const auto& name : entries(out, ".png")) first += name.find("DS620000001") != std::string::npos;
  EXPECT_EQ(first, 2u);
  EXPECT_EQ(logText().find("Paper End"), std::string::npos);
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
}
