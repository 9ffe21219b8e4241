#pragma once
// Hot folders: while a set of this kind is enabled its folder is watched, and every image that lands
// directly in it (and has been written completely) becomes a job package beside it, which the
// application's open request moves into "Jobs To Be Printed---NEW". The default set "Hot Folder 1" on
// ~/Zelo-HotFolder is made when nothing is stored, not enabled.
//
// Scans and the package writer run on the main queue; each watch delivers its events on its own
// queue. An image is never taken twice while the watch lasts, never taken while it is still being
// written, and never left behind without a package it can be printed from.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/ZELO_FolderSet.h"
#include "core/WENDRO_PrintPage.h"
#include "platform/dispatch/Clock.h"

class WENDRO_FileEvent;

class ZELO_HotFolderPath : public ZELO_FolderSet {
 public:
  static constexpr const char* kClassName = "ZELO_HotFolderPath";
  using Ptr = std::shared_ptr<ZELO_HotFolderPath>;
  static Ptr makeWithNameURL(const std::string& name, const zelo::Url& url);
  ~ZELO_HotFolderPath() override;

  // ---- the kind ----
  static ZELO_FolderSetKind& kind();
  ZELO_FolderSetKind& folderSetKind() const override { return kind(); }
  static std::vector<ZELO_FolderSetPtr> folderSets() { return kind().folderSets(); }
  // The class object that announces "folderSets" and "enabledFolders".
  static zelo::Observable& classObservable() { return kind(); }
  // On a global queue: every set is given its own enabled flag again, so each enabled one starts its
  // watch. Runs once per process; defaultFolder asks for it.
  static void initialize();
  // The first set of the registry (loading it, and starting the watches, on first use).
  static Ptr defaultFolder();
  static zelo::Url defaultHotFolderURL();
  // The watch's latency: also how long an image's size must stay unchanged before it is taken.
  static constexpr double kLatency = 1.0;
  static constexpr double kScanCollapse = 3.0;

  void resetToDefault();
  void setEnabled(bool enabled) override;
  zelo::Url urlForJobsPending() const { return URL(); }
  // The pages made for the images of the folder while the watch lasts; announced under "jobs".
  std::vector<WENDRO_PrintPagePtr> jobs() const;
  bool isWatched() const;
  std::shared_ptr<WENDRO_FileEvent> fileEvent() const;
  void configureJobsFolder();

  // The package writer: the image's job package, handed to the application; nothing when no printer
  // with loaded media is there (the image waits for the next event).
  static WENDRO_PrintPagePtr printPageForImage(const zelo::Url& image);
  // "<name>.zeloprintjob" beside the image, or "<name> N.zeloprintjob" with the smallest N that neither
  // the folder nor the jobs folder holds.
  static zelo::Url freePackageURL(const zelo::Url& image);
  // True when an image has kept its size and date for the latency and no local writer holds it open.
  // Main queue; what it saw is kept in pending.
  struct Seen {
    int64_t size = -1;
    int64_t modified = 0;
    uint64_t inode = 0;
    dispatch::TimePoint since{};
  };
  static bool isComplete(const std::string& path, std::map<std::string, Seen>& pending, bool* recheck);
  // True when another file descriptor has the file open for writing; false where that cannot be told.
  static bool isOpenForWriting(const std::string& path);

  std::string archiveClassName() const override { return kClassName; }

 private:
  ZELO_HotFolderPath() = default;
  void scanFolder(const zelo::Url& folder);
  void requestScan(const zelo::Url& folder);

  mutable std::mutex watchMutex_;
  std::map<std::string, WENDRO_PrintPagePtr> dictJobs_;  // main queue
  std::map<std::string, Seen> pending_;                  // main queue: images not yet complete
  std::shared_ptr<WENDRO_FileEvent> fileEvent_;
};
