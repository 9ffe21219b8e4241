// The older utility class. Nothing in the running system calls it; it must never touch the
// operator's files beyond the temporary file it is asked for.
#include "support/WENDRO_Base.h"

#include <fcntl.h>
#include <gnu/libc-version.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cwctype>
#include <filesystem>

#include "platform/base/Format.h"
#include "platform/base/Log.h"
#include "platform/base/Unicode.h"
#include "support/Logger.h"
#include "support/WENDRO_ClassExtensions.h"
#include "support/WENDRO_SystemInfo.h"

using zelo::Format;
using zelo::Value;

namespace {

// A user folder: the XDG variable when set to an absolute path, else "~/<name>" (left unexpanded).
std::string userFolder(const char* xdgVariable, const char* fallback) {
  // A null variable name means that the folder has no override and the fallback is used directly.
  if (xdgVariable) {
    const char* v = getenv(xdgVariable);
    if (v && v[0] == '/') return v;
  }
  return std::string("~/") + fallback;
}

// Expects one domain bit, not a mask; firstFoundDirectoryTypeInDomain splits the mask. The folder
// is named by rule and not looked for on disk, so a result does not mean that it exists. A kind
// that the domain lacks gives nothing, which lets the caller go on to the next domain.
std::optional<std::string> folderFor(uint64_t directory, uint64_t domain) {
  using B = WENDRO_Base;
  switch (domain) {
    case B::UserDomain:
      switch (directory) {
        case B::ApplicationDirectory: return userFolder(nullptr, ".local/share/applications");
        case B::LibraryDirectory: return userFolder("XDG_DATA_HOME", ".local/share");
        case B::DocumentDirectory: return userFolder("XDG_DOCUMENTS_DIR", "Documents");
        case B::DesktopDirectory: return userFolder("XDG_DESKTOP_DIR", "Desktop");
        case B::CachesDirectory: return userFolder("XDG_CACHE_HOME", ".cache");
        case B::ApplicationSupportDirectory: return userFolder("XDG_DATA_HOME", ".local/share");
        case B::DownloadsDirectory: return userFolder("XDG_DOWNLOAD_DIR", "Downloads");
        case B::MoviesDirectory: return userFolder("XDG_VIDEOS_DIR", "Videos");
        case B::MusicDirectory: return userFolder("XDG_MUSIC_DIR", "Music");
        case B::PicturesDirectory: return userFolder("XDG_PICTURES_DIR", "Pictures");
        case B::SharedPublicDirectory: return userFolder("XDG_PUBLICSHARE_DIR", "Public");
        case B::TrashDirectory: return userFolder(nullptr, ".local/share/Trash");
      }
      return std::nullopt;
    case B::LocalDomain:
      switch (directory) {
        case B::ApplicationDirectory: return "/usr/local/share/applications";
        case B::LibraryDirectory: return "/usr/local/lib";
        case B::UserDirectory: return "/home";
        case B::ApplicationSupportDirectory: return "/usr/local/share";
        case B::CachesDirectory: return "/var/cache";
      }
      return std::nullopt;
    case B::SystemDomain:
      switch (directory) {
        case B::ApplicationDirectory: return "/usr/share/applications";
        case B::LibraryDirectory: return "/usr/lib";
        case B::ApplicationSupportDirectory: return "/usr/share";
      }
      return std::nullopt;
  }
  return std::nullopt;  // no network domain on Linux
}

// The string compare functions promise only the sign of their result, so it is reduced here to
// exactly -1, 0 or 1.
int ordering(int c) { return c < 0 ? -1 : (c > 0 ? 1 : 0); }

// Goes through UTF-16 and joins surrogate pairs, so that the callers see one element for each
// character, also above U+FFFF. A surrogate without its partner is kept as an element of its own.
std::u32string codePoints(const std::string& s) {
  std::u16string u = zelo::utf8ToUtf16(s);
  std::u32string out;
  for (size_t i = 0; i < u.size(); ++i) {
    char32_t c = u[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < u.size() && u[i + 1] >= 0xDC00 && u[i + 1] <= 0xDFFF) {
      // Each half carries ten bits. For D83D DE00 this is 0x10000 + (0x3D << 10) + 0x200 =
      // 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (u[i + 1] - 0xDC00);
      // The low half has been used up, so it is stepped over.
      ++i;
    }
    out += c;
  }
  return out;
}

std::string fromCodePoints(const std::u32string& s) {
  std::string out;
  for (char32_t c : s) zelo::appendUtf8(out, c);
  return out;
}

// Maps one character to one character, following the process's LC_CTYPE locale; foldings that
// would change the length do not happen.
char32_t fold(char32_t c) { return static_cast<char32_t>(std::towlower(static_cast<wint_t>(c))); }

// Works in place, unit by unit, so the result has the same length as the input.
// stringByReplacingSubStringsWithValues relies on this to use positions found in the folded text
// on the unfolded text. Surrogate halves are left alone, because half a character has no case of
// its own.
std::u16string foldCase(std::u16string s) {
  for (auto& c : s)
    if (c < 0xD800 || c > 0xDFFF) c = static_cast<char16_t>(fold(c));
  return s;
}

}  // namespace

