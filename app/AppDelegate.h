#pragma once
// The application controller: the one object that brings the print server up and down, takes the jobs
// dropped into the Halden folder, chooses a printer for each page, files each job when its page has
// ended, and keeps the list of live pages that the windows show. The windows (app/ui/) reach it through
// AppDelegate::shared(); it never includes a window class.
//
// Threads: the list of live pages and everything the windows observe change on the main queue only; the
// jobs folder is rescanned and its jobs read on the watcher's serial queue; the known-job list lives on
// "printPage_atomicQ"; a page's outcome is filed on its printer's I/O queue.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "app/ZELO_Condition.h"
#include "app/ZELO_Desktop.h"
#include "app/ZELO_PageJournal.h"
#include "core/WENDRO_ApplicationServices.h"
#include "core/WENDRO_PrintPage.h"
#include "core/WENDRO_USBPrinter.h"
#include "platform/base/Observable.h"
#include "platform/base/Url.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/plist/Value.h"

class QWidget;
class WENDRO_FileEvent;

// ---- folder role keys (compared by identity) and folder names ----
extern const char* const ZELO_defaultsKey_FolderZeloHalden;       // "prefUrlZeloHaldenFolder"
extern const char* const ZELO_defaultsKey_FolderJobsToBePrinted;  // "urlFolderJobsToBePrinted"
extern const char* const ZELO_defaultsKey_FolderJobsPrinted;      // "urlFolderJobsPrinted"
extern const char* const ZELO_defaultsKey_FolderJobsFailed;       // "urlFolderJobsFailed"
extern const char* const prefFolderPathString;                    // the same object as the Halden key
extern const char* const prefFolderPathAliasDataString;           // "prefUrlZeloHaldenFolderAliasData"
extern const char* const prefFolderPathAliasDataIsValidString;    // "prefUrlZeloHaldenFolderAliasDataIsValid"
inline constexpr const char* ZELO_string_JobsToBePrinted = "Jobs To Be Printed---NEW";
inline constexpr const char* ZELO_string_JobsPrinted = "Jobs Printed---NEW";
inline constexpr const char* ZELO_string_JobsFailed = "Jobs Failed---NEW";
inline constexpr const char* kUTType_ZELO_PrintJob = "com.corvane.zelo.printjob";

// ---- entries of the parameter dictionary of validateFolderPrefWithParam ----
inline constexpr const char* sPrefFolderNameKey = "prefFolderNameKey";
inline constexpr const char* sPrefFolderAliasDataKey = "prefFolderAliasDataKey";
inline constexpr const char* sPrefFolderNameIsValidKey = "prefFolderNameIsValidKey";
inline constexpr const char* sPrefPathEnableKey = "prefPathEnableKey";

// ---- settings keys of the application ----
inline constexpr const char* ZELO_defaultsKey_allPrintersSuspended = "allPrintersSuspended";
inline constexpr const char* kDebugLogLevel = "debugLogLevel";
inline constexpr const char* kDebugLogLevelName = "debugLogLevelName";
inline constexpr const char* kPrefKeepAllPrintedJobs = "prefKeepAllPrintedJobs";
inline constexpr const char* kWantsPrintersToEqualize = "wantsPrintersToEqualize";
inline constexpr const char* kLaunchWithoutRelaunch = "launchWithoutRelaunch";
inline constexpr const char* kPrefMainWindowTitleString = "prefMainWindowTitleString";
inline constexpr const char* kPrefDisplayVersionString = "prefDisplayVersionString";
inline constexpr const char* kPrefEnableProgressIndicaton1 = "prefEnableProgressIndicaton1";
inline constexpr const char* kPrefTextForProgressIndicator1 = "prefTextForProgressIndicator1";
inline constexpr const char* kPrefUrlZeloHaldenFolderEnable = "prefUrlZeloHaldenFolderEnable";

// ---- editions ----
inline constexpr const char* kOwnBundleIdentifier = "com.corvane.ZeloHalden64";
inline constexpr const char* kSiblingEditionOstrel = "com.corvane.ZeloHaldenOstrel";
inline constexpr const char* kSiblingEditionLumisk = "com.corvane.ZeloHaldenLumisk";

