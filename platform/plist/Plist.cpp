#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/plist/PlistCodec.h"

namespace zelo {

namespace {
constexpr const char* kDomain = "NSCocoaErrorDomain";
constexpr int64_t kReadCorrupt = 3840;   // the platform's property-list read error
constexpr int64_t kWriteInvalid = 3851;  // the platform's property-list write error
}  // namespace

std::optional<Value> readPlist(const uint8_t* bytes, size_t size, Error* error, PlistFormat* formatOut) {
  std::string err;
  std::optional<Value> v;
  bool binary = size >= 8 && memcmp(bytes, "bplist00", 8) == 0;
  v = binary ? plist::readBinary(bytes, size, err) : plist::readXml(bytes, size, err);
  if (!v) {
    if (error) *error = Error(kDomain, kReadCorrupt, "The data couldn't be read because it isn't in the correct format. (" + err + ")");
    return std::nullopt;
  }
  if (formatOut) *formatOut = binary ? PlistFormat::Binary : PlistFormat::XML;
  return v;
}

namespace {
bool hasNoPlistForm(const Value& v) {
  if (v.isNull() || v.isUid()) return true;
  if (auto* a = v.asArray())
    for (const auto& e : *a)
      if (hasNoPlistForm(e)) return true;
  if (auto* d = v.asDict())
    for (const auto& [k, e] : *d)
      if (hasNoPlistForm(e)) return true;
  return false;
}
}  // namespace

std::optional<Data> writePlist(const Value& v, PlistFormat format, Error* error) {
  std::string err;
  std::optional<Data> d;
  if (hasNoPlistForm(v)) {
    err = "Property list invalid for format (a null or uid value)";
  } else {
    d = format == PlistFormat::Binary ? plist::writeBinary(v, err) : plist::writeXml(v, err);
  }
  if (!d && error) *error = Error(kDomain, kWriteInvalid, err);
  return d;
}

// The archiver's own writer, which allows uids and null in binary form, lives with the archive.
std::optional<Value> readPlistFile(const std::string& path, Error* error) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    if (error) *error = Error("NSCocoaErrorDomain", 260, "The file \"" + path + "\" couldn't be opened because there is no such file.");
    return std::nullopt;
  }
  std::stringstream ss;
  ss << f.rdbuf();
  std::string s = ss.str();
  return readPlist(reinterpret_cast<const uint8_t*>(s.data()), s.size(), error);
}

bool writePlistFile(const Value& v, const std::string& path, PlistFormat format, Error* error) {
  auto d = writePlist(v, format, error);
  if (!d) return false;
  // Written beside the target and renamed over it, so that a crash never leaves half a file.
  std::string tmp = path + ".tmp-write";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    if (!f || !f.write(reinterpret_cast<const char*>(d->data()), static_cast<std::streamsize>(d->size()))) {
      if (error) *error = Error("NSCocoaErrorDomain", 512, "The file \"" + path + "\" couldn't be saved.");
      return false;
    }
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::remove(tmp.c_str());
    if (error) *error = Error("NSCocoaErrorDomain", 512, "The file \"" + path + "\" couldn't be saved.");
    return false;
  }
  return true;
}

}  // namespace zelo
