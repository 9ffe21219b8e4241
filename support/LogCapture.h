#pragma once
// Inside the logger: how the program and its log capture process talk. Not for other folders.
//
// The capture runs in a process of its own, a second start of the same executable, so that what the
// program writes to its standard error stream reaches the console and the log file however the
// program ends: an abort, a fatal signal, a sanitizer's report, a kill. The program keeps the read end
// of the pipe open (never read) so that its writers never meet a pipe without readers, and so that a
// capture that ends is replaced with nothing lost from the pipe.
#include <sys/types.h>

#include <cstdint>
#include <string>

namespace logcapture {

constexpr const char* kMarkerArgument = "--zelo-log-capture";
constexpr const char* kMarkerVariable = "ZELO_LOG_CAPTURE";

// The capture process's descriptors.
constexpr int kPipeFd = 0;     // the read end of the pipe that is the program's standard error
constexpr int kConsoleFd = 2;  // the console as it was (/dev/null when there was none)
// The program asks 'S' + number, the capture answers 'A' + number; 'L' asks the same as the program's
// last word, after which its end is its own: an end without one is told by the capture.
constexpr int kSyncFd = 3;
constexpr int kBannerFd = 4;   // the capture asks 'R'; the program answers (or offers) 'B' + banner

struct SyncMessage {
  char kind;
  uint64_t number;
};

// The system's text for an error number; a line "an io error has occurred: %@" with a POSIX error.
std::string sysText(int error);
std::string ioErrorLine(int error, const std::string& description);

// The capture process's whole life: never returns.
[[noreturn]] void runCapture(const std::string& logPath, bool console);

// The program's side, async-signal-safe: waits at most timeoutMs until the capture has written to the
// log file and the console everything the program wrote to its standard error stream before the call.
// False without a capture or when it did not answer in time. With lastWord, the program ends next.
bool syncWithCapture(int timeoutMs, bool lastWord = false);
bool captureRunning();

// Fatal signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) and the sanitizers' end: a report of the
// signal with a backtrace on the standard error stream, then the capture is waited for.
void installCrashReport();
// For the crash report, from the Logger: its lines handed over but not yet written, whether the caller
// is the thread that writes them, and the local time's offset (noted now and then, as lines are made).
int loggerLinesInFlight();
bool onLoggerWritingThread();
void noteLocalTime();

}  // namespace logcapture
