// Date patterns of Unicode Technical Standard #35, the subset the system uses, in the local time zone
// and the English forms of the platform's "en_US" locale.
#include <cmath>
#include <ctime>
#include <optional>
#include <cstring>
#include <strings.h>

#include "platform/base/Format.h"
#include "support/Logger.h"
#include "support/WENDRO_ClassExtensions.h"

namespace {

// Indexed by tm_mon, and kDays by tm_wday, so the order must stay. Formatting and parsing share
// both tables and take the first three letters as the short form.
const char* const kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                               "July",    "August",   "September", "October", "November", "December"};
const char* const kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

struct Broken {
  struct tm tm {};
  double fraction = 0;  // of the second
};

// Rounding down rather than toward zero keeps the fraction between 0 and 1 before 1970 as well:
// -0.25 becomes second -1 plus 0.75.
Broken breakDown(const zelo::Date& d) {
  Broken b;
  double u = d.unixTime();
  double whole = std::floor(u);
  b.fraction = u - whole;
  time_t t = static_cast<time_t>(whole);
  localtime_r(&t, &b.tm);
  return b;
}

// The width counts digits only and the sign goes in front of the zeros, so -5 at width 2 is "-05".
// Longer numbers are not cut.
std::string pad(long v, size_t width) {
  std::string s = std::to_string(v < 0 ? -v : v);
  while (s.size() < width) s.insert(s.begin(), '0');
  return v < 0 ? "-" + s : s;
}

// An offset of -12600 seconds splits into 3 hours and 30 minutes: "-0330" for Z to ZZZ,
// "GMT-03:30" for ZZZZ, "-03:30" for X, x and longer Z runs. At offset zero, ZZZZ gives "GMT", X
// and longer Z runs give "Z", and x still gives "+00:00".
std::string zone(const struct tm& tm, size_t n, char letter) {
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  long a = off < 0 ? -off : off;
  long h = a / 3600, m = (a % 3600) / 60;
  if (letter == 'z') return tm.tm_zone ? tm.tm_zone : "GMT";
  if (letter == 'Z' && n <= 3) return std::string(1, sign) + pad(h, 2) + pad(m, 2);
  if (letter == 'Z' && n == 4) return off == 0 ? "GMT" : "GMT" + std::string(1, sign) + pad(h, 2) + ":" + pad(m, 2);
  if (off == 0 && letter != 'x') return "Z";
  return std::string(1, sign) + pad(h, 2) + ":" + pad(m, 2);
}

std::string field(const Broken& b, char c, size_t n) {
  const struct tm& tm = b.tm;
  switch (c) {
    case 'G': return "AD";
    case 'y':
    case 'u':
    // Only a run of exactly two shortens the year: 2024 is "24" for yy, "2024" for y and "02024"
    // for yyyyy.
    case 'Y': return n == 2 ? pad((tm.tm_year + 1900) % 100, 2) : pad(tm.tm_year + 1900, n);
    case 'M':
    case 'L':
      if (n >= 4) return kMonths[tm.tm_mon];
      if (n == 3) return std::string(kMonths[tm.tm_mon]).substr(0, 3);
      return pad(tm.tm_mon + 1, n);
    case 'd': return pad(tm.tm_mday, n);
    case 'D': return pad(tm.tm_yday + 1, n);
    case 'E':
    case 'e':
    case 'c':
      if (n >= 4) return kDays[tm.tm_wday];
      return std::string(kDays[tm.tm_wday]).substr(0, 3);
    case 'a': return tm.tm_hour < 12 ? "AM" : "PM";
    // The four hour letters differ at the ends of their ranges: midnight is 12 for h, 0 for H, 24
    // for k and 0 for K.
    case 'h': return pad(tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12, n);
    case 'H': return pad(tm.tm_hour, n);
    case 'k': return pad(tm.tm_hour == 0 ? 24 : tm.tm_hour, n);
    case 'K': return pad(tm.tm_hour % 12, n);
    case 'm': return pad(tm.tm_min, n);
    case 's': return pad(tm.tm_sec, n);
    case 'S': {
      // fractional seconds, truncated to n digits
      double f = b.fraction;
      std::string s;
      for (size_t i = 0; i < n; ++i) {
        f *= 10;
        // The small addition makes up for binary rounding: a product of 2.99999999 yields the
        // digit 3, not 2.
        int dgt = static_cast<int>(f + 1e-7);
        // The addition can lift a value just under 10 to 10. Holding it at 9 keeps one character
        // per digit and avoids a carry into the seconds, which are already fixed.
        if (dgt > 9) dgt = 9;
        s += static_cast<char>('0' + dgt);
        f -= dgt;
      }
      return s;
    }
    case 'Z':
    case 'z':
    case 'X':
    case 'x': return zone(tm, n, c);
    // A letter without a meaning here comes out unchanged, as often as it stood in the pattern.
    default: return std::string(n, c);
  }
}

