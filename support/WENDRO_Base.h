#pragma once
// Start-up and host information, safe temporary files and standard folders, and three small
// categories of string, data and object operations, as an older utility class offered them. The
// running system's banner and memory figures come from WENDRO_SystemInfo instead.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/plist/Value.h"

class WENDRO_Base {
 public:
  // The platform's search-path directory numbers and domain masks that have a Linux counterpart.
  enum Directory : uint64_t {
    ApplicationDirectory = 1,
    LibraryDirectory = 5,
    UserDirectory = 7,
    DocumentDirectory = 9,
    DesktopDirectory = 12,
    CachesDirectory = 13,
    ApplicationSupportDirectory = 14,
    DownloadsDirectory = 15,
    MoviesDirectory = 17,
    MusicDirectory = 18,
    PicturesDirectory = 19,
    SharedPublicDirectory = 21,
    TrashDirectory = 102,
  };
  enum Domain : uint64_t { UserDomain = 1, LocalDomain = 2, NetworkDomain = 4, SystemDomain = 8, AllDomains = 0xFFFF };

  // The first folder of that kind in the domains (0: all), searched user, local, network, system;
  // user folders below the home folder keep a leading "~". Nothing when the kind has none there.
  static std::optional<std::string> firstFoundDirectoryTypeInDomain(uint64_t directory, uint64_t domainMask);
  // "freePages", "freeBytes", "freeMB"; nothing when the kernel's figures cannot be read.
  static std::optional<zelo::Value> vmStats();
  // "<model> (<machine>)", the model from /sys/class/dmi/id/product_name or the device tree's; nothing
  // when the machine names no model.
  static std::optional<std::string> hostModelAndArch();
  // A new empty file of the owner's alone in $TMPDIR (else /tmp), named by 16 random characters. With
  // fd, the open descriptor goes there (the caller closes it; -1 on failure); without, it is closed.
  static std::optional<std::string> safeTempFile(int* fd = nullptr);
  // "<system> <version> foundation (<C library version>);\n<physical>MB (<free>MB free); <n> CPU;
  // <byte order> (64-bit); <hostModelAndArch>", the C library standing where the platform's
  // foundation library stood.
  static std::string systemVersionInfo();
  // 80 carets, then "<process> starting up" and systemVersionInfo.
  static std::string startupInfo();
};

namespace WENDRO_NSStringAdditions {
// Orderings: -1 ascending, 0 same, 1 descending.
// The last path components without their extensions, compared case-insensitively.
int myLocalizedCompare(const std::string& a, const std::string& b);
// Case-insensitive, with runs of digits compared as numbers ("file9" before "file10").
int numericalCaseInsensitiveCompare(const std::string& a, const std::string& b);
// A copy without any of the characters of the set (both UTF-8).
std::string stringByDeletingCharactersInSet(const std::string& s, const std::string& set);
// The platform's comparison option that this operation honours.
inline constexpr uint64_t NSCaseInsensitiveSearch = 1;
// Within [location, location + length) of the string, counted in UTF-16 units as the platform counts
// (clamped to the string), each find[i] is replaced by values[i] (missing: "") in turn.
std::string stringByReplacingSubStringsWithValues(const std::string& s, const std::vector<std::string>& find,
                                                  const std::vector<std::string>& values, uint64_t options,
                                                  uint64_t location, uint64_t length);
}  // namespace WENDRO_NSStringAdditions

namespace WENDRO_NSObjectAdditions {
// The running executable's path, announced three times in the log first; nothing when unknown.
std::optional<std::string> pathToSelf();
}  // namespace WENDRO_NSObjectAdditions

namespace WENDRO_NSDataAdditions {
// Lines of 16 bytes ("%.8lx  " offset, bytes, " |chars|"); a run of lines equal to the one before is
// replaced by "* last line repeated N times". The range is clamped to the data.
std::string hexdump(const zelo::Data& d, uint64_t location, uint64_t length);
}  // namespace WENDRO_NSDataAdditions
