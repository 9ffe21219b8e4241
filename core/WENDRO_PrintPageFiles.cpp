// Whether the files a page refers to are files of its job's folder: the application moves and removes
// them when it files the job, so a job from outside must not name any other file, nor a folder, nor a
// file reached through a link that leads out of the folder.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "core/WENDRO_PrintPage.h"
#include "platform/base/Format.h"

namespace fs = std::filesystem;
using zelo::Format;
using zelo::Url;

namespace {

// The path with ".." resolved and every symbolic link followed; none when it leads nowhere.
std::optional<fs::path> resolved(const fs::path& path) {
  std::error_code ec;
  fs::path r = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return r;
}

// The part of inner below outer; none unless inner lies strictly below it.
std::optional<fs::path> below(const fs::path& inner, const fs::path& outer) {
  auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  if (o != outer.end() || i == inner.end()) return std::nullopt;
  fs::path rest;
  for (; i != inner.end(); ++i) rest /= *i;
  return rest;
}

}  // namespace

std::optional<Url> WENDRO_PrintPage::fileURLWithinFolder(const Url& url, const Url& folder, std::string* why) {
  auto refuse = [&](const char* reason) -> std::optional<Url> {
    if (why) *why = reason;
    return std::nullopt;
  };
  if (!folder.isFileURL()) return refuse("the job has no folder");
  std::string path;
  if (url.scheme().empty() && !url.baseURL()) path = Url::percentDecode(url.relativeString());
  else if (url.isFileURL()) path = url.path();
  else return refuse("it is not a file");
  if (path.empty()) return refuse("it names no file");
  // Relative names count from the job's folder, never from the working folder.
  fs::path candidate = fs::path(path).is_absolute() ? fs::path(path) : fs::path(folder.path()) / path;
  auto inner = resolved(candidate);
  if (!inner) return refuse("it does not exist");
  auto outer = resolved(folder.path());
  if (!outer) return refuse("the job's folder does not exist");
  auto rest = below(*inner, *outer);
  if (!rest) return refuse("it lies outside the job's folder");
  struct stat st;
  if (::stat(inner->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return refuse("it is not a plain file");
  // Named below the folder as the caller knows it, so that the job's files compare with its listing.
  return Url::fileURLWithPath((fs::path(folder.path()) / *rest).string(), false);
}

bool WENDRO_PrintPage::fileURLLiesWithinFolder(const Url& url, const Url& folder) {
  return fileURLWithinFolder(url, folder).has_value();
}

std::optional<Url> WENDRO_PrintPage::fileReferenceOutsideFolder(const Url& folder) const {
  for (const auto& list : {fileURLs(), inputImages()}) {
    if (!list) continue;
    for (const auto& u : *list)
      if (!fileURLLiesWithinFolder(u, folder)) return u;
  }
  return std::nullopt;
}
