// The log file: the program's side of the capture of its standard error stream into the log file.
//
// Standard error becomes the write end of a pipe; a capture process (LogCaptureProcess.cpp, this same
// executable started again) copies what comes out of it to the console and the log file. The capture
// outlives whatever ends the program, so a crash's last words reach both. The program keeps the read
// end, unread: its writers never meet a pipe without a reader, and a capture that ends is started
// again on the same pipe, losing nothing that was still in it.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/base/Error.h"
#include "platform/base/Format.h"
#include "platform/base/Log.h"
#include "platform/base/SignalStack.h"
#include "support/LogCapture.h"
#include "support/Logger.h"
#include "support/WENDRO_Dispatch.h"
#include "support/WENDRO_SystemInfo.h"

extern char** environ;

namespace {

using namespace logcapture;

// The program's own descriptors sit above those the capture process is given.
constexpr int kLowestFd = 10;
// Ends of the capture within this many seconds after which standard error goes back to the console.
constexpr int kMaxCaptureEnds = 3;
constexpr double kCaptureEndsWindowSeconds = 60;
// At the program's end: how long the Logger's last lines are waited for.
constexpr double kEndDrainSeconds = 5;

std::atomic<bool> gCaptureStarted{false};
std::atomic<bool> gCaptureHook{false};
std::atomic<std::shared_ptr<const std::string>> gLogFile;
std::atomic<std::shared_ptr<const std::function<std::string()>>> gBanner;

// The capture as the program sees it. The descriptors of the two sockets keep their numbers when a
// capture is started again, so that a waiter (a signal handler among them) never uses a stale one.
std::atomic<int> gSyncFd{-1};
std::atomic<uint64_t> gSyncNumber{0};
std::mutex gSyncMutex;  // ordinary waiters take turns; a crash does not wait for them

struct Program;
Program* gProgram = nullptr;  // set once, kept for the life of the process

struct Program {
  std::string path;
  int readFd = -1;
  int consoleFd = -1;  // none when standard error was closed
  int bannerFd = -1;
  pid_t capture = -1;
};

int above(int fd) {
  if (fd < 0 || fd >= kLowestFd) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, kLowestFd);
  ::close(fd);
  return moved;
}

// Puts fd in place of the descriptor held in slot (the first time: takes its number).
void settle(int fd, int& slot) {
  if (slot < 0) {
    slot = fd;
    return;
  }
  ::dup3(fd, slot, O_CLOEXEC);
  ::close(fd);
}

void offerBanner(int fd) {
  std::string m = "B" + Logger::banner();
  (void)!::send(fd, m.data(), m.size(), MSG_NOSIGNAL);
}

// The error number when the capture process could not be started.
int startCapture(Program& p) {
  int sync[2], banner[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sync) != 0) return errno;
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, banner) != 0) {
    int e = errno;
    ::close(sync[0]);
    ::close(sync[1]);
    return e;
  }
  for (int* fd : {&sync[0], &sync[1], &banner[0], &banner[1]}) *fd = above(*fd);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p.readFd, kPipeFd);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (p.consoleFd >= 0) posix_spawn_file_actions_adddup2(&fa, p.consoleFd, kConsoleFd);
  else posix_spawn_file_actions_addopen(&fa, kConsoleFd, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, sync[1], kSyncFd);
  posix_spawn_file_actions_adddup2(&fa, banner[1], kBannerFd);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::string name = zelo::processName() + " (log capture)";
  std::string console = p.consoleFd >= 0 ? "console" : "none";
  char* argv[] = {name.data(), const_cast<char*>(kMarkerArgument), p.path.data(), console.data(), nullptr};
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (strncmp(*e, kMarkerVariable, strlen(kMarkerVariable)) != 0) env.emplace_back(*e);
  env.push_back(std::string(kMarkerVariable) + "=1");
  std::vector<char*> envp;
  for (auto& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  // The program's ends are in place before the capture can be found: a sync asked from then on waits
  // for the new capture's answer, never meets the old one's closed socket.
  int syncFd = gSyncFd.load();
  settle(sync[0], syncFd);
  gSyncFd.store(syncFd);
  settle(banner[0], p.bannerFd);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, "/proc/self/exe", &fa, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(sync[1]);
  ::close(banner[1]);
  if (rc != 0) {
    if (int dead = gSyncFd.exchange(-1); dead >= 0) ::close(dead);
    ::close(p.bannerFd);
    p.bannerFd = -1;
    return rc;
  }
  p.capture = pid;
  offerBanner(p.bannerFd);
  return 0;
}

