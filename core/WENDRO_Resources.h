#pragma once
// The application's resources (defaults, the printer information list, profiles, pictures, the unit
// template): the folder named by ZELO_RESOURCES_DIR when it is set, else "share/zelo-halden" beside the
// executable's folder. An installed tree has it there (P/bin/zelo-halden, P/share/zelo-halden), and a
// build links it there (build/app/zelo-halden, build/share/zelo-halden), so that a moved prefix or a
// build made anywhere finds its own. The program's helpers lie in its own folder below the same prefix
// (P/lib/<arch>/zelo-halden; the build puts them there too).
#include <optional>
#include <string>
#include <vector>

namespace WENDRO_Resources {

// The folders looked at, in order (only ZELO_RESOURCES_DIR when it is set).
std::vector<std::string> searchPath();
std::optional<std::string> resourcesDirectory();
// The file name.ext in the resources folder when it exists (ext may be empty: name is the whole name).
std::optional<std::string> pathForResource(const std::string& name, const std::string& ext);
// Where the helper `name` (the conversion service) lies; none when the program's own path is unknown.
std::optional<std::string> helperPath(const std::string& name);

}  // namespace WENDRO_Resources
