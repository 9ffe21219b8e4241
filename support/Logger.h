#pragma once
// The system's only logging facility. A line is "yyyy-MM-dd HH:mm:ss.SSS[Q label] text", written to the
// standard error stream on the "Logger-Writing" queue; the caller never waits for the write.
#include <cstdint>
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
  // Waits until every line submitted so far has been written.
  static void flush();

  // While one lives, debug and verbose lines reported on the current queue are dropped unless the level
  // is 2 or more. The operator's level is never touched, so scopes on other queues cannot lose it.
  class QuietScope {
   public:
    QuietScope();
    ~QuietScope();
    QuietScope(const QuietScope&) = delete;
    QuietScope& operator=(const QuietScope&) = delete;
  };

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
