// bench_jobs: 100 small jobs dropped at once into the jobs folder of the real zelo-halden (Release), with
// four emulated DS620 printers; reports jobs per minute from the drop to the last job filed, the
// process's peak memory (VmHWM), and checks that every job printed exactly once (one sheet each).
//
//   bench_jobs [JOBS] [RUNS]
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ProgramHome.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {
using bench::count;

// The figures of one run. filed counts the printed folder alone, so it falls short of the jobs
// dropped when some end in the failed folder.
struct Result {
  double jobsPerMinute;
  long peakKiB;
  size_t sheets, filed;
};

// Writes the jobs to a staging folder before the program starts, so that making them costs nothing
// in the timed part, which runs from the first rename to the end of the wait.
Result run(int jobs) {
  const bench::ProgramHome where("zelo-bench-jobs");
  const fs::path home = where.home, halden = where.halden, sheets = where.sheets, staging = home / "staging";
  fs::create_directories(staging);
  for (int i = 0; i < jobs; ++i) {
    std::string cmd = std::string(ZELO_SAMPLEJOB_BINARY) + " '" + staging.string() + "' job" + std::to_string(i) +
                      " --size 300x200 > /dev/null";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "cannot write job %d\n", i);
  }
  const pid_t pid = where.start(ZELO_HALDEN_BINARY, "DS620,DS620,DS620,DS620");
  fs::path jobsFolder = halden / "Jobs To Be Printed---NEW";
  while (!fs::is_directory(jobsFolder)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the printers found and polled once
  auto start = Clock::now();
  // A rename within one file system puts a finished job in place in one step, so the running
  // program cannot pick up a half-written one.
  for (int i = 0; i < jobs; ++i)
    fs::rename(staging / ("job" + std::to_string(i) + ".zeloprintjob"),
               jobsFolder / ("job" + std::to_string(i) + ".zeloprintjob"));
  fs::path printed = halden / "Jobs Printed---NEW", failed = halden / "Jobs Failed---NEW";
  auto limit = start + std::chrono::minutes(10);
  // Failed jobs count as finished too, so a failure does not hold the wait until the ten-minute
  // limit; a job that reaches neither folder does.
  while (count(printed, "") + count(failed, "") < static_cast<size_t>(jobs) && Clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Read before the kill, because the process's status is gone once it has been reaped. 100 jobs
  // in 40 s give 100 * 60 / 40 = 150 jobs per minute.
  Result r{jobs * 60.0 / seconds, bench::statusField(pid, "VmHWM"), count(sheets, ".png"), count(printed, "")};
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  fs::remove_all(home);
  return r;
}
}  // namespace

int main(int argc, char** argv) {
  int jobs = argc > 1 ? std::atoi(argv[1]) : 100;
  int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  std::vector<double> rates;
  std::vector<long> peaks;
  bool once = true;
  for (int i = 0; i < runs; ++i) {
    Result r = run(jobs);
    std::printf("run %d: %.1f jobs/minute, peak memory %.1f MiB, %zu sheets, %zu filed as printed\n", i + 1,
                r.jobsPerMinute, r.peakKiB / 1024.0, r.sheets, r.filed);
    // One bad run keeps this false for good. With 100 jobs, 101 sheets or 99 filed both fail it.
    once = once && r.sheets == static_cast<size_t>(jobs) && r.filed == static_cast<size_t>(jobs);
    rates.push_back(r.jobsPerMinute);
    peaks.push_back(r.peakKiB);
  }
  // Sorted separately, so the two medians may come from different runs. Three runs take index 1,
  // the middle; four take index 2, the upper middle.
  std::sort(rates.begin(), rates.end());
  std::sort(peaks.begin(), peaks.end());
  std::printf("median: %.1f jobs/minute, peak memory %.1f MiB; every job printed exactly once: %s\n",
              rates[rates.size() / 2], peaks[peaks.size() / 2] / 1024.0, once ? "yes" : "NO");
  return once ? 0 : 1;
}
