// Hot folders: the watch of each enabled set, the scan that finds complete new images, and the writer
// that turns an image into a job package and hands it to the application. The writer must never
// overwrite a package, never move an image it has not archived a page for, and never take an image
// that a writer still has open or whose size still changes.
#include "app/ZELO_HotFolderPath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <utility>

#include "app/ZELO_Condition.h"
#include "core/WENDRO_USBPrinter.h"
#include "platform/base/Format.h"
#include "support/Logger.h"
#include "support/TypeIdentifiers.h"
#include "support/WENDRO_Dispatch.h"
#include "support/WENDRO_Extras_NSURL.h"
#include "support/WENDRO_FileEvent.h"

using zelo::Format;
using zelo::Url;

namespace fs = std::filesystem;

namespace {

constexpr const char* kPackageExtension = "zeloprintjob";
constexpr const char* kArchiveMember = "printpage.printpage";
constexpr const char* kImagesFolder = "Contents";

void logError(const std::string& domain, int64_t code, const std::string& text) {
  Logger::setError(Format("%@", zelo::Error(domain, code, text).description()));
}

// A link dropped into the folder: the image it leads to, or nothing with the reason. Only an image
// file by its own name is taken, so that a link cannot carry any other file into the Halden folder.
std::optional<fs::path> linkedImage(const fs::path& link, std::string* why) {
  std::error_code ec;
  const fs::path target = fs::canonical(link, ec);
  if (ec) {
    *why = Format("the link leads nowhere: %@", ec.message());
    return std::nullopt;
  }
  if (!fs::is_regular_file(target, ec)) {
    *why = Format("the link leads to %@, which is no file", target.string());
    return std::nullopt;
  }
  auto type = WENDRO_Extras_NSURL::UTI(Url::fileURLWithPath(target.string(), false));
  if (!type || !WENDRO_UTType::typeConformsTo(*type, WENDRO_Extras_NSURL::kUTTypeImage)) {
    *why = Format("the link leads to %@, which is no image", target.string());
    return std::nullopt;
  }
  return target;
}

// The linked image's bytes under the link's name in the images folder, written whole before they
// take that name; then the link goes, as a dropped file leaves the folder.
bool copyLinkedImage(const fs::path& link, const fs::path& target, const fs::path& images, std::string* why) {
  const fs::path place = images / link.filename();
  const fs::path partial = images / ("." + link.filename().string() + ".copying");
  std::error_code ec;
  fs::copy_file(target, partial, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::rename(partial, place, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(partial, ignored);
    *why = Format("the image %@ cannot be copied: %@", target.string(), ec.message());
    return false;
  }
  fs::remove(link, ec);
  if (ec) Logger::setError(Format("The link %@ was copied into its job but stays: %@", link.string(), ec.message()));
  return true;
}

void refuseLink(const Url& image, const std::string& why) {
  Logger::setError(Format("The hot-folder image %@ is not printed: %@", image.path(), why));
  auto& services = ZELO_FolderSetServices::shared();
  if (services.notify)
    services.notify(Format("Image %@ cannot be printed", image.lastPathComponent()), why, image.path());
}

constexpr const char* kCannotWrite = "hot folder packages cannot be written:";

// A folder the set no longer watches: what stood about it ends unsaid, and is told afresh if it is met
// again.
void forgetFolderConditions(const std::string& folder) {
  auto& conditions = ZELO_Conditions::shared();
  for (const char* what : {"hot folder cannot be made:", "hot folder cannot be listed:", "hot folder images wait:",
                           kCannotWrite})
    conditions.end(what + folder);
}

// Told once per folder while it stands, with the system's own words; what ends it is a package
// written whole in that folder.
void packagesCannotBeWritten(const std::string& folder, const std::string& why) {
  ZELO_Conditions::shared().begin(kCannotWrite + folder, [&] {
    Logger::setError(Format("The hot folder %@ cannot take job packages: %@; its images wait and are tried again", folder,
                            why));
    auto& services = ZELO_FolderSetServices::shared();
    if (services.notify)
      services.notify(Format("Hot folder %@ cannot make jobs", fs::path(folder).filename().string()),
                      Format("%@. Its images wait and become jobs once the folder can be written.", why), folder);
  });
}

// The bytes under path, whole or not at all (written beside it, synced, then renamed); the reason
// with the system's error when they cannot be.
std::optional<std::string> writeWhole(const fs::path& path, const zelo::Data& bytes) {
  const fs::path temporary = path.string() + ".writing";
  auto failed = [&](int error) {
    ::unlink(temporary.c_str());
    return Format("the file \"%@\" couldn't be saved: %s", path.string(), std::strerror(error));
  };
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Format("the file \"%@\" couldn't be saved: %s", path.string(), std::strerror(errno));
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = n < 0 ? errno : ENOSPC;
      ::close(fd);
      return failed(error);
    }
    done += static_cast<size_t>(n);
  }
  // A full disk may only say so here.
  if (::fsync(fd) != 0) {
    const int error = errno;
    ::close(fd);
    return failed(error);
  }
  if (::close(fd) != 0) return failed(errno);
  if (::rename(temporary.c_str(), path.c_str()) != 0) return failed(errno);
  return std::nullopt;
}

