// The log capture process: copies the program's standard error stream to the log file and to the
// console, rolls the file, and begins it again when it is removed or replaced.
//
// The log file gets everything, in order, written here before the next read. The console is a copy
// that may fall behind: a thread of its own writes it from a bounded backlog, and what does not fit is
// dropped by whole lines and counted in one line, so that a console nobody reads never holds up the
// log file nor costs memory. This process never ends before the program has: it goes on until the pipe
// has no writer left, or until the program has gone and the pipe has been quiet for a moment. An end
// the program did not say is told the moment it has gone, before the lines of children that outlive it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/base/Error.h"
#include "platform/base/Format.h"
#include "platform/base/SignalStack.h"
#include "support/LogCapture.h"
#include "support/Logger.h"

namespace logcapture {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr size_t kConsoleBacklog = 1 << 20;
constexpr size_t kReadSize = 1 << 16;
constexpr int kBannerWaitMs = 1000;
// After the program has gone: how long a quiet pipe is waited on for its other writers.
constexpr int kQuietAfterProgramMs = 300;
// The console counts as stalled when it took nothing for this long.
constexpr milliseconds kConsoleStalled{1000};
constexpr milliseconds kConsoleFinish{3000};

// Writes all of it; the error that stopped it, 0 when none.
int writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w > 0) {
      p += w;
      n -= static_cast<size_t>(w);
    } else if (w < 0 && errno == EINTR) {
      continue;
    } else {
      return w < 0 ? errno : EIO;
    }
  }
  return 0;
}

class Console {
 public:
  explicit Console(int fd) : fd_(fd) {
    if (fd_ >= 0) thread_ = std::thread([this] { run(); });
  }

  // Answers the line that tells how much was dropped, once the console has caught up after a drop.
  std::optional<std::string> push(const char* p, size_t n) {
    if (fd_ < 0) return std::nullopt;
    std::optional<std::string> notice;
    {
      std::lock_guard g(m_);
      if (dropping_ && pending_.size() + inFlight_ <= kConsoleBacklog / 2) {
        // The rest of a line begun while dropping is dropped too: the console resumes at a line start.
        const char* nl = atLineStart_ ? nullptr : static_cast<const char*>(memchr(p, '\n', n));
        size_t skip = atLineStart_ ? 0 : (nl ? static_cast<size_t>(nl - p) + 1 : n);
        count(p, skip);
        p += skip;
        n -= skip;
        if (atLineStart_ || nl) notice = resume();
      }
      if (!dropping_ && pending_.size() + inFlight_ + n <= kConsoleBacklog) {
        if (n > 0) busy();
        pending_.append(p, n);
      } else if (n > 0) {
        if (!dropping_) {
          dropping_ = true;
          // Ends the line the console is in the middle of, when it can.
          const char* nl = static_cast<const char*>(memchr(p, '\n', n));
          if (midLine() && nl) {
            size_t take = static_cast<size_t>(nl - p) + 1;
            pending_.append(p, take);
            p += take;
            n -= take;
          }
        }
        count(p, n);
        atLineStart_ = n == 0 || p[n - 1] == '\n';
      }
    }
    cv_.notify_one();
    return notice;
  }

  // At a pause (a sync, the end): the count of what was dropped, once the console has room again.
  std::optional<std::string> resumeAtPause() {
    std::optional<std::string> notice;
    {
      std::lock_guard g(m_);
      if (dropping_ && pending_.size() + inFlight_ <= kConsoleBacklog / 2) notice = resume();
    }
    cv_.notify_one();
    return notice;
  }

  // Until everything handed over is written, or the console stalls.
  void waitCaughtUp(milliseconds atMost) {
    if (fd_ < 0) return;
    auto deadline = Clock::now() + atMost;
    std::unique_lock l(m_);
    while (!(pending_.empty() && inFlight_ == 0)) {
      if (Clock::now() >= deadline || Clock::now() - lastProgress_ > kConsoleStalled) return;
      drained_.wait_for(l, milliseconds(20));
    }
  }

  // A failed write, once per failing stretch: its error number, else 0.
  int takeFailure() { return failure_.exchange(0); }

