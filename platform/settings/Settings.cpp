#include "platform/settings/Settings.h"
#include "platform/base/Log.h"
#include "platform/base/Numbers.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace zelo {

namespace fs = std::filesystem;

namespace {
constexpr const char* kFileName = "settings.plist";

// Texts read as the platform's settings read them: "YES"/"true" or a leading non-zero number.
std::optional<int64_t> leadingInteger(const std::string& s) {
  const char* p = s.c_str();
  char* end = nullptr;
  long long v = std::strtoll(p, &end, 10);
  if (end == p) return std::nullopt;
  return v;
}
}  // namespace

Settings::Settings(std::string path) : path_(std::move(path)) {
  std::lock_guard g(mutex_);
  load();
}

std::string Settings::defaultDirectory() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::string base;
  if (xdg && *xdg == '/') base = xdg;
  else {
    const char* home = std::getenv("HOME");
    base = std::string(home && *home ? home : "/tmp") + "/.config";
  }
  return base + "/zelo-halden";
}

Settings::~Settings() {
  if (watch_) watch_->cancel();
}

Settings& Settings::standard() {
  static Settings* s = new Settings(defaultDirectory() + "/" + kFileName);
  return *s;
}

void Settings::pointAt(const std::string& folder) {
  std::lock_guard g(mutex_);
  path_ = folder + "/" + kFileName;
  defaults_.clear();
  values_.clear();
  load();
}

std::string Settings::path() const {
  std::lock_guard g(mutex_);
  return path_;
}

bool Settings::Stamp::operator==(const Stamp& o) const {
  return exists == o.exists && device == o.device && inode == o.inode && size == o.size &&
         modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec &&
         changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec;
}

Settings::Stamp Settings::stampNow() const {
  Stamp s;
  struct stat st;
  if (::stat(path_.c_str(), &st) != 0) return s;
  s.exists = true;
  s.device = st.st_dev;
  s.inode = st.st_ino;
  s.size = st.st_size;
  s.modified = st.st_mtim;
  s.changed = st.st_ctim;
  return s;
}

void Settings::keepAside(const std::string& why) {
  // Kept aside rather than overwritten by the next save, so that nothing the operator set is lost.
  std::error_code ec;
  std::string aside = path_ + ".unreadable";
  fs::rename(path_, aside, ec);
  logLine("settings: " + path_ + " could not be read (" + why + "); moved to " + aside);
  unreadable_.reset();
  seen_ = stampNow();
}

void Settings::load() {
  unreadable_.reset();
  seen_ = stampNow();
  if (!seen_.exists) return;
  Error err;
  auto v = readPlistFile(path_, &err);
  if (v && v->isDict()) {
    values_ = *v->asDict();
    return;
  }
  keepAside(err.localizedDescription);
}

std::vector<std::string> Settings::refresh(bool aboutToWrite) {
  const Stamp now = stampNow();
  // Removed by another program: what this store holds is written again at its next change.
  if (now == seen_ || !now.exists) return {};
  Error err;
  auto v = readPlistFile(path_, &err);
  if (!v || !v->isDict()) {
    // Perhaps half written: read again at the next look, and kept aside once it stays so.
    if (aboutToWrite || (unreadable_ && *unreadable_ == now)) keepAside(err.localizedDescription);
    else unreadable_ = now;
    return {};
  }
  unreadable_.reset();
  seen_ = now;
  const Value::Dict& read = *v->asDict();
  std::vector<std::string> changed;
  for (const auto& [k, value] : read)
    if (auto it = values_.find(k); it == values_.end() || !(it->second == value)) changed.push_back(k);
  for (const auto& [k, value] : values_)
    if (!read.count(k)) changed.push_back(k);
  values_ = read;
  if (!changed.empty()) {
    std::string list;
    for (const auto& k : changed) list += (list.empty() ? "" : ", ") + k;
    logLine("settings: " + path_ + " was changed by another program and is read again (" + list + ")");
  }
  return changed;
}

void Settings::announceOutside(const std::vector<std::string>& keys) {
  for (const auto& k : keys) {
    willChangeValueForKey(k);
    didChangeValueForKey(k);
  }
}

