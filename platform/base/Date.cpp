/*
 * Takes the current time from the process clock and writes dates as UTC text in whole seconds.
 */
#include "platform/base/Date.h"

#include <cmath>
#include <ctime>

#include "platform/dispatch/Clock.h"

namespace zelo {

Date Date::now() { return fromSystem(dispatch::clock().wallNow()); }

std::string Date::description() const {
  double u = std::floor(unixTime());
  // The negated test also catches NaN, which must not reach the cast.
  if (!(u > -6.7e10 && u < 2.5e11)) return "(invalid date)";
  time_t t = static_cast<time_t>(u);
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000", &tm);
  return buf;
}

}  // namespace zelo
