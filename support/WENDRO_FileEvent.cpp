/*
 * Turns change reports from a file event stream into calls of a replaceable block. The stream's
 * callback reaches the object through a weak reference, and handleFileEventpaths then queues the
 * current block on the object's serial queue. Starting and stopping run on that same queue, so
 * they take effect in the order they were requested and do not overlap a delivery. Objects have to
 * come from the make functions, which fill in the weak reference the callback depends on.
 */
#include "support/WENDRO_FileEvent.h"

#include <sys/stat.h>

#include "platform/base/Format.h"
#include "platform/base/Log.h"
#include "platform/plist/Value.h"
#include "support/WENDRO_Dispatch.h"

namespace {
constexpr const char* kClassName = "WENDRO_FileEvent";

std::string describePaths(const std::vector<std::string>& paths) {
  zelo::Value a = zelo::Value::array();
  for (const auto& p : paths) a.push(p);
  return a.description();
}

std::string describeFlags(const WENDRO_FileEvent::Flags& flags) {
  // Keeps an absent flag list, as in the event sent at start, distinct from an empty one in the
  // log.
  if (!flags) return "(null)";
  zelo::Value a = zelo::Value::array();
  for (uint32_t f : *flags) a.push(static_cast<uint64_t>(f));
  return a.description();
}
}  // namespace

WENDRO_FileEvent::WENDRO_FileEvent(const std::vector<std::string>& paths, double latency) : observedPaths_(paths) {
  uint32_t flags = fsevents::kCreateFlagUseCFTypes | fsevents::kCreateFlagNoDefer;
  // One existing path that is not a folder is enough to ask for events per file. A path that does
  // not exist yet has no influence.
  for (const auto& p : observedPaths_) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      flags |= fsevents::kCreateFlagFileEvents;
      break;
    }
  }
  // The callback captures the shared holder, not this, so the stream does not keep the object
  // alive. The holder is still empty here, because no shared_ptr owns the object during
  // construction; a weak_ptr copied now would stay empty.
  auto context = context_;
  eventStream_ = std::make_unique<fsevents::Stream>(
      [context](const std::vector<std::string>& p, const std::vector<uint32_t>& f, const std::vector<uint64_t>&) {
        fileEventCallback(*context, p, f);
      },
      observedPaths_, latency, flags);
}

std::shared_ptr<WENDRO_FileEvent> WENDRO_FileEvent::makeWithObservedPathsLatency(const std::vector<std::string>& paths,
                                                                               double latency) {
  std::shared_ptr<WENDRO_FileEvent> e(new WENDRO_FileEvent(paths, latency));
  *e->context_ = e;
  return e;
}

std::shared_ptr<WENDRO_FileEvent> WENDRO_FileEvent::makeWithObservedPaths(const std::vector<std::string>& paths) {
  return makeWithObservedPathsLatency(paths, 0.5);
}

std::shared_ptr<WENDRO_FileEvent> WENDRO_FileEvent::makeWithObservedPath(const std::string& path) {
  return makeWithObservedPathsLatency({path}, 0.5);
}

WENDRO_FileEvent::~WENDRO_FileEvent() {
  // Stopped and invalidated before it goes: no callback can begin once this returns, and one that is
  // running holds the object through its own reference.
  if (eventStream_) {
    eventStream_->stop();
    eventStream_->invalidate();
  }
}

dispatch::QueuePtr WENDRO_FileEvent::eventQueue() {
  // The queue is attached to the stream in the same single step that makes it. setRun comes
  // through here first, so the stream has its queue before it is started.
  std::call_once(queueOnce_, [this] {
    std::string first = observedPaths_.empty() ? std::string() : observedPaths_.front();
    eventQueue_ = WENDRO_Dispatch::dispatchQueueSerialWithDebugLabel(zelo::Format("%@.%@", kClassName, first));
    eventStream_->setDispatchQueue(eventQueue_);
  });
  return eventQueue_;
}

void WENDRO_FileEvent::setRun(bool run) {
  std::weak_ptr<WENDRO_FileEvent> weak = weak_from_this();
  // The weak capture lets a pending request lapse if the object goes first. isRunning changes only
  // when this block has run, not when setRun returns.
  eventQueue()->async([weak, run] {
    auto self = weak.lock();
    if (!self) return;
    bool value = run;
    if (run) {
      if (self->eventStream_->start()) {
        // This only queues the event block behind the current one, so by the time it runs run_ has
        // been stored and isRunning gives true.
        self->handleFileEventpaths(self->observedPaths_, std::nullopt);
      } else {
        zelo::platformLog(zelo::Format("FAILED to start monitoring %@", describePaths(self->observedPaths_)));
        value = false;
      }
    } else if (self->run_.load()) {
      self->eventStream_->stop();
    }
    self->run_.store(value);
  });
}

void WENDRO_FileEvent::setEventBlock(EventBlock block) {
  std::lock_guard g(blockMutex_);
  eventBlock_ = std::move(block);
}

WENDRO_FileEvent::EventBlock WENDRO_FileEvent::eventBlock() const {
  std::lock_guard g(blockMutex_);
  return eventBlock_;
}

void WENDRO_FileEvent::handleFileEventpaths(const std::vector<std::string>& paths, const Flags& flags) {
  zelo::platformLog(zelo::Format("%s:%@ %@", __func__, describePaths(paths), describeFlags(flags)));
  // The block is copied out under the lock and called without it, so it may itself call
  // setEventBlock. A batch already queued keeps the block that was set when it was handled.
  EventBlock block = eventBlock();
  if (!block) return;
  eventQueue()->async([block, paths, flags] { block(paths, flags); });
}

void WENDRO_FileEvent::fileEventCallback(const std::weak_ptr<WENDRO_FileEvent>& context,
                                         const std::vector<std::string>& paths, const std::vector<uint32_t>& flags) {
  auto self = context.lock();
  if (!self) return;
  self->handleFileEventpaths(paths, Flags(flags));
}
