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

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {
size_t count(const fs::path& folder, const std::string& ext) {
  size_t n = 0;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(folder, ec))
    if (e.path().filename().string()[0] != '.' && (ext.empty() || e.path().extension() == ext)) ++n;
  return n;
}

long peakKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

struct Result {
  double jobsPerMinute;
  long peakKiB;
  size_t sheets, filed;
};

Result run(int jobs) {
  char t[] = "/tmp/zelo-bench-jobs-XXXXXX";
  fs::path home = mkdtemp(t);
  fs::path halden = home / "Halden", sheets = home / "sheets", staging = home / "staging";
  for (auto& d : {halden, sheets, staging, home / "config/zelo-halden", home / "state", home / "run"})
    fs::create_directories(d);
  fs::permissions(home / "run", fs::perms::owner_all);
  std::ofstream(home / "config/zelo-halden/settings.plist")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>prefUrlZeloHaldenFolder</key>"
         "<string>" << halden.string() << "</string><key>launchWithoutRelaunch</key><true/></dict></plist>\n";
  for (int i = 0; i < jobs; ++i) {
    std::string cmd = std::string(ZELO_SAMPLEJOB_BINARY) + " '" + staging.string() + "' job" + std::to_string(i) +
                      " --size 300x200 > /dev/null";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "cannot write job %d\n", i);
  }
  pid_t pid = fork();
  if (pid == 0) {
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("ZELO_USB_EMULATE", "DS620,DS620,DS620,DS620", 1);
    setenv("ZELO_USB_EMULATE_OUT", sheets.c_str(), 1);
    FILE* f = freopen((home / "stderr.txt").c_str(), "w", stderr);
    (void)f;
    execl(ZELO_HALDEN_BINARY, ZELO_HALDEN_BINARY, nullptr);
    _exit(127);
  }
  fs::path jobsFolder = halden / "Jobs To Be Printed---NEW";
  while (!fs::is_directory(jobsFolder)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the printers found and polled once
  auto start = Clock::now();
  for (int i = 0; i < jobs; ++i)
    fs::rename(staging / ("job" + std::to_string(i) + ".zeloprintjob"),
               jobsFolder / ("job" + std::to_string(i) + ".zeloprintjob"));
  fs::path printed = halden / "Jobs Printed---NEW", failed = halden / "Jobs Failed---NEW";
  auto limit = start + std::chrono::minutes(10);
  while (count(printed, "") + count(failed, "") < static_cast<size_t>(jobs) && Clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  Result r{jobs * 60.0 / seconds, peakKiB(pid), count(sheets, ".png"), count(printed, "")};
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
    once = once && r.sheets == static_cast<size_t>(jobs) && r.filed == static_cast<size_t>(jobs);
    rates.push_back(r.jobsPerMinute);
    peaks.push_back(r.peakKiB);
  }
  std::sort(rates.begin(), rates.end());
  std::sort(peaks.begin(), peaks.end());
  std::printf("median: %.1f jobs/minute, peak memory %.1f MiB; every job printed exactly once: %s\n",
              rates[rates.size() / 2], peaks[peaks.size() / 2] / 1024.0, once ? "yes" : "NO");
  return once ? 0 : 1;
}
