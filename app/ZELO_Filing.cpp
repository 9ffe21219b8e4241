#include "app/ZELO_Filing.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "platform/base/Format.h"

namespace fs = std::filesystem;
using zelo::Format;

namespace ZELO_Filing {

namespace {
bool entryExists(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// "photo.zeloprintjob" -> ("photo", ".zeloprintjob"); a leading dot is part of the stem.
std::pair<std::string, std::string> split(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

}  // namespace

std::string numberedName(const std::string& name, int n) {
  if (n < 2) return name;
  auto [stem, ext] = split(name);
  return stem + " " + std::to_string(n) + ext;
}

std::string freeNameInFolder(const std::string& folder, const std::string& name) {
  for (int n = 1;; ++n) {
    std::string c = numberedName(name, n);
    if (!entryExists(fs::path(folder) / c)) return c;
  }
}

namespace {
std::nullopt_t fail(std::string* error, int* code, int e, const std::string& text) {
  if (error) *error = text;
  if (code) *code = e;
  return std::nullopt;
}

std::nullopt_t nameTaken(const std::string& item, const fs::path& target, std::string* error, int* code) {
  return fail(error, code, EEXIST, Format("Cannot move \"%@\" to \"%@\": %s", item, target.string(), strerror(EEXIST)));
}

}  // namespace

namespace {
std::atomic<std::shared_ptr<const StepHook>> gStepHook;

int syncOpened(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int e = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  // A file system that keeps no folder sync of its own: a rename there is as lasting as it gets.
  return e == EINVAL && (flags & O_DIRECTORY) ? 0 : e;
}

// Every file and folder under path, then path itself; links are not followed.
int syncWithin(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return errno;
  if (S_ISLNK(st.st_mode)) return 0;  // a link is its folder's entry, synced with the folder
  if (!S_ISDIR(st.st_mode)) return syncOpened(path, O_NOFOLLOW);
  std::error_code ec;
  for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
    if (const int e = syncWithin(it->path().string())) return e;
  if (ec) return ec.value();
  return syncOpened(path, O_DIRECTORY | O_NOFOLLOW);
}
}  // namespace

void setStepHookForTests(StepHook hook) {
  gStepHook.store(hook ? std::make_shared<const StepHook>(std::move(hook)) : nullptr);
}

int step(const std::string& name, const std::string& path) {
  auto hook = gStepHook.load();
  return hook ? (*hook)(name, path) : 0;
}

int syncFolder(const std::string& folder) {
  if (const int e = step("sync", folder)) return e;
  return syncOpened(folder, O_DIRECTORY);
}

int syncTree(const std::string& path) {
  if (const int e = step("sync", path)) return e;
  return syncWithin(path);
}

int renameWithoutFlags(const char* from, const char* to) {
  struct stat st;
  if (::lstat(from, &st) != 0) return -1;
  if (!S_ISDIR(st.st_mode)) {
    // link() refuses a taken name, so the new name never replaces anything and never shows a half file.
    if (::link(from, to) != 0) return -1;
    if (::unlink(from) != 0) {
      const int e = errno;
      ::unlink(to);
      errno = e;
      return -1;
    }
    return 0;
  }
  // A folder claims its new name with an empty folder of its own, which a rename may replace.
  if (::mkdir(to, 0700) != 0) return -1;
  if (::rename(from, to) != 0) {
    const int e = errno;
    ::rmdir(to);  // only while it is still the empty claim
    errno = e;
    return -1;
  }
  return 0;
}

int renameNoReplace(const char* from, const char* to) {
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  // NFS, 9P and many FUSE file systems take no rename flags; Halden folders often lie on them.
  if (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP) return renameWithoutFlags(from, to);
  return -1;
}

namespace {

// Renames from into folder under name (or, with free names, the first free candidate), never
// replacing. errno is left as the last rename left it.
std::optional<fs::path> renameIntoPlace(const fs::path& from, const fs::path& folder, const std::string& name,
                                        Naming naming) {
  const int last = naming == Naming::FreeName ? 10000 : 2;
  for (int n = 1; n < last; ++n) {
    fs::path target = folder / numberedName(name, n);
    if (const int e = step("rename", target.string())) {
      errno = e;
      return std::nullopt;
    }
    if (renameNoReplace(from.c_str(), target.c_str()) == 0) return target;
    if (errno != EEXIST && errno != ENOTEMPTY) return std::nullopt;
  }
  errno = EEXIST;
  return std::nullopt;
}

// The cross-file-system road: copy inside a hidden partial folder of the destination, rename into
// place once whole, remove the original.
std::optional<std::string> copyUnder(const std::string& item, const std::string& folder, const std::string& name,
                                     Naming naming, std::string* error, int* code) {
  // A clash is seen before anything is copied.
  if (naming == Naming::OwnName && entryExists(fs::path(folder) / name))
    return nameTaken(item, fs::path(folder) / name, error, code);
  // The copy grows inside a hidden folder of its own in the destination: on the right file system,
  // never under a name a reader of the folder's top level could take for the item, and never shared
  // with another copy.
  std::string staging = (fs::path(folder) / ".zelo-partial-XXXXXX").string();
  if (!::mkdtemp(staging.data())) {
    const int e = errno;
    return fail(error, code, e, Format("Cannot copy \"%@\" into \"%@\": %s", item, folder, strerror(e)));
  }
  std::error_code ec;
  auto dropStaging = [&] {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
  };
  const fs::path partial = fs::path(staging) / name;
  if (const int e = step("copy", partial.string())) ec.assign(e, std::generic_category());
  else fs::copy(item, partial, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) {
    dropStaging();
    return fail(error, code, ec.value(), Format("Cannot copy \"%@\" into \"%@\": %@", item, folder, ec.message()));
  }
  // Whole on the disk before it takes the item's place: a crash never leaves a part under its name.
  if (const int e = syncTree(partial.string())) {
    dropStaging();
    return fail(error, code, e, Format("Cannot copy \"%@\" into \"%@\": the copy cannot be synced to the disk: %s", item,
                                       folder, strerror(e)));
  }
  auto target = renameIntoPlace(partial, folder, name, naming);
  const int e = errno;
  dropStaging();
  if (!target) {
    if (e == EEXIST && naming == Naming::OwnName) return nameTaken(item, fs::path(folder) / name, error, code);
    return fail(error, code, e, Format("Cannot move \"%@\" into \"%@\": %s", item, folder, strerror(e)));
  }
  // The original leaves its folder in one step (a rename beside it), or the copy is undone: a job
  // never lies both filed and in its old place, and never half removed. Not before the copy's name is
  // on the disk too: a crash then leaves at worst both.
  if (const int e = syncFolder(folder)) {
    const std::string why = Format("Cannot copy \"%@\" into \"%@\": the folder cannot be synced to the disk: %s", item,
                                   folder, strerror(e));
    fs::remove_all(*target, ec);
    if (ec) return fail(error, code, e, Format("%@, and the copy \"%@\" is left as a duplicate: %@", why, target->string(), ec.message()));
    return fail(error, code, e, why);
  }
  const fs::path original(item);
  std::string leaving = (original.parent_path() / ".zelo-leaving-XXXXXX").string();
  int gone = -1;
  if (const int refused = step("rename", item)) {
    errno = refused;
  } else if (::mkdtemp(leaving.data())) {
    gone = ::rename(item.c_str(), (fs::path(leaving) / "item").c_str());
    if (gone != 0) {
      const int e = errno;
      ::rmdir(leaving.c_str());
      errno = e;
    }
  }
  if (gone != 0) {
    const int e = errno;
    fs::remove_all(*target, ec);
    if (ec)
      return fail(error, code, e, Format("Cannot remove \"%@\" (%s), and its copy \"%@\" is left as a duplicate: %@",
                                         item, strerror(e), target->string(), ec.message()));
    return fail(error, code, e, Format("Cannot remove \"%@\" from its folder: %s", item, strerror(e)));
  }
  if (const int refused = step("remove", leaving)) ec.assign(refused, std::generic_category());
  else fs::remove_all(leaving, ec);
  if (ec && error) *error = Format("Filed \"%@\"; what is left of it lies in \"%@\": %@", item, leaving, ec.message());
  return target->string();
}

std::optional<std::string> moveUnder(const std::string& item, const std::string& folder, const std::string& name,
                                     Naming naming, std::string* error, int* code) {
  if (naming == Naming::OwnName && entryExists(fs::path(folder) / name))
    return nameTaken(item, fs::path(folder) / name, error, code);
  if (auto target = renameIntoPlace(item, folder, name, naming)) return target->string();
  const int e = errno;
  if (e == EXDEV) return copyUnder(item, folder, name, naming, error, code);
  if (e == EEXIST && naming == Naming::OwnName) return nameTaken(item, fs::path(folder) / name, error, code);
  if (e == EEXIST) return fail(error, code, e, Format("Cannot move \"%@\" into \"%@\": no free name", item, folder));
  return fail(error, code, e, Format("Cannot move \"%@\" to \"%@\": %s", item, (fs::path(folder) / name).string(), strerror(e)));
}
}  // namespace

std::optional<std::string> moveIntoFolder(const std::string& item, const std::string& folder, std::string* error,
                                          Naming naming, int* code) {
  return moveUnder(item, folder, fs::path(item).filename().string(), naming, error, code);
}

std::optional<std::string> moveIntoFolderAs(const std::string& item, const std::string& folder, const std::string& name,
                                            std::string* error, int* code) {
  return moveUnder(item, folder, name, Naming::OwnName, error, code);
}

std::optional<std::string> copyThenDelete(const std::string& item, const std::string& folder, std::string* error,
                                          Naming naming, int* code) {
  return copyUnder(item, folder, fs::path(item).filename().string(), naming, error, code);
}

std::vector<std::string> removeEntriesFiledBefore(const std::string& folder, double cutoffUnix) {
  std::vector<std::string> removed;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    double filed = static_cast<double>(st.st_ctim.tv_sec) + st.st_ctim.tv_nsec / 1e9;
    if (filed >= cutoffUnix) continue;
    std::error_code rec;
    fs::remove_all(it->path(), rec);
    if (!rec) removed.push_back(it->path().string());
  }
  return removed;
}

}  // namespace ZELO_Filing
