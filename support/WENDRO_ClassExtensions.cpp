/*
 * Free functions that turn bytes into text and back: hex dumps, digests, Base16 and Base64,
 * decoding of many text encodings to UTF-8, path and address checks, and property lists as text.
 * Most keep nothing between calls. The decoders first settle the code unit and the length, then
 * the byte order, and only then convert. The property-list functions build on the Base64 ones, and
 * several report failures to the Logger while returning nothing.
 */
#include "support/WENDRO_ClassExtensions.h"

#include <iconv.h>
#include <pwd.h>
#include <unistd.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>

#include "platform/base/Base64.h"
#include "platform/base/Format.h"
#include "platform/base/Unicode.h"
#include "support/Logger.h"
#include "support/TypeIdentifiers.h"

using zelo::Data;
using zelo::Format;

namespace HexRepresentation {

// Expects n of at most 16. A short line is padded with blanks, so the character column starts at
// the same place on each line. The bytes 41 0a end in " |A.|", as anything outside 32 to 126 is
// shown as a dot. With doublePercent a '%' becomes "%%", which a printf-style formatter turns back
// into one.
std::string hexDumpLine(const uint8_t* bytes, size_t n, bool doublePercent) {
  std::string out;
  out.reserve(16 * 4 + 4);
  for (size_t i = 0; i < 16; ++i) {
    if (i < n) out += Format("%.2x ", bytes[i]);
    else out += "   ";
    if (i == 7) out += ' ';
  }
  out += " |";
  for (size_t i = 0; i < n; ++i) {
    uint8_t c = bytes[i];
    if (doublePercent && c == '%') out += "%%";
    else out += (c >= 32 && c <= 126) ? static_cast<char>(c) : '.';
  }
  out += '|';
  return out;
}

// Each line begins with its newline, so the text starts with one and does not end with one. Empty
// data gives an empty string.
std::string hexDump(const Data& d) {
  std::string out;
  out.reserve(d.size() * 5);
  for (size_t off = 0; off < d.size(); off += 16) {
    out += Format("\n%.8lx  ", off);
    out += hexDumpLine(d.data() + off, std::min<size_t>(16, d.size() - off), false);
  }
  return out;
}

std::string hexString(const Data& d) { return hexString(d, 32); }

// Zero or a negative bytesPerLine gives a single line. Each byte is followed by a space, also
// before a break: the bytes 1, 2, 3 with two per line give "01 02 ", a newline and "03 ".
std::string hexString(const Data& d, int16_t bytesPerLine) {
  std::string out;
  out.reserve(d.size() * 3 + d.size() / 8);
  for (size_t i = 0; i < d.size(); ++i) {
    if (bytesPerLine > 0 && i != 0 && i % static_cast<size_t>(bytesPerLine) == 0) out += '\n';
    out += Format("%02x ", d[i]);
  }
  return out;
}

// One line for each byte, with its index in decimal, its value in hex and, below 128, its
// character. A byte 65 at index 0 gives "000 41 A".
std::string hexString2(const Data& d) {
  std::string out;
  for (size_t i = 0; i < d.size(); ++i) {
    if (d[i] < 128) out += Format("%03d %02x %c\n", i, d[i], d[i]);
    else out += Format("%03d %02x \n", i, d[i]);
  }
  return out + "\n\n";
}

}  // namespace HexRepresentation

