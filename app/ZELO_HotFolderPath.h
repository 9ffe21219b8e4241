#pragma once
// Hot folders: while a set of this kind is enabled its folder is watched, and every image that lands
// directly in it (and has been written completely) becomes a job package beside it, which the
// application's open request moves into "Jobs To Be Printed---NEW". The default set "Hot Folder 1" on
// ~/Zelo-HotFolder is made when nothing is stored, not enabled.
//
// Scans and the package writer run on the main queue; each watch delivers its events on its own
// queue. An image is never taken twice while the watch lasts, never taken while it is still being
// written, and never left behind without a package it can be printed from. Nothing waits for one
// event: an image no printer can take yet, a folder that cannot be made, a package not taken are
// looked at again on every change of the printers and every few seconds while the set is enabled.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/ZELO_FolderSet.h"
#include "core/WENDRO_PrintPage.h"
#include "core/WENDRO_USBPrinter.h"
#include "platform/dispatch/Dispatch.h"
#include "support/FileArrival.h"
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
  // An enabled set is looked at again this often, event or none: a folder that could not be made, an
  // image no printer could take, a package not taken.
  static constexpr double kRetryInterval = 5.0;
  static constexpr double kScanCollapse = 3.0;

  void resetToDefault();
  void setEnabled(bool enabled) override;
  // A new folder for a watched set: the watch moves to it at once.
  void setURL(const zelo::Url& url) override;
  // Starts the watch when the set has none, moves it when its folder is another one now (re-pointed,
  // replaced, a volume mounted over it), and scans the folder. Main queue; an enabled set only.
  void lookAgain();
  // Every enabled set looks again (collapsed, on the main queue): the printers changed.
  static void lookAgainAtEnabledSets();
  // Why an enabled set has no watch (its folder cannot be made); none while it is watched or disabled.
  // Announced under "watched".
  std::optional<std::string> watchProblem() const;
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

  // The package writer: the image's job package for the first printer with loaded media, handed to
  // the application; nothing when no printer has media (the image is tried again when the printers
  // change). A watch hands the package over itself (handOver), so that one that is not taken is
  // handed over again at its later scans.
  static WENDRO_PrintPagePtr printPageForImage(const zelo::Url& image,
                                               const std::function<void(const zelo::Url& package)>& handOver = {});
  // "<name>.zeloprintjob" beside the image, or "<name> N.zeloprintjob" with the smallest N that neither
  // the folder nor the jobs folder holds.
  static zelo::Url freePackageURL(const zelo::Url& image);
  // The printer whose page class the writer uses now, or why there is none.
  static WENDRO_USBPrinterPtr printerForPackages(std::string* whyNone = nullptr);
  // True when an image has kept its size and date for the latency and no local writer holds it open.
  // Main queue; what it saw is kept in arrivals.
  // *heldOpen: kept still, yet a writer holds it open.
  static bool isComplete(const std::string& path, FileArrival::Tracker& arrivals, bool* recheck,
                         bool* heldOpen = nullptr);

  std::string archiveClassName() const override { return kClassName; }

 private:
  ZELO_HotFolderPath() = default;
  struct Watch;
  void scanFolder(const std::shared_ptr<Watch>& watch);
  // Hands a package of the folder to the application; one not taken is told of once and kept, to be
  // handed over again at every later scan until it goes (main queue).
  void handOver(const std::shared_ptr<Watch>& watch, const zelo::Url& package);
  // Hands over the packages lying in the folder that are whole (copied in completely, or written by
  // the writer) and not taken; recheck is set while one is still changing.
  void handOverWaitingPackages(const std::shared_ptr<Watch>& watch, bool* recheck);
  void requestScan(const std::shared_ptr<Watch>& watch);
  // configureFolder, with what the maker waits for (told once while it stands).
  void watchFolder(const zelo::Url& folder, const std::shared_ptr<Container>& container, const std::string& keyPath,
                   const std::string& utType, ObjectInit objectInit, Reload reload,
                   std::function<std::optional<std::string>()> waitingFor);
  void setWatchProblem(const std::optional<std::string>& why);
  void stopRetrying();

  mutable std::mutex watchMutex_;
  std::shared_ptr<Container> dictJobs_;  // main queue
  std::shared_ptr<Watch> watch_;         // what the current stream scans; under watchMutex_
  std::shared_ptr<WENDRO_FileEvent> fileEvent_;
  std::shared_ptr<dispatch::TimerSource> retry_;  // while enabled; under watchMutex_
  std::optional<std::string> watchProblem_;      // under watchMutex_
};