// The mask is a set of bits, but the search order is that of the list below, not of the caller.
// UserDirectory with mask 0 finds nothing in the user domain and then gets "/home" from the local
// one.
std::optional<std::string> WENDRO_Base::firstFoundDirectoryTypeInDomain(uint64_t directory, uint64_t domainMask) {
  if (domainMask == 0) domainMask = AllDomains;
  for (uint64_t domain : {UserDomain, LocalDomain, NetworkDomain, SystemDomain})
    if (domainMask & domain)
      if (auto f = folderFor(directory, domain)) return f;
  return std::nullopt;
}

std::optional<Value> WENDRO_Base::vmStats() {
  auto stats = WENDRO_SystemInfo::memoryStats();
  if (!stats) return std::nullopt;
  auto freeBytesReported = stats->unsignedInteger("free");
  if (!freeBytesReported) return std::nullopt;
  uint64_t pageSize = stats->unsignedInteger("pageSize").value_or(0);
  // A missing or zero page size would otherwise lead to a division by zero below.
  if (pageSize == 0) pageSize = 4096;
  // The division rounds down to whole pages, and the count is capped at the largest 32-bit value
  // before the cast, which would otherwise wrap.
  auto pages = static_cast<uint32_t>(std::min<uint64_t>(*freeBytesReported / pageSize, UINT32_MAX));
  // Computed back from the pages, so that the three figures agree. With 10000 bytes free and pages
  // of 4096, they are 2 pages, 8192 bytes and 0 MB.
  uint64_t freeBytes = static_cast<uint64_t>(pages) * pageSize;
  Value d = Value::dict();
  d.set("freePages", Value(static_cast<unsigned long long>(pages)));
  d.set("freeBytes", Value(static_cast<unsigned long long>(freeBytes)));
  d.set("freeMB", Value(static_cast<unsigned long long>(freeBytes >> 20)));
  return d;
}

// The model is what the firmware names the machine (DMI, or the device tree on boards without it);
// a machine that names none has no answer, rather than a model of "(null)".
std::optional<std::string> WENDRO_Base::hostModelAndArch() {
  Value hw = WENDRO_SystemInfo::sysctlValuesForKeys({"hw.model", "hw.machine"});
  auto model = hw.string("hw.model");
  if (!model) return std::nullopt;
  return Format("%@ (%@)", model, hw.string("hw.machine"));
}

std::optional<std::string> WENDRO_Base::safeTempFile(int* fd) {
  const char* tmp = getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  std::string folder = (tmp && *tmp) ? tmp : "/tmp";
  std::string pattern = (std::filesystem::path(folder) / "XXXXXXXXXXXXXXXX").string();
  // mkostemp writes the chosen name over the template, so it needs a writable buffer that ends in
  // a zero byte. The path returned is read from this buffer, not from pattern.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  // The file is created and opened in one step, so no other process can take the name in between.
  // O_CLOEXEC keeps the descriptor out of programs started later.
  int made = mkostemp(buffer.data(), O_CLOEXEC);  // mode 0600
  if (made < 0) {
    // Saved at once, since the formatting and logging calls that follow may change errno.
    int e = errno;
    Logger::setError(Format("ERROR: failed to create temporary file %@ (Error %d: %s)", pattern, e, strerror(e)));
    if (fd) *fd = -1;
    return std::nullopt;
  }
  if (fd) *fd = made;
  else close(made);
  return std::string(buffer.data());
}

