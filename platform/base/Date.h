#pragma once
// A point in time as the platform keeps it: seconds since 2001-01-01 00:00:00 UTC.
#include <chrono>
#include <compare>
#include <string>

namespace zelo {

struct Date {
  static constexpr double kUnixToReference = 978307200.0;  // 2001-01-01 in Unix time
  double sinceReferenceDate = 0;

  static Date now();  // from the process clock, so that tests can move it
  static Date fromUnix(double unixSeconds) { return Date{unixSeconds - kUnixToReference}; }
  static Date fromSystem(std::chrono::system_clock::time_point tp) {
    return fromUnix(std::chrono::duration<double>(tp.time_since_epoch()).count());
  }
  double unixTime() const { return sinceReferenceDate + kUnixToReference; }
  double timeIntervalSince(const Date& o) const { return sinceReferenceDate - o.sinceReferenceDate; }
  Date addingTimeInterval(double s) const { return Date{sinceReferenceDate + s}; }

  // "2026-12-18 19:22:48 +0000", the platform's description of a date
  std::string description() const;

  auto operator<=>(const Date&) const = default;
};

}  // namespace zelo
