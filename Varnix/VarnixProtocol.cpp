/*
 * Carries the two conversion calls across a service connection and manages the names of the files
 * they leave. RemoteProxy packs the method name and options into a dictionary, with the raster as
 * payload; ExportedObject picks the implementation's method by that name and packs the answer,
 * which the proxy's block checks before it calls the caller's reply. Errors travel as a dictionary
 * of domain, code and description. The one piece of shared state is the first UUID, guarded by a
 * mutex: it has to be set before the first freshUUID() call, or it names a later call's files and
 * removeCallFiles() misses the first's.
 */
#include "Varnix/VarnixProtocol.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string_view>

using zelo::Error;
using zelo::Value;
using zelo::service::Message;

namespace varnix {

// A height of 5000 gives 2428, 2428 and 1344: the rest goes 5000, 3172, 1344. A further section
// starts only when more than 2428 rows are left, so it has over 600 rows and reaches past the
// overlap. Zero or a negative height gives an empty list.
std::vector<int32_t> panoramaSectionRows(int32_t height) {
  constexpr int32_t kMaxRows = 2428, kStep = 2428 - 600;
  std::vector<int32_t> rows;
  for (int32_t rest = height; rest > 0;) {
    if (rest > kMaxRows) {
      rows.push_back(kMaxRows);
      rest -= kStep;
    } else {
      rows.push_back(rest);
      rest = 0;
    }
  }
  return rows;
}

std::optional<std::string> temporaryFolder() {
  std::string base;
  // Only an absolute path counts; an empty or relative value passes the choice on to the next
  // variable.
  for (const char* var : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
    const char* v = std::getenv(var);
    if (v && v[0] == '/') {
      base = v;
      break;
    }
  }
  if (base.empty()) base = "/tmp";
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  std::string folder = base + "/" + kVarnixServiceName;
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  struct stat st;
  // An existing folder passed the mkdir above, so its kind and owner are checked here. lstat looks
  // at a symbolic link itself, not at its target.
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return std::nullopt;
  if ((st.st_mode & 0777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) return std::nullopt;
  return folder;
}

namespace {
std::mutex firstUUIDMutex;
std::optional<std::string> firstUUID;
}  // namespace

void setFirstUUID(std::string uuid) {
  std::lock_guard g(firstUUIDMutex);
  firstUUID = std::move(uuid);
}

// Lower-case digits are refused, since file names are compared byte for byte with the upper-case
// form freshUUID() prints. The version and variant digits are not checked.
bool isCanonicalUUID(const std::string& t) {
  if (t.size() != 36) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? t[i] != '-' : !((t[i] >= '0' && t[i] <= '9') || (t[i] >= 'A' && t[i] <= 'F'))) return false;
  }
  return true;
}

