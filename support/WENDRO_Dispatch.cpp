/*
 * Runs blocks on chosen queues, repeats a block at intervals it picks itself, and merges bursts of
 * calls that share a key. Queues are recognised by a tag: the main queue and the serial queues
 * made here store their own address under one key, and comparing that address tells whether the
 * caller is already on the queue. The timer passes its state from one delayed block to the next,
 * holding its receiver weakly in between. Merging keeps a count per key, changed only on a private
 * serial queue, which takes the place of a lock.
 */
#include "support/WENDRO_Dispatch.h"

#include <map>

#include "support/Logger.h"

namespace WENDRO_Dispatch {

namespace {
// A constant pointer whose value is its own address.
const void* const kIdentityKey = &kIdentityKey;

// The main queue isn't created here, so it is tagged on first use. The initialiser of a
// function-local static runs once, even when several threads arrive together.
void tagMainQueueOnce() {
  static bool tagged = [] {
    auto m = dispatch::Queue::main();
    m->setSpecific(kIdentityKey, m.get());
    return true;
  }();
  (void)tagged;
}
}  // namespace

QueuePtr dispatchQueueSerialWithDebugLabel(const std::optional<std::string>& label) {
  auto q = dispatch::Queue::makeSerial(label.value_or(std::string()));
  q->setSpecific(kIdentityKey, q.get());  // no destructor: the queue does not own itself
  return q;
}
QueuePtr dispatchQueueSerial() { return dispatchQueueSerialWithDebugLabel(std::nullopt); }
QueuePtr dispatchQueueGlobalWithQOS(uint32_t qos) { return dispatch::Queue::global(qos); }
QueuePtr dispatchQueueGlobal() { return dispatch::Queue::global(dispatch::QOS_CLASS_DEFAULT); }
const void* dispatchQueueSpecificKeyIdentity() { return kIdentityKey; }
QueuePtr mainQueue() { return dispatch::Queue::main(); }

bool isMainQueue() {
  // Must come before the comparison: without the tag, the lookup would not find the main queue's
  // address even on the main queue.
  tagMainQueueOnce();
  return dispatch::Queue::getSpecific(kIdentityKey) == dispatch::Queue::main().get();
}

// Global queues get no tag in this code, so being on one is not recognised through it.
bool isCurrentQueue(const QueuePtr& q) {
  if (!q) return false;
  if (q->kind() == dispatch::Queue::Kind::Main) return isMainQueue();
  return dispatch::Queue::getSpecific(kIdentityKey) == q.get();
}

// Runs the block in place when already on the queue, since a sync onto the current serial queue
// would deadlock. Called from the main queue for another queue, it returns before the block has
// necessarily run, so such callers must not rely on its results.
void performSyncOnQueue(const QueuePtr& q, const Block& b) {
  if (!q || isCurrentQueue(q)) {
    b();
  } else if (isMainQueue()) {
    q->async(b);  // the main queue never waits
  } else {
    q->sync(b);
  }
}

void performInlineOnQueue(const QueuePtr& q, const Block& b) {
  if (!q || isCurrentQueue(q)) b();
  else q->async(b);
}

// The check keeps the main queue from waiting for itself. From any other queue the caller blocks
// until the block has finished.
void performSyncOnMainQueue(const Block& b) {
  if (isMainQueue()) b();
  else dispatch::Queue::main()->sync(b);
}

void performAsyncOnMainQueue(Block b) { dispatch::Queue::main()->async(std::move(b)); }
void performAsyncGlobalQOS(uint32_t qos, Block b) { dispatch::Queue::global(qos)->async(std::move(b)); }
void performAsyncGlobalUserInitiated(Block b) { performAsyncGlobalQOS(dispatch::QOS_CLASS_USER_INITIATED, std::move(b)); }
void performAsyncGlobal(Block b) { performAsyncGlobalQOS(dispatch::QOS_CLASS_DEFAULT, std::move(b)); }

}  // namespace WENDRO_Dispatch

double timeIntervalFromMinutes(double minutes) { return minutes * 60; }
double timeIntervalFromHours(double hours) { return hours * 3600; }
double timeIntervalFromDays(double days) { return days * 86400; }

