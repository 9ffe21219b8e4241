#pragma once
// An older leveled log beside the Logger: lines kept in memory until a log file is named, then
// appended to that file, which rolls at 1 MiB into an older copy capped near 10 MiB; each added line
// can be announced as the notification WENDRO_LogFileDidUpdate. The system itself logs through the
// Logger; this class exists for code written against the older interface.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/plist/Value.h"
#include "platform/dispatch/Dispatch.h"

inline constexpr const char* WENDRO_LogFileDidUpdate = "WENDRO_LogFileDidUpdate";
inline constexpr const char* WENDRO_LogFileAddedString = "WENDRO_LogFileAddedString";

class WENDRO_Log {
 public:
  enum Level : uint32_t { Info = 2, Warn = 4, Error = 8, Debug = 16, Debug2 = 32 };

  static void logLevelMessage(uint32_t level, const std::string& message);
  static void err(const std::string& message);
  static void debug(const std::string& message);   // one line per line of the message
  static void debug2(const std::string& message);  // likewise
  // Logs at the error level, waits until the line is written and ends the process with status 1.
  [[noreturn]] static void fatal(const std::string& message);

  // The path is standardized first ("~" expanded, "." and ".." folded). True when the file was
  // opened by this call.
  static bool setLogFile(const std::string& path);
  static std::optional<std::string> logFile();
  static void rollLogFileIfNecessary(const std::string& path);
  // olderPath none: the path without its extension + "_old." + its extension ("log" when none).
  static void rollLogFileToPathAtSize(const std::string& path, const std::optional<std::string>& olderPath,
                                      uint64_t size);

  static void setShouldNotifyForLogUpdates(bool v);
  static void setShouldLogToStdErr(bool v);
  static void setShouldLogAppName(bool v);
  static void setApplicationName(const std::string& name);

  static std::string logDateString();
  static dispatch::QueuePtr loggingQueue();
  // "%.2x " for every byte.
  static std::string asciiHexForData(const zelo::Data& d);
  // A dump of 16 bytes a line: offset, bytes, " |printable|" ("%" doubled); written nowhere.
  static std::string logData(const zelo::Data& d);
  static int version() { return 1; }
  static void logFileDidUpdate(const std::string&) {}
  static void rollLogToOldLog(const std::string&, const std::string&) {}

  // Waits until every line submitted so far has been written (for tests and for fatal).
  static void flush();
  // The memory buffer's limit and the older copy's cap.
  static constexpr size_t kBufferLimit = 1000000;
  static constexpr size_t kBufferTrim = 10000;
  static constexpr uint64_t kRollSize = 1048576;
  static constexpr size_t kOlderCopyCap = 0xA00000;
};
