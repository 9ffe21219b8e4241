/*
 * Turns down requests about old alias records: nothing is decoded and nothing is stored. Both
 * forms of resolveAliasFromData end in the three-argument one, and savePath first asks
 * aliasDataForPath, which has no record to give.
 */
#include "support/MyAliasKit.h"

#include "platform/base/Format.h"
#include "platform/base/Log.h"

namespace {
constexpr const char* kClass = "MyAliasKitOld";
}

bool MyAliasKitOld::resolveAliasFromData(const std::optional<zelo::Data>& data, std::string* resolvedPath) {
  return resolveAliasFromData(data, resolvedPath, nullptr);
}

bool MyAliasKitOld::resolveAliasFromData(const std::optional<zelo::Data>& data, std::string*, zelo::Data*) {
  // Absent data is an ordinary failure and leaves no log line; the line below is kept for data
  // that is there but cannot be read.
  if (!data) return false;
  zelo::platformLog(zelo::Format("Inside %@ - FAILED: alias records of the original platform cannot be read on Linux "
                                 "(%lu bytes)",
                                 __func__, data->size()));
  return false;
}

std::optional<zelo::Data> MyAliasKitOld::aliasDataForPath(const std::optional<std::string>&) { return std::nullopt; }

bool MyAliasKitOld::savePath(const std::optional<std::string>& path, const std::string& key) {
  zelo::platformLog(zelo::Format("Inside %@ => %@...as old AliasHandle withPath=[%@] forKey=[%@]", kClass, __func__,
                                 path, key));
  if (!aliasDataForPath(path)) {
    zelo::platformLog(zelo::Format("Inside %@ => %@... aliasDataForPath returned NIL?????? ", kClass, __func__));
    return false;
  }
  return true;
}
