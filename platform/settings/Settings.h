#pragma once
// The per-user settings store: defaults registered at start-up, the user's own values in a property
// list under $XDG_CONFIG_HOME (written atomically after every change), and a change announcement per
// key through Observable. A key without a value reads as NO, 0, an empty text or an empty dictionary.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/Observable.h"
#include "platform/plist/Value.h"

namespace zelo {

class Settings : public Observable {
 public:
  // The store at path; the file is read now when it exists.
  explicit Settings(std::string path);

  // The process-wide store, at $XDG_CONFIG_HOME/zelo-halden/settings.plist (~/.config when unset).
  static Settings& standard();
  static std::string defaultDirectory();

  // Points the store at the settings file in folder and reads it; registered defaults are dropped.
  // Observers stay attached. For tests, which keep their settings in a temporary folder.
  void pointAt(const std::string& folder);
  std::string path() const;

  // Merged over earlier defaults; never written to the file.
  void registerDefaults(const Value::Dict& defaults);

  // The user's value, else the registered default, else null.
  Value valueForKey(std::string_view key) const;
  bool boolForKey(std::string_view key) const;
  int64_t integerForKey(std::string_view key) const;
  double doubleForKey(std::string_view key) const;
  std::string stringForKey(std::string_view key) const;
  Value::Dict dictionaryForKey(std::string_view key) const;
  Value::Array arrayForKey(std::string_view key) const;
  std::optional<Date> dateForKey(std::string_view key) const;

  // Stores the value (null removes it) and announces the change of key on the calling thread.
  void setValue(const Value& v, std::string_view key);
  void removeObjectForKey(std::string_view key) { setValue(Value(), key); }

 private:
  void load();    // with mutex_ held
  bool save();    // with mutex_ held

  mutable std::mutex mutex_;
  std::string path_;
  Value::Dict defaults_;
  Value::Dict values_;
};

}  // namespace zelo
