/*
 * Records where a file or folder is, together with its inode, device and birth time, so that it
 * can be found again after a move or rename. savePath has bookmarkForURL build a binary property
 * list and hands it to the installed writer, or to the standard settings when there is none.
 * resolveAliasFromData goes the other way: urlForBookmark parses the record, tries the old path,
 * then searches the disk nearby, and an item in the trash counts as not resolved. The writer is
 * the one state shared between calls, guarded by a mutex.
 */
#include "support/MyBookmarkDataKit.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>

#include "platform/settings/Settings.h"
#include "platform/base/Error.h"
#include "platform/base/Format.h"
#include "platform/base/Log.h"
#include "support/Logger.h"
#include "support/MyAliasKit.h"

namespace {

constexpr const char* kClass = "MyBookmarkDataKit";
constexpr const char* kMarker = "ZeloBookmark";
constexpr int64_t kVersion = 1;
// How far a search for a moved folder goes: folders above its old place, and directory entries.
constexpr int kSearchLevelsUp = 3;
constexpr size_t kSearchBudget = 50000;

std::mutex gWriterMutex;
MyBookmarkDataKit::SettingsWriter gWriter;

struct Identity {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t birthSec = 0;  // 0: the file system does not keep it
  uint32_t birthNsec = 0;
  bool folder = false;
};

std::optional<Identity> identityOf(const std::string& path) {
  struct statx sx {};
  // Flag 0 follows links, so a link is identified by what it points to.
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return std::nullopt;
  Identity id;
  id.device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  id.inode = sx.stx_ino;
  id.folder = S_ISDIR(sx.stx_mode);
  // The mask tells whether the file system supplied a birth time; without it birthSec stays 0,
  // which sameItem takes as unknown.
  if (sx.stx_mask & STATX_BTIME) {
    id.birthSec = sx.stx_btime.tv_sec;
    id.birthNsec = sx.stx_btime.tv_nsec;
  }
  return id;
}

// The same item: inode and, where both were kept, birth time; the device is compared by the caller.
bool sameItem(const Identity& a, const Identity& b) {
  if (a.inode != b.inode || a.folder != b.folder) return false;
  // An inode number can be given out again after a deletion, and the birth time tells the newcomer
  // apart. With one side unknown, inode and kind decide alone.
  if (a.birthSec && b.birthSec) return a.birthSec == b.birthSec && a.birthNsec == b.birthNsec;
  return true;
}

struct Record {
  std::string path;
  Identity id;
};

std::optional<Record> parse(const zelo::Data& data) {
  auto v = zelo::readPlist(data);
  if (!v || !v->isDict() || v->integer(kMarker) != kVersion) return std::nullopt;
  auto path = v->string("path");
  auto dev = v->unsignedInteger("device");
  auto ino = v->unsignedInteger("inode");
  auto folder = v->boolean("folder");
  // The path must be absolute, and a NUL inside it would cut it short in the system calls, which
  // take C strings.
  if (!path || path->empty() || (*path)[0] != '/' || path->find('\0') != std::string::npos || !dev || !ino || !folder)
    return std::nullopt;
  Record r;
  r.path = *path;
  r.id.device = *dev;
  r.id.inode = *ino;
  r.id.folder = *folder;
  r.id.birthSec = v->integer("birthSec").value_or(0);
  r.id.birthNsec = static_cast<uint32_t>(v->unsignedInteger("birthNsec").value_or(0));
  return r;
}

std::string parentOf(const std::string& p) {
  auto i = p.rfind('/');
  return (i == std::string::npos || i == 0) ? "/" : p.substr(0, i);
}

std::string join(const std::string& dir, const char* name) { return dir == "/" ? "/" + std::string(name) : dir + "/" + name; }

// Breadth first below dir (leaving out the subtree skip, already searched), on the item's own file
// system, without following links.
std::optional<std::string> searchBelow(const std::string& dir, const std::string& skip, const Identity& want,
                                       size_t& budget) {
  std::deque<std::string> todo{dir};
  while (!todo.empty() && budget > 0) {
    std::string d = todo.front();
    todo.pop_front();
    DIR* dp = ::opendir(d.c_str());
    if (!dp) continue;
    while (dirent* e = ::readdir(dp)) {
      if (budget == 0) break;
      // Each entry read costs one, "." and ".." included, and the count is shared by all levels of
      // searchMoved, so a whole search reads at most 50000 entries.
      --budget;
      if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
      std::string child = join(d, e->d_name);
      if (child == skip) continue;
      // Some file systems do not report the type; such an entry is kept until lstat tells. Entries
      // known not to be folders and without the wanted inode are dropped without that call.
      bool maybeDir = e->d_type == DT_DIR || e->d_type == DT_UNKNOWN;
      if (e->d_ino != want.inode && !maybeDir) continue;
      struct stat st {};
      // A folder on which another file system is mounted shows that one's device here, so the
      // search does not enter it.
      if (::lstat(child.c_str(), &st) != 0 || st.st_dev != want.device) continue;
      if (st.st_ino == want.inode) {
        auto id = identityOf(child);
        if (id && id->device == want.device && sameItem(*id, want)) {
          ::closedir(dp);
          return child;
        }
      }
      // lstat describes a link itself, so a link to a folder is not a directory here and cannot
      // lead the search in circles.
      if (S_ISDIR(st.st_mode)) todo.push_back(child);
    }
    ::closedir(dp);
  }
  return std::nullopt;
}

// Looks for the item from its old place upwards, a few folders up and never off its file system.
std::optional<std::string> searchMoved(const Record& r) {
  std::string dir = parentOf(r.path);
  // The error-code forms: a record's path may be one the system refuses (too long), which is no folder.
  std::error_code ec;
  while (dir != "/" && !std::filesystem::is_directory(dir, ec)) dir = parentOf(dir);
  size_t budget = kSearchBudget;
  std::string skip;
  // For /home/u/a/b, with /home/u/a still there, this searches /home/u/a, then /home/u without a,
  // then /home without u, then / without home: the starting folder and three above it.
  for (int level = 0; level <= kSearchLevelsUp; ++level) {
    struct stat st {};
    // Inodes mean something only within one file system, so the climb ends where the device
    // changes. It also ends at once if that file system now has another device number than the
    // recorded one.
    if (::stat(dir.c_str(), &st) != 0 || st.st_dev != r.id.device) return std::nullopt;
    if (auto found = searchBelow(dir, skip, r.id, budget)) return found;
    if (dir == "/" || budget == 0) return std::nullopt;
    skip = dir;
    dir = parentOf(dir);
  }
  return std::nullopt;
}

// realpath needs every part of the path to exist; when it fails, links stay unresolved and "." and
// ".." are only worked out of the text.
std::string canonical(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf)) return buf;
  std::error_code ec;
  auto a = std::filesystem::absolute(p, ec);
  return (ec ? std::filesystem::path(p) : a).lexically_normal().string();
}

