#pragma once
// Bytes to text and back: hex dumps for the log, zero-terminated and UTF-16 buffers read from
// printers, digests, Base16 and Base64, property lists carried as text, dates and e-mail addresses.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/Error.h"
#include "platform/dispatch/DispatchData.h"
#include "platform/plist/Value.h"

namespace HexRepresentation {
// 16 bytes a line: "\n%.8lx  " offset, sixteen "%.2x " columns (an extra blank after the eighth),
// then " |chars|". Starts with a line feed, ends without one.
std::string hexDump(const zelo::Data& d);
// One line of that layout without its offset: n (at most 16) bytes, then " |chars|".
std::string hexDumpLine(const uint8_t* bytes, size_t n, bool doublePercent = false);
std::string hexString(const zelo::Data& d);
// "%02x " per byte, "\n" before each byte whose index is a non-zero multiple of bytesPerLine; a width
// of 0 or less puts every byte on one line.
std::string hexString(const zelo::Data& d, int16_t bytesPerLine);
// "%03d %02x %c\n" per byte, then "\n\n".
std::string hexString2(const zelo::Data& d);
}  // namespace HexRepresentation

namespace WENDRO_NSData {
zelo::Data digest16(const zelo::Data& d);  // MD5
zelo::Data digest20(const zelo::Data& d);  // SHA-1
zelo::Data digest28(const zelo::Data& d);  // SHA-224
zelo::Data digest32(const zelo::Data& d);  // SHA-256
zelo::Data digest48(const zelo::Data& d);  // SHA-384
zelo::Data digest64(const zelo::Data& d);  // SHA-512
zelo::Data digest(const zelo::Data& d);    // SHA-256
std::string encodedBase64(const zelo::Data& d);
// Upper-case hex, no separators; nothing for empty data.
std::optional<std::string> encodedBase16(const zelo::Data& d);
// Decodes Base64, skipping characters outside the alphabet.
zelo::Data decodedBase64(const std::string& text);
// The data's own bytes, not copied; the dispatch data keeps the data alive.
dispatch::DispatchData asDispatchData(const std::shared_ptr<const zelo::Data>& d);
}  // namespace WENDRO_NSData

namespace WENDRO_NSString {
// The platform's string-encoding numbers.
enum : uint64_t {
  NSASCIIStringEncoding = 1,
  NSJapaneseEUCStringEncoding = 3,
  NSUTF8StringEncoding = 4,
  NSISOLatin1StringEncoding = 5,
  NSShiftJISStringEncoding = 8,
  NSISOLatin2StringEncoding = 9,
  NSUnicodeStringEncoding = 10,
  NSWindowsCP1251StringEncoding = 11,
  NSWindowsCP1252StringEncoding = 12,
  NSWindowsCP1253StringEncoding = 13,
  NSWindowsCP1254StringEncoding = 14,
  NSWindowsCP1250StringEncoding = 15,
  NSMacOSRomanStringEncoding = 30,
  NSUTF16BigEndianStringEncoding = 0x90000100,
  NSUTF16LittleEndianStringEncoding = 0x94000100,
  NSUTF32StringEncoding = 0x8c000100,
  NSUTF32BigEndianStringEncoding = 0x98000100,
  NSUTF32LittleEndianStringEncoding = 0x9c000100,
};

// The text before the first zero unit within maxLength bytes (0: no limit but the size of the buffer,
// so that a missing terminator never reads past it). Nothing for an unknown encoding, a limit below
// one unit, or bytes the encoding rejects.
std::optional<std::string> stringWithCString(const uint8_t* bytes, size_t size, uint64_t maxLength,
                                             uint64_t encoding);
// Exactly length bytes of UTF-16; a byte-order mark in front decides the order, else bigEndian does.
std::string stringFromUTF16(const uint8_t* bytes, uint64_t length, bool bigEndian);
std::string stringFromUTF16LittleEndian(const uint8_t* bytes, uint64_t length);
std::string stringFromUTF16BigEndian(const uint8_t* bytes, uint64_t length);
std::optional<zelo::Date> dateWithUTSFormat(const std::string& text, const std::string& pattern);
bool pathExtensionConformsToUTType(const std::string& path, const std::string& type);
dispatch::DispatchData asDispatchData(const std::string& s);
// A leading "~" (the home folder) or "~user" (that user's) expanded; other paths as they are.
std::string stringByExpandingTildeInPath(const std::string& path);
// The tilde expanded, then "." and ".." folded and doubled slashes made one.
std::string stringByStandardizingPath(const std::string& path);
}  // namespace WENDRO_NSString

namespace WENDRO_email {
bool isValidEmailAddress(const std::string& s);
}  // namespace WENDRO_email

namespace WENDRO_plist {
// The platform's reading options; values here are copies, so every option reads the same.
enum Mutability : uint64_t { NSPropertyListImmutable = 0, NSPropertyListMutableContainers = 1,
                             NSPropertyListMutableContainersAndLeaves = 2 };
std::optional<std::string> base64EncodedFromPropertyListWithError(const zelo::Value& dict, zelo::Error* error);
std::optional<std::string> asBase64EncodedString(const zelo::Value& dict);
// Only a dictionary comes back; the argument must be a string.
std::optional<zelo::Value> fromBase64EncodedString(const zelo::Value& text, uint64_t mutability);
std::optional<zelo::Value> fromBase64EncodedString(const zelo::Value& text);
std::optional<std::string> stringWithPlistObject(const zelo::Value& v);
std::optional<zelo::Value> plistObjectWithMutability(const std::string& s, uint64_t mutability);
std::optional<zelo::Value> plistObject(const std::string& s);
}  // namespace WENDRO_plist