bool isImageFile(const fs::directory_entry& entry, const std::string& utType) {
  auto type = WENDRO_Extras_NSURL::UTI(Url::fileURLWithPath(entry.path().string(), false));
  return type && WENDRO_UTType::typeConformsTo(*type, utType);
}

}  // namespace

ZELO_FolderSetKind& ZELO_HotFolderPath::kind() {
  static ZELO_FolderSetKind k(
      // The base kind first: its class must be registered before this one.
      kClassName, (ZELO_FolderSet::kind(), ZELO_FolderSet::kClassName),
      [] { return ZELO_FolderSetPtr(new ZELO_HotFolderPath()); },
      [] { return std::vector<ZELO_FolderSetPtr>{makeWithNameURL("Hot Folder 1", defaultHotFolderURL())}; });
  return k;
}

ZELO_HotFolderPath::Ptr ZELO_HotFolderPath::makeWithNameURL(const std::string& name, const Url& url) {
  return makeOfKind<ZELO_HotFolderPath>(name, url);
}

ZELO_HotFolderPath::~ZELO_HotFolderPath() {
  if (retry_) retry_->cancel();
  if (fileEvent_) fileEvent_->setRun(false);
}

void ZELO_HotFolderPath::initialize() {
  static std::once_flag once;
  std::call_once(once, [] {
    kind().folderSets();
    WENDRO_Dispatch::performAsyncGlobal([] {
      for (const auto& s : kind().folderSets()) s->setEnabled(s->enabled());
    });
  });
}

ZELO_HotFolderPath::Ptr ZELO_HotFolderPath::defaultFolder() {
  initialize();
  auto sets = kind().folderSets();
  return sets.empty() ? nullptr : std::static_pointer_cast<ZELO_HotFolderPath>(sets.front());
}

Url ZELO_HotFolderPath::defaultHotFolderURL() {
  const char* home = std::getenv("HOME");
  const std::string path = std::string(home ? home : "") + "/Zelo-HotFolder";
  WENDRO_Dispatch::performAsyncGlobal([path] {
    std::error_code ec;
    if (fs::is_directory(path, ec)) return;
    if (!fs::create_directories(path, ec) && ec)
      logError(zelo::kPOSIXErrorDomain, ec.value(), Format("The folder \"%@\" couldn't be created: %@", path, ec.message()));
  });
  return Url::fileURLWithPath(path, true);
}

void ZELO_HotFolderPath::resetToDefault() { setURL(defaultHotFolderURL()); }

