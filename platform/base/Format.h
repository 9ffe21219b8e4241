#pragma once
// printf-style formatting with the platform's "%@" for any printable object.
//
// %@ takes an object's description: strings as they are, numbers as decimal text, anything with a
// description() member or a describe() overload, "(null)" for an empty pointer or optional.
// Every other conversion (%d %ld %lld %u %lu %x %02x %s %c %f %g %p %%) behaves as printf's in the C
// locale, whatever the process's locale: the text goes into files and logs as much as onto screens.
#include <cmath>
#include <concepts>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/base/Numbers.h"

namespace zelo {

inline std::string describe(const std::string& s) { return s; }
inline std::string describe(std::string_view s) { return std::string(s); }
inline std::string describe(const char* s) { return s ? std::string(s) : std::string("(null)"); }

template <class T>
concept HasDescription = requires(const T& t) {
  { t.description() } -> std::convertible_to<std::string>;
};

template <HasDescription T>
std::string describe(const T& t) { return t.description(); }

template <class T>
  requires std::is_arithmetic_v<T>
std::string describe(T v) {
  if constexpr (std::is_same_v<T, bool>) return v ? "1" : "0";
  else if constexpr (std::is_floating_point_v<T>) {
    std::string s = shortestRoundTrip(static_cast<double>(v));
    // Short precisions write whole numbers with an exponent ("1.24e+03"); the platform writes them out.
    if (s.find('e') != std::string::npos && std::fabs(static_cast<double>(v)) >= 1 &&
        std::fabs(static_cast<double>(v)) < 1e17) {
      s = formatReal(static_cast<double>(v), 17);
    }
    return s;
  } else return std::to_string(v);
}

template <class T>
std::string describe(const std::shared_ptr<T>& p);
template <class T>
std::string describe(const std::optional<T>& o);

template <class T>
  requires(!std::is_same_v<std::remove_cv_t<T>, char>)
std::string describe(const T* p) {
  if (!p) return "(null)";
  return describe(*p);
}
template <class T>
std::string describe(const std::shared_ptr<T>& p) {
  if (!p) return "(null)";
  return describe(*p);
}
template <class T>
std::string describe(const std::optional<T>& o) {
  if (!o) return "(null)";
  return describe(*o);
}
inline std::string describe(std::nullptr_t) { return "(null)"; }

namespace detail {
struct FormatArg {
  enum class Kind { Signed, Unsigned, Real, Text, Pointer } kind = Kind::Text;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  const void* p = nullptr;
  bool isNull = false;  // a null C string
  std::string text;     // description, also what %s prints
};

template <class T>
FormatArg makeArg(const T& v) {
  FormatArg a;
  using U = std::decay_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    a.kind = FormatArg::Kind::Signed; a.i = v; a.u = v; a.d = v; a.text = describe(v);
  } else if constexpr (std::is_enum_v<U>) {
    a.kind = FormatArg::Kind::Signed; a.i = static_cast<int64_t>(v); a.u = static_cast<uint64_t>(v);
    a.d = static_cast<double>(a.i); a.text = std::to_string(a.i);
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    a.kind = FormatArg::Kind::Signed; a.i = v; a.u = static_cast<uint64_t>(v); a.d = static_cast<double>(v);
    a.text = describe(v);
  } else if constexpr (std::is_integral_v<U>) {
    a.kind = FormatArg::Kind::Unsigned; a.u = v; a.i = static_cast<int64_t>(v); a.d = static_cast<double>(v);
    a.text = describe(v);
  } else if constexpr (std::is_floating_point_v<U>) {
    a.kind = FormatArg::Kind::Real; a.d = v; a.i = static_cast<int64_t>(v); a.u = static_cast<uint64_t>(a.i);
    a.text = describe(v);
  } else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
    const char* cs = v;
    a.kind = FormatArg::Kind::Text; a.isNull = (cs == nullptr); a.text = cs ? cs : "(null)"; a.p = cs;
  } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
    a.kind = FormatArg::Kind::Pointer; a.isNull = true; a.text = "(null)";
  } else {
    a.kind = FormatArg::Kind::Text; a.text = describe(v);
    if constexpr (std::is_pointer_v<U>) a.p = v;
  }
  return a;
}
std::string formatArgs(std::string_view fmt, const std::vector<FormatArg>& args);
}  // namespace detail

template <class... A>
std::string Format(std::string_view fmt, const A&... args) {
  std::vector<detail::FormatArg> v;
  v.reserve(sizeof...(A));
  (v.push_back(detail::makeArg(args)), ...);
  return detail::formatArgs(fmt, v);
}

}  // namespace zelo
