#include "core/WENDRO_Resources.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace WENDRO_Resources {

std::optional<std::string> resourcesDirectory() {
  std::error_code ec;
  if (const char* env = std::getenv("ZELO_RESOURCES_DIR"); env && *env) {
    if (fs::is_directory(env, ec)) return std::string(env);
    return std::nullopt;
  }
  fs::path dir = fs::read_symlink("/proc/self/exe", ec).parent_path();
  for (int up = 0; up < 4 && !ec && !dir.empty(); ++up) {
    // A folder that is not there sets its own error, which must not end the walk upwards.
    std::error_code missing;
    if (fs::is_directory(dir / "resources", missing)) return (dir / "resources").string();
    if (dir == dir.root_path()) break;
    dir = dir.parent_path();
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