// One watch: what its scans look at and keep. The pending files are touched on the main queue only.
struct ZELO_HotFolderPath::Watch {
  zelo::Url folder;
  std::shared_ptr<Container> container;
  std::string keyPath;
  std::string utType;
  ObjectInit objectInit;
  Reload reload;
  FileArrival::Tracker pending{kLatency};  // files not yet complete
  std::map<std::string, bool> packages;  // packages of the folder handed over: path -> taken
  FileArrival::Tracker packagesArriving{kLatency, true};  // packages copied in, not yet whole
  std::set<std::string> unreadable;  // entries told of as unreadable, while they stand
  std::set<std::string> held;  // images told of as kept open by a writer, while it holds them
  std::set<std::string> tried;  // files handed to the maker, logged once
  // What the folder was when the watch began: another one under its path is watched afresh.
  uint64_t device = 0, inode = 0;
  // Why the maker can take no file now (for a hot folder: no printer with media); none: it can.
  std::function<std::optional<std::string>()> waitingFor;
};

bool ZELO_HotFolderPath::isWatched() const {
  std::lock_guard g(watchMutex_);
  return fileEvent_ != nullptr;
}

std::shared_ptr<WENDRO_FileEvent> ZELO_HotFolderPath::fileEvent() const {
  std::lock_guard g(watchMutex_);
  return fileEvent_;
}

void ZELO_HotFolderPath::setFileEvent(std::shared_ptr<WENDRO_FileEvent> stream) {
  std::shared_ptr<WENDRO_FileEvent> old;
  {
    std::lock_guard g(watchMutex_);
    if (stream == fileEvent_) return;
    if (!stream) watch_.reset();  // no stream, nothing to scan
    old = std::exchange(fileEvent_, std::move(stream));
  }
  if (old) old->setRun(false);
}

void ZELO_HotFolderPath::setEnabled(bool enabled) {
  ZELO_FolderSet::setEnabled(enabled);
  if (enabled) {
    {
      std::lock_guard g(watchMutex_);
      if (!retry_) {
        // Ends with the disabling or the set: the look that starts a watch whose folder was missing,
        // takes what waited for a printer and hands over what was not taken.
        std::weak_ptr<ZELO_HotFolderPath> weak = std::static_pointer_cast<ZELO_HotFolderPath>(shared_from_this());
        retry_ = dispatch::TimerSource::make(dispatch::Queue::main(), kRetryInterval, kRetryInterval, [weak] {
          if (auto self = weak.lock(); self && self->enabled()) self->lookAgain();
        });
      }
    }
    if (!isWatched()) configureJobsFolder();
    return;
  }
  stopRetrying();
  setFileEvent(nullptr);
  setWatchProblem(std::nullopt);
  forgetFolderConditions(urlForJobsPending().path());
  WENDRO_Dispatch::performSyncOnMainQueue([this] {
    if (!dictJobs_ || dictJobs_->empty()) return;
    willChangeValueForKey("jobs");
    dictJobs_.reset();
    didChangeValueForKey("jobs");
  });
}

std::vector<WENDRO_PrintPagePtr> ZELO_HotFolderPath::jobs() const {
  std::vector<WENDRO_PrintPagePtr> out;
  if (dictJobs_)
    for (const auto& [path, object] : *dictJobs_)
      if (auto page = std::dynamic_pointer_cast<WENDRO_PrintPage>(object)) out.push_back(page);
  return out;
}

void ZELO_HotFolderPath::stopRetrying() {
  std::shared_ptr<dispatch::TimerSource> timer;
  {
    std::lock_guard g(watchMutex_);
    timer = std::move(retry_);
  }
  if (timer) timer->cancel();
}

void ZELO_HotFolderPath::setURL(const Url& url) {
  const std::string before = urlForJobsPending().path();
  ZELO_FolderSet::setURL(url);
  if (before != urlForJobsPending().path()) forgetFolderConditions(before);
  if (enabled()) configureJobsFolder();
}

std::optional<std::string> ZELO_HotFolderPath::watchProblem() const {
  std::lock_guard g(watchMutex_);
  return watchProblem_;
}

void ZELO_HotFolderPath::setWatchProblem(const std::optional<std::string>& why) {
  {
    std::lock_guard g(watchMutex_);
    if (watchProblem_ == why) return;
  }
  WENDRO_Dispatch::performSyncOnMainQueue([&] {
    willChangeValueForKey("watched");
    {
      std::lock_guard g(watchMutex_);
      watchProblem_ = why;
    }
    didChangeValueForKey("watched");
  });
}

