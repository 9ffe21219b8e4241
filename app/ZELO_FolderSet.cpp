// Folder sets and the per-kind registry: unique names, the folder's bookmark when it lies on another
// volume, the archive of the registry in the settings store, and the announcements the windows follow.
// It never writes the settings store outside a save, and never renames a set behind its editor's back
// without announcing "name".
#include "app/ZELO_FolderSet.h"

#include <locale.h>
#include <wctype.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <regex>

#include "app/ZELO_Condition.h"
#include "platform/base/Format.h"
#include "platform/base/Unicode.h"
#include "platform/settings/Settings.h"
#include "support/Logger.h"
#include "support/MyBookmarkDataKit.h"
#include "support/WENDRO_Dispatch.h"
#include "support/WENDRO_Extras_NSURL.h"

using zelo::Format;
using zelo::Url;
using zelo::Value;
using zelo::archive::KeyedArchiver;
using zelo::archive::KeyedUnarchiver;
using zelo::archive::Object;

namespace fs = std::filesystem;

namespace {

// These strings are the keys of the stored archive, and kEnabled is a key inside the stored
// properties. Changing one leaves the values already saved under the old key unread.
constexpr const char* kKeyProperties = "self.properties";
constexpr const char* kKeyName = "self.name";
constexpr const char* kKeyURL = "self.URL";
constexpr const char* kKeyBookmark = "self.bookmark";
constexpr const char* kEnabled = "enabled";

// Lowers one UTF-16 unit at a time in a fixed C.UTF-8 locale, so the result does not depend on the
// user's language settings. If that locale cannot be made, only ASCII letters are lowered.
std::string lowercased(const std::string& s) {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::u16string u = zelo::utf8ToUtf16(s);
  for (char16_t& c : u) {
    // Half of a surrogate pair is no character by itself, so characters beyond U+FFFF keep their
    // case.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    c = static_cast<char16_t>(loc ? towlower_l(c, loc) : (c < 0x80 ? std::tolower(c) : c));
  }
  return zelo::utf16ToUtf8(u);
}

bool equalIgnoringCase(const std::string& a, const std::string& b) { return a == b || lowercased(a) == lowercased(b); }

std::string newUUIDString() {
  std::random_device rd;
  uint8_t b[16];
  for (auto& x : b) x = static_cast<uint8_t>(rd());
  // Marks the random bytes as a version 4 UUID: the high half of byte 6 becomes 4 (0xA7 gives
  // 0x47) and the top two bits of byte 8 become 10 (0xFF gives 0xBF).
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  return Format("%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1], b[2], b[3], b[4],
                b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

// A function-local static exists from its first use, so a kind built during static initialization
// can already register. The list holds bare pointers and nothing takes one out, so a kind must
// live as long as the program.
std::vector<ZELO_FolderSetKind*>& allKinds() {
  static std::vector<ZELO_FolderSetKind*> kinds;
  return kinds;
}
std::mutex& allKindsMutex() {
  static std::mutex m;
  return m;
}

}  // namespace

ZELO_FolderSetServices& ZELO_FolderSetServices::shared() {
  static ZELO_FolderSetServices services;
  return services;
}

// ===================================================================================================
// The registry of a kind

ZELO_FolderSetKind::ZELO_FolderSetKind(std::string className, const std::string& superclass, Maker make,
                                       std::function<std::vector<ZELO_FolderSetPtr>()> makeDefaults)
    : className_(std::move(className)), make_(std::move(make)), makeDefaults_(std::move(makeDefaults)) {
  zelo::archive::ClassInfo info;
  info.name = className_;
  info.superclass = superclass;
  info.supportsSecureCoding = true;
  // Both closures keep this, so a kind must not be moved or destroyed once it is registered. A set
  // whose initWithCoder fails is answered as null.
  info.make = [this] { return zelo::archive::CodablePtr(makeEmpty()); };
  info.decode = [this](KeyedUnarchiver& coder) -> zelo::archive::CodablePtr {
    auto s = makeEmpty();
    if (!s->initWithCoder(coder)) return nullptr;
    return s;
  };
  zelo::archive::ClassRegistry::shared().add(std::move(info));
  std::lock_guard g(allKindsMutex());
  allKinds().push_back(this);
}

// Runs inside call_once and so must not reach folderSets() again, which would wait on itself. For
// that reason it assigns sets_ directly rather than through setFolderSets, and makeDefaults_ must
// not call setName or validateName.
void ZELO_FolderSetKind::load() {
  const Value stored = zelo::Settings::standard().valueForKey(className_);
  const zelo::Data* data = stored.asData();
  std::vector<ZELO_FolderSetPtr> sets;
  // Defaults are used only when nothing is stored. Stored data that yields no sets gives an empty
  // registry.
  if (data && !data->empty()) sets = folderSetsFromSavedData();
  else if (makeDefaults_) sets = makeDefaults_();
  {
    std::lock_guard g(copyMutex_);
    sets_ = std::move(sets);
  }
  // A write to the kind's settings key calls the observers with the sets in memory. It does not
  // read them back; updateFromSavedData does that.
  settingsObservation_ = zelo::observe(zelo::Settings::standard(), className_, [this](const zelo::Change& c) {
    if (!c.isPrior) updateFolderSets();
  });
}

std::vector<ZELO_FolderSetPtr>& ZELO_FolderSetKind::folderSetsPrivate() {
  std::call_once(loadOnce_, [this] { load(); });
  return sets_;
}

// The vector is a copy but the sets in it are shared, so a caller may iterate while the registry
// changes, yet sees later changes to each set.
std::vector<ZELO_FolderSetPtr> ZELO_FolderSetKind::folderSets() {
  folderSetsPrivate();
  std::lock_guard g(copyMutex_);
  return sets_;
}

void ZELO_FolderSetKind::setFolderSets(std::vector<ZELO_FolderSetPtr> sets) {
  // Loads first, or a later first load would overwrite the sets given here.
  folderSetsPrivate();
  // Announced, so that a list on show follows sets read back from the settings store.
  willChangeValueForKey("folderSets");
  {
    // The lock covers only the assignment. Whoever hears the announcement may call folderSets(),
    // which takes the same non-recursive mutex.
    std::lock_guard g(copyMutex_);
    sets_ = std::move(sets);
  }
  didChangeValueForKey("folderSets");
}

void ZELO_FolderSetKind::addFolderSet(const ZELO_FolderSetPtr& set) {
  if (!set) return;
  folderSetsPrivate();
  // The name is made unique before the set joins the list, so readers never find two equal names
  // through this call. With "Proofs" present, a second "Proofs" enters as "Proofs 1". The save
  // that setName requests and the one below fall into one burst.
  set->setName(validateName(set->name()));
  willChangeValueForKey("folderSets");
  {
    std::lock_guard g(copyMutex_);
    sets_.push_back(set);
  }
  didChangeValueForKey("folderSets");
  saveFolderSets();
}

void ZELO_FolderSetKind::removeFolderSet(const ZELO_FolderSetPtr& set) {
  if (!set) return;
  folderSetsPrivate();
  Logger::setDebug(Format("%s:sender %@", "+[ZELO_FolderSet removeFolderSet:]", set->description()));
  willChangeValueForKey("folderSets");
  {
    std::lock_guard g(copyMutex_);
    // Matches by isEqual, not by pointer, so another object of the same name, such as a copy, also
    // removes the registered set.
    std::erase_if(sets_, [&](const ZELO_FolderSetPtr& s) { return set->isEqual(*s); });
  }
  didChangeValueForKey("folderSets");
  saveFolderSets();
}

ZELO_FolderSetPtr ZELO_FolderSetKind::folderSetWithName(const std::string& name) {
  for (const auto& s : folderSets())
    if (equalIgnoringCase(s->name(), name)) return s;
  return nullptr;
}

std::vector<ZELO_FolderSetPtr> ZELO_FolderSetKind::enabledFolders() {
  std::vector<ZELO_FolderSetPtr> out;
  for (const auto& s : folderSets())
    if (s->enabled()) out.push_back(s);
  return out;
}

// Tries candidates until none clashes, ignoring case. With "Proofs" and "Proofs 1" taken, "Proofs"
// becomes "Proofs 1", then the trailing number is raised and "Proofs 2" is returned. An empty
// registry returns the name unchanged.
std::string ZELO_FolderSetKind::validateName(const std::string& name, const ZELO_FolderSet* self) {
  const auto sets = folderSets();
  if (sets.empty()) return name;
  static const std::regex trailingNumber(" ([0-9]+)$");
  std::string candidate = name;
  for (;;) {
    auto clash = std::find_if(sets.begin(), sets.end(), [&](const ZELO_FolderSetPtr& s) {
      return s.get() != self && equalIgnoringCase(s->name(), candidate);
    });
    if (clash == sets.end()) return candidate;
    long long n = 1;
    std::smatch m;
    if (std::regex_search(candidate, m, trailingNumber)) {
      errno = 0;
      long long digits = std::strtoll(m[1].str().c_str(), nullptr, 10);
      // A number that is too large is kept as part of the name and a new one is appended: "Job
      // 2147483647" becomes "Job 2147483647 1". Leading zeros are lost when counting up: "Job 007"
      // becomes "Job 8".
      if (errno != ERANGE && digits < INT32_MAX) {
        n = digits + 1;
        candidate.erase(static_cast<size_t>(m.position(0)));
      }
    }
    candidate += Format(" %lld", n);
  }
}

// The class name in the key keeps the bursts of different kinds apart; without it, one kind's
// request could replace another's. The flag is checked again when the delay ends, because
// savePendingFolderSets may have written in the meantime.
void ZELO_FolderSetKind::saveFolderSets() {
  savePending_ = true;
  WENDRO_Coalesce::runOnceForKeyAfterWaiting("saveFolderSets:" + className_, dispatch::Queue::main(), 0.5, [this] {
    if (savePending_) saveNow();
  });
}

void ZELO_FolderSetKind::savePendingFolderSets() {
  if (savePending_) saveNow();
}

void ZELO_FolderSetKind::saveAllPendingFolderSets() {
  std::vector<ZELO_FolderSetKind*> kinds;
  {
    // The list is copied so that the lock is not held while the kinds write. The constructor of a
    // kind takes the same mutex.
    std::lock_guard g(allKindsMutex());
    kinds = allKinds();
  }
  for (auto* k : kinds) k->savePendingFolderSets();
}

void ZELO_FolderSetKind::saveNow() {
  // Cleared before the sets are read, so a change arriving during the write marks a new save
  // instead of being lost.
  savePending_ = false;
  Object::Array elements;
  for (const auto& s : folderSets()) elements.emplace_back(zelo::archive::CodablePtr(s));
  auto data = KeyedArchiver::archivedDataWithRootObject(Object(std::move(elements), true), true);
  // When archiving fails, the data stored earlier stays as it is.
  if (data && !data->empty()) zelo::Settings::standard().setValue(Value(std::move(*data)), className_);
}

// Changes nothing in the registry. Missing data, or data that cannot be unarchived, gives an empty
// list, the latter with a logged error.
std::vector<ZELO_FolderSetPtr> ZELO_FolderSetKind::folderSetsFromSavedData() {
  const Value stored = zelo::Settings::standard().valueForKey(className_);
  const zelo::Data* data = stored.asData();
  std::vector<ZELO_FolderSetPtr> sets;
  if (!data || data->empty()) return sets;
  zelo::Error error;
  Object root = KeyedUnarchiver::unarchivedObjectOfClasses({"NSDictionary", "NSArray", className_, "NSURL"}, *data, &error);
  if (root.isNil()) {
    Logger::setError(Format("%@", error.description()));
    return sets;
  }
  if (const auto* array = root.asArray())
    for (const Object& o : *array)
      if (auto s = o.as<ZELO_FolderSet>(); s && &s->folderSetKind() == this) sets.push_back(s);
  return sets;
}

// Nothing stored means an empty registry here; the defaults belong to the first load only.
void ZELO_FolderSetKind::updateFromSavedData() { setFolderSets(folderSetsFromSavedData()); }

void ZELO_FolderSetKind::updateFolderSets() {
  WENDRO_Coalesce::runOnceForKeyAfterWaiting("updateFolderSets:" + className_, dispatch::Queue::main(), 0.1, [this] {
    Logger::setDebug(Format("+[%@ updateFolderSets]", className_));
    std::vector<Observer> observers;
    {
      std::lock_guard g(observersMutex_);
      std::erase_if(observers_, [](const Observer& o) { return o.observer.expired(); });
      // The blocks run on a copy, outside the lock, so a block may add or remove observers. One
      // removed by an earlier block of the same round is still called if it is alive.
      observers = observers_;
    }
    const auto sets = folderSets();
    for (const auto& o : observers)
      if (auto alive = o.observer.lock()) o.block(sets);
  });
}

// An observer has one block, and adding it again replaces that block. It is held weakly, so the
// caller must keep it alive, and a block that captures it strongly would keep it from ever
// expiring. The block is not called on registration.
void ZELO_FolderSetKind::addObserver(const std::shared_ptr<void>& observer,
                                     std::function<void(const std::vector<ZELO_FolderSetPtr>&)> block) {
  if (!observer || !block) return;
  std::lock_guard g(observersMutex_);
  for (auto& o : observers_)
    if (o.observer.lock() == observer) {
      o.block = std::move(block);
      return;
    }
  observers_.push_back({observer, std::move(block)});
}

void ZELO_FolderSetKind::removeObserver(const std::shared_ptr<void>& observer) {
  std::lock_guard g(observersMutex_);
  std::erase_if(observers_, [&](const Observer& o) { return o.observer.expired() || o.observer.lock() == observer; });
}

// ===================================================================================================
// A set

ZELO_FolderSetKind& ZELO_FolderSet::kind() {
  // The constructor is protected, so the set is built with new here, where make_shared could not
  // reach it. No defaults are given, so this kind starts empty when nothing is stored.
  static ZELO_FolderSetKind k(kClassName, "NSObject", [] { return ZELO_FolderSetPtr(new ZELO_FolderSet()); });
  return k;
}

std::shared_ptr<ZELO_FolderSet> ZELO_FolderSet::makeWithNameURL(const std::string& name, const Url& url) {
  return makeOfKind<ZELO_FolderSet>(name, url);
}

std::shared_ptr<ZELO_FolderSet> ZELO_FolderSet::makeWithName(const std::string& name) {
  const char* home = std::getenv("HOME");
  return makeWithNameURL(name, Url::fileURLWithPath(std::string(home ? home : "") + "/Desktop", true));
}

ZELO_FolderSet::~ZELO_FolderSet() = default;

// Fills the fields without a uniqueness check, bookmark, announcement or save, so a set can be
// built without touching the registry.
void ZELO_FolderSet::initWithNameURL(const std::string& name, const Url& url) {
  name_ = name;
  url_ = url;
}

void ZELO_FolderSet::setName(const std::string& name) {
  // Announced whether or not it was made unique: whoever shows the name shows the one kept.
  const std::string unique = folderSetKind().validateName(name, this);
  willChangeValueForKey("name");
  name_ = unique;
  didChangeValueForKey("name");
  folderSetKind().saveFolderSets();
}

Url ZELO_FolderSet::URL() const {
  if (bookmark()) resolveBookmark();
  return url_;
}

void ZELO_FolderSet::setURL(const Url& url) {
  willChangeValueForKey("URL");
  // The folder is stored first because bookmarkData() makes the bookmark from url_.
  url_ = url;
  auto volume = WENDRO_Extras_NSURL::volumeURL(url);
  // A folder on the local volume needs no bookmark, so an old one is dropped. If the volume is
  // unknown, a bookmark is tried; if none can be made, the set is left without one.
  if (volume && volume->path() == WENDRO_Extras_NSURL::localVolumeURL().path()) setBookmark(std::nullopt);
  else setBookmark(bookmarkData());
  didChangeValueForKey("URL");
  folderSetKind().saveFolderSets();
}

std::optional<zelo::Data> ZELO_FolderSet::bookmarkData() const {
  auto data = MyBookmarkDataKit::bookmarkForURL(url_.path());
  if (!data)
    Logger::setError(Format("%@", zelo::Error(zelo::kCocoaErrorDomain, 260,
                                              Format("No bookmark can be made for \"%@\".", url_.path()))
                                      .description()));
  return data;
}

void ZELO_FolderSet::resolveBookmark() const {
  auto data = bookmark();
  if (!data) return;
  bool stale = false;
  auto resolved = MyBookmarkDataKit::urlForBookmark(*data, &stale);
  // The folder is read every few seconds: what its bookmark says is told once while it stands.
  auto& conditions = ZELO_Conditions::shared();
  const std::string unresolved = "bookmark unresolved:" + url_.path(), elsewhere = "bookmark elsewhere:" + url_.path();
  if (!resolved) {
    conditions.begin(unresolved, [&] {
      Logger::setError(Format("%@", zelo::Error(zelo::kCocoaErrorDomain, 259,
                                                Format("The bookmark of \"%@\" could not be resolved.", url_.path()))
                                        .description()));
    });
    return;
  }
  conditions.end(unresolved);
  // Compares the paths as text, without touching the disk: "/Volumes/Jobs/./In" equals
  // "/Volumes/Jobs/In", but a symbolic link and its target count as different.
  if (fs::path(*resolved).lexically_normal() != fs::path(url_.path()).lexically_normal())
    conditions.begin(elsewhere, [&] {
      Logger::setError(Format("resolved a different URL %@ than expected %@",
                              Url::fileURLWithPath(*resolved).description(), url_.description()));
    });
  else
    conditions.end(elsewhere);
}

std::optional<zelo::Data> ZELO_FolderSet::bookmark() const {
  std::lock_guard g(mutex_);
  return bookmark_;
}
void ZELO_FolderSet::setBookmark(std::optional<zelo::Data> bookmark) {
  std::lock_guard g(mutex_);
  bookmark_ = std::move(bookmark);
}
Value::Dict ZELO_FolderSet::properties() const {
  std::lock_guard g(mutex_);
  return properties_;
}
// Replaces the whole dictionary, "enabled" included, without announcing or saving; setEnabled does
// both.
void ZELO_FolderSet::setProperties(Value::Dict properties) {
  std::lock_guard g(mutex_);
  properties_ = std::move(properties);
}

// Made at the first request, on the main queue, so that two threads cannot each make one. It is
// neither archived nor copied, so a set read back from the settings gets a new one.
std::string ZELO_FolderSet::uuid() {
  WENDRO_Dispatch::performSyncOnMainQueue([this] {
    if (!uuid_) uuid_ = newUUIDString();
  });
  return *uuid_;
}

bool ZELO_FolderSet::enabled() const {
  std::lock_guard g(mutex_);
  auto it = properties_.find(kEnabled);
  // A missing value, or one that is not a boolean, counts as disabled, so a new set is off until
  // it is enabled.
  return it != properties_.end() && it->second.asBool().value_or(false);
}

void ZELO_FolderSet::setEnabled(bool enabled) {
  // Setting the present value again neither announces nor saves.
  if (this->enabled() == enabled) return;
  ZELO_FolderSetKind& k = folderSetKind();
  k.willChangeValueForKey("enabledFolders");
  {
    // Released before the announcement, since whoever hears it may call enabled(), which takes
    // this mutex.
    std::lock_guard g(mutex_);
    properties_[kEnabled] = Value(enabled);
  }
  k.didChangeValueForKey("enabledFolders");
  k.saveFolderSets();
}

void ZELO_FolderSet::reveal() {
  const std::string path = URL().path();
  std::error_code ec;
  auto& services = ZELO_FolderSetServices::shared();
  // With the error code, a path that cannot be examined counts as no folder and leads to the beep
  // instead of an exception.
  if (fs::is_directory(path, ec)) {
    if (services.reveal) services.reveal(path);
    else Logger::setError(Format("No file viewer to show %@", path));
  } else if (services.beep) {
    services.beep();
  }
}

void ZELO_FolderSet::choose(QWidget* senderWindow) {
  Value::Dict options{{"message", Value(Format("Choose a Folder for '%@'", name_))},
                      {"canChooseFiles", Value(false)},
                      {"canChooseDirectories", Value(true)},
                      {"canCreateDirectories", Value(true)},
                      {"allowsMultipleSelection", Value(false)},
                      {"allowedFileTypes", Value(Value::Array{Value(WENDRO_Extras_NSURL::kUTTypeFolder)})}};
  if (!url_.empty()) options["directoryURL"] = Value(url_.path());
  auto& services = ZELO_FolderSetServices::shared();
  // The panel may outlast the set. The weak pointer lets a late reply find it gone and do nothing;
  // it requires the set to be owned by a shared_ptr.
  std::weak_ptr<ZELO_FolderSet> weak = weak_from_this();
  auto chosen = [weak](int64_t response, const std::vector<std::string>& paths) {
    auto self = weak.lock();
    if (!self || response != 1 || paths.empty()) return;
    self->setURL(Url::fileURLWithPath(paths.front(), true));
  };
  // The panel on the window is used only if there is both a window and a service for it; otherwise
  // the free-standing panel is tried.
  if (senderWindow && services.openPanelOnWindow) return services.openPanelOnWindow(options, senderWindow, chosen);
  if (!services.openPanel) {
    Logger::setError(Format("No open panel to choose a folder for %@", description()));
    return;
  }
  services.openPanel(options, chosen);
}

// Equal means the same name, ignoring case, with the other set of this class or a subclass of it.
// Folder and properties do not count.
bool ZELO_FolderSet::isEqual(const ZELO_FolderSet& other) const {
  if (&other == this) return true;
  if (!zelo::archive::ClassRegistry::shared().isKindOf(other.archiveClassName(), archiveClassName())) return false;
  return equalIgnoringCase(name_, other.name_);
}

// Built from the lowered name so that sets equal by isEqual hash alike. Renaming a set changes its
// hash, so it must not be renamed while it is a key in a hashed container.
size_t ZELO_FolderSet::hash() const { return std::hash<std::string>()(lowercased(name_)); }

std::string ZELO_FolderSet::description() const {
  return Format("%@{name='%@';path='%@'}", archiveClassName(), name_, url_.path());
}

// makeEmpty gives the copy the kind of the original. The name is carried over as it is, and
// becomes unique only when addFolderSet takes the copy in. Bookmark and uuid are not carried over.
ZELO_FolderSetPtr ZELO_FolderSet::copy() const {
  auto c = folderSetKind().makeEmpty();
  c->initWithNameURL(name_, url_);
  c->setProperties(properties());
  return c;
}

void ZELO_FolderSet::encodeWithCoder(KeyedArchiver& coder) const {
  coder.encodeObject(Object(Value(properties())).setMutable(true), kKeyProperties);
  coder.encodeObject(Object(name_), kKeyName);
  coder.encodeObject(Object(URL()), kKeyURL);
  // No bookmark is written as the platform writes a nil object: the key with a null reference.
  auto b = bookmark();
  coder.encodeObject(b ? Object(Value(std::move(*b))) : Object(), kKeyBookmark);
}

bool ZELO_FolderSet::initWithCoder(KeyedUnarchiver& coder) {
  Object props = coder.decodeObjectOfClasses({"NSDictionary", "NSMutableDictionary"}, kKeyProperties);
  Object name = coder.decodeObjectOfClass("NSString", kKeyName);
  Object url = coder.decodeObjectOfClass("NSURL", kKeyURL);
  Object bookmark = coder.decodeObjectOfClass("NSData", kKeyBookmark);
  // Checked before any field is written, so a failed decode leaves the set as it was.
  if (coder.error()) return false;
  // The fields are written directly. setName would ask the registry for its sets while load() may
  // still be decoding them, and would wait on itself. A value that is absent leaves its field at
  // the default.
  if (auto v = props.toValue(); v && v->asDict()) properties_ = *v->asDict();
  if (const std::string* s = name.asString()) name_ = *s;
  if (const Url* u = url.asUrl()) url_ = *u;
  if (const Value* v = bookmark.asValue(); v && v->asData()) bookmark_ = *v->asData();
  return true;
}
