#pragma once
// A file or folder that nothing can rename or change, root included: the file system's immutable flag.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>

namespace testsupport {

// Sets or clears the flag; false where the file system or the user's rights have no such flag.
inline bool setImmutable(const std::filesystem::path& p, bool on) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return ok;
}

// Immutable while it lives.
struct Immutable {
  std::filesystem::path path;
  bool ok = false;
  explicit Immutable(std::filesystem::path p) : path(std::move(p)), ok(setImmutable(path, true)) {}
  void release() {
    if (ok) setImmutable(path, false);
    ok = false;
  }
  ~Immutable() { release(); }
};

}  // namespace testsupport
