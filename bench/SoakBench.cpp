// bench_soak: the real zelo-halden (Release) on emulated printers of both families for a long run of
// jobs of mixed kinds, fed so that several are always in flight. Every 50 jobs filed it samples the
// process's resident memory, threads and open files; at the end it reports each as a series, the
// jobs a minute from the first drop to the last job filed, and checks that every job was printed once
// (one sheet each) or filed as refused, and that nothing was left in the jobs folder.
//
// Memory is compared at like moments, since a sample at a mark may fall while a CP-D90DW panorama's
// buffers are live or between pages: it is also read every 50 ms, and for each stretch of 50 jobs the
// least (the floor: what stays between pages) and the most (the peak) are kept; once the first 100
// jobs are filed, feeding stops until the program is idle and it is sampled at rest, as it is at the end.
//
//   bench_soak [JOBS] [--every N] [--in-flight N] [--keep] [--program PATH] [--env NAME=VALUE]...
//
// --program runs another build of zelo-halden (a sanitizer build, for its leak report at the end);
// --env adds to its environment. The last line, "figures: ...", is for bench_malloc.
//
// The kinds, in a cycle of 20: DNP packages 6x4 (most), DS820 8x12 packages, page archives beside
// their pictures, old-format job files, CP-D80DW and CP-D90DW pages; one job in 100 arrives empty and
// is mended later (its record and picture follow), one in 100 carries a picture that is no image and
// is refused. The emulated DNP printers print a sheet in half a second from rolls that last.
//
// It fails (status 1) when a job is lost, printed twice or filed wrongly, or when after the first 100
// jobs (or a tenth of the run, if that is less) memory grows by 10 MiB or more (at rest, or in the
// trend of the stretches' floors), or threads or open files grow. Under a sanitizer build, the program's leak report is printed at the end.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ProgramHome.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