namespace WENDRO_NSData {

namespace {
// The buffer is sized for the algorithm before the call, because EVP_Digest writes the whole
// digest without being told how much room there is.
Data evpDigest(const EVP_MD* md, const Data& d) {
  Data out(static_cast<size_t>(EVP_MD_get_size(md)));
  unsigned int len = 0;
  EVP_Digest(d.data(), d.size(), out.data(), &len, md, nullptr);
  out.resize(len);
  return out;
}
}  // namespace

// The number in these names is the digest's length in bytes, and it settles the algorithm: 20 is
// SHA-1, while 28 to 64 are the SHA-2 family.
Data digest16(const Data& d) { return evpDigest(EVP_md5(), d); }
Data digest20(const Data& d) { return evpDigest(EVP_sha1(), d); }
Data digest28(const Data& d) { return evpDigest(EVP_sha224(), d); }
Data digest32(const Data& d) { return evpDigest(EVP_sha256(), d); }
Data digest48(const Data& d) { return evpDigest(EVP_sha384(), d); }
Data digest64(const Data& d) { return evpDigest(EVP_sha512(), d); }
Data digest(const Data& d) { return digest32(d); }

std::string encodedBase64(const Data& d) { return zelo::base64Encode(d); }
Data decodedBase64(const std::string& text) { return zelo::base64Decode(text); }

// Upper-case digits without separators. Empty data gives nothing rather than an empty string, so
// callers must handle that case.
std::optional<std::string> encodedBase16(const Data& d) {
  if (d.empty()) return std::nullopt;
  static const char hex[] = "0123456789ABCDEF";
  std::string o;
  o.reserve(d.size() * 2);
  for (uint8_t b : d) {
    // The high half comes first: for 0xAF, 0xAF >> 4 is 10, "A", and 0xAF & 15 is 15, "F".
    o += hex[b >> 4];
    o += hex[b & 15];
  }
  return o;
}

// The raw pointer is valid only while an owner of the data lives, so the shared pointer is handed
// over together with it. A null pointer gives an empty-initialised result.
dispatch::DispatchData asDispatchData(const std::shared_ptr<const Data>& d) {
  if (!d) return {};
  return dispatch::DispatchData{d, d->data(), d->size()};
}

}  // namespace WENDRO_NSData

