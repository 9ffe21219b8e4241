// The Halden folder and the intake of jobs: finding (and making) the folder and its subfolders, asking
// the operator for it, repairing the setting from its bookmark at start-up, watching and rescanning
// "Jobs To Be Printed---NEW", the known-job list, dropping vanished jobs, open requests, and reading a
// job file into a page. A job file is never moved or changed here.
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "app/AppDelegate.h"
#include "app/WENDRO_Panels.h"
#include "app/ZELO_Condition.h"
#include "app/ZELO_Filing.h"
#include "app/ZELO_PageJournal.h"
#include "platform/base/Format.h"
#include "platform/settings/Settings.h"
#include "support/FileArrival.h"
#include "support/Logger.h"
#include "support/MyBookmarkDataKit.h"
#include "support/WENDRO_Dispatch.h"
#include "support/WENDRO_Extras_NSURL.h"
#include "support/WENDRO_FileEvent.h"
#include "support/TypeIdentifiers.h"

namespace fs = std::filesystem;
using zelo::Format;
using zelo::Url;
using zelo::Value;

const char* const ZELO_defaultsKey_FolderZeloHalden = "prefUrlZeloHaldenFolder";
const char* const ZELO_defaultsKey_FolderJobsToBePrinted = "urlFolderJobsToBePrinted";
const char* const ZELO_defaultsKey_FolderJobsPrinted = "urlFolderJobsPrinted";
const char* const ZELO_defaultsKey_FolderJobsFailed = "urlFolderJobsFailed";
const char* const prefFolderPathString = ZELO_defaultsKey_FolderZeloHalden;
const char* const prefFolderPathAliasDataString = "prefUrlZeloHaldenFolderAliasData";
const char* const prefFolderPathAliasDataIsValidString = "prefUrlZeloHaldenFolderAliasDataIsValid";

