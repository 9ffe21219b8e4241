// Killed at any moment around a start and started again, the real program never prints a page twice
// unless it told the operator it may have, and never loses a job: on an emulated DNP printer (copies
// made by the printer) and an emulated CP-D80DW (one pass a copy), each killed at chosen moments after
// the record of a start, before the printer can have taken the page and after it has.
#include <gtest/gtest.h>

#include "platform/base/Format.h"
#include "tests/support/CrashStation.h"

using zelotest::CrashOutcome;
using zelotest::CrashStation;

TEST(CrashEndToEnd, AKillAroundAStartOrACopyNeverPrintsTwiceUntoldNorLosesTheJob) {
  CrashStation station(ZELO_HALDEN_BINARY, ZELO_SAMPLEJOB_BINARY,
                       "DS620:roll-from-sheets:seconds-per-print=0.2,CP-D80DW:roll-from-sheets");
  ASSERT_TRUE(station.start()) << station.logText();
  struct Case {
    const char* name;
    std::vector<std::string> options;
    int64_t copies, killAtCopy;
    double delay;
    bool whenSheetOut = false;  // killed once the printer made the sheet: it must be filed as printed
  } cases[] = {
      {"dnp-at-once", {}, 1, 0, 0.0},
      {"dnp-after-start", {}, 1, 0, 0.4},
      {"dnp-after-the-printer-took-it", {}, 1, 0, 0.0, true},
      {"dnp-two-copies", {"--copies", "2"}, 2, 0, 0.05},
      {"mitsu-first", {"--mitsubishi"}, 1, 0, 0.0},
      {"mitsu-third-of-three", {"--mitsubishi", "--copies", "3"}, 3, 2, 0.0},
      {"mitsu-after-the-second", {"--mitsubishi", "--copies", "3"}, 3, 1, 1.5},
  };
  int extra = 0, lost = 0, told = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CrashOutcome o = zelotest::killAroundStart(station, c.name, c.options, c.killAtCopy, c.delay, 90, c.whenSheetOut);
    ASSERT_TRUE(o.triggered) << station.logText();
    ASSERT_TRUE(o.restarted) << station.logText();
    // Filed, never left behind nor lost; printed in full, or failed with the operator told.
    EXPECT_TRUE(o.filed == CrashStation::Filed::Printed || o.filed == CrashStation::Filed::Failed) << station.logText();
    EXPECT_LE(o.prints, c.copies) << "printed again";
    if (o.filed == CrashStation::Filed::Printed) EXPECT_EQ(o.prints, c.copies);
    if (o.filed == CrashStation::Filed::Failed) EXPECT_TRUE(o.toldMayHavePrinted) << station.logText();
    if (c.whenSheetOut) {
      // The printer's count tells the restart it printed: filed as printed, once, and nobody told otherwise.
      EXPECT_EQ(o.filed, CrashStation::Filed::Printed) << station.logText();
      EXPECT_EQ(o.prints, 1);
      EXPECT_FALSE(o.toldMayHavePrinted);
    }
    extra += static_cast<int>(std::max<int64_t>(0, o.prints - c.copies));
    lost += o.filed == CrashStation::Filed::Nowhere;
    told += o.toldMayHavePrinted;
  }
  RecordProperty("kills", static_cast<int>(std::size(cases)));
  RecordProperty("extraPrints", extra);
  RecordProperty("lostJobs", lost);
  RecordProperty("toldMayHavePrinted", told);
  std::printf("%zu kills: %d extra prints, %d lost jobs, %d filed as \"may have printed\"\n", std::size(cases), extra,
              lost, told);
  // What the restarts decided, for whoever reads the test's output.
  const std::string log = station.logText();
  for (size_t at = log.find("when the program stopped ("); at != std::string::npos;
       at = log.find("when the program stopped (", at + 1)) {
    const size_t begin = log.rfind('\n', at) + 1;
    std::printf("%s\n", log.substr(begin, log.find('\n', at) - begin).c_str());
  }
  EXPECT_EQ(station.stop(SIGTERM), 0);
  if (HasFailure()) station.removeHome = false;
}
