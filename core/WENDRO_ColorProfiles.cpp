// The colour-profile catalogue: one watch over the colour folders, one list replaced whole after each
// scan. Must never scan on the caller's thread once the watch runs, nor descend into subfolders.
#include "core/WENDRO_ColorProfiles.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <strings.h>

#include "platform/base/Format.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/image/ColorSpace.h"
#include "support/Logger.h"
#include "support/TypeIdentifiers.h"
#include "support/WENDRO_FileEvent.h"

namespace fs = std::filesystem;
using zelo::Format;

namespace WENDRO_ColorProfiles {
namespace {

constexpr const char* kProfileType = "com.apple.colorsync-profile";
// A watch that cannot start never delivers its first scan; the first reader does not wait longer.
constexpr double kFirstScanWait = 5.0;
// At the process's end: how long a scan in flight is waited for (real time).
constexpr double kEndScanWait = 5.0;

std::string home() {
  const char* h = std::getenv("HOME");
  return h && *h == '/' ? h : "";
}

struct Catalogue {
  std::shared_ptr<WENDRO_FileEvent> watcher;
  std::vector<WENDRO_ColorProfileEntry> list;  // read and written on the watcher's queue only
  dispatch::Semaphore firstScan;
  bool scanned = false;
  std::atomic<bool> listed{false};  // a list is there to be read: the first scan has stored it
  std::set<std::string> passedOver;  // entries that are no regular files, told once while they stand
};

void scan(Catalogue& c, const std::vector<std::string>& folders) {
  std::vector<WENDRO_ColorProfileEntry> found;
  std::set<std::string> passedOver;
  for (const auto& folder : folders) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) continue;
    fs::directory_iterator it(folder, ec), end;
    if (ec) Logger::setError(Format("%@:%@", zelo::Url::fileURLWithPath(folder).absoluteString(), ec.message()));
    for (; !ec && it != end; it.increment(ec)) {
      const fs::path& p = it->path();
      std::error_code dec;
      bool isFolder = it->is_directory(dec);
      std::string ext = p.extension().string();
      if (!ext.empty()) ext.erase(0, 1);
      std::optional<std::string> type = WENDRO_UTType::identifierForExtension(ext);
      Logger::setError(Format("Scanning package file %@ with type %@", p.string(), type));
      if (isFolder || type != kProfileType) continue;
      if (!it->is_regular_file(dec)) {
        // A named pipe or a device is never opened: its reader could wait for good.
        passedOver.insert(p.string());
        if (!c.passedOver.count(p.string()))
          Logger::setError(Format("%@ is passed over: it is no regular file", p.string()));
        continue;
      }
      if (auto e = testColorProfile(zelo::Url::fileURLWithPath(p.string()))) found.push_back(std::move(*e));
    }
    if (ec) Logger::setError(Format("%@:%@", zelo::Url::fileURLWithPath(folder).absoluteString(), ec.message()));
  }
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    if (a.model != b.model) return a.model > b.model;
    return strcasecmp(a.name.c_str(), b.name.c_str()) < 0;
  });
  c.list = std::move(found);
  c.passedOver = std::move(passedOver);
  if (!c.scanned) {
    c.scanned = true;
    c.listed = true;
    c.firstScan.signal();
  }
}

std::atomic<bool> gEnding{false};
Catalogue* gCatalogue = nullptr;

// A scan uses statics that the exit handlers destroy: the watch ends before them, and a scan in flight
// is waited for.
void endWatchAtExit() {
  gEnding = true;
  Catalogue* c = gCatalogue;
  c->watcher->setEventBlock(nullptr);
  c->watcher->setRun(false);
  auto q = c->watcher->eventQueue();
  // Ends when the scan in flight and the stop behind it have run, or at the time-out.
  if (!q->isCurrent()) q->drainWithin(kEndScanWait);
}

Catalogue& catalogue() {
  static Catalogue* c = [] {
    auto* cat = new Catalogue;  // lives for the process; its watch ends with the process's exit handlers
    auto folders = watchedFolders();
    cat->watcher = WENDRO_FileEvent::makeWithObservedPathsLatency(folders, 1.0);
    cat->watcher->setEventBlock([cat, folders](const std::vector<std::string>&, const WENDRO_FileEvent::Flags&) {
      if (!gEnding) scan(*cat, folders);
    });
    cat->watcher->setRun(true);
    // Ends with the first scan, or at the bound: a watch that could not start scans nothing, so the
    // scan is asked for once more; a queue held up elsewhere is not waited for again.
    if (!cat->firstScan.wait(kFirstScanWait)) {
      cat->watcher->eventQueue()->async([cat, folders] {
        if (!cat->scanned && !gEnding) scan(*cat, folders);
      });
      if (!cat->firstScan.wait(kFirstScanWait))
        Logger::setError("The colour profiles are not listed yet: their folders could not be scanned in time");
    }
    gCatalogue = cat;
    std::atexit(endWatchAtExit);
    return cat;
  }();
  return *c;
}

}  // namespace

