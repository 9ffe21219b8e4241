#pragma once
// A folder of a test's own on another file system than a given folder's (the tmpfs /dev/shm), for
// moves that must copy because a rename cannot cross; removed with the object.
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <system_error>

struct OtherFileSystemFolder {
  std::filesystem::path path;  // empty when the machine has no second file system
  explicit OtherFileSystemFolder(const std::filesystem::path& near) {
    struct stat shm {}, here {};
    if (::stat("/dev/shm", &shm) != 0 || ::stat(near.c_str(), &here) != 0 || shm.st_dev == here.st_dev) return;
    std::string t = "/dev/shm/zelo-test-XXXXXX";
    if (::mkdtemp(t.data())) path = t;
  }
  ~OtherFileSystemFolder() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  OtherFileSystemFolder(const OtherFileSystemFolder&) = delete;
  OtherFileSystemFolder& operator=(const OtherFileSystemFolder&) = delete;
};
