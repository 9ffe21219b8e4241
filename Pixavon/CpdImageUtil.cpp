/*
 * Finds the data folder: a non-empty environment setting wins unchanged, otherwise a folder beside
 * the binary holding this code is named, without checking that it exists. An empty string carries
 * failure through to the file path.
 */
#include "Pixavon/CpdImageUtil.h"

#include <cstdlib>
#include <cstring>
#include <dlfcn.h>

namespace {

std::string libraryFolder()
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&PixavonDataDirectory), &info) == 0 || info.dli_fname == nullptr)
        return {};
    std::string file = info.dli_fname;
    // Resolves symbolic links, so the folder is sought beside the real file; if that fails, the
    // reported name serves.
    if (char* resolved = realpath(info.dli_fname, nullptr)) {
        file = resolved;
        std::free(resolved);
    }
    size_t slash = file.rfind('/');
    if (slash == std::string::npos)
        return {};
    return file.substr(0, slash == 0 ? 1 : slash);
}

} // namespace

std::string PixavonDataDirectory()
{
    const char* setting = std::getenv(kPixavonDataDirVariable);
    if (setting != nullptr && *setting != '\0')
        return setting;
    std::string directory = libraryFolder();
    if (directory.empty())
        return {};
    return directory + (directory == "/" ? "" : "/") + kPixavonDataFolderName;
}

std::string PixavonDataFilePath(const std::string& directory, const char* name)
{
    if (directory.empty())
        return {};
    return directory + "/" + name;
}
