#pragma once
// The per-user settings store: defaults registered at start-up, the user's own values in a property
// list under $XDG_CONFIG_HOME (written atomically after every change), and a change announcement per
// key through Observable. A key without a value reads as NO, 0, an empty text or an empty dictionary.
// The file is the user's too: a change another program makes to it is read again before every write
// (so that the write keeps it) and, once watchForChanges runs, within its interval, announced per key.
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/Observable.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/plist/Value.h"

namespace zelo {

class Settings : public Observable {
 public:
  // The store at path; the file is read now when it exists.
  explicit Settings(std::string path);
  ~Settings();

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

  // Reads the file again when another program changed it since it was last read or written, and
  // announces each key whose value that changed, on the calling thread; answers those keys. A file
  // that does not read is tried again at the next look, and kept aside as at the start once it has
  // stayed so for a look (or before a write would replace it).
  std::vector<std::string> reloadIfChanged();
  // Looks every `seconds` on q until the store goes (for good: the process-wide store lives as long as
  // the process). A second call replaces the first.
  void watchForChanges(dispatch::QueuePtr q, double seconds);

 private:
  struct Stamp {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{}, changed{};
    bool operator==(const Stamp& o) const;
  };
  Stamp stampNow() const;                       // with mutex_ held
  void load();                                  // with mutex_ held
  bool save();                                  // with mutex_ held
  std::vector<std::string> refresh(bool aboutToWrite);  // with mutex_ held: the keys another program changed
  void keepAside(const std::string& why);      // with mutex_ held
  void announceOutside(const std::vector<std::string>& keys);

  mutable std::mutex mutex_;
  std::string path_;
  Value::Dict defaults_;
  Value::Dict values_;
  Stamp seen_;                       // the file as this store last read or wrote it
  std::optional<Stamp> unreadable_;  // a change by another program that did not read, as it was then
  bool unwritable_ = false;          // the last write failed (told once)
  std::shared_ptr<dispatch::TimerSource> watch_;
};

}  // namespace zelo
