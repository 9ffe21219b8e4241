#pragma once
// Key-value observation: an Observable announces that a key will change and did change; observe()
// returns a token whose destruction ends the observation. Either side may go away first.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zelo {

struct Change {
  std::string key;
  bool isPrior = false;  // true for the "will change" announcement
};

class ObservationToken;

class Observable {
 public:
  Observable();
  virtual ~Observable();
  Observable(const Observable&) = delete;
  Observable& operator=(const Observable&) = delete;

  void willChangeValueForKey(std::string_view key);
  void didChangeValueForKey(std::string_view key);

  struct Registry;

 private:
  friend class ObservationToken;
  friend ObservationToken observe(Observable& obj, std::string key, std::function<void(const Change&)> fn,
                                  bool prior);
  std::shared_ptr<Registry> registry_;
};

class ObservationToken {
 public:
  ObservationToken() = default;
  ObservationToken(ObservationToken&&) noexcept = default;
  ObservationToken& operator=(ObservationToken&& o) noexcept;
  ~ObservationToken();
  void invalidate();
  explicit operator bool() const { return entry_ != nullptr; }

  struct Entry;

 private:
  friend ObservationToken observe(Observable& obj, std::string key, std::function<void(const Change&)> fn,
                                  bool prior);
  std::weak_ptr<Observable::Registry> registry_;
  std::shared_ptr<Entry> entry_;
};

// Calls fn after each change of key on obj ("" observes every key); with prior, also before it.
// fn runs on the thread that made the change.
ObservationToken observe(Observable& obj, std::string key, std::function<void(const Change&)> fn,
                         bool prior = false);

}  // namespace zelo
