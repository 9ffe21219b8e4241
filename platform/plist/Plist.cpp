/*
 * Turns a Value into property-list bytes and back, in binary or XML form, and moves those bytes to
 * and from files. Reading a file goes through readRegularFile, which accepts a regular file within
 * a size bound, and then readPlist, which picks the decoder from the first eight bytes. Writing
 * goes through writePlist, which refuses values with no property-list form before encoding, and
 * then to a temporary file that is renamed over the target. Failure comes back as an empty
 * optional or false, with the reason stored through a pointer if the caller passed one.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
  // The size test comes first so that memcmp does not read past a shorter buffer; such input goes
  // to the XML reader.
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
  // Checked up front because the binary writer would encode null and uid values without complaint.
  if (hasNoPlistForm(v)) {
    err = "Property list invalid for format (a null or uid value)";
  } else {
    d = format == PlistFormat::Binary ? plist::writeBinary(v, err) : plist::writeXml(v, err);
  }
  if (!d && error) *error = Error(kDomain, kWriteInvalid, err);
  return d;
}

// The archiver's own writer, which allows uids and null in binary form, lives with the archive.
std::optional<zelo::Data> readRegularFile(const std::string& path, size_t maxBytes, std::string* why,
                                          bool followLinks) {
  auto fail = [&](const std::string& reason) -> std::optional<zelo::Data> {
    if (why) *why = reason;
    return std::nullopt;
  };
  struct stat before;
  if ((followLinks ? ::stat(path.c_str(), &before) : ::lstat(path.c_str(), &before)) != 0)
    return fail(std::strerror(errno));
  // A link can show up here only when followLinks is false, since stat reports on the link's
  // target and lstat on the link itself.
  if (!S_ISREG(before.st_mode)) return fail(S_ISLNK(before.st_mode) ? "it is a symbolic link" : "it is no regular file");
  auto tooLarge = [&](uint64_t size) {
    return fail("it is too large (" + std::to_string(size) + " bytes, at most " + std::to_string(maxBytes) + ")");
  };
  if (static_cast<uint64_t>(before.st_size) > maxBytes) return tooLarge(static_cast<uint64_t>(before.st_size));
  // O_NONBLOCK keeps the open from hanging if a FIFO has taken the file's place since the first
  // look; the fstat check then turns it away.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (followLinks ? 0 : O_NOFOLLOW));
  if (fd < 0) return fail(std::strerror(errno));
  struct stat st;
  // Put in its place between the look and the open, another file is not read either.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != before.st_dev || st.st_ino != before.st_ino) {
    ::close(fd);
    return fail("it changed while it was opened");
  }
  zelo::Data out;
  out.reserve(static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(st.st_size), maxBytes)));
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal arrived before any byte was read, so the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before close, which may overwrite errno.
      const int e = errno;
      ::close(fd);
      return fail(std::strerror(e));
    }
    if (n == 0) break;
    // It grew past the bound while being read.
    if (out.size() + static_cast<size_t>(n) > maxBytes) {
      ::close(fd);
      return tooLarge(out.size() + static_cast<size_t>(n));
    }
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return out;
}

std::optional<Value> readPlistFile(const std::string& path, Error* error, size_t maxBytes, bool followLinks) {
  std::string why;
  auto data = readRegularFile(path, maxBytes, &why, followLinks);
  if (!data) {
    if (error) *error = Error("NSCocoaErrorDomain", 260, "The file \"" + path + "\" couldn't be opened: " + why + ".");
    return std::nullopt;
  }
  return readPlist(data->data(), data->size(), error);
}

bool writePlistFile(const Value& v, const std::string& path, PlistFormat format, Error* error) {
  auto d = writePlist(v, format, error);
  if (!d) return false;
  // Written beside the target and renamed over it, so that a crash never leaves half a file.
  std::string tmp = path + ".tmp-write";
  {
    // The stream lives in its own block so that it is flushed and closed before the rename.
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
