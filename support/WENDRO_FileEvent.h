#pragma once
// Watches a set of paths and hands every batch of changes to a block on a serial queue of its own.
// Starting a watch delivers one event at once (the observed paths, no flags), so that the first scan
// needs no call of its own.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/Dispatch.h"
#include "platform/fsevents/FileEventStream.h"

class WENDRO_FileEvent : public std::enable_shared_from_this<WENDRO_FileEvent> {
 public:
  using Flags = std::optional<std::vector<uint32_t>>;
  using EventBlock = std::function<void(const std::vector<std::string>& paths, const Flags& flags)>;

  static std::shared_ptr<WENDRO_FileEvent> makeWithObservedPathsLatency(const std::vector<std::string>& paths,
                                                                        double latency);
  static std::shared_ptr<WENDRO_FileEvent> makeWithObservedPaths(const std::vector<std::string>& paths);
  static std::shared_ptr<WENDRO_FileEvent> makeWithObservedPath(const std::string& path);
  ~WENDRO_FileEvent();
  WENDRO_FileEvent(const WENDRO_FileEvent&) = delete;
  WENDRO_FileEvent& operator=(const WENDRO_FileEvent&) = delete;

  const std::vector<std::string>& observedPaths() const { return observedPaths_; }
  bool isRunning() const { return run_.load(); }
  // Takes effect on eventQueue; returns at once.
  void setRun(bool run);
  // Made on first use, labelled with the class name and the first observed path.
  dispatch::QueuePtr eventQueue();
  void setEventBlock(EventBlock block);
  EventBlock eventBlock() const;
  // One batch; on eventQueue. The block runs in a later block of that queue.
  void handleFileEventpaths(const std::vector<std::string>& paths, const Flags& flags);

  fsevents::Stream& eventStream() { return *eventStream_; }
  uint32_t creationFlags() const { return eventStream_->createFlags(); }

 private:
  WENDRO_FileEvent(const std::vector<std::string>& paths, double latency);
  static void fileEventCallback(const std::weak_ptr<WENDRO_FileEvent>& context, const std::vector<std::string>& paths,
                                const std::vector<uint32_t>& flags);

  std::vector<std::string> observedPaths_;
  std::atomic<bool> run_{false};
  std::once_flag queueOnce_;
  dispatch::QueuePtr eventQueue_;
  mutable std::mutex blockMutex_;
  EventBlock eventBlock_;
  // What the stream's callback refers to, without owning it; filled in once the object is made.
  std::shared_ptr<std::weak_ptr<WENDRO_FileEvent>> context_ = std::make_shared<std::weak_ptr<WENDRO_FileEvent>>();
  std::unique_ptr<fsevents::Stream> eventStream_;
};