// Splits a pattern into fields (letter runs) and literal text.
template <class OnField, class OnText>
void walk(const std::string& p, OnField onField, OnText onText) {
  // For "MMM d 'at' h" the calls are field M of 3, text " ", field d of 1, text " ", text "at",
  // text " ", field h of 1. Each pass consumes at least one character, so the loop ends.
  for (size_t i = 0; i < p.size();) {
    char c = p[i];
    if (c == '\'') {
      if (i + 1 < p.size() && p[i + 1] == '\'') {
        onText(std::string("'"));
        i += 2;
        continue;
      }
      std::string lit;
      ++i;
      // A doubled quote inside the quoted part stands for one quote, so 'o''clock' gives o'clock.
      // Without a closing quote the literal runs to the end of the pattern.
      while (i < p.size()) {
        if (p[i] == '\'') {
          if (i + 1 < p.size() && p[i + 1] == '\'') {
            lit += '\'';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        lit += p[i++];
      }
      onText(lit);
      continue;
    }
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      size_t n = 1;
      while (i + n < p.size() && p[i + n] == c) ++n;
      onField(c, n);
      i += n;
      continue;
    }
    onText(std::string(1, c));
    ++i;
  }
}

}  // namespace

namespace WENDRO_NSDateAdditions {

std::string stringWithUTSFormat(const zelo::Date& d, const std::string& pattern) {
  // Broken down once, so all fields describe the same instant.
  Broken b = breakDown(d);
  std::string out;
  walk(pattern, [&](char c, size_t n) { out += field(b, c, n); }, [&](const std::string& t) { out += t; });
  return out;
}

// Style 1 shows 15:07 on 5 January 2024 as "1/5/24, 3:07 PM". Any style above 3 gets the longest
// form.
std::string stringLocalizedWithStyle(const zelo::Date& d, unsigned style) {
  switch (style) {
    case 0: return "";
    case 1: return stringWithUTSFormat(d, "M/d/yy, h:mm a");
    case 2: return stringWithUTSFormat(d, "MMM d, y 'at' h:mm:ss a");
    case 3: return stringWithUTSFormat(d, "MMMM d, y 'at' h:mm:ss a z");
    default: return stringWithUTSFormat(d, "EEEE, MMMM d, y 'at' h:mm:ss a zzzz");
  }
}

std::string localizedStringWithStyleMedium(const zelo::Date& d) { return stringLocalizedWithStyle(d, 2); }

}  // namespace WENDRO_NSDateAdditions

