#pragma once
// What the interleaved comparisons report besides their ratios.
#include <algorithm>
#include <cmath>
#include <fstream>
#include <string>
#include <vector>

namespace bench {

// The machine's load (the 1-minute average), which the ratios are fair under but the times are not.
inline std::string loadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string one;
  f >> one;
  return one.empty() ? "unknown" : one;
}

inline double median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace bench