namespace WENDRO_NSString {

namespace {
struct EncodingInfo {
  // Size in bytes of one code unit, which is also the width of the terminating zero.
  unsigned unit;
  const char* iconvName;  // nullptr: decoded here
};

// The Japanese encodings use one or more bytes for a character but still count as unit 1, since a
// zero byte does not occur inside a character and so can end the text.
std::optional<EncodingInfo> encodingInfo(uint64_t enc) {
  switch (enc) {
    case NSASCIIStringEncoding: return EncodingInfo{1, nullptr};
    case NSUTF8StringEncoding: return EncodingInfo{1, nullptr};
    case NSISOLatin1StringEncoding: return EncodingInfo{1, nullptr};
    case NSJapaneseEUCStringEncoding: return EncodingInfo{1, "EUC-JP"};
    case NSShiftJISStringEncoding: return EncodingInfo{1, "SHIFT_JIS"};
    case NSISOLatin2StringEncoding: return EncodingInfo{1, "ISO-8859-2"};
    case NSWindowsCP1251StringEncoding: return EncodingInfo{1, "CP1251"};
    case NSWindowsCP1252StringEncoding: return EncodingInfo{1, "CP1252"};
    case NSWindowsCP1253StringEncoding: return EncodingInfo{1, "CP1253"};
    case NSWindowsCP1254StringEncoding: return EncodingInfo{1, "CP1254"};
    case NSWindowsCP1250StringEncoding: return EncodingInfo{1, "CP1250"};
    case NSMacOSRomanStringEncoding: return EncodingInfo{1, "MACINTOSH"};
    case NSUnicodeStringEncoding:
    case NSUTF16BigEndianStringEncoding:
    case NSUTF16LittleEndianStringEncoding: return EncodingInfo{2, nullptr};
    case NSUTF32StringEncoding:
    case NSUTF32BigEndianStringEncoding:
    case NSUTF32LittleEndianStringEncoding: return EncodingInfo{4, nullptr};
    default: return std::nullopt;
  }
}

// All or nothing: a malformed or cut-off sequence makes iconv fail, and the part already converted
// is dropped.
std::optional<std::string> viaIconv(const char* from, const uint8_t* bytes, size_t len) {
  iconv_t cd = iconv_open("UTF-8", from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  // One call must be enough, as a full buffer counts as failure. Four output bytes for each input
  // byte cover the encodings listed above.
  std::string out(len * 4 + 16, '\0');
  char* in = const_cast<char*>(reinterpret_cast<const char*>(bytes));
  size_t inLeft = len, outLeft = out.size();
  char* op = out.data();
  size_t r = iconv(cd, &in, &inLeft, &op, &outLeft);
  // Closed before the result is checked, so that both ways out release the descriptor.
  iconv_close(cd);
  if (r == static_cast<size_t>(-1)) return std::nullopt;
  // iconv counts outLeft down, so the difference is the number of bytes written.
  out.resize(out.size() - outLeft);
  return out;
}

// Reads byte by byte, so p needs no alignment, but unit bytes must be there. The bytes 41 00 give
// 0x0041 in little-endian order and 0x4100 in big-endian order.
uint32_t unitAt(const uint8_t* p, unsigned unit, bool big) {
  uint32_t v = 0;
  for (unsigned i = 0; i < unit; ++i) v |= static_cast<uint32_t>(p[big ? unit - 1 - i : i]) << (8 * i);
  return v;
}

// Strict: a single malformed unit rejects the whole text. Bytes at the end that do not fill a unit
// are ignored.
std::optional<std::string> decodeWide(const uint8_t* p, size_t len, unsigned unit, bool big) {
  std::string out;
  if (unit == 2) {
    std::u16string u;
    for (size_t i = 0; i + 1 < len; i += 2) u += static_cast<char16_t>(unitAt(p + i, 2, big));
    // a lone surrogate is malformed, as the platform's decoder sees it
    for (size_t i = 0; i < u.size(); ++i) {
      if (u[i] >= 0xD800 && u[i] <= 0xDBFF) {
        if (i + 1 >= u.size() || u[i + 1] < 0xDC00 || u[i + 1] > 0xDFFF) return std::nullopt;
        ++i;
      } else if (u[i] >= 0xDC00 && u[i] <= 0xDFFF) {
        return std::nullopt;
      }
    }
    return zelo::utf16ToUtf8(u);
  }
  for (size_t i = 0; i + 3 < len; i += 4) {
    uint32_t cp = unitAt(p + i, 4, big);
    // Surrogate values are not characters in UTF-32, and nothing is defined above 0x10FFFF.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    zelo::appendUtf8(out, cp);
  }
  return out;
}
}  // namespace

// The text ends at the first zero unit or at the limit, whichever comes first. A known encoding
// with no text gives an empty string; an unknown encoding or malformed text gives nothing.
std::optional<std::string> stringWithCString(const uint8_t* bytes, size_t size, uint64_t maxLength,
                                             uint64_t encoding) {
  auto info = encodingInfo(encoding);
  if (!info) return std::nullopt;
  const unsigned unit = info->unit;
  // A maxLength of 0 means no limit of its own; a larger one is still held to size.
  uint64_t limit = maxLength == 0 ? size : std::min<uint64_t>(maxLength, size);
  if (maxLength != 0 && maxLength < unit) return std::nullopt;
  // With a limit of 0 none of the reads below touches the null pointer.
  if (!bytes) limit = 0;
  const uint8_t* p = bytes;
  size_t len = 0;
  if (unit == 1) {
    // The limit is tested first, which keeps the reads of p in range. The mark is skipped only
    // when more bytes follow it.
    if (encoding == NSUTF8StringEncoding && limit > 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) {
      p += 3;
      limit -= 3;
    }
    while (len < limit && p[len] != 0) ++len;
    if (len == 0) return std::string();
    switch (encoding) {
      case NSUTF8StringEncoding: {
        std::string s(reinterpret_cast<const char*>(p), len);
        if (!zelo::isValidUtf8(s)) return std::nullopt;
        return s;
      }
      case NSASCIIStringEncoding: {
        for (size_t i = 0; i < len; ++i)
          if (p[i] > 127) return std::nullopt;
        return std::string(reinterpret_cast<const char*>(p), len);
      }
      case NSISOLatin1StringEncoding: {
        std::string s;
        // Latin-1 bytes equal their code points, so 0xE9 becomes U+00E9 and takes two bytes in
        // UTF-8.
        for (size_t i = 0; i < len; ++i) zelo::appendUtf8(s, p[i]);
        return s;
      }
      // Everything left must have an iconv name. An encoding of unit 1 added with nullptr needs a
      // case of its own above.
      default: return viaIconv(info->iconvName, p, len);
    }
  }
  // Drops an incomplete unit at the end: with unit 4, a limit of 7 becomes 4.
  limit -= limit % unit;
  // The whole unit must be zero. In UTF-16 the letter "A" already contains one zero byte, which
  // must not end the text.
  auto isZero = [&](size_t at) {
    for (unsigned i = 0; i < unit; ++i)
      if (p[at + i]) return false;
    return true;
  };
  while (len + unit <= limit && !isZero(len)) len += unit;
  if (len == 0) return std::string();
  // Without a byte order mark, the encodings that name no order are read as little-endian.
  bool big = encoding == NSUTF16BigEndianStringEncoding || encoding == NSUTF32BigEndianStringEncoding;
  // A mark overrides the order named by the encoding and is left out of the result. It lies within
  // the limit, so it counts towards maxLength.
  if (unit == 2 && len >= 2 && ((p[0] == 0xFF && p[1] == 0xFE) || (p[0] == 0xFE && p[1] == 0xFF))) {
    big = p[0] == 0xFE;
    p += 2;
    len -= 2;
  } else if (unit == 4 && len >= 4 &&
             ((p[0] == 0xFF && p[1] == 0xFE && p[2] == 0 && p[3] == 0) ||
              (p[0] == 0 && p[1] == 0 && p[2] == 0xFE && p[3] == 0xFF))) {
    big = p[0] == 0;
    p += 4;
    len -= 4;
  }
  return decodeWide(p, len, unit, big);
}

// Differs from stringWithCString in that zero units do not end the text and surrogates are not
// checked here. A mark wins over bigEndian, and an odd last byte is dropped.
std::string stringFromUTF16(const uint8_t* bytes, uint64_t length, bool bigEndian) {
  if (!bytes) length = 0;
  const uint8_t* p = bytes;
  bool big = bigEndian;
  if (length >= 2 && ((p[0] == 0xFF && p[1] == 0xFE) || (p[0] == 0xFE && p[1] == 0xFF))) {
    big = p[0] == 0xFE;
    p += 2;
    length -= 2;
  }
  std::u16string u;
  for (uint64_t i = 0; i + 1 < length; i += 2) u += static_cast<char16_t>(unitAt(p + i, 2, big));
  return zelo::utf16ToUtf8(u);
}

std::string stringFromUTF16LittleEndian(const uint8_t* bytes, uint64_t length) {
  return stringFromUTF16(bytes, length, false);
}
std::string stringFromUTF16BigEndian(const uint8_t* bytes, uint64_t length) {
  return stringFromUTF16(bytes, length, true);
}

// The folder part is cut off first, so the dot in "v1.2/readme" is not taken for an extension. An
// empty type accepts any extension that the table knows.
bool pathExtensionConformsToUTType(const std::string& path, const std::string& type) {
  size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  size_t dot = name.find_last_of('.');
  // A name whose only dot is its first character, such as ".jpg", has no extension.
  if (dot == std::string::npos || dot == 0) return false;
  return WENDRO_UTType::preferredIdentifierForExtension(name.substr(dot + 1), type).has_value();
}

// Copies the bytes into a block of their own, so the result does not depend on the lifetime of s.
dispatch::DispatchData asDispatchData(const std::string& s) {
  return WENDRO_NSData::asDispatchData(std::make_shared<const Data>(s.begin(), s.end()));
}

// "~/x" uses the current user's home and "~user/x" that of the named user. When no home is found,
// the path comes back unchanged, still with its tilde.
std::string stringByExpandingTildeInPath(const std::string& path) {
  if (path.empty() || path[0] != '~') return path;
  const size_t slash = path.find('/');
  // For "~user/x" the slash is at 5, so 4 characters are taken from position 1; for "~/x" none
  // are, and user is empty.
  const std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  std::optional<std::string> home;
  // HOME describes the current user only, so a named user goes straight to the user database.
  if (const char* h = std::getenv("HOME"); user.empty() && h && *h) home = h;
  if (!home) {
    passwd entry{}, *found = nullptr;
    std::vector<char> buffer(16384);
    const int failed = user.empty() ? getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found)
                                    : getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found);
    // A user that does not exist is not an error for these calls: they return 0 and leave found
    // null, so both must be checked.
    if (failed || !found || !found->pw_dir) return path;
    // The entry's strings lie in buffer, which ends with this block, so the text is copied out
    // here.
    home = found->pw_dir;
  }
  return *home + (slash == std::string::npos ? std::string() : path.substr(slash));
}

