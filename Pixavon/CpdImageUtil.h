// Where the framework's data files lie.
#pragma once

#include <string>

// The setting that points the framework at another data folder; read on every call.
inline constexpr const char* kPixavonDataDirVariable = "PIXAVON_DATA_DIR";
// The folder of this name beside libPixavon.so holds the data files.
inline constexpr const char* kPixavonDataFolderName = "Pixavon";

// The data folder, or an empty string when it cannot be found.
std::string PixavonDataDirectory();
// "%s/%s" of the folder and the name; empty when the folder is unknown (the file then counts as missing).
std::string PixavonDataFilePath(const std::string& directory, const char* name);