// Standard error goes back to the console, and what is still in the pipe goes where it would have.
void giveBackConsole(Program& p, const std::string& why) {
  int console = p.consoleFd >= 0 ? p.consoleFd : ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(console, 2);
  int log = ::open(p.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  auto both = [&](const char* d, size_t n) {
    if (p.consoleFd >= 0) (void)!::write(p.consoleFd, d, n);
    if (log >= 0) (void)!::write(log, d, n);
  };
  ::fcntl(p.readFd, F_SETFL, ::fcntl(p.readFd, F_GETFL) | O_NONBLOCK);
  char buf[1 << 16];
  for (ssize_t n; (n = ::read(p.readFd, buf, sizeof buf)) > 0;) both(buf, static_cast<size_t>(n));
  std::string line = ioErrorLine(EIO, "standard error no longer captured: it goes to the console only (" + why + ")");
  both(line.data(), line.size());
  if (log >= 0) ::close(log);
  ::close(p.readFd);
  p.readFd = -1;
  int sync = gSyncFd.exchange(-1);
  if (sync >= 0) ::close(sync);
}

// On a thread of its own: answers the capture's requests for the banner and starts it again when it
// ends while the program runs.
void watchCapture(Program& p) {
  std::deque<std::chrono::steady_clock::time_point> ends;
  for (;;) {
    pollfd fd{p.bannerFd, POLLIN, 0};
    if (::poll(&fd, 1, -1) < 0) continue;
    bool gone = fd.revents & (POLLHUP | POLLERR);
    if (!gone && (fd.revents & POLLIN)) {
      char c = 0;
      ssize_t n = ::recv(p.bannerFd, &c, 1, MSG_DONTWAIT);
      if (n == 1 && c == 'R') offerBanner(p.bannerFd);
      gone = n == 0;  // the capture's end of the socket closed with it
    }
    if (!gone) continue;
    int status = 0;
    pid_t ended = p.capture;
    std::string how = "its status is unknown";
    if (::waitpid(ended, &status, 0) == ended)
      how = WIFSIGNALED(status) ? zelo::Format("signal %d", WTERMSIG(status)) : zelo::Format("status %d", WEXITSTATUS(status));
    auto now = std::chrono::steady_clock::now();
    ends.push_back(now);
    while (!ends.empty() && now - ends.front() > std::chrono::duration<double>(kCaptureEndsWindowSeconds)) ends.pop_front();
    std::string why = zelo::Format("the log capture (process %d) ended, %@", static_cast<int>(ended), how);
    if (static_cast<int>(ends.size()) >= kMaxCaptureEnds) return giveBackConsole(p, why);
    if (int e = startCapture(p)) return giveBackConsole(p, why + ", and could not be started again: " + sysText(e));
    Logger::setError(zelo::Format("The log capture (process %d) ended (%@): it begins again", static_cast<int>(ended), how));
  }
}

std::string defaultBanner() { return WENDRO_NSProcessInfo::currentSystemInfo(); }

}  // namespace

namespace logcapture {

std::string sysText(int e) {
  char buf[256];
  return strerror_r(e, buf, sizeof buf);
}

std::string ioErrorLine(int code, const std::string& description) {
  return Logger::formatLine(
             zelo::Format("an io error has occurred: %@", zelo::Error(zelo::kPOSIXErrorDomain, code, description))) +
         "\n";
}

bool captureRunning() { return gSyncFd.load() >= 0; }

bool syncWithCapture(int timeoutMs, bool lastWord) {
  int fd = gSyncFd.load();
  if (fd < 0) return false;
  uint64_t mine = gSyncNumber.fetch_add(1) + 1;
  SyncMessage m{lastWord ? 'L' : 'S', mine};
  if (::send(fd, &m, sizeof m, MSG_NOSIGNAL | MSG_DONTWAIT) != static_cast<ssize_t>(sizeof m)) return false;
  timespec start{};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    long spent = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (spent >= timeoutMs) return false;
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(timeoutMs - spent));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || !(p.revents & POLLIN)) return false;
    SyncMessage a{};
    if (::recv(fd, &a, sizeof a, MSG_DONTWAIT) == static_cast<ssize_t>(sizeof a) && a.kind == 'A' && a.number >= mine)
      return true;
  }
}

}  // namespace logcapture

void Logger::syncLogFile() {
  if (!captureRunning()) return;
  std::lock_guard g(gSyncMutex);
  syncWithCapture(5000);
}

void Logger::flushAtEnd() {
  releaseHeldLines();
  auto q = queueForWriting();
  // Ends when the writing queue has written what it holds, or at the time-out (a write stuck on a full pipe).
  if (!q->isCurrent()) q->drainWithin(kEndDrainSeconds);
  if (!captureRunning()) return;
  std::lock_guard g(gSyncMutex);
  syncWithCapture(5000, true);
}