namespace {
constexpr const char* kPropertyListType = "com.apple.property-list";

std::string home() {
  const char* h = std::getenv("HOME");
  return h ? h : "";
}

std::string expandTilde(const std::string& path) {
  if (path == "~") return home();
  if (path.rfind("~/", 0) == 0) return home() + path.substr(1);
  return path;
}

std::string pathFromSetting(const std::string& text) {
  if (text.rfind("file://", 0) == 0) return Url::percentDecode(text.substr(7));
  return expandTilde(text);
}

bool isFolder(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// One folder under two spellings (a link on the way, "..", a trailing slash), there or not.
bool samePlace(const std::string& a, const std::string& b) {
  std::error_code ea, eb;
  const fs::path pa = fs::weakly_canonical(a, ea), pb = fs::weakly_canonical(b, eb);
  return ea || eb ? fs::path(a).lexically_normal() == fs::path(b).lexically_normal() : pa == pb;
}

// A bookmark made for another folder than the one set: the setting is what counts.
bool namesAnotherFolder(const std::optional<zelo::Data>& bookmark, const std::string& path) {
  if (!bookmark) return false;
  auto named = MyBookmarkDataKit::pathOfBookmark(*bookmark);
  return named && !samePlace(*named, path);
}

constexpr const char* kPackageExtension = "zeloprintjob";

bool isJobFile(const Url& url) {
  using namespace WENDRO_Extras_NSURL;
  // A plain file under a package's name is a job too, a bad one: refused and shown, never ignored.
  if (conformsToUTType(url, kUTType_ZELO_PrintJob) || url.pathExtension() == kPackageExtension) return true;
  if (url.pathExtension() == "printpage") return true;
  return conformsToUTType(url, kPropertyListType);
}

bool isExistingImage(const Url& url) {
  return url.isFileURL() && WENDRO_Extras_NSURL::conformsToUTType(url, WENDRO_Extras_NSURL::kUTTypeImage);
}

// The page of a page archive; none, with the reason, for contents that are no archive of a page.
WENDRO_PrintPagePtr pageFromArchiveFile(const Url& file, std::string* why) {
  // Read whole and at once: never a named pipe or a device, nothing larger than a job.
  std::string unread;
  auto data = zelo::readRegularFile(file.path(), WENDRO_PrintPage::kMaxJobFileSize, &unread, false);
  if (!data || data->empty()) {
    *why = Format("%@ cannot be read: %@", file.lastPathComponent(), data ? std::string("it is empty") : unread);
    return nullptr;
  }
  zelo::Error error;
  auto page = WENDRO_PrintPage::printPageWithArchiveData(*data, &error);
  if (!page) *why = Format("%@: %@", file.lastPathComponent(), error.localizedDescription);
  return page;
}

bool isSymbolicLink(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// A file a loose job names: a plain file of the jobs folder that is no job of its own and lies in no
// package, since filing takes it away from wherever it is.
std::optional<Url> looseJobFile(const Url& entry, const Url& jobsFolder, std::string* why) {
  std::string reason;
  auto file = WENDRO_PrintPage::fileURLWithinFolder(entry, jobsFolder, &reason);
  if (!file) {
    *why = "is no file of the jobs folder: " + reason;
    return std::nullopt;
  }
  fs::path at(jobsFolder.path());
  for (const auto& part : fs::path(file->path()).lexically_relative(at)) {
    at /= part;
    std::error_code ec;
    if (isJobFile(Url::fileURLWithPath(at.string(), fs::is_directory(at, ec)))) {
      *why = Format("belongs to the job %@", at.filename().string());
      return std::nullopt;
    }
  }
  return file;
}
}  // namespace

// ---------------------------------------------------------------------------------------------------
// The folder setting

std::optional<std::string> ZELO_folderPathForKey(const std::string& key) {
  auto v = zelo::Settings::standard().valueForKey(key);
  if (!v.asString() || v.asString()->empty()) return std::nullopt;
  return pathFromSetting(*v.asString());
}

void ZELO_setFolderPathForKey(const std::string& path, const std::string& key) {
  std::string h = home();
  std::string stored = path;
  if (!h.empty() && (path == h || path.rfind(h + "/", 0) == 0)) stored = "~" + path.substr(h.size());
  zelo::Settings::standard().setValue(Value(stored), key);
}

// ---------------------------------------------------------------------------------------------------
// Locating a folder

std::optional<Url> AppDelegate::fileURLForKey(const char* key) {
  auto halden = ZELO_folderPathForKey(ZELO_defaultsKey_FolderZeloHalden);
  if (!halden) {
    schedulePrompt(1.0);
    return std::nullopt;
  }
  std::string folder = *halden;
  const char* name = nullptr;
  if (key == ZELO_defaultsKey_FolderJobsToBePrinted) name = ZELO_string_JobsToBePrinted;
  else if (key == ZELO_defaultsKey_FolderJobsPrinted) name = ZELO_string_JobsPrinted;
  else if (key == ZELO_defaultsKey_FolderJobsFailed) name = ZELO_string_JobsFailed;
  else if (key != ZELO_defaultsKey_FolderZeloHalden) schedulePrompt(1.0);
  if (name) folder = (fs::path(folder) / name).string();

  std::error_code ec;
  fs::create_directories(*halden, ec);
  // A Halden folder that cannot be made is one condition, whichever of its subfolders is asked for.
  const std::string failing = ec || !isFolder(*halden) ? *halden : folder;
  if (failing == folder) fs::create_directories(folder, ec);
  // Told once while the folder cannot be made, however many callers and retries meet it.
  const std::string condition = "folder cannot be made:" + failing;
  if (ec || !isFolder(failing)) {
    std::string why = ec ? Format("\"%@\" cannot be made: %@", failing, ec.message())
                         : Format("\"%@\" is not a folder", failing);
    conditions_.begin(condition, [&] {
      Logger::setError(Format("Halden Folder Error: %@", why));
      std::weak_ptr<AppDelegate> weak = weak_from_this();
      WENDRO_NSObjectOpenSave::alertPanelWithOptions(
          {{"messageText", Value("Halden Folder Error")}, {"informativeText", Value(why)},
           {"buttonTitles", Value(Value::Array{Value("OK")})}},
          window(), [weak](const WENDRO_NSObjectOpenSave::AlertContent& alert, int64_t response) {
            Logger::setError(Format("%s:alert %@ returned %ld", "-[AppDelegate fileURLForKey:]", alert.description(),
                                    static_cast<long>(response)));
            if (auto self = weak.lock()) self->schedulePrompt(1.0);
          });
    });
    return Url::fileURLWithPath(folder, true);
  }
  for (const auto& made : {*halden, folder})
    conditions_.end("folder cannot be made:" + made,
                    [&] { Logger::setError(Format("The folder %@ is there again", made)); });
  if (key == ZELO_defaultsKey_FolderJobsToBePrinted) {
    Value url(Url::fileURLWithPath(folder, true).absoluteString());
    auto& settings = zelo::Settings::standard();
    if (!(settings.valueForKey(ZELO_defaultsKey_FolderJobsToBePrinted) == url))
      settings.setValue(url, ZELO_defaultsKey_FolderJobsToBePrinted);
  }
  return Url::fileURLWithPath(folder, true);
}

void AppDelegate::schedulePrompt(double seconds) {
  // One prompt shown or pending at a time.
  if (promptPending_.exchange(true)) return;
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  // Ends after the delay; the prompt then waits for the operator's answer (or, headless, is logged once).
  dispatch::Queue::main()->asyncAfter(seconds, [weak] {
    if (auto self = weak.lock()) self->setHotFolder();
  });
}

// ---------------------------------------------------------------------------------------------------
// The folder prompt

void AppDelegate::setHotFolder() {
  Logger::setDebug(Format("%s", "-[AppDelegate setHotFolder:]"));
  promptPending_ = true;
  if (!WENDRO_NSObjectOpenSave::presenter()) {
    // Nobody sees the prompt: its default answer is taken, as every other question's is.
    promptPending_ = false;
    takeDefaultHaldenFolder();
    return;
  }
  Value::Dict options{{"title", Value("Choose the ZELO Halden folder")},
                      {"message", Value("Choose the ZELO Halden folder")},
                      {"canSelectHiddenExtension", Value(true)},
                      {"canChooseFiles", Value(false)},
                      {"canChooseDirectories", Value(true)}};
  if (auto current = ZELO_folderPathForKey(ZELO_defaultsKey_FolderZeloHalden))
    options["directoryURL"] = Value(Url::fileURLWithPath(*current, true).absoluteString());
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  openPanelWithOptions(options, [weak](int64_t response, const std::vector<std::string>& paths) {
    auto self = weak.lock();
    if (!self) return;
    self->promptPending_ = false;
    if (response == WENDRO_NSObjectOpenSave::NSModalResponseOK && !paths.empty()) {
      self->moveHaldenFolder(paths.front());
      return;
    }
    if (!ZELO_folderPathForKey(ZELO_defaultsKey_FolderZeloHalden)) self->schedulePrompt(0.5);
  });
}

void AppDelegate::moveHaldenFolder(const std::string& path) {
  ZELO_setFolderPathForKey(path, ZELO_defaultsKey_FolderZeloHalden);
  watchHaldenFolder();
}

void AppDelegate::watchHaldenFolder() {
  // All three, so that a new user finds where jobs go and where they come back.
  for (const char* key : {ZELO_defaultsKey_FolderJobsPrinted, ZELO_defaultsKey_FolderJobsFailed})
    fileURLForKey(key);
  auto jobs = fileURLForKey(ZELO_defaultsKey_FolderJobsToBePrinted);
  // The bookmark follows every new folder, however it was set, so that the next start cannot fall
  // back to the old one. A folder not there yet has none: the old one then goes, as it names another.
  if (auto halden = ZELO_folderPathForKey(ZELO_defaultsKey_FolderZeloHalden)) {
    auto& settings = zelo::Settings::standard();
    const bool renewed = MyBookmarkDataKit::savePath(*halden, prefFolderPathAliasDataString);
    auto old = settings.valueForKey(prefFolderPathAliasDataString);
    auto named = old.asData() ? MyBookmarkDataKit::pathOfBookmark(*old.asData()) : std::nullopt;
    if (!renewed && old.asData() && !(named && samePlace(*named, *halden)))
      settings.removeObjectForKey(prefFolderPathAliasDataString);
    settings.setValue(Value(renewed), prefFolderPathAliasDataIsValidString);
  }
  configureHotFolder(jobs);
  logWatchedHaldenFolder();
}

std::string AppDelegate::defaultHaldenFolder() { return (fs::path(home()) / "Halden").string(); }

bool AppDelegate::takeDefaultHaldenFolder() {
  if (WENDRO_NSObjectOpenSave::presenter() || ZELO_folderPathForKey(ZELO_defaultsKey_FolderZeloHalden)) return false;
  if (home().empty()) {
    Logger::setError(Format("No Halden folder set, and no home folder (HOME) for the default ~/Halden: set \"%@\" in %@",
                            ZELO_defaultsKey_FolderZeloHalden, zelo::Settings::standard().path()));
    return false;
  }
  // Made first, so that its bookmark can be.
  std::error_code ec;
  fs::create_directories(defaultHaldenFolder(), ec);
  moveHaldenFolder(defaultHaldenFolder());
  return true;
}

void AppDelegate::logWatchedHaldenFolder() {
  auto halden = ZELO_folderPathForKey(ZELO_defaultsKey_FolderZeloHalden);
  if (!halden) {
    Logger::setError(WENDRO_NSObjectOpenSave::presenter()
                         ? "No Halden folder set: choose one in the window that asks for it"
                         : Format("No Halden folder set: set \"%@\" in %@", ZELO_defaultsKey_FolderZeloHalden,
                                  zelo::Settings::standard().path()));
    return;
  }
  // As the user would type it.
  const std::string h = home();
  auto shown = [&](const std::string& p) {
    return !h.empty() && (p == h || p.rfind(h + "/", 0) == 0) ? "~" + p.substr(h.size()) : p;
  };
  const std::string jobs = (fs::path(*halden) / ZELO_string_JobsToBePrinted).string();
  if (isFolder(jobs))
    Logger::setError(Format("Watching the Halden folder %@: drop jobs into %@", shown(*halden), shown(jobs)));
  else
    Logger::setError(Format("The Halden folder %@ is set, but %@ is not there: its jobs are taken once it is",
                            shown(*halden), shown(jobs)));
}

void AppDelegate::revealHotFolder() {
  auto folder = fileURLForKey(ZELO_defaultsKey_FolderZeloHalden);
  if (!folder) return;
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  WENDRO_Dispatch::performAsyncOnMainQueue([weak, path = folder->path()] {
    if (auto self = weak.lock()) self->desktop_->openURL(path);
  });
}

void AppDelegate::openPanelWithOptions(
    const Value::Dict& options, std::function<void(int64_t response, const std::vector<std::string>& paths)> reply) {
  assert(reply && "you need to pass a reply. seriously.");
  if (!reply) return Logger::setError("you need to pass a reply. seriously.");
  Logger::setDebug(Format("%s", "-[AppDelegate openPanelWithOptions:reply:]"));
  WENDRO_NSObjectOpenSave::OpenPanelContent base;
  base.canChooseDirectories = false;  // the controller's panel: files, one item
  auto content = WENDRO_NSObjectOpenSave::openPanelContentFromOptions(options, base);
  auto p = WENDRO_NSObjectOpenSave::presenter();
  if (!p) {
    Logger::setError(Format("Open panel (no one to show it to): %@", content.message.value_or("")));
    return reply(WENDRO_NSObjectOpenSave::NSModalResponseCancel, {});
  }
  p->showOpenPanel(content, window(), [reply](int64_t response, const std::vector<std::string>& paths) {
    Logger::setDebug(Format("%s", "-[AppDelegate openPanelWithOptions:reply:]_block_invoke"));
    reply(response, paths);
  });
}

// ---------------------------------------------------------------------------------------------------
// Start-up validation

bool validateFolderPrefWithParam(const Value::Dict& param) {
  Logger::setDebug(Format("Inside %s withParameter = %@", "validateFolderPrefWithParam", Value(param)));
  auto name = [&](const char* entry) {
    auto it = param.find(entry);
    return it != param.end() && it->second.asString() ? *it->second.asString() : std::string();
  };
  const std::string pathKey = name(sPrefFolderNameKey), dataKey = name(sPrefFolderAliasDataKey),
                    validKey = name(sPrefFolderNameIsValidKey);
  auto& settings = zelo::Settings::standard();
  auto raw = settings.valueForKey(pathKey);
  if (!raw.asString() || raw.asString()->empty()) return false;
  auto dataValue = settings.valueForKey(dataKey);
  std::optional<zelo::Data> data;
  if (dataValue.asData()) data = *dataValue.asData();

  // "~" is the home folder here as everywhere else: a folder set that way must not give way to an
  // older bookmark.
  const std::string path = pathFromSetting(*raw.asString());
  if (isFolder(path)) {
    if (!data || namesAnotherFolder(data, path)) {
      MyBookmarkDataKit::savePath(path, dataKey);
      settings.setValue(Value(true), validKey);
    }
    return true;
  }
  // The folder set is not there (a share mounted late): it is watched for, and a bookmark of another
  // folder never takes its place.
  if (namesAnotherFolder(data, path)) {
    Logger::setError(Format("The folder %@ is set but not there: it is waited for, not replaced by %@, which an "
                            "earlier setting named",
                            path, MyBookmarkDataKit::pathOfBookmark(*data).value_or("")));
    settings.setValue(Value(false), validKey);
    return false;
  }
  std::string resolved;
  bool stale = false;
  if (MyBookmarkDataKit::resolveAliasFromData(data, &resolved, &stale)) {
    settings.setValue(Value(true), validKey);
    settings.setValue(Value(resolved), pathKey);
    if (stale) MyBookmarkDataKit::savePath(resolved, dataKey);
    return true;
  }
  settings.setValue(Value(false), validKey);
  return false;
}

bool AppDelegate::validateHaldenFolderAtStartup() {
  return validateFolderPrefWithParam({{sPrefFolderNameKey, Value(ZELO_defaultsKey_FolderZeloHalden)},
                                      {sPrefFolderAliasDataKey, Value(prefFolderPathAliasDataString)},
                                      {sPrefFolderNameIsValidKey, Value(prefFolderPathAliasDataIsValidString)}});
}

// ---------------------------------------------------------------------------------------------------
// Watching and rescanning

dispatch::QueuePtr AppDelegate::atomicQ() {
  // Never destroyed: asked for by blocks that may run beside exit().
  static auto* q = new dispatch::QueuePtr(WENDRO_Dispatch::dispatchQueueSerialWithDebugLabel("printPage_atomicQ"));
  return *q;
}

void AppDelegate::syncOnAtomicQ(const std::function<void()>& fn) {
  if (WENDRO_Dispatch::isCurrentQueue(atomicQ())) fn();
  else atomicQ()->sync(fn);
}

std::shared_ptr<WENDRO_FileEvent> AppDelegate::jobsFolderWatcher() const { return watcher_; }

std::optional<AppDelegate::FolderIdentity> AppDelegate::folderIdentity(const std::string& path) {
  struct statx st {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS | STATX_MNT_ID, &st) != 0 || !S_ISDIR(st.stx_mode))
    return std::nullopt;
  const uint64_t mount = (st.stx_mask & STATX_MNT_ID) ? st.stx_mnt_id : 0;
  return FolderIdentity{makedev(st.stx_dev_major, st.stx_dev_minor), st.stx_ino, mount};
}

void AppDelegate::configureHotFolder(const std::optional<Url>& jobsFolder) {
  if (!jobsFolder) return;
  auto watcher = WENDRO_FileEvent::makeWithObservedPathsLatency({jobsFolder->path()}, 1.0);
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  Url folder = *jobsFolder;
  // What arrives is judged by this watch alone, on its queue.
  auto arrivals = std::make_shared<JobsArrivals>();
  watcher->setEventBlock([weak, folder, arrivals](const std::vector<std::string>&, const WENDRO_FileEvent::Flags&) {
    if (auto self = weak.lock()) self->rescanJobsFolder(folder, arrivals);
  });
  if (jobsFolderLook_) jobsFolderLook_->cancel();
  jobsFolderLook_.reset();
  watcher_ = watcher;  // the old watcher's stream stops as it goes
  // What is watched, to be checked at every look: a share mounted over the folder, or the folder
  // replaced, is another folder under the same path, of which the watch hears nothing.
  auto look = std::make_shared<JobsFolderLook>();
  look->identity = folderIdentity(folder.path());
  look->arrivals = arrivals;
  watcher->setRun(true);
  lookAgainAtNetworkShare(folder, *look);
  // Ends with the next watch or the quit: the look that finds the folder replaced or back, rescans it
  // and offers the waiting pages again.
  jobsFolderLook_ = dispatch::TimerSource::make(watcher->eventQueue(), kLookAgainInterval, kLookAgainInterval,
                                                [weak, folder, look] {
    if (auto self = weak.lock()) self->lookAgainAtJobsFolder(folder, *look);
  });
}

void AppDelegate::lookAgainAtNetworkShare(const Url& folder, JobsFolderLook& look) {
  look.network = networkProbe_ ? networkProbe_(folder.path()) : isOnNetworkFileSystem(folder.path());
  const std::string condition = "jobs folder on a network file system:" + folder.path();
  if (look.network)
    conditions_.begin(condition, [&] {
      Logger::setError(Format("%@ lies on a network file system: it is also rescanned every %g seconds", folder.path(),
                              kNetworkRescanInterval));
    });
  else
    conditions_.end(condition, [&] { Logger::setError(Format("%@ lies on a local file system now", folder.path())); });
}

void AppDelegate::lookAgainAtJobsFolder(const Url& folder, JobsFolderLook& look) {
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  WENDRO_Dispatch::performAsyncOnMainQueue([weak] {
    if (auto self = weak.lock()) self->offerWaitingPages();
  });
  const std::string halden = folder.URLByDeletingLastPathComponent().path();
  const std::string missing = "Halden folder missing:" + folder.path();
  auto now = folderIdentity(folder.path());
  if (!now) {
    conditions_.begin(missing, [&] {
      Logger::setError(Format("The Halden folder %@ is missing (no \"%@\" in it): no job is taken until it is back",
                              halden, ZELO_string_JobsToBePrinted));
    });
    // Whatever comes back is watched afresh and told, even a folder that got the old inode number.
    look.identity.reset();
    // Made again where it can be; told once where it cannot.
    fileURLForKey(ZELO_defaultsKey_FolderJobsToBePrinted);
    now = folderIdentity(folder.path());
    if (!now) return;
  }
  if (now != look.identity) {
    const bool wasMissing = conditions_.end(missing, [&] {
      Logger::setError(Format("The Halden folder %@ is back: jobs are taken again", halden));
    });
    if (!wasMissing && look.identity)
      Logger::setError(Format("The Halden folder %@ is another folder now (a share mounted over it, or the folder "
                              "replaced): watching it again",
                              halden));
    look.identity = now;
    // A new watch, whose first event rescans the folder; this look ends with the old one.
    WENDRO_Dispatch::performAsyncOnMainQueue([weak, folder] {
      if (auto self = weak.lock(); self && !self->terminating_) self->configureHotFolder(folder);
    });
    return;
  }
  lookAgainAtNetworkShare(folder, look);
  // Also where no share is: a watch the kernel had no room for, or whose events it lost, hears
  // nothing, and an outcome not yet written waits for a rescan. A rescan of a quiet folder takes nothing.
  rescanJobsFolder(folder, look.arrivals);
}

bool AppDelegate::isNetworkFileSystemType(int64_t type) { return FileArrival::isNetworkFileSystemType(type); }

bool AppDelegate::isOnNetworkFileSystem(const std::string& path) {
  struct statfs st;
  if (::statfs(path.c_str(), &st) != 0) return false;
  return isNetworkFileSystemType(static_cast<int64_t>(st.f_type));
}

struct AppDelegate::JobsArrivals {
  // The watch's latency: a job is whole once its files have kept still this long.
  FileArrival::Tracker tracker{1.0};
  std::set<std::string> told;  // entries told of as unreadable or no file, while they stand
  std::set<std::string> held;  // jobs told of as kept open by a writer, while it holds them
};

namespace {
// The images a loose job names, where it says they are: they arrive on their own, after the job
// file or before it.
std::vector<std::string> imagesNamedBy(const Url& job) {
  std::vector<std::string> out;
  if (job.pathExtension() == "printpage") {
    std::string why;
    if (auto page = pageFromArchiveFile(job, &why))
      for (const Url& image : page->inputImages().value_or(std::vector<Url>{}))
        if (image.isFileURL()) out.push_back(image.path());
    return out;
  }
  auto dict = WENDRO_PrintPage::oldZeloJobDictionary(job);
  const Value::Array* images = dict ? dict->array("inputImages") : nullptr;
  if (!images) return out;
  const fs::path folder = fs::path(job.path()).parent_path();
  for (const Value& image : *images)
    if (const std::string* name = image.asString(); name && !name->empty()) out.push_back((folder / *name).string());
  return out;
}
}  // namespace

void AppDelegate::rescanJobsFolder(const Url& jobsFolder, std::shared_ptr<JobsArrivals> arrivals) {
  if (!arrivals) {
    if (!arrivals_) arrivals_ = std::make_shared<JobsArrivals>();
    arrivals = arrivals_;
  }
  std::vector<Url> vanished;
  syncOnAtomicQ([&] { vanished = printPageURLs_; });

  struct Candidate {
    Url url;
    double modified;
  };
  std::vector<Candidate> candidates;
  std::set<std::string> listedJobs, toldNow, heldNow;
  bool arriving = false;
  std::error_code ec;
  fs::directory_iterator it(jobsFolder.path(), ec);
  // A folder that is gone holds no job; one that cannot be listed to its end may still hold them all.
  bool whole = !ec || ec == std::errc::no_such_file_or_directory;
  // Told once while it cannot be listed: a share that is down is rescanned every few seconds.
  const std::string unlisted = "jobs folder cannot be listed:" + jobsFolder.path();
  if (ec) conditions_.begin(unlisted, [&] { Logger::setError(Format("%@:%@", jobsFolder.description(), ec.message())); });
  else conditions_.end(unlisted, [&] { Logger::setError(Format("%@ can be listed again", jobsFolder.path())); });
  // An entry that cannot be read, or is no file, is told once while it stands.
  auto tellOnce = [&](const std::string& path, const std::function<void()>& tell) {
    toldNow.insert(path);
    arrivals->told.insert(path);
    conditions_.begin("jobs folder entry:" + path, tell);
  };
  for (fs::directory_iterator end; !ec && it != end;) {
    const std::string path = it->path().string();
    struct stat st;
    // What file-sharing clients leave beside a job is no job.
    const bool sidecar = FileArrival::isSidecarName(it->path().filename().string());
    const bool looked = !sidecar && ::lstat(path.c_str(), &st) == 0;
    // Listed, so not vanished, whatever else its status says; gone since the listing, it has.
    if (!sidecar && (looked || errno != ENOENT)) {
      std::erase(vanished, Url::fileURLWithPath(path, false));
      std::erase(vanished, Url::fileURLWithPath(path, true));
    }
    if (looked) {
      // A link is never followed here: what it leads to may be a pipe, or a mount that hangs.
      Url url = Url::fileURLWithPath(path, S_ISDIR(st.st_mode));
      auto type = WENDRO_Extras_NSURL::UTI(url);
      Logger::setDebug(Format("Scanning package file %@ with type %@", url.path(), type));
      if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
        // A named pipe or a device is never opened: a read of it could wait for good.
        if (isJobFile(url))
          tellOnce(path, [&] { Logger::setError(Format("%@ is passed over: it is no regular file", path)); });
      } else if (isJobFile(url)) {
        listedJobs.insert(path);
        // Taken only once whole: the job's own files first, then the images it names.
        bool held = false;
        bool taken = arrivals->tracker.isWhole(path, {path}, &arriving, &held);
        if (taken && S_ISREG(st.st_mode)) {
          auto images = imagesNamedBy(url);
          if (!images.empty()) taken = arrivals->tracker.isWhole(path + "\nimages", images, &arriving, &held);
        }
        // Kept still yet held open: a copier that stalls, or a writer that never closes. Waits, told once
        // until it is taken or gone.
        if (!taken) heldNow.insert(path);
        if (held) {
          if (arrivals->held.insert(path).second)
            conditions_.begin("jobs folder entry held open:" + path, [&] {
              Logger::setError(Format("%@ is still open for writing: it is taken once its writer closes it", path));
            });
        }
        if (taken) {
          auto date = WENDRO_Extras_NSURL::dateModified(url);
          candidates.push_back({url, date ? date->sinceReferenceDate : 0});
        }
      }
    } else if (!sidecar && errno != ENOENT) {
      const int e = errno;
      tellOnce(path, [&] { Logger::setError(Format("%@:%@", Url::fileURLWithPath(path, false).description(), strerror(e))); });
    }
    it.increment(ec);
    if (ec) {
      Logger::setError(Format("%@:%@", jobsFolder.description(), ec.message()));
      whole = false;
    }
  }
  if (whole) {
    arrivals->tracker.keepOnly(listedJobs);
    // Taken, or gone: told afresh if it comes again.
    std::erase_if(arrivals->held, [&](const std::string& path) {
      if (heldNow.count(path)) return false;
      conditions_.end("jobs folder entry held open:" + path);
      return true;
    });
    // Mended or gone: told afresh if it is met again.
    std::erase_if(arrivals->told, [&](const std::string& path) {
      if (toldNow.count(path)) return false;
      conditions_.end("jobs folder entry:" + path);
      return true;
    });
  }
  // Ends once what arrives has kept still for the latency; the next event or look comes as well.
  if (arriving)
    if (dispatch::Queue* current = dispatch::Queue::current())
      if (auto queue = current->weak_from_this().lock(); queue && queue != atomicQ()) {
        std::weak_ptr<AppDelegate> weak = weak_from_this();
        WENDRO_Coalesce::runOnceForKeyAfterWaiting("jobs arriving:" + jobsFolder.path(), queue,
                                                   arrivals->tracker.latency(), [weak, jobsFolder, arrivals] {
                                                     if (auto self = weak.lock()) self->rescanJobsFolder(jobsFolder, arrivals);
                                                   });
      }
  if (whole && !vanished.empty()) removeMissing(vanished);
  if (whole) {
    std::vector<std::string> listed;
    for (auto& c : candidates) listed.push_back(c.url.path());
    forgetRefusalsNotIn(listed);
  }
  // A job whose page has had its outcome is filed, never printed again.
  auto journaled = recoverJournaledJobs();
  std::erase_if(candidates, [&](const Candidate& c) {
    return std::find(journaled.begin(), journaled.end(), c.url.path()) != journaled.end();
  });
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.modified < b.modified; });
  for (auto& c : candidates) {
    struct stat st;
    // Filed or moved away since the listing: no job of this folder any more.
    if (::lstat(c.url.path().c_str(), &st) != 0 && errno == ENOENT) continue;
    processPrintPage(c.url);
  }
}

