/*
 * Converts between UTF-8 and UTF-16 one code point at a time. decodeOne is the strict reader
 * behind both utf8ToUtf16, which substitutes U+FFFD and goes on, and isValidUtf8, which stops at
 * the first malformed byte. The other way, utf16ToUtf8 joins surrogate pairs and leaves encoding
 * and replacement to appendUtf8.
 */
#include "platform/base/Unicode.h"

namespace zelo {

void appendUtf8(std::string& out, char32_t cp) {
  // Also catches the unpaired surrogates that utf16ToUtf8 passes through.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // U+20AC becomes E2 82 AC: the top 4 bits, then two groups of 6.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string utf16ToUtf8(const std::u16string& u) {
  std::string out;
  out.reserve(u.size());
  for (size_t i = 0; i < u.size(); ++i) {
    char32_t c = u[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < u.size() && u[i + 1] >= 0xDC00 && u[i + 1] <= 0xDFFF) {
      // Each half carries 10 bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (u[i + 1] - 0xDC00);
      ++i;
    }
    appendUtf8(out, c);
  }
  return out;
}

namespace {
// Decodes one code point at s[i]; advances i; false for malformed bytes (i moves by one).
bool decodeOne(const std::string& s, size_t& i, char32_t& cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t len;
  if (c < 0x80) { cp = c; ++i; return true; }
  if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
  else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
  else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
  else { ++i; return false; }
  if (i + len > s.size()) { ++i; return false; }
  for (size_t k = 1; k < len; ++k) {
    // Skips only the lead byte, so the byte that broke the sequence is read again: C3 41 yields
    // U+FFFD and then "A".
    if ((b(i + k) & 0xC0) != 0x80) { ++i; return false; }
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Smallest value that needs each length, indexed by len. It rejects overlong forms such as C0
  // 80, which decodes to 0 in two bytes.
  static const char32_t minFor[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < minFor[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) { ++i; return false; }
  i += len;
  return true;
}
}  // namespace

std::u16string utf8ToUtf16(const std::string& s) {
  std::u16string out;
  // Enough for the whole result, as no sequence yields more UTF-16 units than it has bytes.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    if (!decodeOne(s, i, cp)) cp = 0xFFFD;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

bool isValidUtf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    if (!decodeOne(s, i, cp)) return false;
  }
  return true;
}

}  // namespace zelo
