// bench_crash: the real zelo-halden (Release) killed again and again around the starts of its pages,
// on emulated printers of both families that outlive it (a DS620, a CP-D80DW, a CP-D90DW), one job at
// a time so that every sheet belongs to the job in flight. For each kill it drops a job (DNP of one or
// two copies, CP-D80DW of one or three copies printed copy by copy, CP-D90DW of one or two copies),
// waits for the record of a start (for a page of three copies, of a copy chosen at random), sends
// SIGKILL after a delay drawn from 0 to 1.2 s, starts the program again and waits until the job is
// filed. It reports the extra prints and the lost jobs per hundred kills, and the jobs filed as "may
// have printed" (the operator told to check the printer).
//
//   bench_crash [KILLS] [--seed N] [--keep]
//
// It fails (status 1) when a job is lost or printed more often than it asked.
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "tests/support/CrashStation.h"

int main(int argc, char** argv) {
  int kills = 100;
  unsigned seed = 1;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--seed" && i + 1 < argc) seed = static_cast<unsigned>(std::atoi(argv[++i]));
    else if (a == "--keep") keep = true;
    else if (a[0] != '-') kills = std::max(1, std::atoi(a.c_str()));
    else {
      std::fprintf(stderr, "usage: %s [KILLS] [--seed N] [--keep]\n", argv[0]);
      return 2;
    }
  }
  zelotest::CrashStation station(ZELO_HALDEN_BINARY, ZELO_SAMPLEJOB_BINARY,
                                 "DS620:prints=99999:seconds-per-print=0.5:roll-from-sheets,"
                                 "CP-D80DW:prints=9999:roll-from-sheets,CP-D90DW:prints=9999:roll-from-sheets");
  station.removeHome = !keep;
  if (!station.start()) {
    std::fprintf(stderr, "the program did not start\n%s", station.logText().c_str());
    return 1;
  }
  struct Kind {
    std::vector<std::string> options;
    int64_t copies;
  };
  const Kind kinds[] = {
      {{}, 1},
      {{"--copies", "2"}, 2},
      {{"--mitsubishi"}, 1},
      {{"--mitsubishi", "--copies", "3"}, 3},
      {{"--mitsubishi", "--media", "15", "--multicut", "128"}, 1},  // a CP-D90DW layout
      {{"--mitsubishi", "--media", "15", "--multicut", "128", "--copies", "2"}, 2},
  };
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> delay(0.0, 1.2);
  int extra = 0, lost = 0, told = 0, missed = 0, printedOnce = 0;
  for (int k = 0; k < kills; ++k) {
    const Kind& kind = kinds[k % std::size(kinds)];
    // Copy by copy on the CP-D80DW only: there a kill can fall before any copy.
    const bool byCopy = kind.copies == 3;
    const int64_t atCopy = byCopy ? std::uniform_int_distribution<int64_t>(0, kind.copies - 1)(random) : 0;
    const double d = delay(random);
    const std::string name = "job-" + std::to_string(k);
    auto o = zelotest::killAroundStart(station, name, kind.options, atCopy, d);
    if (!o.triggered || !o.restarted) ++missed;
    const int64_t over = std::max<int64_t>(0, o.prints - kind.copies);
    const bool isLost = o.filed == zelotest::CrashStation::Filed::Nowhere ||
                        o.filed == zelotest::CrashStation::Filed::Waiting ||
                        (o.filed == zelotest::CrashStation::Filed::Printed && o.prints < kind.copies);
    extra += static_cast<int>(over);
    lost += isLost;
    told += o.toldMayHavePrinted;
    printedOnce += o.filed == zelotest::CrashStation::Filed::Printed && o.prints == kind.copies;
    std::printf("kill %3d: %-6s %ld copies, at copy %ld after %.3f s: %ld prints, %s%s\n", k + 1,
                kind.options.empty() || kind.options[0] != "--mitsubishi" ? "DNP" : "Mitsu", static_cast<long>(kind.copies),
                static_cast<long>(atCopy + 1), d, static_cast<long>(o.prints),
                o.filed == zelotest::CrashStation::Filed::Printed  ? "filed as printed"
                : o.filed == zelotest::CrashStation::Filed::Failed ? "filed as failed"
                                                                    : "NOT FILED",
                o.toldMayHavePrinted ? " (may have printed: told)" : "");
    std::fflush(stdout);
  }
  station.stop(SIGTERM);
  std::printf("\n%d kills (%d without a start to kill at): %d printed exactly once, %d filed as \"may have printed\"\n",
              kills, missed, printedOnce, told);
  std::printf("per 100 kills: %.1f extra prints, %.1f lost jobs, %.1f \"may have printed\"\n", 100.0 * extra / kills,
              100.0 * lost / kills, 100.0 * told / kills);
  return extra || lost ? 1 : 0;
}