// The tilde must be expanded first: normalising treats "~" as an ordinary name and would reduce
// "~/../x" to "x". The disk is not consulted, so symbolic links are not followed.
std::string stringByStandardizingPath(const std::string& path) {
  return std::filesystem::path(stringByExpandingTildeInPath(path)).lexically_normal().string();
}

}  // namespace WENDRO_NSString

namespace WENDRO_email {

bool isValidEmailAddress(const std::string& s) {
  // No address is longer than 254 characters; the bound also keeps the matcher's recursion shallow.
  if (s.size() > 254) return false;
  // Built once, on the first call that gets here. The domain needs at least one dot, so
  // "user@host" fails, or it is an address in brackets whose numbers stop at 255.
  static const std::regex pattern(
      R"((?:[a-z0-9!#$%&'*+/=?^_`{|}~-]+(?:\.[a-z0-9!#$%&'*+/=?^_`{|}~-]+)*|"(?:[\x01-\x08\x0b\x0c\x0e-\x1f\x21\x23-\x5b\x5d-\x7f]|\\[\x01-\x09\x0b\x0c\x0e-\x7f])*")@(?:(?:[a-z0-9](?:[a-z0-9-]*[a-z0-9])?\.)+[a-z0-9](?:[a-z0-9-]*[a-z0-9])?|\[(?:(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.){3}(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?|[a-z0-9-]*[a-z0-9]:(?:[\x01-\x08\x0b\x0c\x0e-\x1f\x21-\x5a\x53-\x7f]|\\[\x01-\x09\x0b\x0c\x0e-\x7f])+)\]))",
      std::regex::ECMAScript | std::regex::optimize);
  // The pattern lists only lower-case letters, so it is matched against a lowered copy.
  std::string lower = s;
  for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return std::regex_match(lower, pattern);
}

}  // namespace WENDRO_email

