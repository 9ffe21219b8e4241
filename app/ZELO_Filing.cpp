#include "app/ZELO_Filing.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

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

std::string candidate(const std::string& name, int n) {
  if (n < 2) return name;
  auto [stem, ext] = split(name);
  return stem + " " + std::to_string(n) + ext;
}
}  // namespace

std::string freeNameInFolder(const std::string& folder, const std::string& name) {
  for (int n = 1;; ++n) {
    std::string c = candidate(name, n);
    if (!entryExists(fs::path(folder) / c)) return c;
  }
}

std::optional<std::string> moveIntoFolder(const std::string& item, const std::string& folder, std::string* error) {
  const std::string name = fs::path(item).filename().string();
  for (int n = 1; n < 10000; ++n) {
    fs::path target = fs::path(folder) / candidate(name, n);
    // Never replaces: a name taken meanwhile gives the next one.
    if (::renameat2(AT_FDCWD, item.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return target.string();
    if (errno == EEXIST || errno == ENOTEMPTY) continue;
    if (errno == EXDEV) return copyThenDelete(item, folder, error);
    if (error) *error = Format("Cannot move \"%@\" to \"%@\": %s", item, target.string(), strerror(errno));
    return std::nullopt;
  }
  if (error) *error = Format("Cannot move \"%@\" into \"%@\": no free name", item, folder);
  return std::nullopt;
}

std::optional<std::string> copyThenDelete(const std::string& item, const std::string& folder, std::string* error) {
  std::error_code ec;
  const std::string name = fs::path(item).filename().string();
  fs::path partial = fs::path(folder) / ("." + name + ".partial");
  fs::remove_all(partial, ec);
  fs::copy(item, partial, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) {
    if (error) *error = Format("Cannot copy \"%@\" into \"%@\": %@", item, folder, ec.message());
    std::error_code ignored;
    fs::remove_all(partial, ignored);
    return std::nullopt;
  }
  for (int n = 1; n < 10000; ++n) {
    fs::path target = fs::path(folder) / candidate(name, n);
    if (::renameat2(AT_FDCWD, partial.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      fs::remove_all(item, ec);
      if (ec && error) *error = Format("Copied \"%@\" but cannot remove it: %@", item, ec.message());
      return target.string();
    }
    if (errno == EEXIST || errno == ENOTEMPTY) continue;
    break;
  }
  if (error) *error = Format("Cannot move \"%@\" into \"%@\": %s", item, folder, strerror(errno));
  fs::remove_all(partial, ec);
  return std::nullopt;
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
