#pragma once
// Numbers in files, protocols and settings are the same text under every locale: Qt takes the
// environment's locale for the process, whose decimal comma would make "0.2" read as 0 and write as "0,2".
// Only texts shown to a person may follow the locale.
#include <locale.h>

#include <optional>
#include <string>
#include <string_view>

namespace zelo {

// The C locale, for the C library's conversions that have a form taking one (strtod_l, ...).
locale_t cLocale();

// strtod as in the C locale: leading blanks, a sign, "inf", "nan", hexadecimal; *end after the number.
double parseReal(const char* s, char** end = nullptr);
// The whole text, blanks around it allowed, as a number; none for anything else.
std::optional<double> parseRealText(std::string_view s);

// "%.*g" of the C locale.
std::string formatReal(double d, int precision);
// The shortest "%g" text that reads back as the same double ("%.17g" when none does, as for NaN).
std::string shortestRoundTrip(double d);

// While it lives, this thread's C library formats and reads numbers in the C locale.
class CLocaleScope {
 public:
  CLocaleScope() : previous_(uselocale(cLocale())) {}
  ~CLocaleScope() { uselocale(previous_); }
  CLocaleScope(const CLocaleScope&) = delete;
  CLocaleScope& operator=(const CLocaleScope&) = delete;

 private:
  locale_t previous_;
};

}  // namespace zelo
