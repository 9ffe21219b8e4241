#pragma once
// A file's whole content, for tests that read what the code under test wrote.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

// Byte for byte; empty for a file that cannot be opened.
inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
