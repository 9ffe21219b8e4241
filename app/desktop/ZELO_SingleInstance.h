#pragma once
// One running copy per edition and user: a lock file in the settings folder (whatever else the
// environment holds) that the running copy holds, and a local socket beside it on which it takes the
// requests of later copies (open these job packages, come to the front, quit). The lock goes with the
// process, so a copy that crashed leaves nothing that blocks the next one.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/plist/Value.h"

class QLocalServer;

class ZELO_InstanceLock {
 public:
  static std::string lockFolder();
  // Where earlier builds kept it: $XDG_RUNTIME_DIR, when set and not lockFolder(). A copy of such a build
  // that still runs (an upgrade while it runs) holds it there.
  static std::optional<std::string> earlierLockFolder();
  explicit ZELO_InstanceLock(std::string editionId, std::string folder = lockFolder());
  ~ZELO_InstanceLock();
  ZELO_InstanceLock(const ZELO_InstanceLock&) = delete;
  ZELO_InstanceLock& operator=(const ZELO_InstanceLock&) = delete;

  const std::string& editionId() const { return editionId_; }
  std::string lockPath() const;
  std::string socketPath() const;

  // True when this process now holds the edition (the lock file names its process).
  bool tryAcquire();
  bool isHeld() const { return fd_ >= 0; }
  void release();
  // Another process holds the edition: its process identifier, as its lock file names it.
  std::optional<int64_t> runningHolder() const;

  // Serves the requests of later copies on the main thread; each gets the handler's answer.
  void listen(std::function<zelo::Value(const zelo::Value& request)> handler);
  // A request to the holder of an edition's socket; its answer, or nothing when none came in time.
  static std::optional<zelo::Value> send(const std::string& socketPath, const zelo::Value& request,
                                         int timeoutMs = 5000);

 private:
  std::string editionId_, folder_;
  int fd_ = -1;
  QLocalServer* server_ = nullptr;
};
