/*
 * Converts between doubles and text by the C locale's rules, whatever the process locale is. The
 * other functions build on parseReal and formatReal, and shortestRoundTrip checks the one against
 * the other.
 */
#include "platform/base/Numbers.h"

#include <charconv>
#include <cstdlib>
#include <string>

namespace zelo {

locale_t cLocale() {
  static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return c;
}

double parseReal(const char* s, char** end) { return strtod_l(s, end, cLocale()); }

std::optional<double> parseRealText(std::string_view s) {
  size_t a = s.find_first_not_of(" \t\r\n"), b = s.find_last_not_of(" \t\r\n");
  if (a == std::string_view::npos) return std::nullopt;
  std::string text(s.substr(a, b - a + 1));
  char* e = nullptr;
  double d = parseReal(text.c_str(), &e);
  // The first test catches text with no number at all, the second a remainder, as in "1.5x".
  if (e == text.c_str() || *e) return std::nullopt;
  return d;
}

std::string formatReal(double d, int precision) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::general, precision);
  return std::string(buf, r.ptr);
}

std::string shortestRoundTrip(double d) {
  std::string s;
  // 17 significant digits identify every finite double; 0.1 already returns at precision 1.
  for (int prec = 1; prec <= 17; ++prec) {
    s = formatReal(d, prec);
    if (parseReal(s.c_str()) == d) return s;
  }
  return s;
}

}  // namespace zelo