// Figures that cannot be read are printed as 0, so a missing statistic does not stop the banner.
std::string WENDRO_Base::systemVersionInfo() {
  WENDRO_SystemInfo info;
  uint64_t physical = 0;
  if (const auto& s = info.stats()) physical = s->unsignedInteger("physical").value_or(0);
  auto vm = vmStats();
  long freeMB = vm ? static_cast<long>(vm->unsignedInteger("freeMB").value_or(0)) : 0;
  // The C library stands where the platform's foundation library did.
  double libc = zelo::parseReal(gnu_get_libc_version());
  return Format("%@ %@ foundation (%.3f);\n%lluMB (%ldMB free); %lu CPU; %@ (%ld-bit); %@",
                WENDRO_NSProcessInfo::operatingSystemName(), WENDRO_NSProcessInfo::operatingSystemVersionString(),
                libc, static_cast<unsigned long long>(physical / 1048576), freeMB,
                static_cast<unsigned long>(info.cpuCountActive()), WENDRO_SystemInfo::byteOrder(),
                static_cast<long>(WENDRO_SystemInfo::compiledBits()), hostModelAndArch());
}

std::string WENDRO_Base::startupInfo() {
  return std::string(80, '^') + Format("\n%@ starting up\n%@", zelo::processName(), systemVersionInfo());
}

namespace WENDRO_NSStringAdditions {

// The key is the file name without its last extension, folded. "/a/Photo.JPG" and "photo.png"
// therefore compare as equal. Keys are ordered by the value of their UTF-16 units, not by the
// sorting rules of a language.
int myLocalizedCompare(const std::string& a, const std::string& b) {
  auto key = [](const std::string& s) {
    std::u16string u = zelo::utf8ToUtf16(std::filesystem::path(s).stem().string());
    return foldCase(u);
  };
  return ordering(key(a).compare(key(b)));
}

// Walks both strings together. A result of 0 does not mean that the strings are identical: "a007"
// and "A7" compare as equal.
int numericalCaseInsensitiveCompare(const std::string& a, const std::string& b) {
  std::u32string x = codePoints(a), y = codePoints(b);
  size_t i = 0, j = 0;
  auto digit = [](char32_t c) { return c >= '0' && c <= '9'; };
  while (i < x.size() && j < y.size()) {
    if (digit(x[i]) && digit(y[j])) {
      // Compare the runs as numbers: without leading zeros, the longer run is the larger number.
      size_t i0 = i, j0 = j;
      while (i < x.size() && digit(x[i])) ++i;
      while (j < y.size() && digit(y[j])) ++j;
      std::u32string r = x.substr(i0, i - i0), s = y.substr(j0, j - j0);
      // A run made only of zeros has no other digit to find; the min then erases the whole run, so
      // "0" and "000" both become empty and equal.
      r.erase(0, std::min(r.find_first_not_of(U'0'), r.size()));
      s.erase(0, std::min(s.find_first_not_of(U'0'), s.size()));
      // Comparing lengths and then digits never converts the run to an integer, so runs of any
      // length work without overflow. For "9" and "10" the lengths 1 and 2 decide.
      if (r.size() != s.size()) return r.size() < s.size() ? -1 : 1;
      if (int c = r.compare(s)) return ordering(c);
      // Both positions already stand behind their runs, so the single steps at the end of the loop
      // must be skipped.
      continue;
    }
    char32_t p = fold(x[i]), q = fold(y[j]);
    if (p != q) return p < q ? -1 : 1;
    ++i;
    ++j;
  }
  // One string is used up and all before was equal; the one with characters left sorts later.
  if (i < x.size()) return 1;
  if (j < y.size()) return -1;
  return 0;
}

// Compares whole code points. On single bytes, a character of the set could match part of a
// different character and leave broken UTF-8 behind.
std::string stringByDeletingCharactersInSet(const std::string& s, const std::string& set) {
  std::u32string chars = codePoints(set), out;
  for (char32_t c : codePoints(s))
    if (chars.find(c) == std::u32string::npos) out += c;
  return fromCodePoints(out);
}

// The pairs are applied one after another, each to the result of the one before. With find {"a",
// "b"} and values {"b", "c"}, the text "a" becomes "b" and then "c". Only the middle part is
// searched, so a match cannot reach across the edges of the range.
std::string stringByReplacingSubStringsWithValues(const std::string& s, const std::vector<std::string>& find,
                                                  const std::vector<std::string>& values, uint64_t options,
                                                  uint64_t location, uint64_t length) {
  std::u16string u = zelo::utf8ToUtf16(s);
  size_t from = static_cast<size_t>(std::min<uint64_t>(location, u.size()));
  // Clamped against what is left after from, not by adding location and length, which could
  // overflow for a huge length.
  size_t count = static_cast<size_t>(std::min<uint64_t>(length, u.size() - from));
  std::u16string middle = u.substr(from, count);
  const bool caseless = options & NSCaseInsensitiveSearch;
  for (size_t i = 0; i < find.size(); ++i) {
    std::u16string target = zelo::utf8ToUtf16(find[i]);
    // An empty target would be found at every position without moving forward, and the loop below
    // would not end.
    if (target.empty()) continue;
    std::u16string value = i < values.size() ? zelo::utf8ToUtf16(values[i]) : std::u16string();
    std::u16string result;
    // Only the search uses folded text. The pieces copied into the result come from middle, so the
    // text around a match keeps its case.
    std::u16string haystack = caseless ? foldCase(middle) : middle;
    std::u16string needle = caseless ? foldCase(target) : target;
    size_t at = 0;
    // The search goes on behind the match in the old text, so an inserted value is not searched
    // again in the same pass, even when it contains the target.
    for (size_t hit; (hit = haystack.find(needle, at)) != std::u16string::npos; at = hit + needle.size())
      result += middle.substr(at, hit - at) + value;
    result += middle.substr(at);
    middle = std::move(result);
  }
  return zelo::utf16ToUtf8(u.substr(0, from) + middle + u.substr(from + count));
}

}  // namespace WENDRO_NSStringAdditions

