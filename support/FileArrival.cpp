#include "support/FileArrival.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/base/Format.h"

namespace fs = std::filesystem;

namespace FileArrival {
namespace {
// A package holds a few files; this bounds a look at a folder that is no job.
constexpr size_t kMaxFilesLooked = 10000;

void describe(const std::string& path, const struct stat& st, std::string& out) {
  out += zelo::Format("%@ %o %lld %lld.%09ld %llu\n", path, static_cast<unsigned>(st.st_mode & S_IFMT),
                      static_cast<long long>(st.st_size), static_cast<long long>(st.st_mtim.tv_sec),
                      st.st_mtim.tv_nsec, static_cast<unsigned long long>(st.st_ino));
}

// Regular files among the paths (a folder's files included), for the check of writers.
std::vector<std::string> regularFiles(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& path : paths) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode)) out.push_back(path);
    if (!S_ISDIR(st.st_mode)) continue;
    std::error_code ec;
    size_t looked = 0;
    for (fs::recursive_directory_iterator it(path, ec), end; !ec && it != end && looked < kMaxFilesLooked;
         it.increment(ec), ++looked)
      if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) out.push_back(it->path().string());
  }
  return out;
}
}  // namespace

bool isNetworkFileSystemType(int64_t type) {
  switch (static_cast<uint32_t>(type)) {
    case 0x6969:      // NFS
    case 0x517B:      // SMB
    case 0xFF534D42:  // CIFS
    case 0xFE534D42:  // SMB2
    case 0x65735546:  // FUSE (sshfs, ...)
    case 0x01021997:  // 9P
    case 0x00C36400:  // Ceph
    case 0x5346414F:  // AFS
    case 0x6B414653:  // kAFS
    case 0x73757245:  // Coda
    case 0x564C:      // NCP
    case 0x47504653:  // GPFS
    case 0x0BD00BD0:  // Lustre
      return true;
    default:
      return false;
  }
}

bool isSidecarName(const std::string& name) {
  return name.rfind("._", 0) == 0 || name == ".DS_Store" || name == "Thumbs.db" || name == "desktop.ini";
}

bool isOpenForWriting(const std::string& path) {
  // A writer that opens the file while our lease stands breaks it, and the kernel tells the holder by
  // SIGIO, whose default ends the process: nothing here asks for that signal, so it is ignored.
  static const bool sigioIgnored = [] {
    struct sigaction old {};
    if (::sigaction(SIGIO, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) ::signal(SIGIO, SIG_IGN);
    return true;
  }();
  (void)sigioIgnored;
  // A read lease is refused while any descriptor has the file open for writing. File systems without
  // leases (network shares) and files of other owners cannot tell: size and time alone decide there.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  bool writing = false;
  struct stat st {};
  struct statfs where {};
  // A share's client refuses a lease it holds no read oplock for (EAGAIN, as for a writer), and sees
  // no writer on another host anyway.
  const bool network = ::fstatfs(fd, &where) == 0 && isNetworkFileSystemType(static_cast<int64_t>(where.f_type));
  if (!network && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) ::fcntl(fd, F_SETLEASE, F_UNLCK);
    else writing = errno == EAGAIN;
  }
  ::close(fd);
  return writing;
}

std::string stateOf(const std::vector<std::string>& paths, size_t* files) {
  std::string out;
  size_t count = 0;
  for (const auto& path : paths) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      out += path + " -\n";
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      describe(path, st, out);
      ++count;
      continue;
    }
    std::error_code ec;
    size_t looked = 0;
    for (fs::recursive_directory_iterator it(path, ec), end; !ec && it != end && looked < kMaxFilesLooked;
         it.increment(ec), ++looked) {
      // Folders alone are no content: a package that holds no file has not begun to arrive.
      if (::lstat(it->path().c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
      describe(it->path().string(), st, out);
      ++count;
    }
    if (ec) out += path + " ! " + ec.message() + "\n";
  }
  if (files) *files = count;
  return out;
}

bool Tracker::isWhole(const std::string& key, const std::vector<std::string>& paths, bool* arriving,
                      bool* heldOpen) {
  size_t files = 0;
  const std::string state = stateOf(paths, &files);
  const auto now = dispatch::clock().now();
  // A folder that holds no file yet: its first file brings an event.
  const bool notBegun = emptyFolderWaits_ && files == 0 && state.find(" -\n") == std::string::npos;
  auto it = seen_.find(key);
  if (it == seen_.end() || it->second.state != state) {
    seen_[key] = Seen{state, now};
    if (!notBegun) *arriving = true;
    return false;
  }
  if (notBegun) return false;
  // Ends once it has kept still for the latency and its writers have closed it.
  if (now - it->second.since < dispatch::secondsToDuration(latency_)) {
    *arriving = true;
    return false;
  }
  for (const auto& file : regularFiles(paths))
    if (isOpenForWriting(file)) {
      *arriving = true;
      if (heldOpen) *heldOpen = true;
      return false;
    }
  return true;
}

void Tracker::keepOnly(const std::set<std::string>& keys) {
  std::erase_if(seen_, [&](const auto& kv) { return !keys.count(kv.first.substr(0, kv.first.find('\n'))); });
}

}  // namespace FileArrival