std::string userFolder() {
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data && *data == '/') return std::string(data) + "/icc";
  std::string h = home();
  return h.empty() ? "" : h + "/.local/share/icc";
}

std::vector<std::string> watchedFolders() {
  std::vector<std::string> out;
  if (auto u = userFolder(); !u.empty()) out.push_back(u);
  if (auto h = home(); !h.empty()) out.push_back(h + "/.color/icc");
  for (const char* f : {"/usr/share/color/icc", "/usr/local/share/color/icc", "/var/lib/colord/icc"}) out.push_back(f);
  return out;
}

std::optional<WENDRO_ColorProfileEntry> testColorProfile(const zelo::Url& url) {
  if (!url.isFileURL()) return std::nullopt;
  auto space = zelo::ColorSpace::fromICCFile(url.path());
  if (!space) return std::nullopt;
  int model = static_cast<int>(space->model());
  bool ok = true;
  if (model != 0 && model != 1) {
    Logger::setError(Format("incompatible color space %d for color profile. must be RGB or monochrome!", model));
    ok = false;
  }
  if (!space->supportsOutput()) {
    Logger::setError("incompatible color profile does not produce output!");
    ok = false;
  }
  if (!ok) return std::nullopt;
  WENDRO_ColorProfileEntry e;
  e.name = space->name();
  if (e.name.rfind("kCGColorSpace", 0) == 0) e.name.erase(0, 13);
  if (e.name.empty()) e.name = url.URLByDeletingPathExtension().lastPathComponent();
  e.model = model;
  e.componentCount = space->numberOfComponents();
  e.url = url;
  e.utType = WENDRO_UTType::identifierForExtension(url.pathExtension()).value_or("");
  return e;
}

std::vector<WENDRO_ColorProfileEntry> colorProfiles() {
  Catalogue& c = catalogue();
  std::vector<WENDRO_ColorProfileEntry> out;
  // Until a first list is there, the queue may be held up: nothing to wait for.
  if (!c.listed) return out;
  c.watcher->eventQueue()->sync([&] { out = c.list; });
  return out;
}

void duplicateColorProfileToUserLibrary(
    const zelo::Url& url, const std::function<void(const zelo::Url&, const std::optional<zelo::Error>&)>& reply) {
  if (!testColorProfile(url)) return;
  std::string folder = userFolder();
  std::error_code ec;
  // Linux desktops make the colour folder only once something is put there.
  if (folder.empty() || (fs::create_directories(folder, ec), ec)) {
    zelo::Error err(zelo::kCocoaErrorDomain, 4, folder.empty() ? "No home folder" : ec.message());
    Logger::setError(Format("Error getting library folder: %@", err));
    if (reply) reply(url, err);
    return;
  }
  fs::path dest = fs::path(folder) / url.lastPathComponent();
  if (!fs::copy_file(url.path(), dest, fs::copy_options::none, ec)) {
    zelo::Error err(zelo::kPOSIXErrorDomain, ec ? ec.value() : EEXIST, ec ? ec.message() : "File exists");
    Logger::setError(Format("Error copying color profile (%@) to folder (%@):%@", url.path(), dest.string(), err));
    if (reply) reply(url, err);
    return;
  }
  if (reply) reply(zelo::Url::fileURLWithPath(dest.string()), std::nullopt);
}

std::optional<std::vector<WENDRO_ColorProfileMenuItem>> colorProfilesMenuNeedsUpdate(
    const std::string& menuIdentifier, const std::optional<zelo::Url>& currentURL) {
  if (menuIdentifier != kMenuIdentifier) return std::nullopt;
  std::vector<WENDRO_ColorProfileMenuItem> items;
  WENDRO_ColorProfileMenuItem separator;
  separator.kind = WENDRO_ColorProfileMenuItem::Kind::Separator;
  const WENDRO_ColorProfileEntry* previous = nullptr;
  auto profiles = colorProfiles();
  for (const auto& e : profiles) {
    if (previous && previous->model != e.model) items.push_back(separator);
    items.push_back({WENDRO_ColorProfileMenuItem::Kind::Profile, e.name, e.url, 2, currentURL && *currentURL == e.url});
    previous = &e;
  }
  items.push_back(separator);
  WENDRO_ColorProfileMenuItem other;
  other.kind = WENDRO_ColorProfileMenuItem::Kind::Other;
  other.title = kOtherColorProfileTitle;
  items.push_back(other);
  return items;
}

}  // namespace WENDRO_ColorProfiles