// ---------------------------------------------------------------------------------------------------
// Dropping vanished jobs

void AppDelegate::removeMissing(const std::vector<Url>& urls) {
  // Collapsed on the queue that rescans (the watcher's), not on atomicQ: dropping the pages waits for
  // the main queue, which a block on atomicQ never does, and it stays in order with the jobs that queue
  // takes, so that a job coming back under the name is never dropped in place of the one that left.
  dispatch::QueuePtr queue;
  if (dispatch::Queue* current = dispatch::Queue::current()) queue = current->weak_from_this().lock();
  if (!queue || queue == atomicQ()) queue = dispatch::Queue::global();
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  WENDRO_Coalesce::runOnceForKeyAfterWaiting("removeMissing:", queue, 0.1, [weak, urls] {
    auto self = weak.lock();
    if (!self) return;
    std::vector<Url> removed;
    syncOnAtomicQ([&] {
      for (const Url& url : urls) {
        auto it = std::find(self->printPageURLs_.begin(), self->printPageURLs_.end(), url);
        if (it == self->printPageURLs_.end()) continue;
        self->printPageURLs_.erase(it);
        self->knownFiles_.erase(url.path());
        removed.push_back(url);
      }
    });
    self->dropPagesOfJobFiles(removed);
  });
}

std::vector<AppDelegate::PagePtr> AppDelegate::dropPagesOfJobFiles(const std::vector<Url>& urls) {
  std::vector<PagePtr> taken;
  WENDRO_Dispatch::performSyncOnMainQueue([&] {
    for (const Url& url : urls) {
      for (auto& page : pagesPrinting_) {
        auto files = page->fileURLs().value_or(std::vector<Url>{});
        if (std::find(files.begin(), files.end(), url) == files.end()) continue;
        if (std::find(taken.begin(), taken.end(), page) == taken.end()) taken.push_back(page);
        break;
      }
    }
    std::string list = "(";
    for (size_t i = 0; i < taken.size(); ++i) list += (i ? ", " : "") + taken[i]->description();
    Logger::setError(Format("Removing missing job file(s):%@", list + ")"));
    if (taken.empty()) return;
    willChangeValueForKey("pagesPrinting");
    std::erase_if(pagesPrinting_,
                  [&](const PagePtr& p) { return std::find(taken.begin(), taken.end(), p) != taken.end(); });
    didChangeValueForKey("pagesPrinting");
    for (auto& page : taken) {
      forgetJobWait(page);
      // One that prints ends by its printer's word, told then.
      if (page->isPrinting()) continue;
      const auto files = page->fileURLs().value_or(std::vector<Url>{});
      if (!files.empty())
        Logger::setError(Format("Removed %@: its files left \"%@\"", files.front().lastPathComponent(), ZELO_string_JobsToBePrinted));
    }
  });
  for (auto& page : taken)
    if (auto printer = page->printer()) printer->abandonPage(page);
  return taken;
}

