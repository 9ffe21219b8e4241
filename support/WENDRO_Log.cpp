// The older leveled log. Lines are written one at a time on "loggingQueue"; the memory buffer, the
// open file and the notifications are touched on that queue only.
#include "support/WENDRO_Log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/base/Format.h"
#include "platform/base/Log.h"
#include "platform/base/NotificationCenter.h"
#include "support/Logger.h"
#include "support/WENDRO_ClassExtensions.h"
#include "support/WENDRO_Dispatch.h"

namespace fs = std::filesystem;

namespace {

// The flags are atomic and the name has a mutex because callers on other threads set them while
// the logging queue reads them.
struct State {
  std::atomic<bool> logAppName{false};
  std::atomic<bool> toStdErr{true};
  std::atomic<bool> notify{false};
  std::mutex nameMutex;
  std::string appName;
  // Only on the logging queue:
  std::optional<std::string> buffer = std::string();  // none once a file is open
  std::optional<std::string> path;
  FILE* file = nullptr;
};

State& state() {
  // Allocated once and never deleted, so a line still being written during exit does not find its
  // state destroyed.
  static auto* s = [] {
    auto* st = new State();
    st->appName = zelo::processName();
    return st;
  }();
  return *s;
}

std::string appName() {
  // Returns a copy made under the lock, since setApplicationName may replace the string at any
  // moment.
  std::lock_guard g(state().nameMutex);
  return state().appName;
}

std::string levelName(uint32_t level) {
  switch (level) {
    case WENDRO_Log::Info: return "INFO";
    case WENDRO_Log::Warn: return "WARN";
    case WENDRO_Log::Error: return "ERROR";
    case WENDRO_Log::Debug2: return zelo::Format("DEBUG2: %@", appName());
    // A level outside the known ones is treated as plain debug, here and in levelLetter.
    default: return zelo::Format("DEBUG: %@", appName());
  }
}

const char* levelLetter(uint32_t level) {
  switch (level) {
    case WENDRO_Log::Info: return "I";
    case WENDRO_Log::Warn: return "W";
    case WENDRO_Log::Error: return "E";
    case WENDRO_Log::Debug2: return "D2";
    default: return "D";
  }
}

// Must run on the logging queue. The two outputs differ: stderr gets the level's name without a
// date, as in "ERROR: disk full", while the buffer or file gets its letter and the date, as in "E
// <date> disk full", with " App:" after the date when the application name is switched on.
void writeLine(uint32_t level, const std::string& message) {
  State& s = state();
  const bool toStdErr = s.toStdErr.load();
  if (!toStdErr && !s.file) return;
  if (toStdErr) {
    std::string text = zelo::Format("%@: %@\n", levelName(level), message);
    fwrite(text.data(), 1, text.size(), stderr);
    fflush(stderr);
  }
  if (!s.buffer && !s.file) return;
  std::string name = s.logAppName.load() ? zelo::Format(" %@:", appName()) : std::string();
  std::string line = zelo::Format("%s %@%@ %@\n", levelLetter(level), WENDRO_Log::logDateString(), name, message);
  // Until a file is open, lines collect in memory for setLogFile to write out. The size is tested
  // before the append, so the buffer can exceed the limit by the line just added. Trimming removes
  // a fixed number of bytes from the front, so the oldest remaining line may begin in the middle.
  if (s.buffer) {
    if (s.buffer->size() > WENDRO_Log::kBufferLimit) s.buffer->erase(0, WENDRO_Log::kBufferTrim);
    *s.buffer += line;
  } else {
    fwrite(line.data(), 1, line.size(), s.file);
  }
  // Posted from the logging queue after the line is stored. The path is a null value until
  // setLogFile has set one.
  if (s.notify.load()) {
    zelo::NotificationCenter::defaultCenter().post(
        {WENDRO_LogFileDidUpdate, s.path ? zelo::Value(*s.path) : zelo::Value(),
         zelo::Value::Dict{{WENDRO_LogFileAddedString, zelo::Value(line)}}});
  }
}

// Split at every line feed, so that "" is one empty line and "a\n" is "a" and "".
void perLine(uint32_t level, const std::string& message) {
  // "a\nb" logs "a" from position 0, moves to 2, finds no further line feed, logs "b" and returns.
  // Each piece becomes an entry with its own level and date.
  for (size_t from = 0;;) {
    const size_t end = message.find('\n', from);
    WENDRO_Log::logLevelMessage(level, message.substr(from, end == std::string::npos ? std::string::npos : end - from));
    if (end == std::string::npos) return;
    from = end + 1;
  }
}


// Nothing means the file could not be opened; an empty file gives an empty string.
std::optional<std::string> readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

dispatch::QueuePtr WENDRO_Log::loggingQueue() {
  // Never destroyed: asked for by blocks that may run beside exit().
  static auto* q = new dispatch::QueuePtr(WENDRO_Dispatch::dispatchQueueSerialWithDebugLabel(std::string("loggingQueue")));
  return *q;
}

// Every level is written: the older code let only the second debug level through, so errors were lost.
void WENDRO_Log::logLevelMessage(uint32_t level, const std::string& message) {
  loggingQueue()->async([level, message] { writeLine(level, message); });
}

// Unlike the debug calls, an error is not split: a message of several lines stays one entry with
// one prefix.
void WENDRO_Log::err(const std::string& message) { logLevelMessage(Error, message); }
void WENDRO_Log::debug(const std::string& message) { perLine(Debug, message); }
void WENDRO_Log::debug2(const std::string& message) { perLine(Debug2, message); }

// The order matters: the queued lines are written first, then the C streams and the other logger
// are flushed, because _exit runs no exit handlers and flushes no streams itself.
void WENDRO_Log::fatal(const std::string& message) {
  logLevelMessage(Error, message);
  flush();
  fflush(nullptr);
  Logger::flushAtEnd();
  _exit(1);
}

// The queue is serial, so the empty block runs only after the lines queued before it, and sync
// waits for it.
void WENDRO_Log::flush() { loggingQueue()->sync([] {}); }

// True only when this call opened the file; it is false when one was already open. Rolling comes
// before the open, so new lines start in the shortened file.
bool WENDRO_Log::setLogFile(const std::string& path) {
  const std::string p = WENDRO_NSString::stringByStandardizingPath(path);
  std::error_code ec;
  fs::path folder = fs::path(p).parent_path();
  if (!folder.empty()) {
    fs::create_directories(folder, ec);
    if (ec)
      Logger::setError(zelo::Format("error with createDirectoryAtPath for [%@]:\nERROR = %@", p, ec.message()));
  }
  rollLogFileIfNecessary(p);
  bool opened = false;
  std::optional<std::string> failure;
  loggingQueue()->sync([&] {
    State& s = state();
    s.path = p;
    if (s.file) return;
    int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0664);
    FILE* f = fd >= 0 ? fdopen(fd, "a") : nullptr;
    // fdopen takes over the descriptor only when it succeeds, so on failure it is closed here.
    // errno is saved first because close may change it.
    if (!f) {
      int e = errno;
      if (fd >= 0) ::close(fd);
      failure = zelo::Format("Failed to open log file at %@; error %d \"%s\"", p, e, strerror(e));
      return;
    }
    // The mode given to open is reduced by the umask; this sets the full 0664, also on a file that
    // already existed.
    fchmod(fd, 0664);
    // Without buffering each line reaches the system at once. The collected lines go in ahead of
    // new ones, and resetting the buffer is what makes writeLine switch to the file.
    setvbuf(f, nullptr, _IONBF, 0);
    if (s.buffer && !s.buffer->empty()) fwrite(s.buffer->data(), 1, s.buffer->size(), f);
    s.buffer.reset();
    s.file = f;
    opened = true;
    // With stderr logging off, descriptor 2 is pointed at the log, so what other code prints to
    // stderr lands there too. O_APPEND on both descriptors keeps their writes from overwriting
    // each other. The flag is read only at this moment, so set it before calling setLogFile.
    if (!s.toStdErr.load()) {
      int err = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      if (err >= 0) {
        fflush(stderr);
        dup2(err, STDERR_FILENO);
        ::close(err);
      }
    }
  });
  if (failure) debug(*failure);
  return opened;
}

