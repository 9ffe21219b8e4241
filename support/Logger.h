#pragma once
// The system's only logging facility. A line is "yyyy-MM-dd HH:mm:ss.SSS[Q label] text", written to the
// standard error stream on the "Logger-Writing" queue; the caller never waits for the write.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/base/Date.h"
#include "platform/dispatch/Dispatch.h"

class Logger {
 public:
  static void setError(const std::string& text);    // always
  static void setDebug(const std::string& text);    // level 1 and above
  static void setVerbose(const std::string& text);  // level 2 and above
  static void error() {}
  static void debug() {}
  static void verbose() {}
  static int64_t logLevel();
  static void setLogLevel(int64_t level);
  static dispatch::QueuePtr queueForWriting();
  // Waits until every line submitted so far has been written, and (with a log file) until the capture
  // has passed on everything written to the standard error stream so far, for at most 5 seconds.
  static void flush();

  // ---- the log file ----
  // From setLogFile() on, everything the process writes to its standard error stream goes to the
  // console as before and is appended to the log file, which rolls at kLogFileRollSize into one older
  // copy ("name.old.log") and begins again with the banner. The capture is never undone. It runs in a
  // process of its own, so that it holds what the program wrote before any end: a fatal signal gets a
  // report with the stack, written before the program ends. A log file removed or replaced is begun
  // again at its path; one that cannot be opened is tried again at each write. The console's copy
  // drops whole lines, counted in one line, when the console does not keep up; the file's never.
  static constexpr uint64_t kLogFileRollSize = 10ull << 20;
  // $XDG_STATE_HOME (~/.local/state), then the subfolder unless it is empty, then "<process>.log".
  // The state folder is made when missing; nothing below it. None when there is no home folder.
  static std::optional<std::string> defaultLogFileWithinSubdirectory(const std::string& subfolder);
  static std::optional<std::string> defaultLogFile();
  // Once, early at start-up; none: the default log file. Needs runCaptureIfAsked first in main().
  static void setLogFile(const std::optional<std::string>& path);
  // First in main() of a program that sets a log file: in the capture process started by setLogFile()
  // this runs the capture and never returns; otherwise it returns at once.
  static void runCaptureIfAsked(int argc, char** argv);
  // Waits (at most 5 seconds) until the capture has passed on what was written to standard error.
  static void syncLogFile();
  // The program's last word before it ends of its own accord (exit() says it; a program that ends with
  // _exit calls it first): the Logger's lines are written (waiting at most 5 seconds) and passed on, and
  // the capture learns that the end is the program's own. An end without it is told in the log file.
  static void flushAtEnd();
  static std::optional<std::string> logFile();
  static dispatch::QueuePtr queueForReading();
  // The text that begins a log file after a roll: the system banner unless a provider replaces it.
  static void setBannerProvider(std::function<std::string()> provider);
  static std::string banner();

  // While one lives, debug and verbose lines reported on the current queue are dropped unless the level
  // is 2 or more. The operator's level is never touched, so scopes on other queues cannot lose it.
  class QuietScope {
   public:
    QuietScope();
    ~QuietScope();
    QuietScope(const QuietScope&) = delete;
    QuietScope& operator=(const QuietScope&) = delete;
  };

  // From this call on, lines are kept until releaseHeldLines(), so that those of the start reach the log
  // file after its banner; a program that ends first has them written by flushAtEnd(). With a first
  // line, that line is written before them.
  static void holdLinesUntilLogFile();
  static void releaseHeldLines(const std::optional<std::string>& firstLine = std::nullopt);

  // A line as it is written: date, "[Q label] ", text.
  static std::string formatLine(const std::string& text);

 private:
  static void write(const std::string& text);
};

// Date formatting in the manner of the platform's date formatter.
namespace WENDRO_NSDateAdditions {
// A Unicode date pattern (UTS #35) in the local time zone.
std::string stringWithUTSFormat(const zelo::Date& d, const std::string& pattern);
// The platform's style numbers: 1 short, 2 medium, 3 long, 4 full; both date and time in that style.
std::string stringLocalizedWithStyle(const zelo::Date& d, unsigned style);
std::string localizedStringWithStyleMedium(const zelo::Date& d);
}  // namespace WENDRO_NSDateAdditions