namespace WENDRO_NSString {

// Walks the pattern while pos advances through the text, and gives nothing unless both end
// together. Fields the pattern lacks default to midnight on 1 January 1970, in local time unless a
// zone is read. Letters that can be formatted but have no case below, such as z or D, make the
// parse fail.
std::optional<zelo::Date> dateWithUTSFormat(const std::string& text, const std::string& pattern) {
  struct tm tm {};
  tm.tm_mday = 1;
  tm.tm_year = 70;
  // Negative lets mktime work out whether daylight saving time applies on that date.
  tm.tm_isdst = -1;
  bool pm = false, hasAmPm = false, hasZone = false, ok = true;
  long zoneOffset = 0;
  double fraction = 0;
  // Never passes the end of the text, which the compare calls below rely on, since they throw for
  // a start beyond it.
  size_t pos = 0;
  // Succeeds only if at least one digit was read. Leading zeros are optional, so "d" and "dd"
  // accept the same input.
  auto number = [&](size_t maxDigits, long& v) {
    size_t start = pos;
    bool neg = false;
    if (pos < text.size() && text[pos] == '-') {
      neg = true;
      ++pos;
    }
    v = 0;
    while (pos < text.size() && isdigit(static_cast<unsigned char>(text[pos])) && pos - start < maxDigits) {
      v = v * 10 + (text[pos] - '0');
      ++pos;
    }
    if (neg) v = -v;
    return pos > start + (neg ? 1 : 0);
  };
  // Ignores case and moves pos only on a match.
  auto word = [&](const char* const* names, int count, bool abbreviated, int& idx) {
    for (int k = 0; k < count; ++k) {
      std::string n = names[k];
      if (abbreviated) n = n.substr(0, 3);
      if (text.size() - pos >= n.size() && strncasecmp(text.c_str() + pos, n.c_str(), n.size()) == 0) {
        idx = k;
        pos += n.size();
        return true;
      }
    }
    return false;
  };
  walk(
      pattern,
      [&](char c, size_t n) {
        // walk cannot be stopped early, so after the first mismatch the remaining fields and
        // literals are skipped.
        if (!ok) return;
        long v = 0;
        int idx = 0;
        switch (c) {
          case 'y':
          case 'u':
          case 'Y':
            // A year other than yy takes up to nine digits, so the pattern needs a non-digit after
            // it.
            ok = number(n == 2 ? 2 : 9, v);
            // Two-digit years fall between 1970 and 2069: 69 becomes 2069 and 70 becomes 1970.
            if (n == 2) v += v < 70 ? 2000 : 1900;
            tm.tm_year = static_cast<int>(v - 1900);
            break;
          case 'M':
          case 'L':
            if (n >= 3) {
              ok = word(kMonths, 12, n == 3, idx);
              tm.tm_mon = idx;
            } else {
              ok = number(2, v) && v >= 1 && v <= 12;
              tm.tm_mon = static_cast<int>(v - 1);
            }
            break;
          case 'd': ok = number(2, v) && v >= 1 && v <= 31; tm.tm_mday = static_cast<int>(v); break;
          // The weekday only has to be a valid name; it is not compared with the date.
          case 'E': ok = word(kDays, 7, n < 4, idx); break;
          case 'H':
          case 'k': ok = number(2, v) && v <= 24; tm.tm_hour = static_cast<int>(v % 24); break;
          case 'h':
          // 12 becomes 0, so that 12 AM is hour 0 and 12 PM reaches 12 once the afternoon's 12
          // hours are added.
          case 'K': ok = number(2, v) && v <= 12; tm.tm_hour = static_cast<int>(v % 12); break;
          case 'm': ok = number(2, v) && v <= 59; tm.tm_min = static_cast<int>(v); break;
          case 's': ok = number(2, v) && v <= 60; tm.tm_sec = static_cast<int>(v); break;
          case 'S': {
            size_t start = pos;
            ok = number(n, v);
            // Divides by the digits actually read, not by n: "5" for SSS is 5 / 10 = 0.5 and "250"
            // is 250 / 1000 = 0.25.
            fraction = static_cast<double>(v) / std::pow(10.0, static_cast<double>(pos - start));
            break;
          }
          case 'a':
            hasAmPm = true;
            if (text.compare(pos, 2, "AM") == 0 || text.compare(pos, 2, "am") == 0) pos += 2;
            else if (text.compare(pos, 2, "PM") == 0 || text.compare(pos, 2, "pm") == 0) { pm = true; pos += 2; }
            else ok = false;
            break;
          case 'Z':
          case 'X':
          case 'x': {
            hasZone = true;
            // Accepts "Z", "GMT" at the end of the text, or a signed offset with or without "GMT"
            // before it and a colon inside.
            if (pos < text.size() && text[pos] == 'Z') { ++pos; zoneOffset = 0; break; }
            if (text.compare(pos, 3, "GMT") == 0) pos += 3;
            if (pos >= text.size()) { zoneOffset = 0; break; }
            int sign = text[pos] == '-' ? -1 : 1;
            if (text[pos] != '+' && text[pos] != '-') { ok = false; break; }
            ++pos;
            long hh = 0, mm = 0;
            ok = number(2, hh);
            if (pos < text.size() && text[pos] == ':') ++pos;
            // Minutes may be missing, as in "+02"; mm is then 0. "+05:30" gives 5 * 3600 + 30 * 60
            // = 19800.
            number(2, mm);
            zoneOffset = sign * (hh * 3600 + mm * 60);
            break;
          }
          default:
            ok = false;
        }
      },
      [&](const std::string& lit) {
        if (!ok) return;
        if (text.compare(pos, lit.size(), lit) != 0) ok = false;
        else pos += lit.size();
      });
  if (!ok || pos != text.size()) return std::nullopt;
  // Waits until the walk is over because the pattern may put the AM/PM marker before the hour.
  if (hasAmPm && pm) tm.tm_hour += 12;
  time_t t;
  // timegm takes the fields as UTC, so the offset is subtracted: 12:00 at +02:00 is 10:00 UTC.
  if (hasZone) t = timegm(&tm) - zoneOffset;
  else t = mktime(&tm);
  if (t == static_cast<time_t>(-1) && !(tm.tm_year == 69)) return std::nullopt;
  return zelo::Date::fromUnix(static_cast<double>(t) + fraction);
}

}  // namespace WENDRO_NSString
