// bench_soak: the real zelo-halden (Release) on emulated printers of both families for a long run of
// jobs of mixed kinds, fed so that several are always in flight. Every 50 jobs filed it samples the
// process's resident memory, threads and open files; at the end it reports each as a series, the
// jobs a minute from the first drop to the last job filed, and checks that every job was printed once
// (one sheet each) or filed as refused, and that nothing was left in the jobs folder.
//
//   bench_soak [JOBS] [--every N] [--in-flight N] [--keep] [--program PATH]
//
// --program runs another build of zelo-halden (a sanitizer build, for its leak report at the end).
//
// The kinds, in a cycle of 20: DNP packages 6x4 (most), DS820 8x12 packages, page archives beside
// their pictures, old-format job files, CP-D80DW and CP-D90DW pages; one job in 100 arrives empty and
// is mended later (its record and picture follow), one in 100 carries a picture that is no image and
// is refused. The emulated DNP printers print a sheet in half a second from rolls that last.
//
// It fails (status 1) when a job is lost, printed twice or filed wrongly, or when after the first 100
// jobs (or a tenth of the run, if that is less) memory grows by 10 MiB or more, or threads or open
// files grow. Under a sanitizer build, the program's leak report is printed at the end.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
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

size_t count(const fs::path& folder, const std::string& ext = "") {
  size_t n = 0;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(folder, ec))
    if (e.path().filename().string()[0] != '.' && (ext.empty() || e.path().extension() == ext)) ++n;
  return n;
}

struct Sample {
  size_t filed;
  long residentKiB;
  long threads;
  size_t openFiles;
};

Sample sample(pid_t pid, size_t filed) {
  Sample s{filed, -1, -1, 0};
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) s.residentKiB = std::atol(line.c_str() + 6);
    if (line.rfind("Threads:", 0) == 0) s.threads = std::atol(line.c_str() + 8);
  }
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

}  // namespace

int main(int argc, char** argv) {
  size_t jobs = 1000, every = 50, inFlight = 6;
  bool keep = false;
  std::string program = ZELO_HALDEN_BINARY;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--every" && i + 1 < argc) every = std::strtoul(argv[++i], nullptr, 10);
    else if (a == "--in-flight" && i + 1 < argc) inFlight = std::strtoul(argv[++i], nullptr, 10);
    else if (a == "--keep") keep = true;
    else if (a == "--program" && i + 1 < argc) program = argv[++i];
    else if (std::isdigit(static_cast<unsigned char>(a[0]))) jobs = std::strtoul(a.c_str(), nullptr, 10);
    else {
      std::fprintf(stderr, "usage: %s [JOBS] [--every N] [--in-flight N] [--keep] [--program PATH]\n", argv[0]);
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
  const pid_t pid = where.start(program, printers);
  const fs::path jobsFolder = halden / "Jobs To Be Printed---NEW", printed = halden / "Jobs Printed---NEW",
                 failed = halden / "Jobs Failed---NEW";
  // Started when it watches the folder and the printers have been found.
  const auto startLimit = Clock::now() + std::chrono::minutes(2);
  while (readFile(home / "stderr.txt").find("handleFileEventpaths") == std::string::npos && Clock::now() < startLimit)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::seconds(2));

  std::vector<Sample> samples{sample(pid, 0)};
  const auto start = Clock::now();
  // A run stops when no job has been filed for two minutes: a job that hangs is reported, not waited out.
  auto lastFiled = start;
  size_t next = 0, filed = 0;
  std::vector<size_t> pending;      // dropped, not filed
  std::vector<size_t> toMend;       // dropped empty, members still in staging
  bool exited = false;
  while (filed < jobs && Clock::now() < lastFiled + std::chrono::minutes(2)) {
    // Keep the jobs folder fed.
    while (next < jobs && pending.size() < inFlight) {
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
      if (next >= *it + 3 || next == jobs || pending.size() >= inFlight) {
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
        ++filed;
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
  // Filing moves the files first; the rescan that follows lets the job go. Idle, it settles.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  Sample idle = exited ? Sample{filed, -1, -1, 0} : sample(pid, filed);
  int status = 0;
  if (!exited) {
    kill(pid, SIGTERM);
    waitpid(pid, &status, 0);
  }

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

  const double seconds = std::chrono::duration<double>(end - start).count();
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
  std::printf("%zu jobs in %.1f s: %.1f jobs a minute from the first drop to the last filed; drop to filed: median "
              "%.2f s, slowest %.2f s\n",
              filed, seconds, filed * 60.0 / seconds, latencies.empty() ? 0.0 : latencies[latencies.size() / 2],
              latencies.empty() ? 0.0 : latencies.back());
  std::printf("printed %zu, refused %zu, filed wrongly %zu, not filed %zu; sheets %zu; left in the jobs folder %zu; "
              "exit status %d\n",
              printedOnce, refused, wrong, lost, sheetCount, left,
              exited ? -1 : (WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)));

  bool ok = !exited && lost == 0 && wrong == 0 && sheetCount == printedOnce && left == 0;
  // The run after its first hundred jobs (a tenth of a short run).
  const size_t settled = std::min<size_t>(100, std::max<size_t>(jobs / 10, 1));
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
    const double growth = (maxKiB - base->residentKiB) / 1024.0;
    std::printf("after %zu jobs: %.1f MiB; most after that %.1f MiB (growth %.1f MiB); threads at most %ld before, "
                "%ld after; open files at most %zu before, %zu after\n",
                base->filed, base->residentKiB / 1024.0, maxKiB / 1024.0, growth, maxBefore, maxThreads,
                maxFilesBefore, maxFiles);
    ok = ok && growth < 10 && maxThreads <= maxBefore && maxFiles <= maxFilesBefore;
  }
  const std::string log = readFile(home / "stderr.txt");
  if (size_t at = log.find("ERROR: LeakSanitizer"); at != std::string::npos) {
    std::printf("leaks reported by the program:\n%s\n", log.substr(at).c_str());
    ok = false;
  }
  std::printf("every job printed once or filed as refused, nothing left, nothing growing: %s\n", ok ? "yes" : "NO");
  if (keep || !ok) std::printf("left for inspection: %s\n", home.c_str());
  else fs::remove_all(home);
  return ok ? 0 : 1;
}
