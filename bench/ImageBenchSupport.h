#pragma once
// What the image benchmarks share: a large photograph and a printer-like profile made once per run,
// the peak memory of this process and of child processes, and the libvips command-line tools doing
// a page's work (thumbnail with a centre crop, then the ICC transform).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/plist/Value.h"

namespace bench {

inline constexpr int kPageWidth = 1844, kPageHeight = 1240;  // a 6 × 4 print at 300 dpi

struct Fixture {
  std::filesystem::path dir;
  std::string photo, profile;  // a 6000 × 4000 JPEG; the profile's file
  zelo::Data icc;
};
// A printer-like RGB output profile (tables both ways, a tone curve and some cross-talk).
zelo::Data printerProfile();
// Made on first use; removed by removeFixture() unless ZELO_BENCH_KEEP is set.
Fixture& fixture();
void removeFixture();

// This process: a value of /proc/self/status in kB, and the reset of its peak.
long vmKB(const char* key);
void resetPeak();

// Runs a command (an argv list) and returns its peak resident memory in kB.
long run(std::vector<std::string> args);

struct Result {
  double seconds = 0;  // per iteration
  long peakKB = 0;
};

// Times the work once per iteration, with the peak memory above the resident size before it.
template <class F>
Result measure(benchmark::State& state, F&& work) {
  double total = 0;
  long peak = 0;
  for (auto _ : state) {
    long before = vmKB("VmRSS:");
    resetPeak();
    auto t0 = std::chrono::steady_clock::now();
    work();
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    peak = std::max(peak, vmKB("VmHWM:") - before);
  }
  state.counters["peak_MB"] = double(peak) / 1024;
  return {total / double(state.iterations()), peak};
}

// The vips tools' page, timed per iteration; their peak is the larger of the two tools'.
Result vipsToolsPage(benchmark::State& state);
// A benchmark program's main: runs the registered benchmarks, then prints
// "label: 683 ms, peak 23 MB; vips tools: 964 ms, peak 513 MB; ratio 0.71" and removes the fixture.
int runAndCompare(int argc, char** argv, const char* label, const Result& ours, const Result& tools);

}  // namespace bench
