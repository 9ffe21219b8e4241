#pragma once
// What arrives in a folder the program takes files from (the jobs folder, hot folders) is read only
// once whole: every file of it has kept its size, modification time and inode for the watch's latency
// and nothing on this computer holds one open for writing. On network shares and for files of other
// owners nobody can tell who writes: size and time alone decide there. One rule, one place, for every
// such folder. Also the metadata files that file-sharing clients leave beside what they copy, which
// are no photos and no jobs.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/dispatch/Dispatch.h"

namespace FileArrival {

// "._name" (AppleDouble), ".DS_Store", "Thumbs.db", "desktop.ini": left by file-sharing clients.
bool isSidecarName(const std::string& fileName);

// A statfs type of a network file system (NFS, SMB/CIFS, FUSE, ...): what other hosts do there is unseen.
bool isNetworkFileSystemType(int64_t statfsType);

// True when another descriptor has the file open for writing; false where that cannot be told.
bool isOpenForWriting(const std::string& path);

// What the paths hold now, file by file (a folder walked whole, links not followed): name, type, size,
// modification time and inode; a path with nothing there counts as such. *files: how many files.
std::string stateOf(const std::vector<std::string>& paths, size_t* files = nullptr);

// What a scanner has seen arriving. Used on one queue (its scanner's); the clock is dispatch's.
class Tracker {
 public:
  // emptyFolderWaits: a folder that holds no file yet has not begun to arrive (its first file brings
  // an event); otherwise it is whole once it has kept still, as anything else.
  explicit Tracker(double latency, bool emptyFolderWaits = false)
      : latency_(latency), emptyFolderWaits_(emptyFolderWaits) {}
  // True once what the paths hold has kept still for the latency, none of it open for writing. Keyed
  // by what they make up (an image, a job): a change starts the wait again. *arriving is set while
  // it is still to be looked at again; *heldOpen while it has kept still but a writer holds it open.
  bool isWhole(const std::string& key, const std::vector<std::string>& paths, bool* arriving,
               bool* heldOpen = nullptr);
  void forget(const std::string& key) { seen_.erase(key); }
  // Forgets what is not among the keys (what a scan no longer lists).
  void keepOnly(const std::set<std::string>& keys);
  double latency() const { return latency_; }

 private:
  struct Seen {
    std::string state;
    dispatch::TimePoint since{};
  };
  double latency_;
  bool emptyFolderWaits_;
  std::map<std::string, Seen> seen_;
};

}  // namespace FileArrival
