#pragma once
// Conditions the operator is told of: a folder that cannot be made, jobs that cannot be filed, a package
// that cannot be moved. Each is told once when it begins and once when it ends, keyed by what it is
// about (a folder's path, a job's path), never once per retry or per call that meets it. The controller
// keeps its own table (a new start tells again what still stands); the hot folders share one for the
// process. Any thread.
#include <functional>
#include <mutex>
#include <set>
#include <string>

class ZELO_Conditions {
 public:
  static ZELO_Conditions& shared();
  // The condition named by key begins; true (and tell has run) only when it did not stand already.
  bool begin(const std::string& key, const std::function<void()>& tell = {});
  // The condition named by key ends; true (and tell has run) only when it stood.
  bool end(const std::string& key, const std::function<void()>& tell = {});
  bool stands(const std::string& key) const;

 private:
  mutable std::mutex mutex_;  // telling runs outside it, so that what it tells may ask again
  std::set<std::string> standing_;
};