 private:
  // With m_ held, before work is handed over: a console that was idle has not stalled, however long
  // it had nothing to write; it is given its time from now.
  void busy() {
    if (pending_.empty() && inFlight_ == 0) lastProgress_ = Clock::now();
  }

  // With m_ held.
  bool midLine() const { return !pending_.empty() ? pending_.back() != '\n' : !lastWasLineEnd_; }
  std::string resume() {
    std::string notice = Logger::formatLine(zelo::Format(
                             "%llu lines (%llu bytes) were not copied to the console, which did not keep up; "
                             "the log file has them",
                             static_cast<unsigned long long>(droppedLines_),
                             static_cast<unsigned long long>(droppedBytes_))) +
                         "\n";
    busy();
    if (midLine()) pending_ += '\n';
    pending_ += notice;
    dropping_ = false;
    atLineStart_ = true;
    droppedLines_ = droppedBytes_ = 0;
    return notice;
  }

  void count(const char* p, size_t n) {
    droppedBytes_ += n;
    for (size_t i = 0; i < n; ++i) droppedLines_ += p[i] == '\n';
  }

  void run() {
    zelo::ensureSignalStack();
    std::unique_lock l(m_);
    for (;;) {
      // Ends when there is something to write.
      cv_.wait(l, [&] { return !pending_.empty(); });
      std::string out;
      out.swap(pending_);
      inFlight_ = out.size();
      lastWasLineEnd_ = out.back() == '\n';
      lastProgress_ = Clock::now();
      l.unlock();
      int error = 0;
      for (size_t at = 0; at < out.size() && !error;) {
        size_t n = std::min(out.size() - at, kReadSize);
        error = writeAll(fd_, out.data() + at, n);
        at += n;
        std::lock_guard g(m_);
        inFlight_ = out.size() - at;
        lastProgress_ = Clock::now();
      }
      if (error && !failing_) failure_.store(error);
      failing_ = error != 0;
      l.lock();
      inFlight_ = 0;
      drained_.notify_all();
    }
  }

  const int fd_;
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_, drained_;
  std::string pending_;
  size_t inFlight_ = 0;
  Clock::time_point lastProgress_ = Clock::now();
  bool dropping_ = false, atLineStart_ = true, lastWasLineEnd_ = true;
  uint64_t droppedLines_ = 0, droppedBytes_ = 0;
  bool failing_ = false;  // on the console thread
  std::atomic<int> failure_{0};
};

class Capture {
 public:
  Capture(std::string path, bool console) : path_(std::move(path)), console_(console ? kConsoleFd : -1) {
    std::filesystem::path p(path_);
    std::filesystem::path base = p.parent_path() / p.stem();
    older_ = (p.has_extension() ? base.string() : path_) + ".old.log";
  }