bool within(const std::string& path, const std::string& folder) {
  // The slash check keeps "/x/Trash2" out of "/x/Trash", though the text begins alike.
  return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                            path[folder.size()] == '/');
}

void log(const std::string& text) { zelo::platformLog(text); }
// What only a developer can read: a folder setting with no bookmark yet, or one that no longer leads
// anywhere, is told by the caller in words of its own.
void logDetail(const std::string& text) { Logger::setDebug(text); }

}  // namespace

void MyBookmarkDataKit::setSettingsWriter(SettingsWriter writer) {
  std::lock_guard g(gWriterMutex);
  gWriter = std::move(writer);
}

std::optional<zelo::Data> MyBookmarkDataKit::bookmarkForURL(const std::string& path) {
  std::string abs = path.empty() ? std::string() : canonical(path);
  auto id = abs.empty() ? std::nullopt : identityOf(abs);
  std::optional<zelo::Data> data;
  if (id) {
    zelo::Value v = zelo::Value::dict();
    v.set(kMarker, kVersion);
    v.set("path", abs);
    v.set("device", static_cast<uint64_t>(id->device));
    v.set("inode", static_cast<uint64_t>(id->inode));
    v.set("folder", id->folder);
    if (id->birthSec) {
      v.set("birthSec", id->birthSec);
      v.set("birthNsec", static_cast<uint64_t>(id->birthNsec));
    }
    data = zelo::writePlist(v, zelo::PlistFormat::Binary);
  }
  if (!data) log(zelo::Format("%@->%@...WHAT - FAILED to create bookmark ?????", kClass, __func__));
  return data;
}

std::optional<std::string> MyBookmarkDataKit::urlForBookmark(const zelo::Data& bookmark, bool* isStale) {
  bool stale = false;
  std::optional<std::string> url;
  std::optional<zelo::Error> error;
  // The order matters: a folder moved from /d/x to /d/y, with a new one made at /d/x, is found at
  // /d/y, since the inode at the old path differs. Only when the search finds nothing does the
  // newcomer at /d/x stand in, and only if it is of the same kind.
  if (auto r = parse(bookmark)) {
    auto here = identityOf(r->path);
    if (here && sameItem(*here, r->id)) {
      url = r->path;
      stale = here->device != r->id.device;  // the same folder, its file system numbered anew
    } else if (auto moved = searchMoved(*r)) {
      url = *moved;
      stale = true;
    } else if (here && here->folder == r->id.folder) {
      url = r->path;  // another item of that kind now stands at the old path
      stale = true;
    } else {
      error = zelo::Error(zelo::kCocoaErrorDomain, 4, zelo::Format("The file “%@” couldn’t be found.",
                                                                 std::filesystem::path(r->path).filename().string()));
    }
  } else {
    error = zelo::Error(zelo::kCocoaErrorDomain, 259, "The file couldn’t be opened because it isn’t in the correct format.");
  }
  if (isStale) *isStale = stale;
  if (error)
    log(zelo::Format("%@->%@...bookmarkURL[%@]\n==> ERROR occurred = %@", kClass, __func__, url, *error));
  else if (stale)
    log(zelo::Format("%@->%@...Bookmarkdata is stale - so we need to create new bookmarkdata...", kClass, __func__));
  return url;
}

