// One CP-D90DW panorama of 1852 x 6036 pixels converted by `CP90PanoramaChangeImage` (sizing call, then
// conversion), each run a whole process of its own: its wall time, and its peak resident memory against
// the sum of the buffers the conversion holds at its fullest moments. A second kind of run makes and
// touches only the caller's buffers (raster and sections), so that the framework's own share shows.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Pixavon/Pixavon.h"

namespace {

constexpr int16_t kWidth = 1852, kHeight = 6036;

// The constructor writes every raster byte, so its pages count as resident. The fixed seed gives
// each process the same noise picture; the sections stay empty until their heights are known.
struct Buffers {
  std::vector<uint8_t> raster, s1, s2, s3;
  Buffers() : raster(size_t(kWidth) * kHeight * 3) {
    uint32_t seed = 3;
    for (auto& b : raster) b = uint8_t((seed = seed * 1103515245 + 12345) >> 16);
  }
};

// The result becomes the child's exit status: 0 for success, 1 when a call fails.
int convert(bool framework) {
  Buffers b;
  tagCPDBandImageParams band{b.raster.data(), int64_t(kWidth) * 3, Rect{0, 0, kHeight, kWidth}};
  tagCPAImageEffectParams p{};
  p.ver = 104;
  p.DLLColorTable = -1;
  p.gamma = -1;
  p.printMode = 261;
  uint8_t count = 0;
  int16_t y1 = 0, y2 = 0;
  // Null sections make this the sizing call, which supplies the y1 and y2 that the buffers below
  // depend on.
  if (CP90PanoramaChangeImage(&band, &p, Point{kHeight, kWidth}, &count, &y1, &y2, nullptr, nullptr, nullptr) != 0)
    return 1;
  // Six bytes a pixel hold three 16-bit samples. Filling with zeros touches the memory, so the
  // baseline's peak includes it too.
  b.s1.assign(size_t(kWidth) * y1 * 6, 0);
  b.s2.assign(size_t(kWidth) * y1 * 6, 0);
  b.s3.assign(size_t(kWidth) * y2 * 6, 0);
  if (!framework) return 0;
  return CP90PanoramaChangeImage(&band, &p, Point{kHeight, kWidth}, &count, &y1, &y2, b.s1.data(), b.s2.data(),
                                 b.s3.data()) != 0;
}

extern "C" char** environ;

struct Run {
  double seconds;
  long maxRssKiB;
};

// Peak resident memory is a high-water mark for a process's whole life, so each measurement starts
// this same binary afresh. The time includes process start and exit.
Run runOnce(const char* mode) {
  char self[] = "/proc/self/exe";
  char* argv[] = {self, const_cast<char*>(mode), nullptr};
  auto t = std::chrono::steady_clock::now();
  pid_t pid;
  if (posix_spawn(&pid, self, nullptr, nullptr, argv, environ) != 0) std::exit(1);
  int status = 0;
  rusage ru{};
  // Retries an interrupted wait. wait4 reports this child's own usage, not the largest among all
  // children so far.
  while (wait4(pid, &status, 0, &ru) < 0) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s run failed\n", mode);
    std::exit(1);
  }
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count(), ru.ru_maxrss};
}

// Takes a copy, so sorting leaves the caller's order alone. It needs at least one value; an even
// count gives the upper middle one.
template <class T>
T median(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  // The modes come before the run count, or a child would take its mode for a count and spawn
  // children itself.
  if (mode == "--convert") return convert(true);
  if (mode == "--buffers") return convert(false);
  // Text that is no number parses as 0 and is raised to 1, which keeps the medians valid.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::vector<double> times, baseTimes;
  std::vector<long> peaks, basePeaks;
  for (int i = 0; i < runs; ++i) {  // interleaved with the baseline
    Run c = runOnce("--convert"), b = runOnce("--buffers");
    times.push_back(c.seconds);
    peaks.push_back(c.maxRssKiB);
    baseTimes.push_back(b.seconds);
    basePeaks.push_back(b.maxRssKiB);
  }
  const double MB = 1e6;
  const double w = kWidth;  // slices of 2428, 2428 and 2380 rows
  // Each plane is rounded up to 512 bytes: 22,357,344 becomes 22,357,504, about 67.1 MB for three.
  const double p3 = 3.0 * ((int64_t(kWidth) * kHeight * 2 + 511) / 512 * 512);
  // The slices overlap: 7236 rows in total against the raster's 6036.
  const double slices8 = (2428 + 2428 + 2380) * w * 3, slices16 = (2428 + 2428 + 2380) * w * 6;
  const double seam = 71208416, packing = 2428 * w * 6;
  const double atSplit = p3 + slices8, atBlend = slices16 + seam, atPacking = slices16 + packing;
  std::printf("CP-D90DW panorama %dx%d, %d runs, each a process of its own\n", kWidth, kHeight, runs);
  std::printf("conversion (both calls): median %.2f s (baseline process %.2f s)\n", median(times) - median(baseTimes),
              median(baseTimes));
  const double peak = median(peaks) * 1024.0, base = median(basePeaks) * 1024.0;
  std::printf("peak resident: %.1f MB; caller's buffers and program alone: %.1f MB; the framework's share %.1f MB\n",
              peak / MB, base / MB, (peak - base) / MB);
  std::printf("framework buffers held at once: split %.1f MB (3 x P %.1f + 8-bit slices %.1f), blending %.1f MB "
              "(16-bit slices %.1f + seam table %.1f), packing %.1f MB\n",
              atSplit / MB, p3 / MB, slices8 / MB, atBlend / MB, slices16 / MB, seam / MB, atPacking / MB);
  // These sums belong to different moments, so the largest is compared, not their total: here
  // blending, about 151.6 MB.
  const double largest = std::max({atSplit, atBlend, atPacking});
  std::printf("framework share / largest sum of buffers: %.3f\n", (peak - base) / largest);
  return 0;
}