// Checks a folder setting, repairs it from its bookmark data and writes its valid flag.
bool validateFolderPrefWithParam(const zelo::Value::Dict& param);

// The Halden folder setting as the settings store's URL accessors see it: a path text, "~" for the
// home folder, or a file URL text; nothing when unset.
std::optional<std::string> ZELO_folderPathForKey(const std::string& key);
// Stores the folder as a path, with a leading "~" when it lies in the home folder.
void ZELO_setFolderPathForKey(const std::string& path, const std::string& key);

class AppDelegate : public zelo::Observable,
                    public WENDRO_ApplicationDelegate,
                    public std::enable_shared_from_this<AppDelegate> {
 public:
  using PagePtr = WENDRO_PrintPagePtr;
  using PrinterPtr = WENDRO_USBPrinterPtr;

  static std::shared_ptr<AppDelegate> make(std::shared_ptr<ZELO_Desktop> desktop);
  // The running controller (the application's delegate); none before make() or after it went.
  static std::shared_ptr<AppDelegate> shared();
  ~AppDelegate() override;

  // ======================= start-up and shutdown =======================
  struct LaunchOptions {
    std::vector<std::string> openPaths;  // job packages named on the command line
    bool relaunchChoice = false;         // --relaunch-choice: the relaunch alert, as a held modifier key
    bool fromLaunchAgent = false;        // -fromlaunchagent: changes nothing
    std::optional<std::string> withoutWindows;  // why no one sees the windows (no display), logged once
    bool help = false;                     // --help, -h: the usage, and nothing else
    bool version = false;                  // --version
    std::vector<std::string> unknownOptions;  // long options neither this program nor the toolkit knows
  };
  // After the toolkit has taken its own options; "--" ends the options.
  static LaunchOptions parseArguments(const std::vector<std::string>& arguments);
  // What --help and --version print: the options, the settings file, the log file and the variables
  // read; where the files are is worked out from the environment without making anything.
  static std::string usageText();
  static std::string versionText();

  // The whole start-up, in order: the single-instance question first, and only once it is settled the
  // log file, the settings, the Halden folder, the printers. Returns at once; later steps run on the
  // main queue.
  void launch(const LaunchOptions& options);
  // What the steps are, each callable on its own by tests.
  static void initialize();
  void checkForDuplicateRunningInstances(std::function<void(bool goOn)> settled);
  void awakeFromNib();
  void applicationWillFinishLaunching();
  void configureDebugLog();
  void applicationDidFinishLaunching();
  // Writes and enables the relaunch unit; true when it is in place.
  bool loadLaunchAgentPlist();
  void unloadLaunchAgentPlist();
  void showRelaunchAlert();
  bool hasJobsPrinting() const;
  enum class TerminateReply { Now, Cancel, Later };
  TerminateReply applicationShouldTerminate();
  void applicationWillTerminate();
  bool applicationShouldTerminateAfterLastWindowClosed() const { return true; }
  // The quit event (a signal, the window's close, the menu): asks as the platform asks, then ends.
  void handleQuitEvent();
  // SIGTERM, SIGINT, SIGHUP: the quit event; another one while the quit waits (for the operator's
  // answer or for the printing page) quits at once.
  void handleTerminationSignal(int signal);
  // With nobody to answer the quit alert (no display), a quit while a page prints suspends every
  // printer and waits for the page to end, at most this long; a page still printing then keeps its job
  // in "Jobs To Be Printed---NEW" for the next start. Under the service manager's stop time-out.
  static constexpr double kQuitWaitForPrintingPage = 45.0;
  // Ends the application the way the platform's terminate does: asks first, then terminates.
  void terminate();
  bool isTerminating() const { return terminating_.load(); }
  // A request from another copy of the program (on the main queue).
  void handleInstanceRequest(const zelo::Value& request);

  // Registers the defaults of the resource "defaults.plist". Answers why they could not be, naming every
  // place looked at; then only printing on paper is registered, so that a missing resource folder never
  // turns into the test mode.
  static std::optional<std::string> registerDefaults();

  // ======================= Halden folder and job intake =======================
  std::optional<zelo::Url> fileURLForKey(const char* key);
  bool validateHaldenFolderAtStartup();
  void configureHotFolder(const std::optional<zelo::Url>& jobsFolder);
  void setHotFolder();
  void revealHotFolder();
  // Open requests: the one road by which a job package given to the program reaches the jobs folder
  // (the command line, a second copy, the hot folders). Main thread.
  void applicationOpenURLs(const std::vector<zelo::Url>& urls);
  bool applicationOpenFile(const std::string& path);
  bool applicationOpenFileURL(const zelo::Url& url);
  void openPanelWithOptions(const zelo::Value::Dict& options,
                            std::function<void(int64_t response, const std::vector<std::string>& paths)> reply);
  // The page of a job file; none, with the reason logged and in refusal, for a job that gives none.
  PagePtr printPageForURL(const zelo::Url& url, std::string* refusal = nullptr);
  // On atomicQ only.
  std::vector<zelo::Url>& printPageURLs() { return printPageURLs_; }
  // "printPage_atomicQ", which guards the known-job list and the journal's bookkeeping. The order of
  // waiting, the same everywhere, so that no two queues ever wait for each other: a printer's I/O queue
  // and the watcher's queue may wait for the main queue and for atomicQ; the main queue may wait for
  // atomicQ only; a block on atomicQ waits for no queue at all: it reads and changes what atomicQ
  // guards (and the journal's files), and leaves anything that needs the main queue to its caller.
  static dispatch::QueuePtr atomicQ();
  // Runs fn on atomicQ and waits for it, from any queue, the main one included (see atomicQ()). (The
  // platform's sync helper runs a block from the main queue later instead, after the caller's locals
  // are gone.)
  static void syncOnAtomicQ(const std::function<void()>& fn);
  void removeMissing(const std::vector<zelo::Url>& urls);
  // What a watch of the jobs folder has seen arriving, and told of (its queue only).
  struct JobsArrivals;
  // One pass over the jobs folder (the watcher's event block); without arrivals, the controller's own.
  void rescanJobsFolder(const zelo::Url& jobsFolder, std::shared_ptr<JobsArrivals> arrivals = nullptr);
  std::shared_ptr<WENDRO_FileEvent> jobsFolderWatcher() const;
  // Network file systems tell inotify nothing of what other hosts write: such a jobs folder is also
  // rescanned every 5 seconds.
  static bool isOnNetworkFileSystem(const std::string& path);
  static bool isNetworkFileSystemType(int64_t statfsType);
  static constexpr double kNetworkRescanInterval = 5.0;
  // How often the watched jobs folder is looked at again: replaced or mounted over, missing or back,
  // on a network share; rescanned; and the waiting pages offered again.
  static constexpr double kLookAgainInterval = 5.0;
  // Device, inode and mount of a folder; none when there is no folder at the path.
  using FolderIdentity = std::tuple<uint64_t, uint64_t, uint64_t>;
  static std::optional<FolderIdentity> folderIdentity(const std::string& path);
  // Pages that have no printer are offered to the printers again (main queue): nothing else may
  // have told of the change that lets them print (a roll of the same kind with more prints).
  void offerWaitingPages();
  void setNetworkShareProbe(std::function<bool(const std::string&)> probe) { networkProbe_ = std::move(probe); }
  // The pause ("allPrintersSuspended", which the printers follow) told once when it begins, at the
  // start too, and once when it ends; its end offers the waiting pages again. Main thread.
  void tellPause();

  // ======================= printer choice, dispatch and filing =======================
  void processPrintPage(const zelo::Url& url);
  PrinterPtr bestPrinterForPage(const PagePtr& page);
  // The score by which the choice is made: the printer's own, with the pages queued on an idle printer
  // counted too, so that a burst spreads over idle printers.
  static uint32_t choiceScore(const PrinterPtr& printer, const PagePtr& page);
  void printerConfigurationUpdated(const std::shared_ptr<WENDRO_USBPrinter>& printer) override;
  // Main thread; ordered by dateInit, oldest first; announced under "pagesPrinting".
  std::vector<PagePtr> pagesPrinting() const;
  // A test print (the print panel's page, not a job): handed to its printer and, until its outcome,
  // offered again like a waiting job whenever its printer drops it or gives it back, first to the
  // printer it was meant for. Main thread.
  void printTestPage(const PagePtr& page);
  std::vector<PagePtr> testPages() const;
  void removeOldPrintJobs();
  // One run of the sweep: removes entries of "Jobs Printed---NEW" filed more than two hours ago.
  void removeOldPrintJobsNow();
  static constexpr double kOldPrintedJobAge = 2 * 3600.0;
  void deliverNotification(const ZELO_Notification& notification);
  void userNotificationCenterDidActivateNotification(const ZELO_Notification& notification);
  // The outcome of a page (its result block's work); public for the tests of its rules. The outcome is
  // written to the journal before the files move, and the note goes once they are filed.
  // Printed, failed, or may have printed (filed as failed and told so); NotSent is no outcome and is
  // not filed.
  void pageDidFinish(const PagePtr& page, const WENDRO_PageResult& result);
  void pageDidFinish(const PagePtr& page, bool printed, const std::optional<zelo::Error>& error) {
    pageDidFinish(page, WENDRO_PageResult::make(printed ? WENDRO_PageOutcome::Printed : WENDRO_PageOutcome::Failed, error));
  }
  // Moves the job's files into "Jobs Printed---NEW" or "Jobs Failed---NEW", to the trash those that
  // cannot move; false, with the reason, when any of them is still where it was.
  // trashed: set when a file could only be put into the trash.
  // destinationFailed: set when the folder to file into is not a folder or cannot be made; nothing
  // is moved then.
  bool fileJobFiles(const std::vector<zelo::Url>& files, bool printed, std::string* why, bool* trashed = nullptr,
                    bool* destinationFailed = nullptr);
  // Syncs the folders a filing moved files into and out of, so that its journal note may go; false
  // with the reason at the first that cannot be synced (told once while it stands).
  bool syncFolders(const std::vector<std::string>& folders, std::string* why);
  // On the printer's I/O queue, before the printer is told to print: the page's start is written to
  // the journal and synced, so that a restart never prints it again on its own. False while the
  // journal cannot be written: the page waits, no page starts, and the operator is told once.
  bool pageWillStart(const WENDRO_PageStart& start, std::string* refusal) override;
  // Why no page may start now (the journal cannot be written); none when pages may start.
  std::optional<std::string> journalBlocked() const;
  // How long after the program meets a recorded start it waits for that page's printer to come and
  // go idle, to tell by its count whether the page printed; after that the page is filed as failed.
  static constexpr double kRecordedStartWait = 60.0;

  // ======================= the jobs that cannot go on =======================
  // Job files that gave no page and jobs with an outcome that cannot be filed, each as a row with the
  // job file, a status and its reason, and never a printer (main thread; announced under
  // "pagesPrinting", with which the windows show them among the waiting jobs).
  std::vector<PagePtr> jobProblems() const;
  // The live pages followed by those rows: what the windows show.
  std::vector<PagePtr> pagesShown() const;
  // Files the jobs the journal holds that no printer is filing now (a filing that failed, a program
  // that was killed); returns every file the journal names, none of which is to be printed. On the
  // watcher's queue, from each rescan.
  std::vector<std::string> recoverJournaledJobs();
  // What a job is made of on disk (device, inode, size, modification time of the file, of a
  // package's members, and of the files beside it that it names): a refused job is read again only
  // once this changes.
  static std::string jobIdentity(const zelo::Url& job, const std::vector<std::string>& namedFiles);

  // ======================= what the windows call =======================
  QWidget* window() const { return window_; }
  void setWindow(QWidget* w) { window_ = w; }
  // Asks the operator and resets the printer (filled in with the windows).
  void confirmResetPrinter(const PrinterPtr& printer);
  // The main window's title while printers are suspended or in test mode (filled in with the windows).
  std::string titlePrintersSuspended() const;
  // The Halden folder chosen in the preferences: the watch moves at once.
  void moveHaldenFolder(const std::string& path);
  // The folder prompt's default answer, taken where nobody can see the prompt: ~/Halden with its three
  // subfolders, stored and watched. False when a folder is set already or someone can choose.
  bool takeDefaultHaldenFolder();
  static std::string defaultHaldenFolder();
  // The Halden folder's three subfolders made, the watch on its jobs folder, and the line saying so.
  void watchHaldenFolder();
  // One line at every level: the folder watched and where jobs are dropped, or why none is.
  void logWatchedHaldenFolder();
  // The Halden folder setting changed (by the preferences, or in the file by another program): the
  // watch moves when it watches another folder.
  void haldenFolderSettingChanged();
  static constexpr double kSettingsLookInterval = 1.0;

  ZELO_Desktop& desktop() const { return *desktop_; }

 private:
  explicit AppDelegate(std::shared_ptr<ZELO_Desktop> desktop);
  void finishLaunch(const LaunchOptions& options);
  // Once, where the user typed them: also by a copy that leaves before it opens its log (another copy
  // runs, or the relaunch unit's copy takes over).
  void nameUnknownOptions();
  bool unknownOptionsNamed_ = false;
  // The start's last lines: the printers found so far and, without windows, that it runs so.
  void logPrintersAndWindows();
  // A copy started by hand, with the relaunch wanted and a user service manager, writes the unit, asks
  // the service manager to start it and leaves once the unit's copy runs, handing it the files it was
  // given; true when the launch went that way (or started again after the unit failed to start).
  bool handOverToRelaunchUnit();
  void waitForUnitCopy(int pollsLeft);
  static bool startedByServiceManager();
  static constexpr double kUnitStartWait = 10.0;
  bool handOverTried_ = false;
  void schedulePrompt(double seconds);
  void installResultBlock(const PagePtr& page);
  // Drops the known URLs among files whose file has left its place (filed, or replaced).
  void forgetJobFilesThatLeft(const std::vector<zelo::Url>& files);
  // The known files among these that another file has taken the place of since they were read.
  std::vector<zelo::Url> filesReplacedSinceTaken(const std::vector<zelo::Url>& files);
  // Takes the live pages of these job files out of the list and their printers' queues; answers them.
  std::vector<PagePtr> dropPagesOfJobFiles(const std::vector<zelo::Url>& urls);
  struct Refusal {
    std::string identity;
    std::vector<std::string> namedFiles;
  };
  bool isRefusedUnchanged(const zelo::Url& job);
  // Taken before the job is read: a file that changes while it is read is read again.
  static Refusal refusalIdentity(const zelo::Url& job);
  void rememberRefusal(const zelo::Url& job, const Refusal& before, const std::string& reason);
  void forgetRefusal(const zelo::Url& job);
  void forgetRefusalsNotIn(const std::vector<std::string>& listed);
  void showJobProblem(const std::vector<zelo::Url>& files, const std::string& status, const std::string& reason);
  // A job whose files cannot be filed: told once until it is filed.
  static std::string notFiledCondition(const zelo::Url& job);
  void tellNotFiled(const zelo::Url& job, const std::string& why);
  void clearJobProblem(const std::string& path);
  bool wantsRelaunchChoice() const;

  std::shared_ptr<ZELO_Desktop> desktop_;
  QWidget* window_ = nullptr;
  LaunchOptions options_;
  std::vector<PagePtr> pagesPrinting_;  // main thread
  struct TestPage {
    PagePtr page;
    std::weak_ptr<WENDRO_USBPrinter> meantFor;
    bool toldWaiting = false;
  };
  std::vector<TestPage> testPages_;  // main thread
  // A job's page just offered to the printers (chosen: the printer it went to, or none): one that
  // cannot print now is told once by its name and reason, and again only when the reason changes.
  void tellJobWaits(const PagePtr& page, const PrinterPtr& chosen);
  // Its wait, if told, ends with the job (printed, failed, removed), which is told by the caller.
  void forgetJobWait(const PagePtr& page);
  std::map<std::string, std::string> toldWaits_;  // main thread: the reason told, by the job's first file
  // Test pages without a printer go to the printer they were meant for, else to the best one.
  void offerTestPages(const std::vector<PrinterPtr>& printers);
  std::vector<zelo::Url> printPageURLs_;  // atomicQ
  // atomicQ: the file each known URL named when it was taken (device, inode), so that another file
  // under that name (the job was filed, and a new one came under its name) is read as a new job.
  using FileIdentity = std::tuple<uint64_t, uint64_t, int64_t>;  // device, inode, birth
  std::map<std::string, FileIdentity> knownFiles_;
  static std::optional<FileIdentity> fileIdentity(const zelo::Url& url);
  std::map<std::string, Refusal> refused_;  // atomicQ: refused job files by path
  std::set<std::string> journalInFlight_, journalNotified_;  // atomicQ: journal entries by id
  // atomicQ: the entry of each page started and not finished (its id carries over to the outcome),
  // with the copies made before this run for a job printing its remaining copies.
  struct InFlight {
    ZELO_PageJournal::Entry entry;
    int64_t madeBefore = 0, askedBefore = 0;
    std::weak_ptr<WENDRO_PrintPage> page;
  };
  std::map<const WENDRO_PrintPage*, InFlight> starts_;
  // atomicQ: a page dropped after its start was recorded, and gone, leaves its record to the rescan,
  // as an earlier run's, and its place to another page made where it lay.
  void releaseFlightsOfPagesGone();
  // atomicQ: outcomes neither journaled nor filed, tried again at each rescan of this run.
  std::vector<ZELO_PageJournal::Entry> unrecorded_;
  // atomicQ: when each recorded start was first met by this run (dispatch clock, seconds).
  std::map<std::string, double> recordedStartSeen_;
  // Under its own lock: the main queue asks for it, and must never wait for atomicQ, which may be
  // waiting for the main queue.
  mutable std::mutex journalBlockedMutex_;
  std::optional<std::string> journalBlocked_;
  std::atomic<bool> retryScheduled_{false};
  // What this run has told the operator and not yet told the end of.
  ZELO_Conditions conditions_;
  void setJournalBlocked(const std::optional<std::string>& why);
  // Decides recorded starts of the printer by its count of prints left while idle (none: it cannot
  // tell); returns whether any was decided. On any queue.
  bool decideRecordedStarts(const std::string& serial, std::optional<int64_t> printsLeftIdle, bool final);
  void scheduleRetryRescan(double seconds);
  // The copies a job's recorded progress says were made, applied to its page.
  void applyRecordedProgress(const PagePtr& page);
  std::vector<PagePtr> jobProblems_;  // main thread
  std::shared_ptr<WENDRO_FileEvent> watcher_;
  std::shared_ptr<dispatch::TimerSource> jobsFolderLook_;
  // What the current watch of the jobs folder watches (its look's queue).
  struct JobsFolderLook {
    std::optional<FolderIdentity> identity;
    bool network = false;
    std::shared_ptr<JobsArrivals> arrivals;
  };
  std::shared_ptr<JobsArrivals> arrivals_;  // for rescans outside a watch (one queue at a time)
  void lookAgainAtJobsFolder(const zelo::Url& folder, JobsFolderLook& look);
  void lookAgainAtNetworkShare(const zelo::Url& folder, JobsFolderLook& look);
  std::function<bool(const std::string&)> networkProbe_;
  std::atomic<bool> promptPending_{false};
  std::atomic<bool> terminating_{false};
  std::atomic<bool> launched_{false};  // holds the instance and finished launching
  void quitOncePagesHaveEnded(int pollsLeft);
  void quitNow();
  bool quitPending_ = false;  // the quit alert is up, or the quit waits for the printing page
  zelo::ObservationToken observationDebugLevel_, observationAssignedPrinterMap_, observationDebugPrints_;
  zelo::ObservationToken observationPrinters_;
  zelo::ObservationToken observationHaldenFolder_, observationPause_;
  std::shared_ptr<void> sleepObserver_;
  std::shared_ptr<class ZELO_InstanceLock> instanceLock_;
  std::shared_ptr<class ZELO_InstanceLock> earlierInstanceLock_;  // where earlier builds look for this copy
};
