#include "platform/settings/Settings.h"
#include "platform/base/Numbers.h"

#include <cstdio>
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

Settings::Settings(std::string path) : path_(std::move(path)) { load(); }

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

void Settings::load() {
  std::error_code ec;
  if (!fs::exists(path_, ec)) return;
  Error err;
  auto v = readPlistFile(path_, &err);
  if (v && v->isDict()) {
    values_ = *v->asDict();
    return;
  }
  // Kept aside rather than overwritten by the next save, so that nothing the operator set is lost.
  std::string aside = path_ + ".unreadable";
  fs::rename(path_, aside, ec);
  fprintf(stderr, "settings: %s could not be read (%s); moved to %s\n", path_.c_str(),
          err.localizedDescription.c_str(), aside.c_str());
}

bool Settings::save() {
  std::error_code ec;
  fs::create_directories(fs::path(path_).parent_path(), ec);
  Error err;
  if (!writePlistFile(Value(values_), path_, PlistFormat::XML, &err)) {
    fprintf(stderr, "settings: %s could not be written (%s)\n", path_.c_str(), err.localizedDescription.c_str());
    return false;
  }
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
  {
    std::lock_guard g(mutex_);
    if (v.isNull()) {
      if (auto it = values_.find(key); it != values_.end()) values_.erase(it);
    } else {
      values_[std::string(key)] = v;
    }
    save();
  }
  didChangeValueForKey(key);
}

}  // namespace zelo
