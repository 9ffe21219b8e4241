// Runs one scenario of the log-file capture, which cannot be undone, for LogFileTest. Exits 0 when
// what the scenario waits for came about, 1 otherwise. The test checks the files and the console.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <vector>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/dispatch/Dispatch.h"
#include "support/Logger.h"

extern char** environ;

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer gives each thread it starts a signal stack of its own; without them, as in the build
// users run, an overflow on a queue thread is reported only on the stack the program gave that thread.
extern "C" const char* __asan_default_options() { return "use_sigaltstack=0"; }
#endif

namespace {

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

bool contains(const std::string& path, const std::string& text) { return slurp(path).find(text) != std::string::npos; }

off_t sizeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

void say(const std::string& text) { (void)!::write(2, text.data(), text.size()); }

// Also pumps the main queue, where the channels report their clean-ups.
bool waitFor(const std::function<bool()>& pred) { return dispatch::runMainQueueUntil(pred, 30); }

// The capture processes this program started (one at a time, but a new one after each end).
std::vector<pid_t> children() {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc/self/task");
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/children");
    for (pid_t pid; f >> pid;) out.push_back(pid);
  }
  ::closedir(d);
  return out;
}

pid_t capture() {
  auto c = children();
  return c.size() == 1 ? c[0] : -1;
}

// A figure of /proc/<pid>/status, in KiB.
long statusKiB(pid_t pid, const std::string& key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  return -1;
}

