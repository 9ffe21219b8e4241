// The Halden folder's kind of folder set. It must never write the Halden folder's setting: the set
// only reads it, so that the job intake alone decides where jobs are taken from.
#include "app/ZELO_HaldenPath.h"

#include "platform/settings/Settings.h"
#include "support/WENDRO_ClassExtensions.h"

using zelo::Url;

ZELO_FolderSetKind& ZELO_HaldenPath::kind() {
  static ZELO_FolderSetKind k(
      // The base kind first: its class must be registered before this one.
      kClassName, (ZELO_FolderSet::kind(), ZELO_FolderSet::kClassName),
      [] { return ZELO_FolderSetPtr(new ZELO_HaldenPath()); },
      [] { return std::vector<ZELO_FolderSetPtr>{makeWithNameURL(kDefaultName, urlLocalHalden())}; });
  return k;
}

ZELO_HaldenPath::Ptr ZELO_HaldenPath::makeWithNameURL(const std::string& name, const Url& url) {
  return makeOfKind<ZELO_HaldenPath>(name, url);
}

ZELO_HaldenPath::Ptr ZELO_HaldenPath::defaultFolder() {
  auto sets = kind().folderSets();
  return sets.empty() ? nullptr : std::static_pointer_cast<ZELO_HaldenPath>(sets.front());
}

Url ZELO_HaldenPath::urlLocalHalden() {
  const zelo::Value stored = zelo::Settings::standard().valueForKey(kHaldenFolderKey);
  std::string path = kDefaultHaldenFolder;
  if (const std::string* text = stored.asString(); text && !text->empty()) {
    if (text->rfind("file://", 0) == 0) path = Url::percentDecode(text->substr(7));
    else path = *text;
  }
  return Url::fileURLWithPath(WENDRO_NSString::stringByStandardizingPath(path), true);
}

Url ZELO_HaldenPath::urlForJobsPending() const {
  return URL().URLByAppendingPathComponent("Jobs To Be Printed---NEW", true);
}