void ZELO_HotFolderPath::lookAgain() {
  if (!enabled()) return;
  std::shared_ptr<Watch> w;
  {
    std::lock_guard g(watchMutex_);
    w = fileEvent_ ? watch_ : nullptr;
  }
  if (!w) return configureJobsFolder();  // its folder could not be made: tried again
  struct stat st {};
  const bool there = ::stat(w->folder.path().c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  if (w->folder.path() != urlForJobsPending().path() || !there || st.st_dev != w->device || st.st_ino != w->inode) {
    if (w->folder.path() == urlForJobsPending().path())
      Logger::setError(Format("Hot folder \"%@\": %@ is %@: watching it afresh", name(), w->folder.path(),
                              there ? "another folder now (replaced, or a volume mounted over it)" : "gone"));
    return configureJobsFolder();
  }
  scanFolder(w);
}

void ZELO_HotFolderPath::lookAgainAtEnabledSets() {
  WENDRO_Coalesce::runOnceForKeyAfterWaiting("ZELO_HotFolderPath lookAgain", dispatch::Queue::main(), 0.1, [] {
    for (const auto& s : kind().folderSets())
      if (s->enabled()) std::static_pointer_cast<ZELO_HotFolderPath>(s)->lookAgain();
  });
}

void ZELO_HotFolderPath::configureJobsFolder() {
  if (!enabled()) {
    setFileEvent(nullptr);
    return;
  }
  std::shared_ptr<Container> jobs;
  WENDRO_Dispatch::performSyncOnMainQueue([&] {
    if (!dictJobs_) dictJobs_ = std::make_shared<Container>();
    jobs = dictJobs_;
  });
  std::weak_ptr<ZELO_HotFolderPath> weak = std::static_pointer_cast<ZELO_HotFolderPath>(shared_from_this());
  watchFolder(urlForJobsPending(), jobs, "jobs", WENDRO_Extras_NSURL::kUTTypeImage,
                  [weak](const Url& image) -> std::shared_ptr<zelo::Observable> {
                    return printPageForImage(image, [weak](const Url& package) {
                      auto self = weak.lock();
                      if (!self) return;
                      std::shared_ptr<Watch> w;
                      {
                        std::lock_guard g(self->watchMutex_);
                        w = self->watch_;
                      }
                      if (w) self->handOver(w, package);
                    });
                  },
                  nullptr, [] {
                    std::string why;
                    return printerForPackages(&why) ? std::nullopt : std::optional<std::string>(why);
                  });
}

void ZELO_HotFolderPath::handOver(const std::shared_ptr<Watch>& w, const Url& package) {
  auto& services = ZELO_FolderSetServices::shared();
  const bool taken = services.openPackage && services.openPackage(package);
  auto [it, first] = w->packages.try_emplace(package.path(), taken);
  const bool toldBefore = !first && !it->second;
  it->second = taken;
  if (taken || toldBefore) return;
  // The image is inside its package now, and a package is no image: unless it is handed over again,
  // nothing ever takes it.
  const std::string folder = package.URLByDeletingLastPathComponent().path();
  Logger::setError(Format("The job package %@ was not taken and stays in %@: it is handed over again at each scan "
                          "of the folder",
                          package.path(), folder));
  if (services.notify)
    services.notify(Format("Job %@ waits in the hot folder", package.lastPathComponent()),
                    Format("It could not be handed to \"%@\"; it is handed over again at the folder's next scan.",
                           "Jobs To Be Printed---NEW"),
                    package.path());
}


void ZELO_HotFolderPath::handOverWaitingPackages(const std::shared_ptr<Watch>& w, bool* recheck) {
  std::error_code ec;
  std::set<std::string> present;
  for (fs::directory_iterator it(w->folder.path(), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entryError;
    if (it->path().extension() != std::string(".") + kPackageExtension || !it->is_directory(entryError) ||
        it->is_symlink(entryError))
      continue;
    present.insert(it->path().string());
  }
  // One that left (taken by the application, or by the operator) is forgotten; one that lies here
  // and was not taken (or was left by an earlier run) is handed over.
  std::erase_if(w->packages, [&](const auto& kv) { return !present.count(kv.first); });
  w->packagesArriving.keepOnly(present);
  if (present.empty()) return;
  // A hot folder that is the jobs folder itself holds jobs already taken.
  auto& services = ZELO_FolderSetServices::shared();
  std::optional<Url> jobs = services.jobsFolder ? services.jobsFolder() : std::nullopt;
  if (jobs && fs::equivalent(jobs->path(), w->folder.path(), ec)) return;
  for (const auto& path : present) {
    auto known = w->packages.find(path);
    if (known != w->packages.end() && known->second) continue;
    if (known == w->packages.end()) {
      // Not written here: copied in, and whole only once its members have stopped changing for the
      // latency with none open for writing, as an image is.
      if (!w->packagesArriving.isWhole(path, {path}, recheck)) continue;
      w->packagesArriving.forget(path);
    }
    handOver(w, Url::fileURLWithPath(path, true));
  }
}

void ZELO_HotFolderPath::configureFolder(const Url& folder, const std::shared_ptr<Container>& container,
                                         const std::string& keyPath, const std::string& utType, ObjectInit objectInit,
                                         Reload reload) {
  watchFolder(folder, container, keyPath, utType, std::move(objectInit), std::move(reload), {});
}

void ZELO_HotFolderPath::watchFolder(const Url& folder, const std::shared_ptr<Container>& container,
                                     const std::string& keyPath, const std::string& utType, ObjectInit objectInit,
                                     Reload reload, std::function<std::optional<std::string>()> waitingFor) {
  if (folder.empty() || keyPath.empty() || !objectInit || !container) return;
  WENDRO_Dispatch::performSyncOnMainQueue([&] {
    willChangeValueForKey(keyPath);
    container->clear();
    didChangeValueForKey(keyPath);
  });
  // Told once while it stands, keyed by the folder; the set's retry looks again every few seconds.
  const std::string condition = "hot folder cannot be made:" + folder.path();
  std::error_code ec;
  if (!fs::is_directory(folder.path(), ec)) {
    fs::create_directories(folder.path(), ec);
    if (!ec && !fs::is_directory(folder.path(), ec)) ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) {
      const std::string why = Format("The folder \"%@\" couldn't be created: %@", folder.path(), ec.message());
      setFileEvent(nullptr);
      setWatchProblem(why);
      ZELO_Conditions::shared().begin(condition, [&] {
        Logger::setError(Format("ERROR: %@", why));
        Logger::setError(Format("Hot folder \"%@\" is not watched until its folder can be made; tried again every "
                                "%g seconds",
                                name(), kRetryInterval));
        auto& services = ZELO_FolderSetServices::shared();
        if (services.notify)
          services.notify(Format("Hot folder %@ is not watched", name()), why, folder.path());
      });
      return;
    }
  }
  struct stat st {};
  ::stat(folder.path().c_str(), &st);
  auto watch = std::make_shared<Watch>();
  watch->folder = folder;
  watch->container = container;
  watch->keyPath = keyPath;
  watch->utType = utType;
  watch->objectInit = std::move(objectInit);
  watch->reload = std::move(reload);
  watch->device = st.st_dev;
  watch->inode = st.st_ino;
  watch->waitingFor = std::move(waitingFor);
  auto stream = WENDRO_FileEvent::makeWithObservedPathsLatency({folder.path()}, kLatency);
  std::weak_ptr<ZELO_HotFolderPath> weak = std::static_pointer_cast<ZELO_HotFolderPath>(shared_from_this());
  std::weak_ptr<Watch> weakWatch = watch;
  stream->setEventBlock([weak, weakWatch](const std::vector<std::string>&, const WENDRO_FileEvent::Flags&) {
    auto self = weak.lock();
    auto w = weakWatch.lock();
    if (self && w) self->requestScan(w);
  });
  {
    std::lock_guard g(watchMutex_);
    watch_ = watch;
  }
  setFileEvent(stream);
  setWatchProblem(std::nullopt);
  ZELO_Conditions::shared().end(condition, [&] {
    Logger::setError(Format("Hot folder \"%@\" is watched now: %@", name(), folder.path()));
  });
  stream->setRun(true);
}

void ZELO_HotFolderPath::requestScan(const std::shared_ptr<Watch>& watch) {
  std::weak_ptr<ZELO_HotFolderPath> weak = std::static_pointer_cast<ZELO_HotFolderPath>(shared_from_this());
  std::weak_ptr<Watch> weakWatch = watch;
  WENDRO_Coalesce::runOnceForKeyBeforeAndAfter(watch->folder.path(), dispatch::Queue::main(), kScanCollapse, [weak, weakWatch] {
    auto self = weak.lock();
    auto w = weakWatch.lock();
    if (self && w) self->scanFolder(w);
  });
}

void ZELO_HotFolderPath::scanFolder(const std::shared_ptr<Watch>& w) {
  // A scan collapsed before the watch ended (or was replaced) leaves the folder alone.
  {
    std::lock_guard g(watchMutex_);
    if (watch_ != w || !fileEvent_) return;
  }
  bool recheck = false;
  handOverWaitingPackages(w, &recheck);
  Container& container = *w->container;
  Container gone = container, added;
  std::set<std::string> listed;
  std::vector<std::string> waiting;  // complete images the maker cannot take yet
  std::set<std::string> unreadable;  // entries that cannot be read, or are no files, in this scan
  std::set<std::string> held;  // images still arriving in this scan
  std::error_code ec;
  fs::directory_iterator it(w->folder.path(), ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    const Url url = Url::fileURLWithPath(entry.path().string(), false);
    const std::string path = entry.path().string();
    // What file-sharing clients leave beside a photo is no photo.
    if (FileArrival::isSidecarName(entry.path().filename().string())) continue;
    std::error_code entryError;
    const bool regular = entry.is_regular_file(entryError);
    if (entryError) {
      // An entry gone since the listing, or a link that leads nowhere, is no error of the listing; one
      // that cannot be read (a loop of links) is told once while it stands.
      if (entryError != std::errc::no_such_file_or_directory) {
        unreadable.insert(path);
        if (w->unreadable.insert(path).second)
          Logger::setError(Format("%@:%@", url.description(), entryError.message()));
      }
      continue;
    }
    if (!isImageFile(entry, w->utType)) continue;
    if (!regular) {
      // A named pipe or a device under an image's name is never opened: passed over, told once.
      std::error_code folderError;
      if (entry.is_directory(folderError)) continue;
      unreadable.insert(path);
      if (w->unreadable.insert(path).second)
        Logger::setError(Format("Hot folder \"%@\": %@ is passed over: it is no regular file", name(), path));
      continue;
    }
    listed.insert(path);
    if (container.count(path)) {
      gone.erase(path);
      continue;
    }
    bool heldOpen = false;
    if (!isComplete(path, w->pending, &recheck, &heldOpen)) {
      // Kept still yet held open: a copier that stalls, or a writer that never closes. Waits, told once
      // until it is taken or gone.
      held.insert(path);
      if (heldOpen) {
        if (w->held.insert(path).second)
          Logger::setError(Format("Hot folder \"%@\": %@ is still open for writing: it is taken once its writer "
                                  "closes it",
                                  name(), path));
      }
      continue;
    }
    if (w->tried.insert(path).second) Logger::setError(Format("scanning %@:%@", name(), url.description()));
    if (auto object = w->objectInit(url)) {
      w->pending.forget(path);
      w->tried.erase(path);
      // Moved into its package: the name is free for the next image at once.
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) continue;
      added[path] = object;
    } else {
      waiting.push_back(url.lastPathComponent());
    }
  }
  // The folder itself could not be listed (it was deleted, say), or the listing broke off: told once.
  auto& conditions = ZELO_Conditions::shared();
  const std::string unlisted = "hot folder cannot be listed:" + w->folder.path();
  if (ec) conditions.begin(unlisted, [&] { Logger::setError(Format("%@:%@", w->folder.description(), ec.message())); });
  else conditions.end(unlisted, [&] { Logger::setError(Format("%@ can be listed again", w->folder.path())); });
  w->pending.keepOnly(listed);
  // One that was mended or left is told afresh if it is met again.
  if (!ec) std::erase_if(w->unreadable, [&](const std::string& path) { return !unreadable.count(path); });
  if (!ec) std::erase_if(w->held, [&](const std::string& path) { return !held.count(path); });
  std::erase_if(w->tried, [&](const std::string& path) { return !listed.count(path); });
  // Images that wait for a printer: said once while they wait, and once when they are taken again. The
  // wait ends with a printer that has media: every change of the printers and the set's retry scan again.
  const std::string waits = "hot folder images wait:" + w->folder.path();
  std::optional<std::string> waitingFor = waiting.empty() || !w->waitingFor ? std::nullopt : w->waitingFor();
  if (waitingFor) {
    conditions.begin(waits, [&] {
      Logger::setError(Format("Hot folder \"%@\": %@ cannot become a job yet: %@; taken as soon as a printer can "
                              "take it",
                              name(), waiting.front(), *waitingFor));
    });
  } else if (!ec) {
    conditions.end(waits, [&] { Logger::setError(Format("Hot folder \"%@\": its images are taken again", name())); });
  }
  if (!gone.empty() || !added.empty()) {
    willChangeValueForKey(w->keyPath);
    for (auto& [path, object] : added) container[path] = object;
    for (auto& [path, object] : gone) container.erase(path);
    didChangeValueForKey(w->keyPath);
    if (w->reload) w->reload(gone, added);
  }
  std::weak_ptr<ZELO_HotFolderPath> weak = std::static_pointer_cast<ZELO_HotFolderPath>(shared_from_this());
  std::weak_ptr<Watch> weakWatch = w;
  // Ends once the file has kept still for the latency.
  if (recheck)
    WENDRO_Coalesce::runOnceForKeyAfterWaiting("recheck:" + w->folder.path(), dispatch::Queue::main(), kLatency,
                                               [weak, weakWatch] {
                                                 auto self = weak.lock();
                                                 auto watch = weakWatch.lock();
                                                 if (self && watch) self->scanFolder(watch);
                                               });
}

