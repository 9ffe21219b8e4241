#include "app/ZELO_Trash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "app/ZELO_Filing.h"
#include "platform/base/Format.h"
#include "platform/base/Url.h"

namespace fs = std::filesystem;
using zelo::Format;

namespace ZELO_Trash {

namespace {
bool fail(std::string* error, const std::string& text) {
  if (error) *error = text;
  return false;
}

// The trash's two folders, made when missing; the trash itself is the user's alone.
bool makeTrash(const fs::path& trash, std::string* error) {
  std::error_code ec;
  const bool existed = fs::is_directory(trash, ec);
  for (const char* sub : {"files", "info"}) {
    fs::create_directories(trash / sub, ec);
    if (ec) return fail(error, Format("Cannot make the trash %@: %@", trash.string(), ec.message()));
  }
  if (!existed) fs::permissions(trash, fs::perms::owner_all, ec);
  return true;
}

std::string deletionDate() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  return text;
}
}  // namespace

std::string homeTrashFolder() {
  const char* data = std::getenv("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME counts as unset, as the XDG base directory rules have it.
  if (data && data[0] == '/') return (fs::path(data) / "Trash").string();
  const char* home = std::getenv("HOME");
  return (fs::path(home ? home : "") / ".local/share/Trash").string();
}

std::optional<std::string> moveToTrash(const std::string& item, std::string* error) {
  std::error_code ec;
  const fs::path path = fs::absolute(item, ec).lexically_normal();
  struct stat st {};
  if (ec || path.filename().empty() || ::lstat(path.c_str(), &st) != 0) {
    fail(error, Format("\"%@\" cannot be moved to the trash: %s", item, strerror(ec ? ec.value() : errno)));
    return std::nullopt;
  }
  const fs::path trash = homeTrashFolder();
  if (!makeTrash(trash, error)) return std::nullopt;
  const std::string info = Format("[Trash Info]\nPath=%@\nDeletionDate=%@\n", zelo::Url::percentEncodePath(path.string()),
                                  deletionDate());
  const std::string name = path.filename().string();
  for (int n = 1; n < 10000; ++n) {
    const std::string candidate = ZELO_Filing::numberedName(name, n);
    // The info file, made exclusively, reserves the name, as the freedesktop trash rules ask.
    const fs::path infoFile = trash / "info" / (candidate + ".trashinfo");
    int fd = ::open(infoFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      fail(error, Format("Cannot write %@: %s", infoFile.string(), strerror(errno)));
      return std::nullopt;
    }
    const bool written = ::write(fd, info.data(), info.size()) == static_cast<ssize_t>(info.size());
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) {
      ::unlink(infoFile.c_str());
      fail(error, Format("Cannot write %@", infoFile.string()));
      return std::nullopt;
    }
    std::string why;
    int code = 0;
    auto placed = ZELO_Filing::moveIntoFolderAs(path.string(), (trash / "files").string(), candidate, &why, &code);
    if (placed) {
      // Gone from its folder only once the trash holds it on the disk: a filing drops its note of the
      // job after this, and a power cut must not bring the job back to print again.
      if (const int e = ZELO_Filing::syncFolder((trash / "files").string())) {
        const std::string unsynced =
            Format("\"%@\" cannot be moved to the trash: the trash cannot be synced to the disk: %s", item, strerror(e));
        std::string back;
        if (restoreFromTrash(*placed, path.string(), &back)) {
          fail(error, unsynced);
          return std::nullopt;
        }
        if (error) *error = Format("%@, and it cannot be put back (%@)", unsynced, back);
        return placed;
      }
      if (!why.empty() && error) *error = why;
      return placed;
    }
    ::unlink(infoFile.c_str());
    if (code == EEXIST) continue;  // a file without its info file holds the name
    fail(error, why);
    return std::nullopt;
  }
  fail(error, Format("\"%@\" cannot be moved to the trash: no free name", item));
  return std::nullopt;
}

bool restoreFromTrash(const std::string& trashed, const std::string& original, std::string* error) {
  const fs::path from(trashed), to(original);
  std::string why;
  if (!ZELO_Filing::moveIntoFolderAs(trashed, to.parent_path().string(), to.filename().string(), &why))
    return fail(error, why);
  std::error_code ec;
  fs::remove(from.parent_path().parent_path() / "info" / (from.filename().string() + ".trashinfo"), ec);
  return true;
}

}  // namespace ZELO_Trash
