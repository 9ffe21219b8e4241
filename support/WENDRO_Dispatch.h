#pragma once
// Where work runs: serial queues that recognise themselves, the global queues, the four ways of
// submitting a block, repeating timers driven by their block's result, and call coalescing per key.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/Dispatch.h"

namespace WENDRO_Dispatch {

using dispatch::Block;
using dispatch::QueuePtr;

QueuePtr dispatchQueueSerialWithDebugLabel(const std::optional<std::string>& label);
QueuePtr dispatchQueueSerial();
QueuePtr dispatchQueueGlobalWithQOS(uint32_t qos);
QueuePtr dispatchQueueGlobal();
const void* dispatchQueueSpecificKeyIdentity();
QueuePtr mainQueue();
// A test of the queue, not of the thread.
bool isMainQueue();
// True when the calling code runs on q (only queues made above and the main queue can be recognised).
bool isCurrentQueue(const QueuePtr& q);

void performSyncOnQueue(const QueuePtr& q, const Block& b);
void performInlineOnQueue(const QueuePtr& q, const Block& b);
void performSyncOnMainQueue(const Block& b);
void performAsyncOnMainQueue(Block b);
void performAsyncGlobalQOS(uint32_t qos, Block b);
void performAsyncGlobalUserInitiated(Block b);
void performAsyncGlobal(Block b);

}  // namespace WENDRO_Dispatch

double timeIntervalFromMinutes(double minutes);
double timeIntervalFromHours(double hours);
double timeIntervalFromDays(double days);

namespace WENDRO_Timer {

// An interval block gets the receiver and returns the seconds until its next run; 0 or less ends the
// timer. The timer holds its receiver weakly: once the receiver is gone the next tick ends it.
using ErasedBlock = std::function<double(const std::shared_ptr<void>&)>;
void performAtIntervalErased(const std::shared_ptr<void>& receiver, ErasedBlock interval, dispatch::QueuePtr q,
                             ErasedBlock setup);

template <class T>
using IntervalBlock = std::function<double(const std::shared_ptr<T>&)>;

template <class T>
ErasedBlock erase(IntervalBlock<T> b) {
  if (!b) return {};
  return [b = std::move(b)](const std::shared_ptr<void>& r) { return b(std::static_pointer_cast<T>(r)); };
}

template <class T>
void performAtInterval(const std::shared_ptr<T>& receiver, IntervalBlock<T> interval, dispatch::QueuePtr q,
                       IntervalBlock<T> setup) {
  performAtIntervalErased(receiver, erase<T>(std::move(interval)), std::move(q), erase<T>(std::move(setup)));
}
template <class T>
void performAtInterval(const std::shared_ptr<T>& receiver, IntervalBlock<T> interval, dispatch::QueuePtr q) {
  performAtInterval<T>(receiver, std::move(interval), std::move(q), {});
}
template <class T>
void performAtIntervalOnMainQueue(const std::shared_ptr<T>& receiver, IntervalBlock<T> interval) {
  performAtInterval<T>(receiver, std::move(interval), dispatch::Queue::main(), {});
}
template <class T>
void performAtIntervalOnMainQueueAfterWaiting(const std::shared_ptr<T>& receiver, IntervalBlock<T> interval,
                                              double wait) {
  performAtInterval<T>(receiver, std::move(interval), dispatch::Queue::main(),
                       [wait](const std::shared_ptr<T>&) { return wait; });
}
template <class T>
void performAtIntervalOnGlobalQueue(const std::shared_ptr<T>& receiver, IntervalBlock<T> interval) {
  performAtInterval<T>(receiver, std::move(interval), dispatch::Queue::global(dispatch::QOS_CLASS_DEFAULT), {});
}
template <class T>
void performAtIntervalOnGlobalQueueAfterWaiting(const std::shared_ptr<T>& receiver, IntervalBlock<T> interval,
                                                double wait) {
  performAtInterval<T>(receiver, std::move(interval), dispatch::Queue::global(dispatch::QOS_CLASS_DEFAULT),
                       [wait](const std::shared_ptr<T>&) { return wait; });
}

}  // namespace WENDRO_Timer

namespace WENDRO_Coalesce {

enum : int64_t { kRunAtStart = 1, kRunAtEnd = 2 };

// Collapses a burst of calls under one key (process-wide, compared by equality). A nil key is refused:
// logged, and nothing is counted or scheduled. Blocks always run asynchronously on q (main when null).
void runOnceForKey(const std::optional<std::string>& key, const dispatch::QueuePtr& q, double wait, int64_t flags,
                   dispatch::Block block);
// flags 1: one run at the first call of a burst
void runOnceForKeyCollectingFor(const std::optional<std::string>& key, const dispatch::QueuePtr& q, double wait,
                                dispatch::Block block);
// flags 2: one run the wait after the burst's last call
void runOnceForKeyAfterWaiting(const std::optional<std::string>& key, const dispatch::QueuePtr& q, double wait,
                               dispatch::Block block);
// flags 3: both
void runOnceForKeyBeforeAndAfter(const std::optional<std::string>& key, const dispatch::QueuePtr& q, double wait,
                                 dispatch::Block block);

}  // namespace WENDRO_Coalesce
