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
#include <fstream>
#include <sstream>
#include <string>

#include "platform/dispatch/Dispatch.h"
#include "support/Logger.h"

extern char** environ;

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

// The descriptor the capture reads: the other end of the pipe that standard error now is.
int captureReadFd() {
  char self[64];
  ssize_t n = ::readlink("/proc/self/fd/2", self, sizeof self - 1);
  if (n <= 0) return -1;
  self[n] = 0;
  DIR* d = ::opendir("/proc/self/fd");
  int found = -1;
  while (dirent* e = ::readdir(d)) {
    int fd = atoi(e->d_name);
    if (fd <= 2) continue;
    char link[64];
    ssize_t m = ::readlink(("/proc/self/fd/" + std::string(e->d_name)).c_str(), link, sizeof link - 1);
    if (m <= 0) continue;
    link[m] = 0;
    int fl = ::fcntl(fd, F_GETFL);
    if (!strcmp(link, self) && fl >= 0 && (fl & O_ACCMODE) == O_RDONLY) found = fd;
  }
  ::closedir(d);
  return found;
}

bool sameFile(int a, int b) {
  struct stat x {}, y {};
  return ::fstat(a, &x) == 0 && ::fstat(b, &y) == 0 && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

bool stdinClosed() {
  pollfd p{0, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char c;
  return ::read(0, &c, 1) <= 0;
}

}  // namespace

int main(int argc, char** argv) {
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

  if (scenario == "read-error") {
    auto clock = std::make_shared<dispatch::ManualClock>();
    dispatch::setClock(clock);
    Logger::setLogFile(log);
    say("before\n");
    if (!waitFor([&] { return contains(log, "before"); })) return 1;
    int readFd = captureReadFd();
    int pipeEnd = ::dup(readFd);
    int capturePipe = ::dup(2);
    int folder = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Reads of the capture's descriptor now fail (a folder cannot be read as a stream).
    ::dup2(folder, readFd);
    say("x-during-error\n");
    if (!waitFor([&] { return contains(log, "Read Error"); })) return 2;
    ::dup2(pipeEnd, readFd);
    dispatch::advanceAndSettle(*clock, 1.0);
    say("after-retry\n");
    if (!waitFor([&] { return contains(log, "after-retry") && contains(log, "x-during-error"); })) return 3;

    // An error that stays: standard error goes back to the console and writers never block.
    ::dup2(folder, readFd);
    say("y\n");
    if (!waitFor([&] {
          dispatch::advanceAndSettle(*clock, 1.0);
          return !sameFile(2, capturePipe);
        }))
      return 4;
    std::string big(256 * 1024, 'z');
    say(big + "\nEND-CONSOLE\n");
    return 0;
  }
  return 1;
}
