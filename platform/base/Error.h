#pragma once
// The platform's error: a domain, a code and a description that the log and the operator read.
#include <cstdint>
#include <string>

namespace zelo {

struct Error {
  std::string domain;
  int64_t code = 0;
  std::string localizedDescription;

  Error() = default;
  Error(std::string d, int64_t c, std::string desc)
      : domain(std::move(d)), code(c), localizedDescription(std::move(desc)) {}

  std::string description() const {
    return "Error Domain=" + domain + " Code=" + std::to_string(code) + " \"" + localizedDescription + "\"";
  }
  bool operator==(const Error&) const = default;
};

inline constexpr const char* kPOSIXErrorDomain = "NSPOSIXErrorDomain";
inline constexpr const char* kCocoaErrorDomain = "NSCocoaErrorDomain";
inline constexpr const char* kOSStatusErrorDomain = "NSOSStatusErrorDomain";

}  // namespace zelo
