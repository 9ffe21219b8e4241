// Whether the files a page refers to lie within its job's folder: the application moves and removes
// them when it files the job, so a job from outside must not name any other file.
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "core/WENDRO_PrintPage.h"
#include "platform/base/Format.h"
#include "support/Logger.h"

namespace fs = std::filesystem;
using zelo::Format;
using zelo::Url;

namespace {

// The path with ".." resolved and symbolic links followed, also a link in its last component: a link
// inside the folder to a file outside it would have that file read, and its folder reached, as well.
std::optional<fs::path> resolved(const fs::path& path) {
  std::error_code ec;
  fs::path r = fs::weakly_canonical(path.lexically_normal(), ec);
  if (ec) return std::nullopt;
  while (r.has_relative_path() && r.filename().empty()) r = r.parent_path();
  return r;
}

bool within(const fs::path& inner, const fs::path& outer) {
  return std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end()).first == outer.end();
}

}  // namespace

bool WENDRO_PrintPage::fileURLLiesWithinFolder(const Url& url, const Url& folder) {
  if (!folder.isFileURL()) return false;
  std::string path;
  if (url.scheme().empty() && !url.baseURL()) {
    // A bare file name names a file of the job's folder.
    path = folder.path() + "/" + Url::percentDecode(url.relativeString());
  } else if (url.isFileURL()) {
    path = url.path();
  } else {
    return false;
  }
  auto inner = resolved(path);
  auto outer = resolved(folder.path());
  return inner && outer && within(*inner, *outer);
}

std::optional<Url> WENDRO_PrintPage::fileReferenceOutsideFolder(const Url& folder) const {
  for (const auto& list : {fileURLs(), inputImages()}) {
    if (!list) continue;
    for (const auto& u : *list)
      if (!fileURLLiesWithinFolder(u, folder)) return u;
  }
  return std::nullopt;
}

bool WENDRO_PrintPage::validateFileReferencesWithinFolder(const Url& folder, zelo::Error* error) const {
  auto outside = fileReferenceOutsideFolder(folder);
  if (!outside) return true;
  zelo::Error e(zelo::kCocoaErrorDomain, 4864,
                Format("The job refers to the file %@, which lies outside the job's folder %@.", *outside, folder));
  Logger::setError(Format("refusing job: %@", e.localizedDescription));
  if (error) *error = e;
  return false;
}