int removeCallFiles(const std::string& folder, const std::string& uuid) {
  // An empty or shortened uuid would be a prefix of other calls' names and remove their files too.
  if (!isCanonicalUUID(uuid)) return 0;
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return 0;
  // On success the stream owns the descriptor and closedir closes it; only the failure path closes
  // it directly.
  DIR* d = ::fdopendir(dir);
  if (!d) {
    ::close(dir);
    return 0;
  }
  int removed = 0;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    const std::string_view rest = name.substr(name.starts_with('.') ? 1 : 0);
    // The size test comes before the index, which would otherwise run past the name's end. For
    // ".UUID.raw.part" the leading dot is gone by now, and the character after the 36 must be a
    // dot.
    if (!rest.starts_with(uuid) || rest.size() == uuid.size() || rest[uuid.size()] != '.') continue;
    struct stat st;
    if (::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlinkat(dir, e->d_name, 0) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}

std::string freshUUID() {
  {
    std::lock_guard g(firstUUIDMutex);
    if (firstUUID) {
      std::string uuid = std::move(*firstUUID);
      firstUUID.reset();
      return uuid;
    }
  }
  uint8_t b[16];
  size_t got = 0;
  // getrandom may be interrupted by a signal or return fewer bytes than asked, so the loop fills
  // what is left.
  while (got < sizeof b) {
    ssize_t r = ::getrandom(b + got, sizeof b - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no randomness: no name can be promised fresh
    }
    got += size_t(r);
  }
  // Sets the version 4 and variant bits of a random UUID: 0xFF becomes 0x4F in byte 6 and 0xBF in
  // byte 8.
  b[6] = uint8_t((b[6] & 0x0F) | 0x40);
  b[8] = uint8_t((b[8] & 0x3F) | 0x80);
  char text[37];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

namespace {

Value errorValue(const Error& e) {
  Value v = Value::dict();
  v.set("domain", e.domain);
  v.set("code", e.code);
  v.set("description", e.localizedDescription);
  return v;
}

// An error entry with fields missing still counts as an error, with defaults in their place.
std::optional<Error> errorOf(const Value& body) {
  const Value* e = body.find("error");
  if (!e) return std::nullopt;
  return Error(e->string("domain").value_or(zelo::kPOSIXErrorDomain), e->integer("code").value_or(-1),
               e->string("description").value_or(""));
}

Error unreadableReply() { return Error(zelo::kPOSIXErrorDomain, -1, "unreadable reply from the conversion service"); }

}  // namespace

Message requestMessage(const char* method, zelo::Data raster, const Value& options) {
  Message m;
  m.body = Value::dict();
  m.body.set("method", method);
  m.body.set("options", options.isDict() ? options : Value::dict());
  m.payload = std::move(raster);
  return m;
}

Message pathReplyMessage(const std::optional<std::string>& path, const std::optional<Error>& e) {
  Message m;
  m.body = Value::dict();
  if (path) m.body.set("path", *path);
  if (e) m.body.set("error", errorValue(*e));
  return m;
}

Message pathListReplyMessage(const std::optional<std::vector<std::string>>& paths, const std::optional<Error>& e) {
  Message m;
  m.body = Value::dict();
  if (paths) {
    Value list = Value::array();
    for (const auto& p : *paths) list.push(p);
    m.body.set("paths", list);
  }
  if (e) m.body.set("error", errorValue(*e));
  return m;
}

void RemoteProxy::cdp80OptionsReply(zelo::Data raster, const Value& options, PathReply reply) {
  connection_->send(requestMessage(kVarnixMethodCdp80, std::move(raster), options), [reply](Message r) {
    if (!r.body.isDict()) return reply(std::nullopt, unreadableReply());
    const Value* path = r.body.find("path");
    if (path && !path->isString()) return reply(std::nullopt, unreadableReply());
    reply(path ? std::optional<std::string>(*path->asString()) : std::nullopt, errorOf(r.body));
  });
}

void RemoteProxy::cdp90PanoramaOptionsReply(zelo::Data raster, const Value& options, PathListReply reply) {
  connection_->send(requestMessage(kVarnixMethodCdp90Panorama, std::move(raster), options), [reply](Message r) {
    if (!r.body.isDict()) return reply(std::nullopt, unreadableReply());
    std::optional<std::vector<std::string>> paths;
    if (const Value* list = r.body.find("paths")) {
      if (!list->isArray()) return reply(std::nullopt, unreadableReply());
      // Made before the loop, so that an empty list arrives as an empty list and not as no list.
      paths.emplace();
      for (const Value& p : *list->asArray()) {
        if (!p.isString()) return reply(std::nullopt, unreadableReply());
        paths->push_back(*p.asString());
      }
    }
    reply(std::move(paths), errorOf(r.body));
  });
}

void ExportedObject::handleMessage(Message request, zelo::service::ReplyBlock reply) {
  const std::string method = request.body.string("method").value_or("");
  const Value* found = request.body.find("options");
  // This copy ends with handleMessage; an implementation that replies later must keep its own.
  const Value options = found && found->isDict() ? *found : Value::dict();
  if (method == kVarnixMethodCdp80) {
    impl_->cdp80OptionsReply(std::move(request.payload), options, [reply](std::optional<std::string> p, std::optional<Error> e) {
      reply(pathReplyMessage(p, e));
    });
  } else if (method == kVarnixMethodCdp90Panorama) {
    impl_->cdp90PanoramaOptionsReply(std::move(request.payload), options,
                                     [reply](std::optional<std::vector<std::string>> p, std::optional<Error> e) {
                                       reply(pathListReplyMessage(p, e));
                                     });
  } else {
    // An unknown method is answered, so the caller does not wait for nothing. Both proxy methods
    // can read this reply, as the error has the same key in each form.
    reply(pathReplyMessage(std::nullopt, Error(zelo::kPOSIXErrorDomain, -1, "unknown method '" + method + "'")));
  }
}

}  // namespace varnix