// ---------------------------------------------------------------------------------------------------
// Complete images

bool ZELO_HotFolderPath::isComplete(const std::string& path, FileArrival::Tracker& pending, bool* recheck,
                                    bool* heldOpen) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  // An empty file is an image that has not begun to arrive; its first bytes bring an event.
  if (st.st_size == 0) {
    pending.forget(path);
    return false;
  }
  // A link dropped in is whole when what it leads to is.
  char* target = ::realpath(path.c_str(), nullptr);
  const std::string file = target ? target : path;
  std::free(target);
  return pending.isWhole(path, {file}, recheck, heldOpen);
}

// ---------------------------------------------------------------------------------------------------
// The package writer

Url ZELO_HotFolderPath::freePackageURL(const Url& image) {
  const Url folder = image.URLByDeletingLastPathComponent();
  const std::string base = image.URLByDeletingPathExtension().lastPathComponent();
  auto& services = ZELO_FolderSetServices::shared();
  std::optional<Url> jobs = services.jobsFolder ? services.jobsFolder() : std::nullopt;
  for (int64_t n = 0;; ++n) {
    const std::string name = (n == 0 ? base : Format("%@ %lld", base, static_cast<long long>(n))) + "." + kPackageExtension;
    std::error_code ec;
    if (fs::exists(fs::symlink_status(folder.path() + "/" + name, ec))) continue;
    if (jobs && fs::exists(fs::symlink_status(jobs->path() + "/" + name, ec))) continue;
    return folder.URLByAppendingPathComponent(name, true);
  }
}