std::optional<AppDelegate::FileIdentity> AppDelegate::fileIdentity(const Url& url) {
  FileIdentity id;
  if (!ZELO_PageJournal::fileIdentity(url.path(), &std::get<0>(id), &std::get<1>(id), &std::get<2>(id)))
    return std::nullopt;
  return id;
}

std::vector<Url> AppDelegate::filesReplacedSinceTaken(const std::vector<Url>& files) {
  struct Now {
    Url url;
    FileIdentity id;
    bool born;  // the file system keeps a birth time: a change of it is another file
  };
  std::vector<Now> now;
  for (const Url& url : files) {
    auto id = fileIdentity(url);
    struct statx st;
    if (!id || ::statx(AT_FDCWD, url.path().c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &st) != 0) continue;
    now.push_back({url, *id, (st.stx_mask & STATX_BTIME) != 0});
  }
  std::vector<Url> replaced;
  syncOnAtomicQ([&] {
    for (const auto& n : now) {
      auto it = knownFiles_.find(n.url.path());
      if (it == knownFiles_.end()) continue;
      // Without a birth time the identity holds the change time, which a write in place moves too:
      // only another inode is another file there, lest the one printed be read and printed again.
      const bool other = n.born ? it->second != n.id
                                : std::get<0>(it->second) != std::get<0>(n.id) || std::get<1>(it->second) != std::get<1>(n.id);
      if (other) replaced.push_back(n.url);
    }
  });
  return replaced;
}

