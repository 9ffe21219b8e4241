/*
 * Keeps one process-wide table of observers under rising ids and calls those whose name equals the
 * posted one, in order of registration. addObserver hands back a token carrying the id, and
 * invalidating the token erases that entry.
 */
#include "platform/base/NotificationCenter.h"

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

namespace zelo {

struct NotificationCenter::Impl {
  std::mutex mutex;
  // Starts at 1 because id 0 marks a token that observes nothing.
  uint64_t next = 1;
  std::map<uint64_t, std::pair<std::string, std::shared_ptr<Observer>>> observers;
};

std::shared_ptr<NotificationCenter::Impl> NotificationCenter::impl() const {
  // Allocated once and not freed, so a token destroyed during static destruction still finds the
  // table and its mutex.
  static auto* impl = new std::shared_ptr<Impl>(std::make_shared<Impl>());
  return *impl;
}

NotificationCenter& NotificationCenter::defaultCenter() {
  static auto* center = new NotificationCenter();
  return *center;
}

NotificationToken NotificationCenter::addObserver(std::string name, Observer fn) {
  auto i = impl();
  std::lock_guard g(i->mutex);
  uint64_t id = i->next++;
  i->observers.emplace(id, std::make_pair(std::move(name), std::make_shared<Observer>(std::move(fn))));
  return NotificationToken(id);
}

void NotificationCenter::remove(uint64_t id) {
  auto i = impl();
  std::lock_guard g(i->mutex);
  i->observers.erase(id);
}

void NotificationCenter::post(const Notification& n) {
  // Shared copies keep a function alive if it is removed meanwhile; it still receives this
  // notification.
  std::vector<std::shared_ptr<Observer>> calls;
  {
    auto i = impl();
    std::lock_guard g(i->mutex);
    for (auto& [id, entry] : i->observers)
      if (entry.first == n.name) calls.push_back(entry.second);
  }
  // Outside the lock: an observer may post or remove observers itself.
  for (auto& fn : calls) (*fn)(n);
}

NotificationToken::~NotificationToken() { invalidate(); }

void NotificationToken::invalidate() {
  if (id_ == 0) return;
  NotificationCenter::defaultCenter().remove(id_);
  id_ = 0;
}

}  // namespace zelo