void Logger::runCaptureIfAsked(int argc, char** argv) {
  const char* asked = getenv(kMarkerVariable);
  if (argc == 4 && asked && !strcmp(argv[1], kMarkerArgument)) runCapture(argv[2], !strcmp(argv[3], "console"));
  // A standard descriptor that was closed would be taken by the next file opened, and standard error
  // written into it.
  for (int fd = 0; fd <= 2; ++fd)
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
  gCaptureHook.store(true);
}

dispatch::QueuePtr Logger::queueForReading() {
  static dispatch::QueuePtr* q =
      new dispatch::QueuePtr(WENDRO_Dispatch::dispatchQueueSerialWithDebugLabel(std::string("Logger-Reading")));
  return *q;
}

std::optional<std::string> Logger::defaultLogFileWithinSubdirectory(const std::string& subfolder) {
  std::string base;
  const char* state = getenv("XDG_STATE_HOME");
  if (state && state[0] == '/') {
    base = state;
  } else {
    const char* home = getenv("HOME");
    std::string h = home && home[0] == '/' ? home : "";
    if (h.empty()) {
      struct passwd pw {};
      struct passwd* found = nullptr;
      char buf[4096];
      if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir) h = found->pw_dir;
    }
    if (h.empty() || h[0] != '/') return std::nullopt;
    base = h + "/.local/state";
  }
  std::error_code ec;
  std::filesystem::create_directories(base, ec);
  if (ec || !std::filesystem::is_directory(base, ec)) return std::nullopt;
  std::string p = base;
  if (!subfolder.empty()) p += "/" + subfolder;
  return p + "/" + zelo::processName() + ".log";
}

std::optional<std::string> Logger::defaultLogFile() { return defaultLogFileWithinSubdirectory(""); }

std::optional<std::string> Logger::logFile() {
  auto p = gLogFile.load();
  if (!p) return std::nullopt;
  return *p;
}

void Logger::setBannerProvider(std::function<std::string()> provider) {
  gBanner.store(provider ? std::make_shared<const std::function<std::string()>>(std::move(provider)) : nullptr);
}

std::string Logger::banner() {
  auto b = gBanner.load();
  return b ? (*b)() : defaultBanner();
}

void Logger::setLogFile(const std::optional<std::string>& path) {
  std::optional<std::string> u = path;
  setError(zelo::Format("%s %@", __func__, u));
  if (gCaptureStarted.exchange(true)) {
    setError(zelo::Format("%s: the log file is set already (%@)", __func__, logFile()));
    return;
  }
  if (!gCaptureHook.load()) {
    setError(zelo::Format("%s: no log capture, as the program does not call Logger::runCaptureIfAsked first", __func__));
    gCaptureStarted.store(false);
    return;
  }
  // Whether there is a console, asked before a descriptor of the pipe can take the place of one.
  const bool console = ::fcntl(2, F_GETFD) != -1;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    setError("Error making pipes");
    gCaptureStarted.store(false);
    return;
  }
  fds[0] = above(fds[0]);
  fds[1] = above(fds[1]);
  if (!u) {
    u = defaultLogFile();
    setError(zelo::Format("%s %@", __func__, u));
    if (!u) {
      setError(zelo::Format("Failed to pass (or make) a URL %s: (%@)", __func__, nullptr));
      ::close(fds[0]);
      ::close(fds[1]);
      gCaptureStarted.store(false);
      return;
    }
  }
  // Lines already on their way to the console get there before standard error changes hands.
  flush();
  // Room for bursts while the capture waits for a banner.
  ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
  auto* p = new Program;  // kept for the life of the process
  p->path = *u;
  p->readFd = fds[0];
  p->consoleFd = console ? ::fcntl(2, F_DUPFD_CLOEXEC, kLowestFd) : -1;
  if (int e = startCapture(*p)) {
    setError(zelo::Format("an io error has occurred: %@",
                          zelo::Error(zelo::kPOSIXErrorDomain, e,
                                      zelo::Format("the log capture cannot be started in %s: %s", __func__,
                                                   sysText(e).c_str()))));
    ::close(fds[0]);
    ::close(fds[1]);
    if (p->consoleFd >= 0) ::close(p->consoleFd);
    delete p;
    gCaptureStarted.store(false);
    return;
  }
  fflush(stderr);
  ::dup2(fds[1], 2);
  ::close(fds[1]);
  gLogFile.store(std::make_shared<const std::string>(*u));
  gProgram = p;
  std::thread([p] {
    zelo::ensureSignalStack();
    watchCapture(*p);
  }).detach();
  installCrashReport();
  std::atexit([] { Logger::flushAtEnd(); });
}
