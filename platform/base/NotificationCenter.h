#pragma once
// Process-wide named notifications in the manner of the platform's notification centre: a poster
// names the notification and hands an object and a user-information dictionary; observers of that
// name are called synchronously on the posting thread. A token's destruction ends its observation.
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "platform/plist/Value.h"

namespace zelo {

struct Notification {
  std::string name;
  Value object;                // what the poster names (a path, an identifier), or null
  Value::Dict userInfo;
};

class NotificationToken {
 public:
  NotificationToken() = default;
  NotificationToken(NotificationToken&& o) noexcept : id_(std::exchange(o.id_, 0)) {}
  NotificationToken& operator=(NotificationToken&& o) noexcept {
    if (this != &o) {
      invalidate();
      id_ = std::exchange(o.id_, 0);
    }
    return *this;
  }
  NotificationToken(const NotificationToken&) = delete;
  NotificationToken& operator=(const NotificationToken&) = delete;
  ~NotificationToken();
  void invalidate();
  explicit operator bool() const { return id_ != 0; }

 private:
  friend class NotificationCenter;
  explicit NotificationToken(uint64_t id) : id_(id) {}
  uint64_t id_ = 0;
};

class NotificationCenter {
 public:
  using Observer = std::function<void(const Notification&)>;
  static NotificationCenter& defaultCenter();
  [[nodiscard]] NotificationToken addObserver(std::string name, Observer fn);
  void post(const Notification& n);

 private:
  friend class NotificationToken;
  NotificationCenter() = default;
  void remove(uint64_t id);
  struct Impl;
  std::shared_ptr<Impl> impl() const;
};

}  // namespace zelo
