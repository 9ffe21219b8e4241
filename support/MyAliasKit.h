#pragma once
// The older alias records of the original platform. Their format belongs to that platform's file
// manager and cannot be resolved or made on Linux: every call fails cleanly, with a line in the log.
#include <optional>
#include <string>

#include "platform/plist/Value.h"

class MyAliasKitOld {
 public:
  static bool resolveAliasFromData(const std::optional<zelo::Data>& data, std::string* resolvedPath);
  static bool resolveAliasFromData(const std::optional<zelo::Data>& data, std::string* resolvedPath,
                                   zelo::Data* changedData);
  static std::optional<zelo::Data> aliasDataForPath(const std::optional<std::string>& path);
  static bool savePath(const std::optional<std::string>& path, const std::string& key);
};