  void run() {
    ::fcntl(kPipeFd, F_SETFL, ::fcntl(kPipeFd, F_GETFL) | O_NONBLOCK);
    watchProgram();
    takeBannerOffers();
    open(false);
    bool programGone = false;
    // Told as soon as the program's sockets close and what it wrote is drained, not when its children
    // let go of the pipe: a service manager kills this process the moment the program has gone.
    auto noteEnd = [&] {
      programGone = true;
      takeSyncRequests();
      // Read at once: the program's record goes when its parent collects it.
      std::optional<std::string> unsaid;
      if (!saidLastWord_) unsaid = howProgramEnded();
      drain();
      if (unsaid) tellUnsaidEnd(*unsaid);
      // On the console too (a unit's journal) before anything more is waited for.
      pause();
    };
    for (;;) {
      pollfd fds[3] = {{kPipeFd, POLLIN, 0}, {kSyncFd, POLLIN, 0}, {kBannerFd, POLLIN, 0}};
      // Ends on a line, on a message from the program, on its end, or (once it has gone) on a quiet pipe.
      int n = ::poll(fds, programGone ? 1 : 3, programGone ? kQuietAfterProgramMs : -1);
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) break;  // the program has gone and nobody else writes
      if (fds[0].revents && !drain()) {
        // No writer is left; the program has gone too when the other ends have closed.
        pollfd sync{kSyncFd, 0, 0};
        if (!programGone && ::poll(&sync, 1, 0) == 1 && (sync.revents & (POLLHUP | POLLERR))) noteEnd();
        break;
      }
      if (programGone) continue;
      if (fds[1].revents & POLLIN) answerSync();
      if (fds[2].revents & POLLIN) takeBannerOffers();
      // The program holds the other ends: they close when it ends, however it ends.
      if ((fds[1].revents | fds[2].revents) & (POLLHUP | POLLERR)) noteEnd();
    }
    pause();
  }

 private:
  enum class Route { ConsoleAndLog, ConsoleOnly, LogOnly };

  // An end the program did not say (a kill, the out-of-memory killer), after its last lines.
  void tellUnsaidEnd(const std::string& how) {
    std::string line = Logger::formatLine(zelo::Format("The program (process %d) has ended without a last word: %@",
                                                       static_cast<int>(program_), how)) +
                       "\n";
    handle(line.data(), line.size());
  }

  void report(int error, const std::string& description, Route route) {
    std::string line = ioErrorLine(error, description);
    if (route != Route::LogOnly) console_.push(line.data(), line.size());
    if (route != Route::ConsoleOnly) writeLog(line, "setLogFile");
  }

  void reportOnce(bool& failing, int error, const char* format, const char* where, Route route) {
    if (failing) return;
    failing = true;
    report(error, zelo::Format(format, where, sysText(error).c_str()), route);
  }

  // False at the end of the stream.
  bool drain() {
    char buf[kReadSize];
    for (;;) {
      ssize_t n = ::read(kPipeFd, buf, sizeof buf);
      if (n > 0) {
        handle(buf, static_cast<size_t>(n));
        continue;
      }
      if (n == 0) return false;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      int e = errno;
      report(e, zelo::Format("Read Error in %s: %s", "setLogFile", sysText(e).c_str()), Route::ConsoleAndLog);
      return false;
    }
  }

  void handle(const char* p, size_t n) {
    checkPlace();
    const char* chunk = p;
    const size_t length = n;
    // A roll that is due waits for the end of the line in progress: no line is split between files.
    if (rollDue_) {
      const char* nl = atLineEnd_ ? nullptr : static_cast<const char*>(memchr(p, '\n', n));
      size_t head = atLineEnd_ ? 0 : (nl ? static_cast<size_t>(nl - p) + 1 : n);
      appendLog(p, head);
      p += head;
      n -= head;
      if (atLineEnd_) roll();
    }
    appendLog(p, n);
    if (auto notice = console_.push(chunk, length)) writeLog(*notice, "setLogFile");
    if (int e = console_.takeFailure())
      report(e, zelo::Format("write error (console) in %s: %s", "setLogFile", sysText(e).c_str()), Route::LogOnly);
    sizeCheck();
  }

  void appendLog(const char* p, size_t n) {
    if (n == 0) return;
    if (fd_ >= 0) writeLog(std::string_view(p, n), "setLogFile");
    else reportOnce(logWritesFailing_, openError_, "write Error (log) in %s: %s", "setLogFile", Route::ConsoleOnly);
    atLineEnd_ = p[n - 1] == '\n';
  }

  void writeLog(std::string_view text, const char* where) {
    if (fd_ < 0) return;
    int e = writeAll(fd_, text.data(), text.size());
    if (e == 0) {
      logWritesFailing_ = false;
      return;
    }
    reportOnce(logWritesFailing_, e, "write Error (log) in %s: %s", where, Route::ConsoleOnly);
  }

  // Opens the log at its path, making its folder; a failure is reported once until it opens again.
  void open(bool truncate) {
    std::error_code ec;
    auto dir = std::filesystem::path(path_).parent_path();
    if (!dir.empty()) std::filesystem::create_directories(dir, ec);
    int fd;
    do fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : 0), 0644);
    while (fd < 0 && errno == EINTR);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      openError_ = errno;
      if (fd >= 0) ::close(fd);
      fd_ = -1;
      reportOnce(openFailing_, openError_, "make error (log path) in %s: %s", "setLogFile", Route::ConsoleOnly);
      return;
    }
    fd_ = fd;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    openFailing_ = false;
  }

  // Before each write: a log that could not be opened is tried again, and one that was removed,
  // renamed or replaced under its path is begun again there, so that no later line is lost with it.
  void checkPlace() {
    if (fd_ < 0) {
      open(false);
      struct stat st {};
      if (fd_ >= 0 && ::fstat(fd_, &st) == 0 && st.st_size == 0) writeBanner();
      return;
    }
    struct stat st {};
    if (::stat(path_.c_str(), &st) == 0) {
      if (st.st_dev == dev_ && st.st_ino == ino_) return;
    } else if (errno != ENOENT && errno != ENOTDIR) {
      return;  // cannot tell: the open file stays
    }
    ::close(fd_);
    fd_ = -1;
    open(false);
    if (fd_ < 0) return;
    writeBanner();
    writeLog(Logger::formatLine(zelo::Format("The log file %@ was removed or replaced: it begins again", path_)) + "\n",
             "setLogFile");
  }

  // After each write. The roll runs on this one thread between two writes: one roll per crossing.
  void sizeCheck() {
    struct stat st {};
    if (rollDue_ || fd_ < 0 || ::fstat(fd_, &st) != 0) return;
    if (static_cast<uint64_t>(st.st_size) < Logger::kLogFileRollSize) return;
    rollDue_ = true;
    if (atLineEnd_) roll();
  }

  void roll() {
    rollDue_ = false;
    ::close(fd_);
    fd_ = -1;
    bool moved = ::rename(path_.c_str(), older_.c_str()) == 0;
    int renameError = moved ? 0 : errno;
    // After a failed rename the full file is still there: it is begun again, so that it neither grows
    // without bound nor rolls again at every later write.
    open(!moved);
    writeBanner();
    if (renameError)
      report(renameError, zelo::Format("%s Failed to move file %@ (%s)", "roll", path_, sysText(renameError).c_str()),
             Route::ConsoleAndLog);
  }

  void writeBanner() {
    if (fd_ < 0) return;
    requestBanner();
    int e = writeAll(fd_, banner_.data(), banner_.size());
    if (e) report(e, zelo::Format("write Error (log) in %s: %s", "roll", sysText(e).c_str()), Route::ConsoleOnly);
  }

  // The banner is the program's: asked for afresh, the last one offered when it does not answer.
  void requestBanner() {
    char ask = 'R';
    if (::send(kBannerFd, &ask, 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1) return;
    auto deadline = Clock::now() + milliseconds(kBannerWaitMs);
    for (;;) {
      auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return;
      pollfd p{kBannerFd, POLLIN, 0};
      int n = ::poll(&p, 1, static_cast<int>(left));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || !(p.revents & POLLIN)) return;
      if (takeBannerOffers()) return;
    }
  }

  // True when a banner came.
  bool takeBannerOffers() {
    bool got = false;
    for (;;) {
      std::string buf(1 << 16, '\0');
      ssize_t n = ::recv(kBannerFd, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return got;
      if (buf[0] != 'B') continue;
      banner_.assign(buf.data() + 1, static_cast<size_t>(n) - 1);
      got = true;
    }
  }

  void pause() {
    console_.waitCaughtUp(kConsoleFinish);
    if (auto notice = console_.resumeAtPause()) {
      writeLog(*notice, "setLogFile");
      console_.waitCaughtUp(kConsoleFinish);
    }
  }

  // The latest number asked for, 0 when none; notes a last word among them.
  uint64_t takeSyncRequests() {
    SyncMessage m{};
    uint64_t latest = 0;
    while (::recv(kSyncFd, &m, sizeof m, MSG_DONTWAIT) == sizeof m) {
      if (m.kind == 'S' || m.kind == 'L') latest = std::max(latest, m.number);
      if (m.kind == 'L') saidLastWord_ = true;
    }
    return latest;
  }

  // Everything the program wrote before it asked is in the pipe by now.
  void answerSync() {
    uint64_t latest = takeSyncRequests();
    if (latest == 0) return;
    drain();
    pause();
    SyncMessage a{'A', latest};
    (void)!::send(kSyncFd, &a, sizeof a, MSG_NOSIGNAL | MSG_DONTWAIT);
  }

  // The program is the peer of the sync socket it made. How it ended is in its process's record
  // (/proc/<pid>/stat) from the moment its descriptors close until its parent collects it, and from then
  // on (Linux 6.15 and later) in what its pidfd tells. Both are opened now, so that a later process with
  // the same number is never read.
  void watchProgram() {
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(kSyncFd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.pid <= 0) return;
    program_ = peer.pid;
    std::string stat = "/proc/" + std::to_string(program_) + "/stat";
    programStat_ = ::open(stat.c_str(), O_RDONLY | O_CLOEXEC);
    programPidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, program_, 0));
  }

  // The program's wait status, as its record tells while it stands.
  std::optional<int> statusFromRecord() {
    if (programStat_ < 0) return std::nullopt;
    char buf[4096];
    ssize_t n = ::pread(programStat_, buf, sizeof buf - 1, 0);
    if (n <= 0) return std::nullopt;
    buf[n] = '\0';
    // After the name in parentheses (which may hold anything): the state is field 3, the exit code field 52.
    const char* p = strrchr(buf, ')');
    if (!p) return std::nullopt;
    int field = 2;
    const char* exitCode = nullptr;
    for (const char* q = p + 1; *q; ++q)
      if (*q == ' ' && ++field == 52) exitCode = q + 1;
    int status = 0;
    if (!exitCode || std::from_chars(exitCode, buf + n, status).ec != std::errc()) return std::nullopt;
    return status;
  }

  // The program's wait status, as its pidfd tells once its parent has collected it (Linux 6.15 on).
  std::optional<int> statusFromPidfd() {
    struct Info {  // the kernel's struct pidfd_info, its first version
      uint64_t mask, cgroupid;
      uint32_t pid, tgid, ppid, ruid, rgid, euid, egid, suid, sgid, fsuid, fsgid;
      int32_t exitCode;
    } info{};
    static_assert(sizeof(Info) == 64);
    constexpr uint64_t kInfoExit = 1u << 3;
    constexpr unsigned long kGetInfo = _IOWR(0xFF, 11, Info);
    if (programPidfd_ < 0) return std::nullopt;
    info.mask = kInfoExit;
    if (::ioctl(programPidfd_, kGetInfo, &info) != 0 || !(info.mask & kInfoExit)) return std::nullopt;
    return info.exitCode;
  }

  std::string howProgramEnded() {
    std::optional<int> s = statusFromRecord();
    if (!s) s = statusFromPidfd();
    if (!s) return "how, the system does not tell";
    const int status = *s;
    if (WIFSIGNALED(status)) {
      const int sig = WTERMSIG(status);
      const char* name = sigabbrev_np(sig);
      const char* text = sigdescr_np(sig);
      if (name && text) return zelo::Format("on signal SIG%s (%s)", name, text);
      return zelo::Format("on signal %d", sig);
    }
    return zelo::Format("with status %d", WEXITSTATUS(status));
  }

  const std::string path_;
  std::string older_;
  pid_t program_ = -1;
  int programStat_ = -1, programPidfd_ = -1;
  bool saidLastWord_ = false;
  Console console_;
  int fd_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  int openError_ = 0;
  bool openFailing_ = false, logWritesFailing_ = false;
  bool rollDue_ = false, atLineEnd_ = true;
  std::string banner_;
};

}  // namespace

void runCapture(const std::string& logPath, bool console) {
  // Ctrl-C and the terminal's hang-up reach the whole process group: the program decides when it ends,
  // and this process follows it.
  for (int sig : {SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGPIPE}) ::signal(sig, SIG_IGN);
  ::close_range(kBannerFd + 1, ~0U, 0);
  unsetenv(kMarkerVariable);
  auto* capture = new Capture(logPath, console);  // lives until _exit, with the console's thread
  Logger::queueForReading()->sync([capture] { capture->run(); });
  _exit(0);
}

}  // namespace logcapture
