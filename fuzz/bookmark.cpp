// Folder bookmarks as the settings hold them (records of our own, or older alias records): no record
// crashes the resolver, and what it resolves to is an existing item outside any trash.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "fuzz/FuzzSupport.h"
#include "support/MyBookmarkDataKit.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("HOME", fuzz::scratchFolder().c_str(), 1);
  std::filesystem::create_directories(fuzz::scratchFolder() + "/Halden/Jobs");
  std::filesystem::create_directories(fuzz::scratchFolder() + "/.local/share/Trash/files/old");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const zelo::Data record = fuzz::bytes(data, size);
  bool stale = false;
  if (auto path = MyBookmarkDataKit::urlForBookmark(record, &stale)) {
    struct stat st {};
    FUZZ_CHECK(::stat(path->c_str(), &st) == 0, "a bookmark resolved to nothing: " + *path);
  }
  std::string resolved = "untouched";
  stale = false;
  if (MyBookmarkDataKit::resolveAliasFromData(record, &resolved, &stale)) {
    struct stat st {};
    FUZZ_CHECK(::stat(resolved.c_str(), &st) == 0, "an alias resolved to nothing: " + resolved);
    FUZZ_CHECK(!MyBookmarkDataKit::isInTrash(resolved), "a folder in the trash was accepted: " + resolved);
  } else {
    FUZZ_CHECK(resolved == "untouched" && !stale, "a failed resolution changed its results");
  }
  return 0;
}