WENDRO_USBPrinterPtr ZELO_HotFolderPath::printerForPackages(std::string* whyNone) {
  auto printers = WENDRO_USBPrinter::printers();
  // The first printer that has media: one without would leave the photo waiting beside one with it.
  for (const auto& printer : printers) {
    const std::string media = printer->mediaName();
    if (!media.empty() && media != "missing") return printer;
  }
  if (whyNone) *whyNone = printers.empty() ? "no printer is attached" : "no printer has media loaded";
  return nullptr;
}

WENDRO_PrintPagePtr ZELO_HotFolderPath::printPageForImage(const Url& image,
                                                          const std::function<void(const Url& package)>& handOver) {
  auto printer = printerForPackages();
  if (!printer) return nullptr;
  auto page = WENDRO_PrintPage::makeNamed(printer->classForPrintPage());
  if (!page) {
    Logger::setError(Format("No page class %@ for %@", printer->classForPrintPage(), image.description()));
    return nullptr;
  }
  // Refused once: the page returned records the link, so that it is not reported at every scan.
  std::error_code linkError;
  std::string whyNot;
  std::optional<fs::path> linked;
  if (fs::is_symlink(image.path(), linkError) && !(linked = linkedImage(image.path(), &whyNot))) {
    refuseLink(image, whyNot);
    return page;
  }
  printer->configurePrintPage(page);
  page->setPrinter(printer);
  page->setPrinterModel(WENDRO_PrinterModelAny);
  page->setInputImages(std::vector<Url>{image});

  const Url package = freePackageURL(image);
  const fs::path member = fs::path(package.path()) / kArchiveMember;
  const fs::path images = fs::path(package.path()) / kImagesFolder;

  zelo::Error error;
  auto data = page->archivedData(&error);
  if (!data) {
    if (error.localizedDescription.empty()) error = zelo::Error(zelo::kOSStatusErrorDomain, -111, "Failed to archive print page data");
    Logger::setError(Format("%@", error.description()));
    return page;
  }
  // The folder cannot be written (a full disk, a read-only mount): the station's fault, not the
  // image's. Nothing of the package stays, and the image is not recorded, so the set's next look
  // tries it again.
  const std::string folder = image.URLByDeletingLastPathComponent().path();
  auto cannotWrite = [&](const std::string& why) -> WENDRO_PrintPagePtr {
    std::error_code ignored;
    fs::remove_all(package.path(), ignored);
    packagesCannotBeWritten(folder, why);
    return nullptr;
  };
  std::error_code ec;
  fs::create_directories(images, ec);
  if (ec) return cannotWrite(Format("the folder \"%@\" couldn't be created: %@", images.string(), ec.message()));
  if (auto why = writeWhole(member, *data)) return cannotWrite(*why);
  if (linked) {
    if (!copyLinkedImage(image.path(), *linked, images, &whyNot)) {
      // An image that can be read is not at fault: the folder has no room for its copy.
      if (int fd = ::open(linked->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); fd >= 0) {
        ::close(fd);
        return cannotWrite(whyNot);
      }
      // The package holds nothing but what was just written: without its image it could never print.
      fs::remove_all(package.path(), ec);
      refuseLink(image, whyNot);
      return page;
    }
  } else {
    fs::rename(image.path(), images / image.lastPathComponent(), ec);
  }
  if (ec)
    return cannotWrite(
        Format("\"%@\" couldn't be moved to \"%@\": %@", image.lastPathComponent(), images.string(), ec.message()));
  ZELO_Conditions::shared().end(kCannotWrite + folder, [&] {
    Logger::setError(Format("The hot folder %@ can be written again: its images become jobs", folder));
  });
  if (handOver) {
    handOver(package);
    return page;
  }
  auto& services = ZELO_FolderSetServices::shared();
  // The open request logs its own refusals; this line says where the job now waits.
  if (!services.openPackage || !services.openPackage(package))
    Logger::setError(Format("The job package %@ was not taken and stays in %@", package.path(),
                            image.URLByDeletingLastPathComponent().path()));
  return page;
}
