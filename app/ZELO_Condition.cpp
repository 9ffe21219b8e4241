/*
 * Keeps a mutex-guarded set of standing keys, so that begin and end act only on a change.
 */
#include "app/ZELO_Condition.h"

ZELO_Conditions& ZELO_Conditions::shared() {
  static ZELO_Conditions c;
  return c;
}

bool ZELO_Conditions::begin(const std::string& key, const std::function<void()>& tell) {
  {
    std::lock_guard g(mutex_);
    // Test and insert share one lock, so of two threads beginning the same key only one tells.
    if (!standing_.insert(key).second) return false;
  }
  if (tell) tell();
  return true;
}

bool ZELO_Conditions::end(const std::string& key, const std::function<void()>& tell) {
  {
    std::lock_guard g(mutex_);
    if (!standing_.erase(key)) return false;
  }
  if (tell) tell();
  return true;
}

bool ZELO_Conditions::stands(const std::string& key) const {
  std::lock_guard g(mutex_);
  return standing_.count(key) > 0;
}
