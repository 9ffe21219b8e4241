#include "support/Logger.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/base/Log.h"

#include "support/LogCapture.h"
#include "support/WENDRO_Dispatch.h"

namespace {
std::atomic<int64_t> gLevel{0};
// Quiet scopes are per thread: a queue's block runs on one thread from start to end, so a scope
// opened in a block covers exactly that queue's lines until it closes.
thread_local int tlsQuiet = 0;
std::atomic<int> gLinesInFlight{0};
thread_local bool tlsWritingLines = false;

// On the writing queue only: lines kept until the log file has opened.
bool gHolding = false;
std::vector<std::string> gHeld;

void writeOut(const std::string& line) {
  fwrite(line.data(), 1, line.size(), stderr);
  fflush(stderr);
}

// The platform's lines (the settings store's among them) are the program's own.
[[maybe_unused]] const bool gRouted = (zelo::setLogRoute([](const std::string& text) { Logger::setError(text); }), true);

int64_t effectiveLevel() {
  int64_t l = gLevel.load();
  if (tlsQuiet > 0 && l < 2) return 0;
  return l;
}
}  // namespace

dispatch::QueuePtr Logger::queueForWriting() {
  static dispatch::QueuePtr* q =
      new dispatch::QueuePtr(WENDRO_Dispatch::dispatchQueueSerialWithDebugLabel(std::string("Logger-Writing")));
  return *q;
}

std::string Logger::formatLine(const std::string& text) {
  std::string line = WENDRO_NSDateAdditions::stringWithUTSFormat(zelo::Date::now(), "yyyy-MM-dd HH:mm:ss.SSS");
  line += "[Q ";
  line += dispatch::Queue::currentLabel();
  line += "] ";
  line += text;
  return line;
}

void Logger::write(const std::string& text) {
  std::string line = formatLine(text);
  line += '\n';
  logcapture::noteLocalTime();
  gLinesInFlight.fetch_add(1);
  queueForWriting()->async([line = std::move(line)] {
    // Only while the line is written: the pool's threads run other queues' blocks afterwards, and a
    // crash in one of those must still wait for the lines on their way.
    tlsWritingLines = true;
    if (gHolding) gHeld.push_back(line);
    else writeOut(line);
    tlsWritingLines = false;
    gLinesInFlight.fetch_sub(1);
  });
}

void Logger::setError(const std::string& text) { write(text); }
void Logger::setDebug(const std::string& text) {
  if (effectiveLevel() > 0) write(text);
}
void Logger::setVerbose(const std::string& text) {
  if (effectiveLevel() > 1) write(text);
}
int64_t Logger::logLevel() { return gLevel.load(); }
void Logger::setLogLevel(int64_t level) { gLevel.store(level); }

void Logger::flush() {
  auto q = queueForWriting();
  if (q->isCurrent()) return;
  q->sync([] {});
  syncLogFile();
}

void Logger::holdLinesUntilLogFile() {
  queueForWriting()->async([] { gHolding = true; });
  std::atexit([] { Logger::flushAtEnd(); });
}

void Logger::releaseHeldLines(const std::optional<std::string>& firstLine) {
  std::optional<std::string> first;
  if (firstLine) {
    first = formatLine(*firstLine) + "\n";
    gLinesInFlight.fetch_add(1);
  }
  queueForWriting()->async([first = std::move(first)] {
    if (first) {
      tlsWritingLines = true;
      writeOut(*first);
      tlsWritingLines = false;
      gLinesInFlight.fetch_sub(1);
    }
    if (!gHolding) return;
    gHolding = false;
    tlsWritingLines = true;
    for (const auto& line : gHeld) writeOut(line);
    tlsWritingLines = false;
    gHeld.clear();
  });
}

int logcapture::loggerLinesInFlight() { return gLinesInFlight.load(); }
bool logcapture::onLoggerWritingThread() { return tlsWritingLines; }

Logger::QuietScope::QuietScope() { ++tlsQuiet; }
Logger::QuietScope::~QuietScope() { --tlsQuiet; }
