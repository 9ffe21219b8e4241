#pragma once
// Hot folders: while a set of this kind is enabled its folder is watched, and every image that lands
// directly in it (and has been written completely) becomes a job package beside it, which the
// application's open request moves into "Jobs To Be Printed---NEW". The default set "Hot Folder 1" on
// ~/Zelo-HotFolder is made when nothing is stored, not enabled.
//
// Scans and the package writer run on the main queue; each watch delivers its events on its own
// queue. An image is never taken twice while the watch lasts, never taken while it is still being
// written, and never left behind without a package it can be printed from.
#include <functional>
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
  // A package not taken is handed over again this often, event or none.
  static constexpr double kHandOverRetry = 5.0;
  static constexpr double kScanCollapse = 3.0;

  void resetToDefault();
  void setEnabled(bool enabled) override;
  zelo::Url urlForJobsPending() const { return URL(); }

  // A watched folder's record: path of a file in it -> the object made for that file.
  using Container = std::map<std::string, std::shared_ptr<zelo::Observable>>;
  // Makes the object for a complete new file; nothing leaves the file to the next scan.
  using ObjectInit = std::function<std::shared_ptr<zelo::Observable>(const zelo::Url& file)>;
  // After a scan changed the record: the entries it dropped and those it added.
  using Reload = std::function<void(const Container& gone, const Container& added)>;

  // The pages made for the images of the folder while the watch lasts; announced under "jobs".
  std::vector<WENDRO_PrintPagePtr> jobs() const;
  // The jobs record (main queue); none before the first watch and after a disabling.
  std::shared_ptr<Container> dictJobs() const { return dictJobs_; }
  void setDictJobs(std::shared_ptr<Container> jobs) { dictJobs_ = std::move(jobs); }
  bool isWatched() const;
  std::shared_ptr<WENDRO_FileEvent> fileEvent() const;
  // The set's event stream; one it held before is stopped.
  void setFileEvent(std::shared_ptr<WENDRO_FileEvent> stream);
  void configureJobsFolder();
  // The generic folder watcher. Empties the container (announced under keyPath), makes the folder
  // when missing and watches it: every scan hands each complete new file of the type directly in the
  // folder to objectInit and keeps what it gives under the file's path, and drops the entries of
  // files that left. Each change of the container is announced under keyPath on the main queue, then
  // told to reload when one is given. Does nothing without a folder, key path, maker or container.
  void configureFolder(const zelo::Url& folder, const std::shared_ptr<Container>& container, const std::string& keyPath,
                       const std::string& utType, ObjectInit objectInit, Reload reload);

  // The package writer: the image's job package, handed to the application; nothing when no printer
  // with loaded media is there (the image waits for the next event). A watch hands the package over
  // itself (handOver), so that one that is not taken is handed over again at its later scans.
  static WENDRO_PrintPagePtr printPageForImage(const zelo::Url& image,
                                               const std::function<void(const zelo::Url& package)>& handOver = {});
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
  struct Watch;
  void scanFolder(const std::shared_ptr<Watch>& watch);
  // Hands a package of the folder to the application; one not taken is told of once and kept, to be
  // handed over again at every later scan until it goes (main queue).
  void handOver(const std::shared_ptr<Watch>& watch, const zelo::Url& package);
  // True while a package of the folder has not been taken: the folder is scanned again without an event.
  bool handOverWaitingPackages(const std::shared_ptr<Watch>& watch);
  void requestScan(const std::shared_ptr<Watch>& watch);

  mutable std::mutex watchMutex_;
  std::shared_ptr<Container> dictJobs_;  // main queue
  std::shared_ptr<Watch> watch_;         // what the current stream scans; under watchMutex_
  std::shared_ptr<WENDRO_FileEvent> fileEvent_;
};