namespace WENDRO_plist {

std::optional<std::string> base64EncodedFromPropertyListWithError(const zelo::Value& dict, zelo::Error* error) {
  auto d = zelo::writePlist(dict, zelo::PlistFormat::Binary, error);
  if (!d) return std::nullopt;
  return WENDRO_NSData::encodedBase64(*d);
}

std::optional<std::string> asBase64EncodedString(const zelo::Value& dict) {
  return base64EncodedFromPropertyListWithError(dict, nullptr);
}

// The mutability argument has no name and no effect. A value that is not a string gives nothing
// without a log entry; the other failures are logged.
std::optional<zelo::Value> fromBase64EncodedString(const zelo::Value& text, uint64_t) {
  const std::string* s = text.asString();
  if (!s) return std::nullopt;
  Data bytes = WENDRO_NSData::decodedBase64(*s);
  zelo::Error err;
  auto v = zelo::readPlist(bytes, &err);
  if (!v) {
    Logger::setError(Format("Error inside %s: %@", "+[NSDictionary(WENDRO_plist) fromBase64EncodedString:mutability:]", err));
    return std::nullopt;
  }
  if (!v->isDict()) {
    // Indexed by the numeric value of the type, so the order must follow the type enumeration of
    // Value, and a type added there needs a name here. The names are used only in the log text.
    static const char* const names[] = {"NSNull",   "__NSCFBoolean", "__NSCFNumber", "__NSCFNumber",
                                        "__NSCFNumber", "__NSCFString", "__NSCFData", "__NSDate",
                                        "__NSCFArray",  "__NSCFDictionary", "__NSCFKeyedArchiverUID"};
    Logger::setError(Format("Error in %s: expected dictionary but found %@",
                            "+[NSDictionary(WENDRO_plist) fromBase64EncodedString:mutability:]",
                            names[static_cast<int>(v->type())]));
    return std::nullopt;
  }
  return v;
}

std::optional<zelo::Value> fromBase64EncodedString(const zelo::Value& text) {
  return fromBase64EncodedString(text, NSPropertyListImmutable);
}

// Uses the XML form because the result is returned as text; the Base64 functions above use the
// binary form.
std::optional<std::string> stringWithPlistObject(const zelo::Value& v) {
  zelo::Error err;
  auto d = zelo::writePlist(v, zelo::PlistFormat::XML, &err);
  if (!d) {
    Logger::setError(Format("Error inside %s: %@", "+[NSString(WENDRO_plist) stringWithPlistObject:]", err));
    return std::nullopt;
  }
  return std::string(d->begin(), d->end());
}

// Accepts any kind of value at the top level, where fromBase64EncodedString insists on a
// dictionary. The mutability argument is ignored here too.
std::optional<zelo::Value> plistObjectWithMutability(const std::string& s, uint64_t) {
  zelo::Error err;
  auto v = zelo::readPlist(reinterpret_cast<const uint8_t*>(s.data()), s.size(), &err);
  if (!v) {
    Logger::setError(Format("Error inside %s: %@", "-[NSString(WENDRO_plist) plistObjectWithMutability:]", err));
    return std::nullopt;
  }
  return v;
}

std::optional<zelo::Value> plistObject(const std::string& s) {
  return plistObjectWithMutability(s, NSPropertyListImmutable);
}

}  // namespace WENDRO_plist
