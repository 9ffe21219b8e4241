/*
 * Converts bytes to base64 text and back, packing three bytes into four characters of six bits
 * each.
 */
#include "platform/base/Base64.h"

#include <cstring>

namespace zelo {

namespace {
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

std::string base64Encode(const std::vector<uint8_t>& d) {
  std::string o;
  o.reserve((d.size() + 2) / 3 * 4);
  // A single byte 0x4D gives 19 and 16, hence "TQ", and two '=' fill the group.
  for (size_t i = 0; i < d.size(); i += 3) {
    uint32_t v = static_cast<uint32_t>(d[i]) << 16;
    if (i + 1 < d.size()) v |= static_cast<uint32_t>(d[i + 1]) << 8;
    if (i + 2 < d.size()) v |= d[i + 2];
    o += kAlphabet[(v >> 18) & 63];
    o += kAlphabet[(v >> 12) & 63];
    o += i + 1 < d.size() ? kAlphabet[(v >> 6) & 63] : '=';
    o += i + 2 < d.size() ? kAlphabet[v & 63] : '=';
  }
  return o;
}

std::vector<uint8_t> base64Decode(const std::string& s) {
  std::vector<uint8_t> out;
  out.reserve(s.size() / 4 * 3);
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : s) {
    // Zero is excluded because strchr would match the alphabet's terminator and give 64.
    const char* p = c ? strchr(kAlphabet, c) : nullptr;
    if (!p) continue;
    acc = (acc << 6) | static_cast<uint32_t>(p - kAlphabet);
    bits += 6;
    if (bits >= 8) {
      // Bits left over at the end, fewer than eight, are dropped.
      bits -= 8;
      out.push_back(static_cast<uint8_t>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

}  // namespace zelo
