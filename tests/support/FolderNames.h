#pragma once
// What a folder holds, by name, for tests that look at folders the way an operator would.
#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

// The names of the folder's entries, sorted; none for a folder that is not there.
inline std::vector<std::string> folderNames(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}
