#pragma once
// Folders the operator chose, found again after they were moved or renamed. A bookmark is a record of
// our own: the folder's path and its identity (device, inode, birth time). Resolving it takes the path
// when the folder is still there, else looks for the same folder nearby (upwards from its old place,
// on the same file system); a folder in a trash folder is not accepted. Data that is not a bookmark
// falls back to the older alias records, which cannot be read on Linux.
#include <functional>
#include <optional>
#include <string>

#include "platform/plist/Value.h"

class MyBookmarkDataKit {
 public:
  // Nothing when the path names nothing.
  static std::optional<zelo::Data> bookmarkForURL(const std::string& path);
  // The path the bookmark resolves to; isStale is set when the caller should store a fresh one.
  static std::optional<std::string> urlForBookmark(const zelo::Data& bookmark, bool* isStale);
  // The path a bookmark of ours was made for, whether or not anything is there now; nothing for other data.
  static std::optional<std::string> pathOfBookmark(const zelo::Data& bookmark);
  // True with the folder's path when the data resolves (bookmark, then alias record) outside a trash.
  // On false the path is untouched and isStale is false.
  static bool resolveAliasFromData(const std::optional<zelo::Data>& data, std::string* resolvedPath, bool* isStale);
  // Stores a fresh bookmark of path under key in the settings store; false (and the stored value left
  // as it was) when none can be made.
  static bool savePath(const std::optional<std::string>& path, const std::string& key);

  // Where savePath stores: the standard settings store unless a writer is set (tests set one).
  using SettingsWriter = std::function<void(const std::string& key, const zelo::Value& value)>;
  static void setSettingsWriter(SettingsWriter writer);

  // Inside the user's trash or a trash folder at the top of path's file system (freedesktop trash).
  static bool isInTrash(const std::string& path);
};
