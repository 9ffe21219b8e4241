#pragma once
// The output buffers of one conversion and the result files they become. Where the folder's file
// system allows, a buffer is the mapped pages of a temporary file in the folder, reserved in full
// before the framework writes (a full disk is found then, never by a fault while it writes): the print
// data is written straight into the file and never copied. Elsewhere a buffer is zero-filled memory
// written out at the end. Either way a file appears under its name only by commit, renamed into place
// whole, and a call's files appear all of them or none; whatever is not committed is removed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace varnix {

// Writes data into folder/name through a temporary file renamed into place, so that a reader never
// sees part of it. False (and nothing left behind) when any step fails.
bool writeFileAtomically(const std::string& folder, const std::string& name, const uint8_t* data, size_t size);

class ResultFiles {
 public:
  // One buffer a file: its name in folder and its size in bytes, zero-filled. With deferPopulation,
  // where the file system reserves a file's pages in one step (tmpfs), they are reserved now and
  // mapped into the buffer only by populate(), which may run on another thread while the buffer is
  // being written: every page is in the file already, so no store can fault for want of space.
  ResultFiles(std::string folder, const std::vector<std::pair<std::string, size_t>>& files,
              bool deferPopulation = false);
  ~ResultFiles();
  ResultFiles(const ResultFiles&) = delete;
  ResultFiles& operator=(const ResultFiles&) = delete;

  bool allocated() const { return allocated_; }  // false: some buffer could not be had
  // Maps the pages of the buffers whose population was deferred, so that their writer meets no fault
  // there. Changes no byte; must end before the object does.
  void populate();
  uint8_t* data(size_t i) const { return files_[i].data; }
  std::string path(size_t i) const { return folder_ + "/" + files_[i].name; }
  // Puts every file in place. False when one cannot be written: failedPath names it, and none of the
  // call's files is left.
  bool commit(std::string* failedPath);

 private:
  struct File {
    std::string name;
    size_t size = 0;
    uint8_t* data = nullptr;
    int fd = -1;  // a mapped temporary file; -1: data is memory of our own
    bool placed = false;
    bool unpopulated = false;  // reserved in the file, not yet mapped
  };
  bool map(File& f, bool deferPopulation);
  void release(File& f);

  std::string folder_;
  int dir_ = -1;
  std::vector<File> files_;
  bool allocated_ = true;
};

}  // namespace varnix