std::optional<std::string> WENDRO_Log::logFile() {
  std::optional<std::string> p;
  loggingQueue()->sync([&] { p = state().path; });
  return p;
}

void WENDRO_Log::rollLogFileIfNecessary(const std::string& path) { rollLogFileToPathAtSize(path, std::nullopt, kRollSize); }

void WENDRO_Log::rollLogFileToPathAtSize(const std::string& path, const std::optional<std::string>& olderPath,
                                         uint64_t size) {
  std::error_code ec;
  auto current = fs::file_size(path, ec);
  // A missing file gives an error code and is left alone, as is one below the limit; a file of
  // exactly the limit is rolled.
  if (ec || current < size) return;
  Logger::setError("Rolling log file.");
  std::string older;
  if (olderPath) {
    older = *olderPath;
  } else {
    // "/l/app.txt" is rolled into "/l/app_old.txt", and "/l/app", having no extension, into
    // "/l/app_old.log".
    fs::path p(path);
    std::string ext = p.has_extension() ? p.extension().string().substr(1) : "log";
    older = (p.parent_path() / p.stem()).string() + "_old." + ext;
  }
  // The older text goes first, which keeps the combined file in order of time.
  std::string text = readWhole(older).value_or("") + readWhole(path).value_or("");
  if (text.size() > kOlderCopyCap) {
    // Keep about the last 10 MiB, beginning at a line start.
    size_t from = text.find('\n', text.size() - kOlderCopyCap - 1);
    // With a cap of 10 and 25 bytes of text, the search starts at index 14, just before the last
    // ten bytes. A line feed right there keeps all ten; a later one keeps less, and none at all
    // cuts at index 15 within a line.
    text.erase(0, from == std::string::npos ? text.size() - kOlderCopyCap : from + 1);
  }
  std::ofstream out(older, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  // Tested after close, so a failure while flushing the last bytes is noticed as well.
  if (out) {
    Logger::setError(zelo::Format("Rolled previous log file into %@", older));
    chmod(older.c_str(), 0664);
  } else {
    Logger::setError(zelo::Format("Error writing old log file to %@", older));
  }
  if (::truncate(path.c_str(), 0) == 0) Logger::setError(zelo::Format("Starting new log file at %@", path));
}

void WENDRO_Log::setShouldNotifyForLogUpdates(bool v) { state().notify.store(v); }
void WENDRO_Log::setShouldLogToStdErr(bool v) { state().toStdErr.store(v); }
void WENDRO_Log::setShouldLogAppName(bool v) { state().logAppName.store(v); }
void WENDRO_Log::setApplicationName(const std::string& name) {
  std::lock_guard g(state().nameMutex);
  state().appName = name;
}

std::string WENDRO_Log::logDateString() {
  return WENDRO_NSDateAdditions::stringWithUTSFormat(zelo::Date::now(), "YYYY-MM-dd HH:mm:ss.SSSSS-Z");
}

std::string WENDRO_Log::asciiHexForData(const zelo::Data& d) {
  std::string out;
  // Each byte gives two digits and a space, the last one included: 0A FF becomes "0a ff ".
  for (uint8_t b : d) out += zelo::Format("%.2x ", b);
  return out;
}

std::string WENDRO_Log::logData(const zelo::Data& d) {
  std::string out;
  // Each line covers 16 bytes after its offset in hex. 20 bytes give lines at 00000000 and
  // 00000010, the second with the 4 bytes left; empty data gives an empty string.
  for (size_t off = 0; off < d.size(); off += 16) {
    out += zelo::Format("%.8lx  ", static_cast<unsigned long>(off));
    out += HexRepresentation::hexDumpLine(d.data() + off, std::min<size_t>(16, d.size() - off), true) + "\n";
  }
  return out;
}
