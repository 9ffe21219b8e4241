#pragma once
// UTF-8 and UTF-16 conversions; malformed input becomes U+FFFD, never a crash.
#include <cstdint>
#include <string>

namespace zelo {

void appendUtf8(std::string& out, char32_t cp);
std::string utf16ToUtf8(const std::u16string& u);
std::u16string utf8ToUtf16(const std::string& s);
bool isValidUtf8(const std::string& s);

}  // namespace zelo
