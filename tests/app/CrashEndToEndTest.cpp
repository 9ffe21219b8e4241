// Killed at any moment around a start and started again, the real program never prints a page twice
// unless it told the operator it may have, and never loses a job: on an emulated DNP printer (copies
// made by the printer) and an emulated CP-D80DW (one pass a copy), each killed at chosen moments after
// the record of a start, before the printer can have taken the page and after it has; and killed at
// each step of a filing and of the records around it.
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

// The program kills itself at the n-th step that a crash may interrupt (a record of the journal
// written or removed, a folder synced, a job's file moved), one n a run, from the start's record to
// the removal of the job's note; started again, it files the job once, printed once, or fails it
// with the operator told that it may have printed.
TEST(CrashEndToEnd, AKillAtAnyStepOfAFilingFilesTheJobOnceOrTellsItMayHavePrinted) {
  CrashStation station(ZELO_HALDEN_BINARY, ZELO_SAMPLEJOB_BINARY, "DS620:roll-from-sheets:seconds-per-print=0.2");
  int kills = 0;
  for (int step = 1; step < 40; ++step) {
    SCOPED_TRACE(zelo::Format("killed at step %d", step));
    const std::string name = "filing-" + std::to_string(step), file = name + ".zeloprintjob";
    const int64_t before = station.prints();
    ASSERT_TRUE(station.start(90, {{"ZELO_TEST_CRASH", "filing-step=" + std::to_string(step)}})) << station.logText();
    ASSERT_TRUE(station.dropJob(name));
    auto filed = [&] {
      const auto w = station.whereIs(file);
      return (w == CrashStation::Filed::Printed || w == CrashStation::Filed::Failed) && station.journalEmpty();
    };
    int status = -1;
    ASSERT_TRUE(CrashStation::waitFor([&] { return station.ended(&status) || filed(); }, 90)) << station.logText();
    if (status == -1) {
      // Past the last step: printed and filed, as without a kill.
      EXPECT_EQ(station.whereIs(file), CrashStation::Filed::Printed);
      EXPECT_EQ(station.prints() - before, 1);
      EXPECT_EQ(station.stop(SIGTERM), 0) << station.logText();
      break;
    }
    ASSERT_EQ(status, 128 + SIGKILL) << station.logText();
    ++kills;
    ASSERT_TRUE(station.start()) << station.logText();
    EXPECT_TRUE(CrashStation::waitFor(filed, 90)) << station.logText();
    const auto where = station.whereIs(file);
    const int64_t prints = station.prints() - before;
    const std::string log = station.logText();
    const bool told = log.find("Job " + file + " may have printed") != std::string::npos;
    const std::string killedAt = zelo::Format("ZELO_TEST_CRASH: killed at step %d ", step);
    if (const size_t at = log.find(killedAt); at != std::string::npos)
      std::printf("%s: %s, %lld print(s)%s\n", log.substr(at, log.find('\n', at) - at).c_str(),
                  where == CrashStation::Filed::Printed ? "printed" : "failed", static_cast<long long>(prints),
                  told ? ", told it may have printed" : "");
    std::fflush(stdout);  // before the next fork copies what is unwritten
    EXPECT_LE(prints, 1) << "printed again";
    if (where == CrashStation::Filed::Printed) EXPECT_EQ(prints, 1);
    else EXPECT_TRUE(where == CrashStation::Filed::Failed && told) << station.logText();
    EXPECT_EQ(station.stop(SIGTERM), 0) << station.logText();
    if (HasFailure()) break;
  }
  std::printf("killed at %d steps of a filing\n", kills);
  // The start's record, its outcome, the move, the folders' syncs and the note's removal at least.
  EXPECT_GE(kills, 6);
  if (HasFailure()) station.removeHome = false;
}
