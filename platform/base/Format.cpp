/*
 * Builds the text in one pass over the format string. Each directive is put together again from
 * its flags, width and precision, the length modifier the caller wrote is dropped, and one that
 * fits the stored argument is added before snprintf does the conversion. Arguments are used up in
 * order, also by '*'.
 */
#include "platform/base/Format.h"

#include <cstdio>

namespace zelo::detail {

std::string formatArgs(std::string_view fmt, const std::vector<FormatArg>& args) {
  CLocaleScope c;
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  size_t next = 0;
  static const FormatArg missing = [] {
    FormatArg a;
    a.isNull = true;
    a.text = "(null)";
    return a;
  }();
  // Running out of arguments is no error: "%@" then prints "(null)" and "%d" prints 0.
  auto take = [&]() -> const FormatArg& { return next < args.size() ? args[next++] : missing; };

  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c != '%') {
      out += c;
      continue;
    }
    size_t start = i++;
    if (i >= fmt.size()) {
      out += '%';
      break;
    }
    if (fmt[i] == '%') {
      out += '%';
      continue;
    }
    // flags, width, precision (a '*' takes an argument), then length modifiers
    std::string directive = "%";
    while (i < fmt.size() && std::string_view("-+ #0'").find(fmt[i]) != std::string_view::npos) directive += fmt[i++];
    auto readNumber = [&]() {
      if (i < fmt.size() && fmt[i] == '*') {
        // A negative width turns into a flag: "%*d" with -5 becomes "%-5d", which aligns left.
        directive += std::to_string(take().i);
        ++i;
        return;
      }
      while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') directive += fmt[i++];
    };
    readNumber();
    if (i < fmt.size() && fmt[i] == '.') {
      directive += fmt[i++];
      readNumber();
    }
    while (i < fmt.size() && std::string_view("hlqLjzt").find(fmt[i]) != std::string_view::npos) ++i;
    // The format ended inside a directive, so that piece is written as it stands: "50%l" stays
    // "50%l".
    if (i >= fmt.size()) {
      out.append(fmt.substr(start));
      break;
    }
    char conv = fmt[i];
    char buf[512];
    auto emit = [&](const std::string& s, auto value) {
      // The result tells the full length without the terminator. Text of 512 characters or more
      // does not fit in `buf` and is formatted again in a buffer of the exact size.
      int n = snprintf(buf, sizeof buf, s.c_str(), value);
      if (n < 0) return;
      if (static_cast<size_t>(n) < sizeof buf) {
        out.append(buf, static_cast<size_t>(n));
      } else {
        std::string big(static_cast<size_t>(n) + 1, '\0');
        snprintf(big.data(), big.size(), s.c_str(), value);
        out.append(big.data(), static_cast<size_t>(n));
      }
    };
    switch (conv) {
      case '@': {
        const FormatArg& a = take();
        emit(directive + "s", a.text.c_str());
        break;
      }
      case 's': {
        const FormatArg& a = take();
        emit(directive + "s", a.text.c_str());
        break;
      }
      case 'd':
      case 'i': {
        const FormatArg& a = take();
        emit(directive + "lld", static_cast<long long>(a.kind == FormatArg::Kind::Real ? static_cast<int64_t>(a.d) : a.i));
        break;
      }
      case 'u':
      case 'x':
      case 'X':
      case 'o': {
        const FormatArg& a = take();
        emit(directive + "ll" + conv, static_cast<unsigned long long>(a.u));
        break;
      }
      case 'c': {
        const FormatArg& a = take();
        emit(directive + "c", static_cast<int>(a.i));
        break;
      }
      case 'f':
      case 'F':
      case 'g':
      case 'G':
      case 'e':
      case 'E':
      case 'a':
      case 'A': {
        const FormatArg& a = take();
        emit(directive + conv, a.d);
        break;
      }
      case 'p': {
        const FormatArg& a = take();
        emit(directive + "p", a.p);
        break;
      }
      default:
        // An unknown conversion is copied unchanged and takes no argument for itself.
        out.append(fmt.substr(start, i - start + 1));
        break;
    }
  }
  return out;
}

}  // namespace zelo::detail
