#pragma once
// File-system event streams in the manner of the platform's, on inotify.
//
// A stream watches a set of paths: a folder with its whole subtree (folders that appear later are
// watched as they appear), a single file, or a path that does not exist yet (its nearest existing
// folder is watched until it appears). Events are collected on the stream's dispatch queue and handed
// to the callback there in batches: with kCreateFlagNoDefer the first event after a quiet spell of at
// least the latency goes out at once and later ones wait until the latency has passed since that
// delivery; without it every batch waits the latency from its first event. Within a batch each path
// appears once, its flags combined, in the order of its first event. Without kCreateFlagFileEvents
// an event names the folder in which the change happened and carries no item flags.
//
// Time comes from dispatch::clock(). Renames of folders above a watched folder are not followed.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/dispatch/Dispatch.h"

namespace fsevents {

// Creation flags, the platform's numbers.
enum : uint32_t {
  kCreateFlagUseCFTypes = 0x1,
  kCreateFlagNoDefer = 0x2,
  kCreateFlagWatchRoot = 0x4,
  kCreateFlagIgnoreSelf = 0x8,
  kCreateFlagFileEvents = 0x10,
};

// Event flags, the platform's numbers.
enum : uint32_t {
  kEventFlagNone = 0,
  kEventFlagMustScanSubDirs = 0x1,
  kEventFlagKernelDropped = 0x4,
  kEventFlagItemCreated = 0x100,
  kEventFlagItemRemoved = 0x200,
  kEventFlagItemInodeMetaMod = 0x400,
  kEventFlagItemRenamed = 0x800,
  kEventFlagItemModified = 0x1000,
  kEventFlagItemIsFile = 0x10000,
  kEventFlagItemIsDir = 0x20000,
};

class Stream {
 public:
  using Callback = std::function<void(const std::vector<std::string>& paths, const std::vector<uint32_t>& flags,
                                      const std::vector<uint64_t>& ids)>;
  // Events from the moment of each start on; nothing is watched before start().
  Stream(Callback callback, std::vector<std::string> paths, double latency, uint32_t createFlags);
  // Stops and invalidates. A callback already running on the queue may still finish.
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  void setDispatchQueue(dispatch::QueuePtr q);
  // False without a queue or when the kernel refuses a watch instance. Starting a running stream is a
  // no-op that succeeds.
  bool start();
  // No callback starts after stop() returns; undelivered events are dropped. start() may follow.
  void stop();
  // Drops the callback for good.
  void invalidate();

  // Waits until every change the kernel has reported so far has been handed to the stream's queue.
  // The latency still applies to them. For tests, which cannot otherwise know when the kernel's
  // report has been read.
  void flushKernelEvents();

  const std::vector<std::string>& paths() const;
  uint32_t createFlags() const;

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

}  // namespace fsevents