bool sameFile(int a, int b) {
  struct stat x {}, y {};
  return ::fstat(a, &x) == 0 && ::fstat(b, &y) == 0 && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

// Kept from being a loop or inlined: each call takes a frame of its own, until the stack is full.
__attribute__((noinline)) int deeper(int n) {
  volatile char frame[512];
  frame[n % sizeof frame] = static_cast<char>(n);
  return deeper(n + 1) + frame[0];
}

// The processor's own division, not the sanitizer's report of it.
__attribute__((noinline, no_sanitize("undefined"))) int divide(volatile int a, volatile int b) { return a / b; }

bool stdinClosed() {
  pollfd p{0, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char c;
  return ::read(0, &c, 1) <= 0;
}

}  // namespace

int main(int argc, char** argv) {
  Logger::runCaptureIfAsked(argc, argv);
  std::string scenario = argc > 1 ? argv[1] : "";
  std::string log = Logger::defaultLogFileWithinSubdirectory("Zelo").value_or("");
  std::string old = log.substr(0, log.size() - 4) + ".old.log";
  Logger::setBannerProvider([] { return std::string("BANNER-TEXT\n"); });

  if (scenario == "capture" || scenario == "capture-default") {
    if (scenario == "capture-default") {
      Logger::setLogFile(std::nullopt);
      log = Logger::defaultLogFile().value_or("");
    } else {
      Logger::setLogFile(log);
    }
    fprintf(stderr, "fprintf-line\n");
    Logger::setError("logger-line");
    // Another program that inherits standard error.
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, 2, 1);
    const char* echoArgs[] = {"echo", "child-process-line", nullptr};
    pid_t pid;
    if (posix_spawn(&pid, "/bin/echo", &fa, nullptr, const_cast<char**>(echoArgs), environ) == 0)
      waitpid(pid, nullptr, 0);
    posix_spawn_file_actions_destroy(&fa);
    Logger::flush();
    say("END-MARK\n");
    return waitFor([&] { return contains(log, "END-MARK"); }) && Logger::logFile() == log ? 0 : 1;
  }

  if (scenario == "roll") {
    Logger::setLogFile(log);
    say("crossing-line\n");
    if (!waitFor([&] { return sizeOf(old) >= off_t(Logger::kLogFileRollSize) && contains(log, "BANNER-TEXT"); }))
      return 1;
    say("in-new-file\n");
    return waitFor([&] { return contains(log, "in-new-file"); }) ? 0 : 1;
  }

  if (scenario == "rename-fails") {
    Logger::setLogFile(log);
    say("crossing-line\n");
    if (!waitFor([&] { return sizeOf(log) < (1 << 20) && contains(log, "BANNER-TEXT"); })) return 1;
    for (int i = 1; i <= 3; ++i) say("after" + std::to_string(i) + "\n");
    return waitFor([&] { return contains(log, "after3"); }) ? 0 : 1;
  }

  if (scenario == "unwritable") {
    Logger::setLogFile(log);
    for (int i = 0; i < 20; ++i) say("line-" + std::to_string(i) + "\n");
    say("END-MARK\n");
    return waitFor(stdinClosed) ? 0 : 1;
  }

  if (scenario == "capture-ends") {
    Logger::setLogFile(log);
    say("before\n");
    Logger::flush();
    int capturePipe = ::dup(2);
    // Ended twice, it begins again each time; what was written meanwhile waits in the pipe.
    for (int i = 1; i <= 2; ++i) {
      pid_t first = capture();
      if (first < 0 || ::kill(first, SIGKILL) != 0) return 2;
      say("while-ended-" + std::to_string(i) + "\n");
      // Looked at once: the old capture, collected between two looks, would pass for a new one.
      if (!waitFor([&] {
            pid_t now = capture();
            return now > 0 && now != first;
          }))
        return 3;
      // A sync asked as soon as the new capture is there waits for it: what the pipe held is in the file.
      Logger::flush();
      if (!contains(log, "while-ended-" + std::to_string(i))) return 8;
      say("after-" + std::to_string(i) + "\n");
      // The restart's own line too: it is logged once the new capture runs, and the next end would
      // send it to the console alone.
      auto begunAgain = [&] {
        const std::string text = slurp(log);
        int n = 0;
        for (size_t at = text.find(": it begins again"); at != std::string::npos; at = text.find(": it begins again", at + 1)) ++n;
        return n >= i;
      };
      if (!waitFor([&] { return contains(log, "after-" + std::to_string(i)) && begunAgain(); })) return 4;
      // On the console too before the next end: a capture's console copy ends with it.
      Logger::flush();
    }
    // The third end within the minute: standard error goes back to the console, and writers never block.
    if (::kill(capture(), SIGKILL) != 0) return 5;
    if (!waitFor([&] { return !sameFile(2, capturePipe); })) return 6;
    // Standard error is the console's before the line that tells it reaches the log.
    if (!waitFor([&] { return contains(log, "standard error no longer captured"); })) return 7;
    std::string big(256 * 1024, 'z');
    say(big + "\nEND-CONSOLE\n");
    return 0;
  }

  if (scenario == "removed" || scenario == "renamed" || scenario == "replaced") {
    Logger::setLogFile(log);
    say("first-line\n");
    Logger::flush();
    if (scenario == "removed") std::filesystem::remove(log);
    if (scenario == "renamed") std::filesystem::rename(log, log + ".moved");
    if (scenario == "replaced") {
      std::ofstream(log + ".new") << "someone else's file\n";
      std::filesystem::rename(log + ".new", log);
    }
    for (int i = 0; i < 10; ++i) {
      say("later-" + std::to_string(i) + "\n");
      Logger::flush();
    }
    return contains(log, "later-9") ? 0 : 1;
  }

  if (scenario == "late-open") {
    Logger::setLogFile(log);
    say("while-unopenable\n");
    Logger::flush();
    // Room again: the file that stood where the log folder belongs is gone.
    std::filesystem::remove(std::filesystem::path(log).parent_path());
    say("after-room\n");
    Logger::flush();
    return contains(log, "after-room") ? 0 : 1;
  }

  if (scenario == "roll-race") {
    Logger::setLogFile(log);
    // Writers on several threads cross the limit together.
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
      writers.emplace_back([t] {
        for (int i = 0; i < 2000; ++i) say("race-" + std::to_string(t) + "-" + std::to_string(i) + "\n");
      });
    for (auto& w : writers) w.join();
    Logger::flush();
    return 0;
  }

  if (scenario == "stalled") {
    Logger::setLogFile(log);
    Logger::flush();
    pid_t c = capture();
    long selfBefore = statusKiB(getpid(), "VmRSS"), captureBefore = statusKiB(c, "VmRSS");
    // 32 MiB of lines of 100 bytes to a console that reads nothing.
    std::string line(100, 'b');
    line.back() = '\n';
    std::string chunk;
    for (int i = 0; i < 1000; ++i) chunk += line;
    for (int i = 0; i < 335; ++i) say(chunk);
    say("burst-done\n");
    Logger::flush();
    std::ofstream(std::filesystem::path(log).parent_path() / "memory.txt")
        << statusKiB(getpid(), "VmRSS") - selfBefore << " " << statusKiB(c, "VmHWM") - captureBefore << "\n";
    if (!waitFor(stdinClosed)) return 2;
    // Read again, the console takes whole lines once it has caught up, which the count of what it lost
    // says in the file; a line said before then is dropped like the burst, however slow the machine.
    if (!waitFor([&] {
          Logger::flush();
          return contains(log, "were not copied to the console");
        }))
      return 2;
    say("END-MARK\n");
    Logger::flush();
    return 0;
  }

  if (scenario.rfind("crash-", 0) == 0) {
    Logger::setLogFile(log);
    say("stderr-last-words\n");
    // Not flushed, and held up on its way: the crash itself has to wait for it.
    Logger::queueForWriting()->async([] { ::usleep(200 * 1000); });
    Logger::setError("logger-last-words");
    std::string how = scenario.substr(6);
    const std::string slow = "-slow-capture";
    if (how.size() > slow.size() && how.compare(how.size() - slow.size(), slow.size(), slow) == 0) {
      // The capture is held up for a moment: the program's end has to wait for it.
      how.resize(how.size() - slow.size());
      pid_t c = capture();
      ::kill(c, SIGSTOP);
      std::thread([c] {
        ::usleep(300 * 1000);
        ::kill(c, SIGCONT);
      }).detach();
    }
    if (how == "throw") {
      std::thread([] { throw std::runtime_error("the-reason-it-died"); }).join();
    } else if (how == "abort") {
      std::abort();

    } else if (how == "segv") {
      volatile uintptr_t address = 16;
      *reinterpret_cast<volatile int*>(address) = 1;
    } else if (how == "asan") {
      auto* p = new int[4];
      delete[] p;
      volatile int v = p[1];
      (void)v;
    } else if (how == "sent-bus") {
      // The process's signal may be taken by any of its threads: this one waits for the end it brings,
      // rather than return first.
      ::kill(getpid(), SIGBUS);
      for (;;) ::pause();
    } else if (how == "fpe") {
      return divide(1, 0);
    } else if (how == "ill") {
      __builtin_trap();
    } else if (how == "overflow-on-queue") {
      dispatch::Queue::makeSerial("overflow-queue")->async([] { deeper(0); });
      ::sleep(60);
    } else if (how == "exit") {
      // Lines still on their way when the program calls exit().
      for (int i = 0; i < 200; ++i) Logger::setError("exit-line-" + std::to_string(i));
      std::exit(1);
    } else if (how == "kill" || how == "kill-child-holds") {
      Logger::flush();
      if (how == "kill-child-holds") {
        // Another program that inherited standard error and outlives this one, silent.
        const char* sleepArgs[] = {"sleep", "60", nullptr};
        pid_t holder;
        if (posix_spawn(&holder, "/bin/sleep", nullptr, nullptr, const_cast<char**>(sleepArgs), environ) != 0) return 4;
      }
      std::string many;
      for (int i = 0; i < 5000; ++i) many += "killed-line-" + std::to_string(i) + "\n";
      say(many);
      ::kill(getpid(), SIGKILL);
    }
    return 3;
  }
  return 1;
}