bool run(std::vector<std::string> args) {
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Sample {
  size_t filed;
  long residentKiB;
  long threads;
  size_t openFiles;
};

using bench::count;
using bench::statusField;

Sample sample(pid_t pid, size_t filed) {
  Sample s{filed, statusField(pid, "VmRSS"), statusField(pid, "Threads"), 0};
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    ++s.openFiles;
  return s;
}

// One job: the files it is dropped as (renamed from the staging folder in this order), the name it is
// filed under, and whether it is to print.
struct Job {
  std::string name, kind;
  std::vector<std::string> files;  // names in the staging folder, dropped in order
  std::vector<std::string> writeOnDrop;  // or the command that writes it into the jobs folder
  std::string filedAs;             // the entry looked for in the printed and failed folders
  bool prints = true;
  bool mended = false;             // dropped empty first, its record and picture later
  std::optional<Clock::time_point> dropped, filed;
  bool filedAsPrinted = false;
};

// Resident memory read every 50 ms while the jobs go through: the least and the most of each stretch
// of `every` jobs, indexed by the jobs filed when it was read. Not read while the program rests.
class Watch {
 public:
  struct Stretch {
    long leastKiB = -1, mostKiB = -1;
  };
  Watch(pid_t pid, size_t every) : pid_(pid), every_(every), thread_([this] { run(); }) {}
  ~Watch() {
    stop_ = true;
    thread_.join();
  }
  std::atomic<size_t> filed{0};
  std::atomic<bool> resting{false};
  std::vector<Stretch> stretches() {
    std::lock_guard<std::mutex> l(m_);
    return stretches_;
  }

 private:
  void run() {
    while (!stop_) {
      if (!resting) {
        const size_t at = filed / every_;
        const long kib = statusField(pid_, "VmRSS");
        std::lock_guard<std::mutex> l(m_);
        if (kib > 0) {
          if (stretches_.size() <= at) stretches_.resize(at + 1);
          Stretch& s = stretches_[at];
          s.leastKiB = s.leastKiB < 0 ? kib : std::min(s.leastKiB, kib);
          s.mostKiB = std::max(s.mostKiB, kib);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  const pid_t pid_;
  const size_t every_;
  std::mutex m_;
  std::vector<Stretch> stretches_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  size_t jobs = 1000, every = 50, inFlight = 6;
  bool keep = false;
  std::string program = ZELO_HALDEN_BINARY;
  std::vector<std::pair<std::string, std::string>> env;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--every" && i + 1 < argc) every = std::strtoul(argv[++i], nullptr, 10);
    else if (a == "--in-flight" && i + 1 < argc) inFlight = std::strtoul(argv[++i], nullptr, 10);
    else if (a == "--keep") keep = true;
    else if (a == "--program" && i + 1 < argc) program = argv[++i];
    else if (a == "--env" && i + 1 < argc && std::strchr(argv[i + 1], '=')) {
      const std::string e = argv[++i];
      env.emplace_back(e.substr(0, e.find('=')), e.substr(e.find('=') + 1));
    }
    else if (std::isdigit(static_cast<unsigned char>(a[0]))) jobs = std::strtoul(a.c_str(), nullptr, 10);
    else {
      std::fprintf(stderr, "usage: %s [JOBS] [--every N] [--in-flight N] [--keep] [--program PATH] [--env NAME=VALUE]...\n", argv[0]);
      return 2;
    }
  }
  every = std::max<size_t>(every, 1);

  const bench::ProgramHome where("zelo-bench-soak", "<key>prefKeepAllPrintedJobs</key><true/>");
  const fs::path home = where.home, halden = where.halden, sheets = where.sheets, staging = home / "staging";
  fs::create_directories(staging);

  // ---- the jobs, written before the program starts
  std::printf("writing %zu jobs...\n", jobs);
  std::fflush(stdout);
  std::vector<Job> all;
  const std::string sampleJob = ZELO_SAMPLEJOB_BINARY;
  for (size_t i = 0; i < jobs; ++i) {
    Job j;
    j.name = "job" + std::to_string(i);
    std::vector<std::string> args{sampleJob, staging.string(), j.name, "--size", "1800x1200"};
    const size_t k = i % 20;
    if (i % 100 == 77) {
      j.kind = "refused";
      j.prints = false;
    } else if (i % 100 == 50) {
      j.kind = "mended";
      j.mended = true;
    } else if (k == 3) {
      j.kind = "page archive";
      args.push_back("--archive-only");
    } else if (k == 7) {
      j.kind = "old format";
      args.push_back("--archive-only");
    } else if (k == 5 || k == 15) {
      j.kind = "CP-D80DW page";
      args.push_back("--mitsubishi");
    } else if (k == 11) {
      j.kind = "CP-D90DW page";
      args.insert(args.end(), {"--mitsubishi", "--multicut", "128"});
    } else if (k == 13) {
      j.kind = "DS820 8x12";
      args.insert(args.end(), {"--media", "51", "--multicut", "7"});
    } else {
      j.kind = "DNP package";
    }
    if (j.kind == "page archive") {
      // The archive names its picture by its full path: written into the jobs folder when dropped.
      args[1] = (halden / "Jobs To Be Printed---NEW").string();
      j.writeOnDrop = args;
      j.filedAs = j.name + ".printpage";
      all.push_back(std::move(j));
      continue;
    }
    if (!run(args)) {
      std::fprintf(stderr, "cannot write %s\n", j.name.c_str());
      return 1;
    }
    if (j.kind == "old format") {
      fs::remove(staging / (j.name + ".printpage"));
      std::ofstream(staging / (j.name + ".plist"))
          << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
             "<key>printer</key><integer>54</integer>"
             "<key>inputImages</key><array><string>" << j.name << ".png</string></array>"
             "<key>mediaSettings</key><dict><key>mediaType</key><integer>4</integer><key>cutInHalf</key>"
             "<integer>0</integer></dict><key>printQuantity</key><integer>1</integer></dict></plist>\n";
      j.files = {j.name + ".png", j.name + ".plist"};
      j.filedAs = j.name + ".plist";
    } else {
      j.files = {j.name + ".zeloprintjob"};
      j.filedAs = j.name + ".zeloprintjob";
      if (!j.prints) {
        std::ofstream(staging / j.filedAs / "Contents" / (j.name + ".png"), std::ios::trunc) << "no picture at all";
      }
    }
    all.push_back(std::move(j));
  }

  // ---- the program
  const std::string printers =
      "DS620:prints=99999:seconds-per-print=0.5,DS620:prints=99999:seconds-per-print=0.5,"
      "DS820:prints=99999:seconds-per-print=0.5,CP-D80DW,CP-D90DW";
  const pid_t pid = where.start(program, printers, env);
  const fs::path jobsFolder = halden / "Jobs To Be Printed---NEW", printed = halden / "Jobs Printed---NEW",
                 failed = halden / "Jobs Failed---NEW";
  // Started when it watches the folder and the printers have been found.
  const auto startLimit = Clock::now() + std::chrono::minutes(2);
  while (readFile(home / "stderr.txt").find("handleFileEventpaths") == std::string::npos && Clock::now() < startLimit)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::seconds(2));

  // The run after its first hundred jobs (a tenth of a short run).
  const size_t settled = std::min<size_t>(100, std::max<size_t>(jobs / 10, 1));
  std::vector<Sample> samples{sample(pid, 0)};
  std::optional<Sample> restAtSettled;
  std::optional<Clock::time_point> drainFrom;
  Clock::duration rested{};  // from the last drop before the rest to the first after it
  Watch watch(pid, every);
  const auto start = Clock::now();
  // A run stops when no job has been filed for two minutes: a job that hangs is reported, not waited out.
  auto lastFiled = start;
  size_t next = 0, filed = 0;
  std::vector<size_t> pending;      // dropped, not filed
  std::vector<size_t> toMend;       // dropped empty, members still in staging
  bool exited = false;
  while (filed < jobs && Clock::now() < lastFiled + std::chrono::minutes(2)) {
    // Once the first jobs are filed, the program is let go idle and sampled at rest.
    const bool draining = filed >= settled && !restAtSettled && filed < jobs;
    if (draining && !drainFrom) {
      drainFrom = Clock::now();
      watch.resting = true;  // fewer pages in flight: not like the rest of its stretch
    }
    if (draining && pending.empty()) {
      std::this_thread::sleep_for(std::chrono::seconds(3));
      restAtSettled = sample(pid, filed);
      watch.resting = false;
      rested = Clock::now() - *drainFrom;
      lastFiled = Clock::now();
      continue;
    }
    // Keep the jobs folder fed.
    while (!draining && next < jobs && pending.size() < inFlight) {
      Job& j = all[next];
      if (j.mended) {
        fs::create_directories(jobsFolder / j.filedAs / "Contents");
        toMend.push_back(next);
      } else if (!j.writeOnDrop.empty()) {
        if (!run(j.writeOnDrop)) std::fprintf(stderr, "cannot write %s\n", j.name.c_str());
      } else {
        for (auto& f : j.files) fs::rename(staging / f, jobsFolder / f);
      }
      j.dropped = Clock::now();
      pending.push_back(next++);
    }
    // A mended job gets its record and picture once three more jobs went in after it (or none can).
    for (auto it = toMend.begin(); it != toMend.end();) {
      Job& j = all[*it];
      if (next >= *it + 3 || next == jobs || pending.size() >= inFlight || draining) {
        fs::rename(staging / j.filedAs / "Contents" / (j.name + ".png"), jobsFolder / j.filedAs / "Contents" / (j.name + ".png"));
        fs::rename(staging / j.filedAs / "printpage.printpage", jobsFolder / j.filedAs / "printpage.printpage");
        it = toMend.erase(it);
      } else {
        ++it;
      }
    }
    for (auto it = pending.begin(); it != pending.end();) {
      Job& j = all[*it];
      const bool inPrinted = fs::exists(printed / j.filedAs), inFailed = fs::exists(failed / j.filedAs);
      if (inPrinted || inFailed) {
        j.filed = lastFiled = Clock::now();
        j.filedAsPrinted = inPrinted;
        watch.filed = ++filed;
        if (filed % every == 0) samples.push_back(sample(pid, filed));
        it = pending.erase(it);
      } else {
        ++it;
      }
    }
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      exited = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto end = Clock::now();
  watch.resting = true;
  const std::vector<Watch::Stretch> stretches = watch.stretches();
  // Filing moves the files first; the rescan that follows lets the job go. Idle, it settles.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  Sample idle = exited ? Sample{filed, -1, -1, 0} : sample(pid, filed);
  const long peakKiB = exited ? -1 : statusField(pid, "VmHWM");
  int status = 0;
  rusage usage{};
  if (!exited) {
    kill(pid, SIGTERM);
    wait4(pid, &status, 0, &usage);
  }
  auto secs = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  const double cpu = secs(usage.ru_utime) + secs(usage.ru_stime);

  // ---- the figures
  auto series = [&](const char* title, auto value) {
    std::printf("%-22s", title);
    for (auto& s : samples) std::printf(" %s", value(s).c_str());
    std::printf("  | idle at the end: %s\n", value(idle).c_str());
  };
  series("jobs filed", [](const Sample& s) { return std::to_string(s.filed); });
  series("resident memory MiB", [](const Sample& s) {
    char b[32];
    std::snprintf(b, sizeof b, "%.1f", s.residentKiB / 1024.0);
    return std::string(b);
  });
  series("threads", [](const Sample& s) { return std::to_string(s.threads); });
  series("open files", [](const Sample& s) { return std::to_string(s.openFiles); });
  // The stretch that ends at the last job holds only that moment.
  const size_t stretchCount = std::min(stretches.size(), (jobs + every - 1) / every);
  auto stretchSeries = [&](const char* title, auto value) {
    std::printf("%-22s", title);
    for (size_t k = 0; k < stretchCount; ++k) std::printf(" %s", value(k).c_str());
    std::printf("\n");
  };
  auto mib = [](long kib) {
    char b[32];
    std::snprintf(b, sizeof b, "%.1f", kib / 1024.0);
    return std::string(b);
  };
  stretchSeries("stretch from job", [&](size_t k) { return std::to_string(k * every); });
  stretchSeries("least resident MiB", [&](size_t k) { return mib(stretches[k].leastKiB); });
  stretchSeries("most resident MiB", [&](size_t k) { return mib(stretches[k].mostKiB); });
  if (restAtSettled)
    std::printf("at rest after %zu jobs: %.1f MiB, %ld threads, %zu open files; at rest at the end: %.1f MiB, %ld "
                "threads, %zu open files\n",
                restAtSettled->filed, restAtSettled->residentKiB / 1024.0, restAtSettled->threads,
                restAtSettled->openFiles, idle.residentKiB / 1024.0, idle.threads, idle.openFiles);

  const double seconds = std::chrono::duration<double>(end - start - rested).count();
  std::vector<double> latencies;
  size_t printedOnce = 0, refused = 0, wrong = 0, lost = 0;
  for (auto& j : all) {
    if (!j.filed) {
      if (j.dropped) std::printf("not filed: %s (%s), dropped\n", j.name.c_str(), j.kind.c_str());
      ++lost;
      continue;
    }
    latencies.push_back(std::chrono::duration<double>(*j.filed - *j.dropped).count());
    if (j.filedAsPrinted != j.prints) {
      ++wrong;
      std::printf("wrongly filed: %s (%s) as %s\n", j.name.c_str(), j.kind.c_str(), j.filedAsPrinted ? "printed" : "failed");
    } else if (j.prints) {
      ++printedOnce;
    } else {
      ++refused;
    }
  }
  std::sort(latencies.begin(), latencies.end());
  const size_t sheetCount = count(sheets, ".png"), left = count(jobsFolder);
  std::printf("%zu jobs in %.1f s: %.1f jobs a minute from the first drop to the last filed (less %.1f s to rest once); "
              "drop to filed: median %.2f s, slowest %.2f s\n",
              filed, seconds, filed * 60.0 / seconds, std::chrono::duration<double>(rested).count(),
              latencies.empty() ? 0.0 : latencies[latencies.size() / 2], latencies.empty() ? 0.0 : latencies.back());
  std::printf("the program: %.1f s of processor time (user and system), peak resident memory %.1f MiB\n", cpu,
              peakKiB / 1024.0);
  std::printf("printed %zu, refused %zu, filed wrongly %zu, not filed %zu; sheets %zu; left in the jobs folder %zu; "
              "exit status %d\n",
              printedOnce, refused, wrong, lost, sheetCount, left,
              exited ? -1 : (WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)));

  const bool jobsOk = !exited && lost == 0 && wrong == 0 && sheetCount == printedOnce && left == 0;
  bool ok = jobsOk;
  // Like with like: at rest after the settled jobs against at rest at the end; and the stretches'
  // floors and peaks, which vary with what happens to be in flight, as a trend: the median of the last
  // quarter of the stretches after the settled jobs against that of their first quarter. A leak raises
  // the rest and the floors; the peaks are the working set of the busiest moment, and shown.
  long restGrowthKiB = 0, floorGrowthKiB = 0, peakGrowthKiB = 0;
  if (restAtSettled && !exited) restGrowthKiB = idle.residentKiB - restAtSettled->residentKiB;
  const size_t firstStretch = (settled + every - 1) / every;
  if (firstStretch + 1 < stretchCount) {
    const size_t n = stretchCount - firstStretch, q = std::max<size_t>(n / 4, 1);
    auto trend = [&](long Watch::Stretch::*field) {
      auto median = [&](size_t from) {
        std::vector<long> v;
        for (size_t k = from; k < from + q; ++k) v.push_back(stretches[k].*field);
        std::sort(v.begin(), v.end());
        return q % 2 ? v[q / 2] : (v[q / 2 - 1] + v[q / 2]) / 2;
      };
      return median(stretchCount - q) - median(firstStretch);
    };
    floorGrowthKiB = trend(&Watch::Stretch::leastKiB);
    peakGrowthKiB = trend(&Watch::Stretch::mostKiB);
    std::printf("growth after %zu jobs: floors %.1f MiB and peaks %.1f MiB (medians of the last %zu stretches "
                "against the first %zu)\n",
                firstStretch * every, floorGrowthKiB / 1024.0, peakGrowthKiB / 1024.0, q, q);
    ok = ok && floorGrowthKiB < 10 * 1024;
  }
  // A run too short for stretches after its settled jobs still has its two rests.
  if (restAtSettled && !exited) {
    std::printf("growth at rest after %zu jobs: %.1f MiB\n", restAtSettled->filed, restGrowthKiB / 1024.0);
    ok = ok && restGrowthKiB < 10 * 1024;
  }
  auto base = std::find_if(samples.begin(), samples.end(), [&](const Sample& s) { return s.filed >= settled; });
  if (base != samples.end() && base + 1 != samples.end()) {
    long maxKiB = 0, maxThreads = 0;
    size_t maxFiles = 0;
    for (auto it = base + 1; it != samples.end(); ++it) {
      maxKiB = std::max(maxKiB, it->residentKiB);
      maxThreads = std::max(maxThreads, it->threads);
      maxFiles = std::max(maxFiles, it->openFiles);
    }
    long maxBefore = 0;
    size_t maxFilesBefore = 0;
    for (auto it = samples.begin(); it != base + 1; ++it) {
      maxBefore = std::max(maxBefore, it->threads);
      maxFilesBefore = std::max(maxFilesBefore, it->openFiles);
    }
    std::printf("sampled every %zu jobs: after %zu jobs %.1f MiB, most after that %.1f MiB (not a like moment); "
                "threads at most %ld before, %ld after; open files at most %zu before, %zu after\n",
                every, base->filed, base->residentKiB / 1024.0, maxKiB / 1024.0, maxBefore, maxThreads, maxFilesBefore,
                maxFiles);
    ok = ok && maxThreads <= maxBefore && maxFiles <= maxFilesBefore;
  }
  const std::string log = readFile(home / "stderr.txt");
  if (size_t at = log.find("ERROR: LeakSanitizer"); at != std::string::npos) {
    std::printf("leaks reported by the program:\n%s\n", log.substr(at).c_str());
    ok = false;
  }
  std::printf("every job printed once or filed as refused, nothing left, nothing growing: %s\n", ok ? "yes" : "NO");
  std::printf("figures: filed=%zu seconds=%.2f cpu=%.2f peak_kib=%ld rest_settled_kib=%ld rest_end_kib=%ld "
              "floor_growth_kib=%ld peak_growth_kib=%ld jobs_ok=%d ok=%d\n",
              filed, seconds, cpu, peakKiB, restAtSettled ? restAtSettled->residentKiB : -1L, idle.residentKiB,
              floorGrowthKiB, peakGrowthKiB, jobsOk ? 1 : 0, ok ? 1 : 0);
  if (keep || !ok) std::printf("left for inspection: %s\n", home.c_str());
  else fs::remove_all(home);
  return ok ? 0 : 1;
}