std::optional<std::string> WENDRO_NSObjectAdditions::pathToSelf() {
  auto path = WENDRO_NSProcessInfo::pathExecutable();
  if (!path) return std::nullopt;
  // Reached only when the path is known; otherwise nothing is logged.
  for (int i = 0; i < 3; ++i) Logger::setError(Format("2010-04-23ovik pathToSelf will return: %@", *path));
  return path;
}

// Offsets count from the start of the range, not of the data: with location 32 the first line
// shows 00000000.
std::string WENDRO_NSDataAdditions::hexdump(const zelo::Data& d, uint64_t location, uint64_t length) {
  size_t from = static_cast<size_t>(std::min<uint64_t>(location, d.size()));
  size_t end = from + static_cast<size_t>(std::min<uint64_t>(length, d.size() - from));
  std::string out, previous;
  unsigned long repeated = 0;
  for (size_t off = from; off < end; off += 16) {
    std::string line = HexRepresentation::hexDumpLine(d.data() + off, std::min<size_t>(16, end - off));
    // Compares the formatted lines. A shorter last line has a shorter character column, so it is
    // never taken for a repeat of a full one. For 64 equal bytes, one line is printed and three
    // are counted.
    if (off != from && line == previous) {
      ++repeated;
      continue;
    }
    // A pending run is reported before the first line that differs, whose offset already includes
    // the lines left out.
    if (repeated) out += Format("* last line repeated %lu times\n", repeated);
    repeated = 0;
    out += Format("%.8lx  %@\n", static_cast<unsigned long>(off - from), line);
    previous = line;
  }
  // Reports a run that lasts to the end of the range, for which no differing line follows.
  if (repeated) out += Format("* last line repeated %lu times\n", repeated);
  return out;
}
