#pragma once
// The catalogue of the ICC profiles installed on the computer, the check that a file is a profile the
// system can print with, the copy of a chosen profile into the user's colour folder, and the items of
// the profile menu. Plain data: the windows turn the items into their own menus.
//
// The catalogue is built on first use and kept current by a watch on the colour folders; the list is
// replaced whole on the watch's queue, so a reader always gets a complete, sorted snapshot.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/Error.h"
#include "platform/base/Url.h"

struct WENDRO_ColorProfileEntry {
  std::string name;  // the colour space's own name, else the file name without its extension
  int64_t model = 0;  // 0 monochrome, 1 RGB
  uint64_t componentCount = 0;
  zelo::Url url;
  std::string utType;  // "" when unknown
};

struct WENDRO_ColorProfileMenuItem {
  enum class Kind { Profile, Separator, Other };
  Kind kind = Kind::Profile;
  std::string title;
  std::optional<zelo::Url> url;  // what a profile item carries
  int tag = 0;
  bool checked = false;
};

namespace WENDRO_ColorProfiles {

inline constexpr const char* kMenuIdentifier = "menuCustomColorProfile";
inline constexpr const char* kOtherColorProfileTitle = "Other Color Profile\u2026";

// The folders the catalogue watches: the user's ($XDG_DATA_HOME/icc, ~/.color/icc) and the system's.
std::vector<std::string> watchedFolders();
// Where copies go: $XDG_DATA_HOME/icc (~/.local/share/icc).
std::string userFolder();

// None for a file that is no readable ICC profile, or whose space is neither RGB nor monochrome or
// cannot be rendered into (both logged).
std::optional<WENDRO_ColorProfileEntry> testColorProfile(const zelo::Url& url);
// The current list, RGB before monochrome, then by name without regard to case. The first call sets
// up the watch and waits for its first scan (bounded: a watch that cannot start scans once here).
std::vector<WENDRO_ColorProfileEntry> colorProfiles();
// The profile copied into userFolder(); the reply runs before this returns, unless the profile is
// refused (then nothing answers). On failure it gets the source URL and the error.
void duplicateColorProfileToUserLibrary(const zelo::Url& url,
                                        const std::function<void(const zelo::Url&, const std::optional<zelo::Error>&)>& reply);
// The items of the menu with that identifier, or none for any other menu.
std::optional<std::vector<WENDRO_ColorProfileMenuItem>> colorProfilesMenuNeedsUpdate(
    const std::string& menuIdentifier, const std::optional<zelo::Url>& currentURL);

}  // namespace WENDRO_ColorProfiles
