/*
 * Delivers key changes to observers held in a registry that the object owns and its tokens
 * reference weakly. announce copies the matching entries under the registry mutex, then runs each
 * callback under that entry's own mutex, so callbacks may add or end observations.
 */
#include "platform/base/Observable.h"

#include <algorithm>

namespace zelo {

struct ObservationToken::Entry {
  std::string key;
  bool prior;
  std::function<void(const Change&)> fn;
  // Recursive so that fn can invalidate its own token without deadlocking.
  std::recursive_mutex m;  // held while fn runs, so that ending the observation waits for a call in flight
  bool alive = true;
};

struct Observable::Registry {
  std::mutex m;
  std::vector<std::shared_ptr<ObservationToken::Entry>> entries;
};

Observable::Observable() : registry_(std::make_shared<Registry>()) {}
Observable::~Observable() = default;

namespace {
void announce(Observable::Registry& r, std::string_view key, bool prior) {
  std::vector<std::shared_ptr<ObservationToken::Entry>> es;
  {
    std::lock_guard g(r.m);
    for (auto& e : r.entries)
      if ((e->key.empty() || e->key == key) && (!prior || e->prior)) es.push_back(e);
  }
  Change c{std::string(key), prior};
  for (auto& e : es) {
    std::lock_guard g(e->m);
    // The observation may have ended between the copy and this call.
    if (e->alive) e->fn(c);
  }
}
}  // namespace

void Observable::willChangeValueForKey(std::string_view key) { announce(*registry_, key, true); }
void Observable::didChangeValueForKey(std::string_view key) { announce(*registry_, key, false); }

ObservationToken observe(Observable& obj, std::string key, std::function<void(const Change&)> fn, bool prior) {
  ObservationToken t;
  t.entry_ = std::make_shared<ObservationToken::Entry>();
  t.entry_->key = std::move(key);
  t.entry_->prior = prior;
  t.entry_->fn = std::move(fn);
  t.registry_ = obj.registry_;
  std::lock_guard g(obj.registry_->m);
  obj.registry_->entries.push_back(t.entry_);
  return t;
}

void ObservationToken::invalidate() {
  if (!entry_) return;
  {
    // Released before the registry mutex is taken. A callback holds its entry's mutex and may then
    // take the registry's, so taking an entry's mutex while holding the registry's could deadlock.
    std::lock_guard g(entry_->m);
    entry_->alive = false;
  }
  // Fails once the Observable is gone, when there is no list left to leave.
  if (auto r = registry_.lock()) {
    std::lock_guard g(r->m);
    r->entries.erase(std::remove(r->entries.begin(), r->entries.end(), entry_), r->entries.end());
  }
  // Dropped outside the registry lock, since the last reference destroys fn and whatever it
  // captured.
  entry_.reset();
  registry_.reset();
}

ObservationToken& ObservationToken::operator=(ObservationToken&& o) noexcept {
  if (this != &o) {
    invalidate();
    registry_ = std::move(o.registry_);
    entry_ = std::move(o.entry_);
  }
  return *this;
}

ObservationToken::~ObservationToken() { invalidate(); }

}  // namespace zelo