void AppDelegate::forgetJobFilesThatLeft(const std::vector<Url>& files) {
  std::vector<std::pair<Url, std::optional<FileIdentity>>> now;
  for (const Url& url : files) now.emplace_back(url, fileIdentity(url));
  syncOnAtomicQ([&] {
    for (const auto& [url, id] : now) {
      auto it = knownFiles_.find(url.path());
      if (it == knownFiles_.end() || (id && *id == it->second)) continue;  // still where it was
      knownFiles_.erase(it);
      std::erase(printPageURLs_, url);
    }
  });
}

// ---------------------------------------------------------------------------------------------------
// Open requests

void AppDelegate::applicationOpenURLs(const std::vector<Url>& urls) {
  for (const Url& url : urls) applicationOpenFileURL(url);
}

bool AppDelegate::applicationOpenFile(const std::string& path) {
  std::error_code ec;
  bool ok = applicationOpenFileURL(Url::fileURLWithPath(path, fs::is_directory(path, ec)));
  Logger::setError(Format("request to open file %@", path));
  return ok;
}

bool AppDelegate::applicationOpenFileURL(const Url& url) {
  if (!WENDRO_Extras_NSURL::conformsToUTType(url, kUTType_ZELO_PrintJob)) {
    Logger::setError(Format("request to open unsupported file type %@ at %@", WENDRO_Extras_NSURL::UTI(url),
                            url.description()));
    return false;
  }
  auto jobs = fileURLForKey(ZELO_defaultsKey_FolderJobsToBePrinted);
  if (!jobs) return false;
  Url target = jobs->URLByAppendingPathComponent(url.lastPathComponent(), true);
  std::error_code ec;
  if (target.path() == url.path() || fs::equivalent(fs::path(url.path()).parent_path(), jobs->path(), ec)) {
    Logger::setError(Format("Job %@ is already in process", url.description()));
    return false;
  }
  // A package of that name already waiting is never touched: the clash fails the move before anything
  // is copied, and a copy from another file system appears under its name only when whole.
  std::string why;
  int e = 0;
  // A hot folder asks again at each scan: the same refusal is told once.
  const std::string condition = "package cannot be moved:" + url.path();
  if (ZELO_Filing::moveIntoFolder(url.path(), jobs->path(), &why, ZELO_Filing::Naming::OwnName, &e)) {
    if (!why.empty()) Logger::setError(Format("%@", why));
    conditions_.end(condition);
    return true;
  }
  conditions_.begin(condition,
                    [&] { Logger::setError(Format("%@", zelo::Error(zelo::kPOSIXErrorDomain, e, why).description())); });
  return false;
}

