// The log file: the capture of the standard error stream into it, and its roll.
//
// The standard error descriptor becomes the write end of a pipe; what comes out of the pipe is
// copied, on "Logger-Reading", to a duplicate of the old descriptor (the console) and to the log
// file. The capture's own error lines are written to the console and the log channel directly, not
// to the standard error stream, so that a log file that cannot be written never feeds on its own
// complaints.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>

#include "platform/base/Error.h"
#include "platform/base/Format.h"
#include "platform/base/Log.h"
#include "platform/dispatch/IOChannel.h"
#include "support/Logger.h"
#include "support/WENDRO_SystemInfo.h"
#include "support/WENDRO_ClassExtensions.h"
#include "support/WENDRO_Dispatch.h"

namespace {

using dispatch::DispatchData;
using dispatch::IOChannel;

constexpr int kLogOpenFlags = O_WRONLY | O_APPEND | O_CREAT;
constexpr mode_t kLogMode = 0644;
// Read errors in a row after which the standard error stream is given back to the console, so that
// writers can never block on a pipe that nobody reads.
constexpr int kMaxReadFailures = 5;
constexpr double kReadRetrySeconds = 0.1;

// A log channel and the path it writes; replaced as a whole at a roll, never changed.
struct LogTarget {
  std::string path;
  std::shared_ptr<IOChannel> channel;
};

struct Capture {
  int consoleFd = -1;
  int readFd = -1;
  std::shared_ptr<IOChannel> console;
  std::shared_ptr<IOChannel> reading;
  // Only on "Logger-Reading".
  std::shared_ptr<LogTarget> current;
  int readFailures = 0;
  bool givenBack = false;
  // One line per failing stretch, not one per write.
  std::atomic<bool> logWritesFailing{false};
  std::atomic<bool> consoleWritesFailing{false};
};

Capture* gCapture = nullptr;  // set once, kept for the life of the process
std::atomic<bool> gCaptureStarted{false};
std::atomic<std::shared_ptr<const std::string>> gLogFile;
std::atomic<std::shared_ptr<const std::function<std::string()>>> gBanner;

std::string sysText(int e) {
  char buf[256];
  return strerror_r(e, buf, sizeof buf);
}

zelo::Error posixError(int code, const std::string& description) {
  return zelo::Error(zelo::kPOSIXErrorDomain, code, description);
}

std::string ioErrorLine(const zelo::Error& e) {
  return Logger::formatLine(zelo::Format("an io error has occurred: %@", e)) + "\n";
}

enum class Route { ConsoleAndLog, ConsoleOnly, LogOnly };

void writeToCurrentLog(const std::string& text);

void report(const zelo::Error& e, Route route) {
  std::string line = ioErrorLine(e);
  if (route != Route::LogOnly) gCapture->console->write(WENDRO_NSString::asDispatchData(line), nullptr, nullptr);
  if (route != Route::ConsoleOnly) writeToCurrentLog(line);
}

void reportCleanup(const char* what, int error) {
  if (error == 0) return;
  report(posixError(error, zelo::Format("make error (%s) in %s: %s", what, "setLogFile", sysText(error).c_str())),
         Route::ConsoleAndLog);
}

void roll(const std::shared_ptr<LogTarget>& target);

// After every write to the log channel, on the global queue.
void sizeCheck(const std::shared_ptr<LogTarget>& target) {
  struct stat st {};
  if (::stat(target->path.c_str(), &st) != 0) return;
  if (static_cast<uint64_t>(st.st_size) < Logger::kLogFileRollSize) return;
  Logger::queueForReading()->async([target] { roll(target); });
}

// A failed write is reported once until a write succeeds again, on the side that still works.
void reportWriteResult(std::atomic<bool>& failing, bool done, int error, const char* format, Route route) {
  if (error) {
    if (!failing.exchange(true)) report(posixError(error, zelo::Format(format, "setLogFile", sysText(error).c_str())), route);
  } else if (done) {
    failing.store(false);
  }
}

IOChannel::IOHandler logWriteHandler(const std::shared_ptr<LogTarget>& target) {
  return [target](bool done, const DispatchData&, int error) {
    reportWriteResult(gCapture->logWritesFailing, done, error, "write Error (log) in %s: %s", Route::ConsoleOnly);
    sizeCheck(target);
  };
}

void consoleWriteHandler(bool done, const DispatchData&, int error) {
  reportWriteResult(gCapture->consoleWritesFailing, done, error, "write error (console) in %s: %s", Route::LogOnly);
}

std::shared_ptr<LogTarget> openLog(const std::string& path, int extraFlags) {
  auto t = std::make_shared<LogTarget>();
  t->path = path;
  t->channel = IOChannel::makeWithPath(path, kLogOpenFlags | extraFlags, kLogMode, dispatch::Queue::main(),
                                       [](int error) { reportCleanup("log path", error); });
  return t;
}

void writeToCurrentLog(const std::string& text) {
  auto q = Logger::queueForReading();
  q->async([text] {
    if (auto t = gCapture->current) t->channel->write(WENDRO_NSString::asDispatchData(text), nullptr, logWriteHandler(t));
  });
}

bool makeFolderFor(const std::string& path, std::error_code& ec) {
  auto dir = std::filesystem::path(path).parent_path();
  if (dir.empty()) return true;
  std::filesystem::create_directories(dir, ec);
  return !ec;
}

std::string olderCopyPath(const std::string& path) {
  std::filesystem::path p(path);
  std::filesystem::path base = p.parent_path() / p.stem();
  if (!p.has_extension()) base = p;
  return base.string() + ".old.log";
}

// On "Logger-Reading". Several size checks may ask for a roll of one file: only the first one that
// still finds it current rolls it.
void roll(const std::shared_ptr<LogTarget>& target) {
  Capture& c = *gCapture;
  if (c.current != target) return;
  target->channel->close();
  std::string path = target->path;
  bool moved = ::rename(path.c_str(), olderCopyPath(path).c_str()) == 0;
  int renameError = moved ? 0 : errno;
  if (moved) gLogFile.store(std::make_shared<const std::string>(path));
  std::error_code ec;
  if (!makeFolderFor(path, ec))
    report(posixError(ec.value(), zelo::Format("%@", zelo::Error(zelo::kPOSIXErrorDomain, ec.value(), ec.message()))),
           Route::ConsoleOnly);
  // After a failed rename the full file is still there: it is begun again, so that it neither grows
  // without bound nor rolls again at every later write.
  c.current = openLog(path, moved ? 0 : O_TRUNC);
  auto t = c.current;
  t->channel->write(WENDRO_NSString::asDispatchData(Logger::banner()), nullptr, [](bool, const DispatchData&, int error) {
    if (error)
      report(posixError(error, zelo::Format("write Error (log) in %s: %s", "roll", sysText(error).c_str())),
             Route::ConsoleOnly);
  });
  if (renameError)
    report(posixError(renameError, zelo::Format("%s Failed to move file %@ (%s)", "roll", path,
                                                sysText(renameError).c_str())),
           Route::ConsoleAndLog);
}

void giveBackConsole() {
  Capture& c = *gCapture;
  if (c.givenBack) return;
  c.givenBack = true;
  ::dup2(c.consoleFd, 2);
  report(posixError(EIO, "standard error no longer captured: it goes to the console only"), Route::ConsoleAndLog);
}

void startReading();

void handleRead(bool done, const DispatchData& data, int error) {
  Capture& c = *gCapture;
  if (data.size) {
    c.readFailures = 0;
    c.console->write(data, dispatch::Queue::global(dispatch::QOS_CLASS_DEFAULT), consoleWriteHandler);
    auto t = c.current;
    t->channel->write(data, dispatch::Queue::global(dispatch::QOS_CLASS_DEFAULT), logWriteHandler(t));
  }
  if (!done || error == 0) return;
  report(posixError(error, zelo::Format("Read Error in %s: %s", "setLogFile", sysText(error).c_str())),
         Route::ConsoleAndLog);
  // Not the end of the capture: a pipe that nobody reads would block every writer of standard error.
  if (++c.readFailures >= kMaxReadFailures) return giveBackConsole();
  Logger::queueForReading()->asyncAfter(kReadRetrySeconds * c.readFailures, [] { startReading(); });
}

void startReading() {
  if (gCapture->givenBack) return;
  gCapture->reading->read(SIZE_MAX, Logger::queueForReading(), handleRead);
}

std::string defaultBanner() { return WENDRO_NSProcessInfo::currentSystemInfo(); }

}  // namespace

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
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    setError("Error making pipes");
    gCaptureStarted.store(false);
    return;
  }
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
  auto* c = new Capture;
  c->consoleFd = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
  c->console = IOChannel::makeStream(c->consoleFd, dispatch::Queue::main(),
                                     [](int error) { reportCleanup("to console", error); });
  fflush(stderr);
  ::dup2(fds[1], 2);
  ::close(fds[1]);
  c->readFd = fds[0];
  c->reading = IOChannel::makeStream(c->readFd, dispatch::Queue::main(),
                                     [](int error) { reportCleanup("read fd", error); });
  c->reading->setLowWater(1);
  gLogFile.store(std::make_shared<const std::string>(*u));
  std::error_code ec;
  makeFolderFor(*u, ec);
  auto target = openLog(*u, 0);
  gCapture = c;
  queueForReading()->async([target] {
    gCapture->current = target;
    startReading();
  });
}
