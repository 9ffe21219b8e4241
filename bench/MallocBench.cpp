// bench_malloc: what the program's fixed mmap threshold (set at its start) costs and saves.
// The same soak run of the real zelo-halden (bench_soak: the same jobs, printers and pacing) is run
// with the threshold as the program sets it (A) and with the program's mallopt call made to do
// nothing, leaving glibc's rising threshold (B), or setting B_THRESHOLD bytes instead; both preload
// the same shim, which only B's environment tells what to do. Runs are interleaved (A B A B ...); it reports each run and
// the medians of the per-pair ratios B/A of the program's processor time, the run's length, its peak
// resident memory and its resident memory at rest at the end, and the machine's load before and after.
//
//   bench_malloc [PAIRS] [JOBS] [B_THRESHOLD]     (5 pairs of 100 jobs, glibc's own, by default)
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Figures.h"

namespace {

using bench::loadAverage;
using bench::median;

// Runs bench_soak and returns the fields of its "figures:" line.
std::optional<std::map<std::string, double>> soak(size_t jobs, const std::string& how) {
  char out[] = "/tmp/zelo-bench-malloc-XXXXXX";
  const int fd = mkstemp(out);
  if (fd < 0) return std::nullopt;
  std::vector<std::string> args{BENCH_SOAK_BINARY, std::to_string(jobs), "--env", std::string("LD_PRELOAD=") + MALLOPT_SHIM,
                                "--env", "ZELO_BENCH_MALLOPT=" + how};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fd, 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(fd);
  int status = 0;
  waitpid(pid, &status, 0);
  std::ifstream in(out);
  std::string line, figures;
  while (std::getline(in, line))
    if (line.rfind("figures: ", 0) == 0) figures = line.substr(9);
  std::filesystem::remove(out);
  if (figures.empty()) return std::nullopt;
  std::map<std::string, double> f;
  std::istringstream words(figures);
  for (std::string w; words >> w;)
    if (auto eq = w.find('='); eq != std::string::npos) f[w.substr(0, eq)] = std::atof(w.c_str() + eq + 1);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const int pairs = argc > 1 ? std::atoi(argv[1]) : 5;
  const size_t jobs = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 100;
  const long bThreshold = argc > 3 ? std::atol(argv[3]) : 0;
  if (pairs < 1 || jobs < 20 || bThreshold < 0) {
    std::fprintf(stderr, "usage: %s [PAIRS] [JOBS >= 20] [B_THRESHOLD]\n", argv[0]);
    return 2;
  }
  const std::string bName = bThreshold ? "fixed at " + std::to_string(bThreshold / 1024) + " KiB (B)" : "glibc's own (B)";
  std::printf("machine load at the start: %s on %u cores\n", loadAverage().c_str(), std::thread::hardware_concurrency());
  std::printf("%-4s %-28s %8s %8s %10s %10s %5s\n", "run", "mmap threshold", "cpu s", "run s", "peak MiB", "rest MiB",
              "jobs");
  std::vector<double> cpu, run, peak, rest;
  bool allJobs = true;
  for (int i = 0; i < pairs; ++i) {
    std::optional<std::map<std::string, double>> r[2];
    for (int b = 0; b < 2; ++b) {
      r[b] = soak(jobs, b == 0 ? "pass" : bThreshold ? std::to_string(bThreshold) : "ignore");
      if (!r[b]) {
        std::printf("%-4d %-28s the run gave no figures\n", i + 1, b ? bName.c_str() : "the program's (A)");
        allJobs = false;
        continue;
      }
      auto& f = *r[b];
      std::printf("%-4d %-28s %8.1f %8.1f %10.1f %10.1f %5s\n", i + 1, b ? bName.c_str() : "the program's (A)",
                  f["cpu"], f["seconds"], f["peak_kib"] / 1024, f["rest_end_kib"] / 1024, f["jobs_ok"] ? "ok" : "LOST");
      std::fflush(stdout);
      allJobs = allJobs && f["jobs_ok"] != 0;
    }
    if (!r[0] || !r[1]) continue;
    auto& a = *r[0];
    auto& b = *r[1];
    cpu.push_back(b["cpu"] / a["cpu"]);
    run.push_back(b["seconds"] / a["seconds"]);
    peak.push_back(b["peak_kib"] / a["peak_kib"]);
    rest.push_back(b["rest_end_kib"] / a["rest_end_kib"]);
  }
  std::printf("medians of %zu pairs of %zu jobs, B/A: processor time %.3f, run %.3f, peak resident %.3f, resident at "
              "rest at the end %.3f\n",
              cpu.size(), jobs, median(cpu), median(run), median(peak), median(rest));
  std::printf("machine load at the end: %s\n", loadAverage().c_str());
  return allJobs ? 0 : 1;
}
