#include "core/WENDRO_Resources.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace WENDRO_Resources {

namespace {
// The folder above the program's own (P for P/bin/zelo-halden, the build folder for build/app/zelo-halden).
std::optional<fs::path> prefix() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe.parent_path().parent_path();
}
}  // namespace

std::vector<std::string> searchPath() {
  if (const char* env = std::getenv("ZELO_RESOURCES_DIR"); env && *env) return {env};
  auto p = prefix();
  if (!p) return {};
  return {(*p / "share" / "zelo-halden").string()};
}

std::optional<std::string> helperPath(const std::string& name) {
  auto p = prefix();
  if (!p) return std::nullopt;
  return (*p / ZELO_PRIVATE_DIR / name).string();
}

std::optional<std::string> resourcesDirectory() {
  for (const auto& dir : searchPath()) {
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return dir;
  }
  return std::nullopt;
}

std::optional<std::string> pathForResource(const std::string& name, const std::string& ext) {
  // Names come from data files: a name that would leave the folder finds nothing.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return std::nullopt;
  auto dir = resourcesDirectory();
  if (!dir) return std::nullopt;
  fs::path p = fs::path(*dir) / (ext.empty() ? name : name + "." + ext);
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  return p.string();
}

}  // namespace WENDRO_Resources
