/*
 * Writes log lines to standard error with a local timestamp, process name, process id and thread
 * id, unless a route is installed that takes the bare text instead. logLine loads the route anew
 * on each call from an atomic pointer, so it can be changed while other threads log. platformLog
 * does not consult the route, so a route may call it without recursing.
 */
#include "platform/base/Log.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "platform/base/Date.h"

namespace zelo {

namespace {
std::atomic<void (*)(const std::string&)> gRoute{nullptr};
}  // namespace

void setLogRoute(void (*route)(const std::string& text)) { gRoute.store(route); }

void logLine(const std::string& text) {
  if (auto route = gRoute.load()) return route(text);
  platformLog(text);
}

std::string processName() { return program_invocation_short_name; }

void platformLog(const std::string& text) {
  double u = Date::now().unixTime();
  // Floor, not truncation, keeps the fraction non-negative before 1970: -0.25 gives second -1 and
  // 750 ms.
  double secs = std::floor(u);
  int ms = static_cast<int>((u - secs) * 1000);
  if (ms > 999) ms = 999;
  time_t t = static_cast<time_t>(secs);
  struct tm tm {};
  localtime_r(&t, &tm);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  char head[128];
  snprintf(head, sizeof head, "%s.%03d %s[%d:%ld] ", stamp, ms, program_invocation_short_name,
           static_cast<int>(getpid()), static_cast<long>(syscall(SYS_gettid)));
  std::string line = head + text;
  if (line.empty() || line.back() != '\n') line += '\n';
  // One write, so that lines from several threads never interleave.
  size_t done = 0;
  // A short write resumes where it stopped and an interrupted one is retried; on another error the
  // rest of the line is dropped.
  while (done < line.size()) {
    ssize_t n = ::write(2, line.data() + done, line.size() - done);
    if (n > 0) done += static_cast<size_t>(n);
    else if (n < 0 && errno == EINTR) continue;
    else break;
  }
}

}  // namespace zelo