namespace WENDRO_Timer {

namespace {
struct Tick {
  std::weak_ptr<void> receiver;
  ErasedBlock interval;
  dispatch::QueuePtr q;
};

// Each tick schedules at most one successor, so calls for one timer never overlap. If the block
// returns 5 after working for 2 seconds, the next call comes about 7 seconds after the previous
// one began. Zero or a negative result ends the timer.
void scheduleTick(const std::shared_ptr<Tick>& t, double seconds) {
  t->q->asyncAfter(dispatch::deadlineAfter(seconds), [t] {
    auto r = t->receiver.lock();
    if (!r || !t->interval) return;  // the receiver is gone: the timer ends without a further call
    double next = t->interval(r);
    // Drops the strong reference before the next wait, so the timer doesn't keep the receiver
    // alive between ticks.
    r.reset();
    if (next > 0) scheduleTick(t, next);  // counted from the block's return
  });
}
}  // namespace

void performAtIntervalErased(const std::shared_ptr<void>& receiver, ErasedBlock interval, dispatch::QueuePtr q,
                             ErasedBlock setup) {
  if (!q) q = dispatch::Queue::main();
  auto t = std::make_shared<Tick>(Tick{receiver, std::move(interval), q});
  // The start step holds the receiver strongly until it has run.
  q->async([t, strong = receiver, setup = std::move(setup)] {
    double first = -1;
    // With a setup block, its result is the first delay and the interval block waits for that
    // tick; without one, the interval block runs right away.
    if (setup) first = setup(strong);
    else if (t->interval) first = t->interval(strong);
    if (first > 0) scheduleTick(t, first);
  });
}

}  // namespace WENDRO_Timer

namespace WENDRO_Coalesce {

namespace {
struct Table {
  dispatch::QueuePtr q = WENDRO_Dispatch::dispatchQueueSerialWithDebugLabel(std::string("com.brindlewick.coalescing"));
  std::map<std::string, int64_t> counts;  // touched only on q
};
Table& table() {
  // Never deleted, because queued blocks hold a reference to it and may still be pending at exit.
  static Table* t = new Table;  // lives for the whole process
  return *t;
}
}  // namespace

// Every call adds one to the key's count and takes one off after its wait; the entry exists only
// while calls are pending. With a wait of 2, calls at 0 and 1 seconds bring the count to 2; at 2
// seconds it falls to 1, and at 3 seconds the entry goes and the end block runs. The count belongs
// to the key alone, so calls with other queues, waits or flags share it.
void runOnceForKey(const std::optional<std::string>& key, const dispatch::QueuePtr& q, double wait, int64_t flags,
                   dispatch::Block block) {
  if (!key) {
    Logger::setError("key must not be nil");
    return;
  }
  Table& t = table();
  dispatch::QueuePtr target = q ? q : dispatch::Queue::main();
  // Both queued steps share one block object; with both flags set, a lone call runs it twice.
  auto shared = std::make_shared<dispatch::Block>(std::move(block));
  std::string k = *key;
  t.q->async([&t, k, flags, target, shared] {
    auto it = t.counts.find(k);
    if (it == t.counts.end()) {
      // Only the call that opens a burst gets here, so later calls' blocks don't run at the start.
      if (flags & kRunAtStart) target->async(*shared);
      t.counts[k] = 1;
    } else {
      ++it->second;
    }
  });
  t.q->asyncAfter(dispatch::deadlineAfter(wait), [&t, k, flags, target, shared] {
    auto it = t.counts.find(k);
    if (it == t.counts.end()) return;
    if (it->second != 1) {
      --it->second;
      return;
    }
    t.counts.erase(it);
    // The block that runs is the one passed with the call whose timer ends the burst, not the
    // first call's.
    if (flags & kRunAtEnd) target->async(*shared);
  });
}

void runOnceForKeyCollectingFor(const std::optional<std::string>& key, const dispatch::QueuePtr& q, double wait,
                                dispatch::Block block) {
  runOnceForKey(key, q, wait, kRunAtStart, std::move(block));
}
void runOnceForKeyAfterWaiting(const std::optional<std::string>& key, const dispatch::QueuePtr& q, double wait,
                               dispatch::Block block) {
  runOnceForKey(key, q, wait, kRunAtEnd, std::move(block));
}
void runOnceForKeyBeforeAndAfter(const std::optional<std::string>& key, const dispatch::QueuePtr& q, double wait,
                                 dispatch::Block block) {
  runOnceForKey(key, q, wait, kRunAtStart | kRunAtEnd, std::move(block));
}

}  // namespace WENDRO_Coalesce
