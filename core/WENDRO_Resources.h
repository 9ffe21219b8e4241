#pragma once
// The application's resources (defaults, the printer information list, profiles, pictures): the
// folder "resources" beside the executable or above it, or the folder named by ZELO_RESOURCES_DIR.
#include <optional>
#include <string>

namespace WENDRO_Resources {

std::optional<std::string> resourcesDirectory();
// The file name.ext in the resources folder when it exists (ext may be empty: name is the whole name).
std::optional<std::string> pathForResource(const std::string& name, const std::string& ext);

}  // namespace WENDRO_Resources
