#pragma once
// What a folder holds, by name, for tests that look at folders the way an operator would.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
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

inline std::string readBytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every entry below root by its relative path, with a regular file's bytes ("<folder>" for a folder,
// "<other>" for anything else), to see that a tree stayed byte for byte as it was.
inline std::map<std::string, std::string> folderTree(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  for (auto& e : std::filesystem::recursive_directory_iterator(root)) {
    std::string& entry = out[std::filesystem::relative(e.path(), root).string()];
    if (e.is_directory()) entry = "<folder>";
    else if (!e.is_regular_file()) entry = "<other>";
    else entry = readBytes(e.path());
  }
  return out;
}