// Gives the path as recorded, without a look at the disk, so the item may be gone or elsewhere.
std::optional<std::string> MyBookmarkDataKit::pathOfBookmark(const zelo::Data& bookmark) {
  auto r = parse(bookmark);
  if (!r) return std::nullopt;
  return r->path;
}

bool MyBookmarkDataKit::resolveAliasFromData(const std::optional<zelo::Data>& data, std::string* resolvedPath,
                                             bool* isStale) {
  bool stale = false;
  bool result = false;
  std::optional<std::string> url;
  if (data) url = urlForBookmark(*data, &stale);
  // resolvedPath is written only on success; a trashed item leaves it alone and goes on to the
  // alias attempt below.
  if (url && !isInTrash(*url)) {
    if (resolvedPath) *resolvedPath = *url;
    result = true;
  } else if (!url) {
    stale = false;
    logDetail(zelo::Format("%@->%@...Unable to resolve as bookmark data....", kClass, __func__));
  }
  if (!result) {
    std::string aliasPath;
    if (MyAliasKitOld::resolveAliasFromData(data, resolvedPath ? &aliasPath : nullptr)) {
      result = true;
      if (resolvedPath) {
        *resolvedPath = aliasPath;
        stale = true;
        log(zelo::Format("%@->%@...RESOLVED as old AliasHandle data - will need to resave out as bookmark data....",
                         kClass, __func__));
      } else {
        log(zelo::Format("%@->%@...BAD?? said didResolve BUT resolvedPath is NIL???? ....", kClass, __func__));
      }
    } else {
      logDetail(zelo::Format("%@->%@...Unable to resolve as older AliasHandle data....", kClass, __func__));
    }
  }
  // A failure never asks the caller to store anything.
  if (isStale) *isStale = result && stale;
  return result;
}

bool MyBookmarkDataKit::savePath(const std::optional<std::string>& path, const std::string& key) {
  logDetail(zelo::Format("Inside %@ => %@...as BookmarkData withPath=[%@] forKey=[%@]", kClass, __func__, path, key));
  auto data = path ? bookmarkForURL(*path) : std::nullopt;
  if (!data) {
    log(zelo::Format("%@->%@...WHAT - UNABLE to create bookmarkdata from url ?????", kClass, __func__));
    return false;
  }
  SettingsWriter writer;
  {
    // The writer is copied under the lock and called after its release, so a writer that itself
    // calls setSettingsWriter does not deadlock.
    std::lock_guard g(gWriterMutex);
    writer = gWriter;
  }
  if (writer) writer(key, zelo::Value(*data));
  else zelo::Settings::standard().setValue(zelo::Value(*data), key);
  return true;
}

bool MyBookmarkDataKit::isInTrash(const std::string& path) {
  std::string real = canonical(path);
  std::vector<std::string> trashes;
  const char* dataHome = getenv("XDG_DATA_HOME");
  const char* home = getenv("HOME");
  if (dataHome && dataHome[0] == '/') trashes.push_back(std::string(dataHome) + "/Trash");
  else if (home && home[0] == '/') trashes.push_back(std::string(home) + "/.local/share/Trash");
  // The top of the file system the item lies on.
  struct stat st {};
  if (::stat(real.c_str(), &st) == 0) {
    std::string top = real;
    // Climbs while the parent is on the same device: with /mnt/usb mounted, /mnt/usb/a/b goes up
    // to /mnt/usb and stops, as /mnt has another device. For user 1000 the trash folders there are
    // /mnt/usb/.Trash/1000 and /mnt/usb/.Trash-1000.
    for (std::string up = parentOf(top); top != "/"; up = parentOf(top)) {
      struct stat ust {};
      if (::stat(up.c_str(), &ust) != 0 || ust.st_dev != st.st_dev) break;
      top = up;
    }
    std::string uid = std::to_string(getuid());
    trashes.push_back((top == "/" ? "" : top) + "/.Trash/" + uid);
    trashes.push_back((top == "/" ? "" : top) + "/.Trash-" + uid);
  }
  for (const auto& t : trashes) {
    std::error_code ec;
    if (!std::filesystem::exists(t, ec)) continue;
    // Both sides have their links resolved, so a trash folder reached through a link still
    // matches. The trash folder itself counts as in the trash.
    if (within(real, canonical(t))) return true;
  }
  return false;
}