std::vector<std::string> Settings::reloadIfChanged() {
  std::vector<std::string> keys;
  {
    std::lock_guard g(mutex_);
    keys = refresh(false);
  }
  announceOutside(keys);
  return keys;
}

void Settings::watchForChanges(dispatch::QueuePtr q, double seconds) {
  if (watch_) watch_->cancel();
  // Ends with the next call to watchForChanges; the process-wide store lives as long as the process.
  watch_ = dispatch::TimerSource::make(std::move(q), seconds, seconds, [this] { reloadIfChanged(); });
}

bool Settings::save() {
  std::error_code ec;
  fs::create_directories(fs::path(path_).parent_path(), ec);
  Error err;
  const Value all(values_);
  if (!writePlistFile(all, path_, PlistFormat::XML, &err)) {
    // Told once while it stands: every change tries again, and a station changes settings at each print.
    if (!unwritable_)
      logLine("settings: " + path_ + " could not be written (" + err.localizedDescription + "); tried again at each change");
    unwritable_ = true;
    return false;
  }
  if (unwritable_) logLine("settings: " + path_ + " is written again");
  unwritable_ = false;
  // Another program may have put its file there since the rename: the file is taken as seen only when
  // it holds what was written, else it is read at the next look.
  const Stamp now = stampNow();
  const auto there = readRegularFile(path_, kMaxPlistFileSize);
  const auto wrote = writePlist(all, PlistFormat::XML);
  seen_ = there && wrote && *there == *wrote ? now : Stamp{};
  return true;
}

void Settings::registerDefaults(const Value::Dict& defaults) {
  std::lock_guard g(mutex_);
  for (auto& [k, v] : defaults) defaults_[k] = v;
}

Value Settings::valueForKey(std::string_view key) const {
  std::lock_guard g(mutex_);
  if (auto it = values_.find(key); it != values_.end()) return it->second;
  if (auto it = defaults_.find(key); it != defaults_.end()) return it->second;
  return Value();
}

bool Settings::boolForKey(std::string_view key) const {
  Value v = valueForKey(key);
  if (auto b = v.asBool()) return *b;
  if (auto* s = v.asString()) {
    if (*s == "YES" || *s == "yes" || *s == "true" || *s == "TRUE") return true;
    auto i = leadingInteger(*s);
    return i && *i != 0;
  }
  return false;
}

int64_t Settings::integerForKey(std::string_view key) const {
  Value v = valueForKey(key);
  if (auto i = v.asInt()) return *i;
  if (auto u = v.asUInt()) return static_cast<int64_t>(*u);
  if (auto* s = v.asString()) return leadingInteger(*s).value_or(0);
  return 0;
}

double Settings::doubleForKey(std::string_view key) const {
  Value v = valueForKey(key);
  if (auto d = v.asReal()) return *d;
  if (auto* s = v.asString()) return parseReal(s->c_str());
  return 0;
}

std::string Settings::stringForKey(std::string_view key) const {
  Value v = valueForKey(key);
  if (auto* s = v.asString()) return *s;
  if (v.isNumber()) return v.description();
  return {};
}

Value::Dict Settings::dictionaryForKey(std::string_view key) const {
  Value v = valueForKey(key);
  if (auto* d = v.asDict()) return *d;
  return {};
}

Value::Array Settings::arrayForKey(std::string_view key) const {
  Value v = valueForKey(key);
  if (auto* a = v.asArray()) return *a;
  return {};
}

std::optional<Date> Settings::dateForKey(std::string_view key) const { return valueForKey(key).asDate(); }

void Settings::setValue(const Value& v, std::string_view key) {
  willChangeValueForKey(key);
  std::vector<std::string> others;
  {
    std::lock_guard g(mutex_);
    // What another program wrote stays: it is read before this change is written over it.
    others = refresh(true);
    std::erase(others, std::string(key));
    if (v.isNull()) {
      if (auto it = values_.find(key); it != values_.end()) values_.erase(it);
    } else {
      values_[std::string(key)] = v;
    }
    save();
  }
  announceOutside(others);
  didChangeValueForKey(key);
}

}  // namespace zelo
