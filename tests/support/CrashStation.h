#pragma once
// A print station that is killed and started again: the real zelo-halden in a home of its own, on
// emulated printers that outlive it (their rolls keep what the sheets they wrote used), one job at a
// time so that every sheet belongs to the job in flight. It kills the program at a moment the caller
// chooses after the record of a start (of a given copy) appears, or lets it kill itself at a step of a
// filing (ZELO_TEST_CRASH), starts it again, and tells per job how many prints were made and where the
// job was filed. The crash-consistency test and bench_crash
// both run it.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/plist/Value.h"
#include "tests/support/ProgramEnvironment.h"

namespace zelotest {

class CrashStation {
 public:
  // binary: zelo-halden; samplejob: zelo-samplejob; printers: as ZELO_USB_EMULATE takes them.
  CrashStation(std::string binary, std::string samplejob, std::string printers)
      : binary_(std::move(binary)), samplejob_(std::move(samplejob)), printers_(std::move(printers)) {
    char t[] = "/tmp/zelo-crash-XXXXXX";
    home_ = ::mkdtemp(t);
    for (auto& d : {halden(), home_ / "config/zelo-halden", home_ / "state", home_ / "run", jobs()})
      std::filesystem::create_directories(d);
    std::filesystem::permissions(home_ / "run", std::filesystem::perms::owner_all);
    std::ofstream(home_ / "config/zelo-halden/settings.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>prefUrlZeloHaldenFolder</key><string>" << halden().string() << "</string>"
           "<key>launchWithoutRelaunch</key><true/></dict></plist>\n";
  }
  ~CrashStation() {
    stop(SIGKILL);
    if (removeHome) std::filesystem::remove_all(home_);
  }
  bool removeHome = true;

  std::filesystem::path home() const { return home_; }
  std::filesystem::path halden() const { return home_ / "Halden"; }
  std::filesystem::path jobs() const { return halden() / "Jobs To Be Printed---NEW"; }
  std::filesystem::path printed() const { return halden() / "Jobs Printed---NEW"; }
  std::filesystem::path failed() const { return halden() / "Jobs Failed---NEW"; }
  std::filesystem::path sheets() const { return home_ / "sheets"; }
  std::filesystem::path logFile() const { return home_ / "stderr.txt"; }
  std::string logText() const { return slurp(logFile()); }

  // Started and watching its jobs folder, with env added to its environment; false when it did not
  // get there in time.
  bool start(double seconds = 90, const std::vector<std::pair<std::string, std::string>>& env = {}) {
    const size_t before = logText().size();
    pid_ = ::fork();
    if (pid_ == 0) {
      setEmulatedProgramEnvironment(home_, printers_, sheets());
      for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
      FILE* f = ::freopen(logFile().c_str(), "a", stderr);
      (void)f;
      char* argv[] = {binary_.data(), nullptr};
      ::execv(argv[0], argv);
      ::_exit(127);
    }
    return waitFor([&] { return logText().find("handleFileEventpaths", before) != std::string::npos; }, seconds);
  }
  // Ends the program with the signal; its exit status (128 + signal for a kill), -1 when none.
  int stop(int signal) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, signal);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // Whether the program has ended by itself, its status then as stop() gives it.
  bool ended(int* status = nullptr) {
    if (pid_ <= 0) return true;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
    pid_ = -1;
    if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return true;
  }

  // A job written by the program's own page writer into the jobs folder.
  bool dropJob(const std::string& name, std::vector<std::string> options = {}) {
    std::vector<std::string> argv{samplejob_, jobs().string(), name};
    argv.insert(argv.end(), options.begin(), options.end());
    pid_t pid = ::fork();
    if (pid == 0) {
      FILE* f = ::freopen((home_ / "samplejob.txt").c_str(), "w", stdout);
      (void)f;
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  // Whether the journal holds the record of a start whose earlier passes made `made` copies.
  bool startRecorded(int64_t made) const {
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(home_ / "state/zelo-halden/journal", ec)) {
      if (e.path().extension() != ".journal") continue;
      auto v = zelo::readPlistFile(e.path().string());
      if (!v || v->string("kind") != std::optional<std::string>("starting")) continue;
      auto m = v->find("copiesMade");
      if (m && m->asInt() == made) return true;
    }
    return false;
  }

  // Whether the journal holds no record at all.
  bool journalEmpty() const {
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(home_ / "state/zelo-halden/journal", ec))
      if (e.path().extension() == ".journal") return false;
    return true;
  }

  // The prints the printers made in all: each sheet's copies.
  int64_t prints() const {
    int64_t n = 0;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(sheets(), ec)) {
      if (e.path().extension() != ".txt") continue;
      std::ifstream in(e.path());
      long copies = 1;
      for (std::string line; std::getline(in, line);)
        if (line.rfind("copies: ", 0) == 0) copies = std::max(1L, std::atol(line.c_str() + 8));
      n += copies;
    }
    return n;
  }

  enum class Filed { Nowhere, Printed, Failed, Waiting };
  Filed whereIs(const std::string& file) const {
    std::error_code ec;
    const bool p = std::filesystem::exists(printed() / file, ec), f = std::filesystem::exists(failed() / file, ec),
               w = std::filesystem::exists(jobs() / file, ec);
    if (p + f + w != 1) return p + f + w == 0 ? Filed::Nowhere : Filed::Waiting;
    return p ? Filed::Printed : f ? Filed::Failed : Filed::Waiting;
  }

  // Real time; polled every 2 ms.
  static bool waitFor(const std::function<bool()>& done, double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

 private:
  static std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string binary_, samplejob_, printers_;
  std::filesystem::path home_;
  pid_t pid_ = -1;
};

// One job killed once and filed: what it cost.
struct CrashOutcome {
  bool triggered = false;   // the start's record appeared and the kill was made
  bool restarted = false;
  CrashStation::Filed filed = CrashStation::Filed::Nowhere;
  int64_t prints = 0;       // made for this job, over both runs
  bool toldMayHavePrinted = false;
};

// Drops the job, waits for the record of the start after `made` copies, kills the program `delay`
// seconds later, starts it again and waits until the job is filed (or the time is up).
// whenSheetOut: the kill waits, after the start's record, for the printer to have made the sheet
// (so it took the page), and comes then rather than after the delay.
inline CrashOutcome killAroundStart(CrashStation& s, const std::string& name, const std::vector<std::string>& options,
                                    int64_t made, double delay, double seconds = 90, bool whenSheetOut = false) {
  CrashOutcome o;
  const int64_t before = s.prints();
  const std::string file = name + ".zeloprintjob";
  if (!s.dropJob(name, options)) return o;
  o.triggered = CrashStation::waitFor([&] { return s.startRecorded(made); }, seconds);
  if (o.triggered && whenSheetOut) o.triggered = CrashStation::waitFor([&] { return s.prints() > before; }, seconds);
  if (o.triggered) {
    std::this_thread::sleep_for(std::chrono::duration<double>(delay));
    s.stop(SIGKILL);
    o.restarted = s.start();
  }
  auto filed = [&] {
    auto w = s.whereIs(file);
    return w == CrashStation::Filed::Printed || w == CrashStation::Filed::Failed;
  };
  CrashStation::waitFor(filed, seconds);
  // The sheets of a filed page are all written: the page ended before it was filed.
  o.filed = s.whereIs(file);
  o.prints = s.prints() - before;
  o.toldMayHavePrinted = s.logText().find("Job " + file + " may have printed") != std::string::npos;
  return o;
}

}  // namespace zelotest
