#include "Varnix/ResultFiles.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/service/ServiceMessage.h"

namespace varnix {
namespace {

std::string temporaryName(const std::string& name) { return "." + name + ".part"; }

size_t mappedBytes(size_t size) {
  const size_t page = size_t(::sysconf(_SC_PAGESIZE));
  return (size + page - 1) / page * page;
}

}  // namespace

bool writeFileAtomically(const std::string& folder, const std::string& name, const uint8_t* data, size_t size) {
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  const std::string temporary = temporaryName(name);
  int fd = ::openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool ok = fd >= 0;
  for (size_t done = 0; ok && done < size;) {
    ssize_t w = ::write(fd, data + done, size - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) ok = false;
    else done += size_t(w);
  }
  if (fd >= 0 && ::close(fd) != 0) ok = false;
  if (ok) ok = ::renameat(dir, temporary.c_str(), dir, name.c_str()) == 0;
  if (!ok && fd >= 0) ::unlinkat(dir, temporary.c_str(), 0);
  ::close(dir);
  return ok;
}

ResultFiles::ResultFiles(std::string folder, const std::vector<std::pair<std::string, size_t>>& files,
                         bool deferPopulation)
    : folder_(std::move(folder)) {
  dir_ = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (const auto& [name, size] : files) {
    File& f = files_.emplace_back();
    f.name = name;
    f.size = size;
    if (dir_ >= 0 && map(f, deferPopulation)) continue;
    f.data = static_cast<uint8_t*>(std::calloc(size == 0 ? 1 : size, 1));
    if (!f.data) allocated_ = false;
  }
}

// A fresh temporary file's pages, mapped and populated for writing in one step: each page is given to
// the file then (a full disk is an error here, where a store into a missing page would be a SIGBUS),
// and the framework takes no fault while it writes. On tmpfs the pages can be reserved apart from
// being mapped (fallocate allocates them all, and a store into a reserved page needs no more room), so
// the mapping may be left to populate(). False, with nothing left behind, where none of this can be done.
bool ResultFiles::map(File& f, bool deferPopulation) {
  if (f.size == 0) return false;
  const std::string temporary = temporaryName(f.name);
  int fd = ::openat(dir_, temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  void* p = MAP_FAILED;
  struct statfs fs {};
  const bool reserve = deferPopulation && ::fstatfs(fd, &fs) == 0 && fs.f_type == TMPFS_MAGIC;
  if (::ftruncate(fd, off_t(f.size)) == 0 && (!reserve || ::fallocate(fd, 0, 0, off_t(f.size)) == 0))
    p = ::mmap(nullptr, f.size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  f.unpopulated = reserve;
  if (p != MAP_FAILED && !reserve && !zelo::service::populateForWriting(p, mappedBytes(f.size))) {
    ::munmap(p, f.size);
    p = MAP_FAILED;
  }
  if (p == MAP_FAILED) {
    ::close(fd);
    ::unlinkat(dir_, temporary.c_str(), 0);
    return false;
  }
  f.fd = fd;
  f.data = static_cast<uint8_t*>(p);
  return true;
}

void ResultFiles::populate() {
  for (File& f : files_)
    if (f.data && f.unpopulated) {
      (void)zelo::service::populateForWriting(f.data, mappedBytes(f.size));  // the pages are there: a hint
      f.unpopulated = false;
    }
}

void ResultFiles::release(File& f) {
  if (!f.data) return;
  if (f.fd >= 0) {
    ::munmap(f.data, f.size);
    ::close(f.fd);
    f.fd = -1;
  } else {
    std::free(f.data);
  }
  f.data = nullptr;
}

bool ResultFiles::commit(std::string* failedPath) {
  for (File& f : files_) {
    bool ok;
    if (f.fd >= 0) {
      // The framework's stores are in the file's pages already; the mapping goes after the reply.
      ok = ::renameat(dir_, temporaryName(f.name).c_str(), dir_, f.name.c_str()) == 0;
    } else {
      ok = writeFileAtomically(folder_, f.name, f.data, f.size);
    }
    if (!ok) {
      if (f.fd >= 0) ::unlinkat(dir_, temporaryName(f.name).c_str(), 0);
      if (failedPath) *failedPath = path(size_t(&f - files_.data()));
      for (size_t i = 0; i < files_.size(); ++i) {
        if (files_[i].placed) ::unlink(path(i).c_str());
        files_[i].placed = false;
      }
      return false;
    }
    f.placed = true;
  }
  return true;
}

ResultFiles::~ResultFiles() {
  for (File& f : files_) {
    if (f.fd >= 0 && !f.placed) ::unlinkat(dir_, temporaryName(f.name).c_str(), 0);
    release(f);
  }
  if (dir_ >= 0) ::close(dir_);
}

}  // namespace varnix