// ---------------------------------------------------------------------------------------------------
// Reading a job file

AppDelegate::PagePtr AppDelegate::printPageForURL(const Url& url, std::string* refusal) {
  using namespace WENDRO_Extras_NSURL;
  auto refuse = [&](const std::string& why, bool logged = false) -> PagePtr {
    if (!logged) Logger::setError(Format("refusing job %@: %@", url.path(), why));
    if (refusal) *refusal = why;
    return nullptr;
  };
  // The job is what lies in the jobs folder: a link there is never followed to what it names.
  if (isSymbolicLink(url.path())) return refuse("it is a symbolic link");
  const bool package = conformsToUTType(url, kUTType_ZELO_PrintJob);
  if (!package && url.pathExtension() == kPackageExtension) return refuse("it is no folder, as a job package is");

  if (package) {
    PagePtr page;
    std::string unreadable;
    std::error_code ec;
    fs::recursive_directory_iterator it(url.path(), fs::directory_options::none, ec);
    if (ec) Logger::setError(Format("%@:%@", url.description(), ec.message()));
    for (fs::recursive_directory_iterator end; !ec && it != end && !page; it.increment(ec)) {
      std::error_code typeError;
      if (it->is_symlink(typeError)) continue;  // a member that is a link may lead out of the package
      if (FileArrival::isSidecarName(it->path().filename().string())) continue;  // left by a file-sharing client
      Url member = Url::fileURLWithPath(it->path().string(), it->is_directory(typeError));
      if (conformsToUTType(member, kPropertyListType)) page = WENDRO_PrintPage::printPageForOldZelo(member);
      if (!page && member.pathExtension() == "printpage" && !it->is_directory(typeError))
        page = pageFromArchiveFile(member, &unreadable);
    }
    if (ec) Logger::setError(Format("%@:%@", url.description(), ec.message()));
    if (!page) return refuse(unreadable.empty() ? "no member of the package gives a page" : unreadable);

    // Images are found under their names in the package's "Contents" wherever the record said they were.
    Url contents = url.URLByAppendingPathComponent("Contents", true);
    auto images = page->inputImages().value_or(std::vector<Url>{});
    for (Url& entry : images) {
      if (isExistingImage(entry)) continue;
      std::string name = entry.isFileURL() ? entry.lastPathComponent() : Url::percentDecode(entry.relativeString());
      if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") continue;
      Url candidate = contents.URLByAppendingPathComponent(name);
      if (isExistingImage(candidate)) entry = candidate;
    }
    // Filing moves the package whole; what it prints must lie in it.
    for (Url& entry : images) {
      std::string why;
      auto within = WENDRO_PrintPage::fileURLWithinFolder(entry, url, &why);
      if (!within) return refuse(Format("its image %@ is no file of the package: %@", entry, why));
      entry = *within;
    }
    page->setInputImages(images);
    page->setFileURLs(std::vector<Url>{url});
    return page;
  }

  const Url jobsFolder = url.URLByDeletingLastPathComponent();
  if (url.pathExtension() == "printpage") {
    std::string unreadable;
    PagePtr page = pageFromArchiveFile(url, &unreadable);
    if (!page) return refuse(unreadable.empty() ? "it holds no page record" : unreadable);
    auto images = page->inputImages().value_or(std::vector<Url>{});
    std::vector<Url> files;
    for (Url& entry : images) {
      std::string why;
      auto within = looseJobFile(entry, jobsFolder, &why);
      if (!within) return refuse(Format("its image %@ %@", entry, why));
      entry = *within;
      if (std::find(files.begin(), files.end(), entry) == files.end()) files.push_back(entry);
    }
    // Filing moves every file the page names: the images with the record.
    files.push_back(url);
    page->setInputImages(images);
    page->setFileURLs(files);
    return page;
  }

  PagePtr page = WENDRO_PrintPage::printPageForOldZelo(url);
  if (!page) return refuse("it gives no page", true);
  auto images = page->inputImages().value_or(std::vector<Url>{});
  for (const Url& entry : images) {
    std::string why;
    if (!looseJobFile(entry, jobsFolder, &why)) return refuse(Format("its image %@ %@", entry, why));
  }
  return page;
}
