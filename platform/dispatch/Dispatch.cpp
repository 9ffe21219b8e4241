/*
 * Runs blocks on serial, concurrent and main queues, and supplies the clocks, timers and waits
 * that work with them. A block goes from async() to a pool worker or the main loop and counts in
 * gActive until it returns; a delayed one first sits in the scheduler's heap until the process
 * clock reaches its time. Groups, semaphores, sync() and sleepFor() wait through Waitable, which
 * takes a waiting block out of the count and puts it back before it goes on. settle() polls that
 * count, so code that adds, runs or parks a block must keep it balanced.
 */
#include "platform/dispatch/Dispatch.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <queue>
#include <thread>

#include "platform/base/SignalStack.h"

namespace dispatch {

// ---------------------------------------------------------------------------------------------------
// Accounting for settle(): gActive counts blocks submitted and not finished, minus those blocks that
// are waiting in a Waitable. Whoever wakes a waiter counts it back in before it runs, so the count
// never reads 0 while work is about to happen.

struct WaitRecord {
  std::atomic<bool> counted{true};
  bool inBlock = false;
  Queue* queue = nullptr;  // the serial queue the waiting block holds: what is queued behind it waits too
};

namespace {
std::atomic<long> gActive{0};
thread_local int tlsBlockDepth = 0;  // > 0 while the thread runs a queue block
thread_local Queue* tlsCurrent = nullptr;

void setQueueBlocked(Queue* q, bool blocked);
// The notifier, an advancing manual clock and the waiter itself may all call this; the exchange
// lets only the first one add. With three blocks queued behind the waiting one, counting out takes
// 4 off gActive and this puts 4 back.
void countBackIn(WaitRecord* r) {
  if (r && !r->counted.exchange(true)) {
    gActive.fetch_add(1);
    if (r->queue) setQueueBlocked(r->queue, false);
  }
}
// Only a block that waits is counted out, and only by the clock that will wake it, atomically with
// its registration there, so that a clock moved in between cannot miss it.
void countOut(WaitRecord* r) {
  if (r && r->inBlock && r->counted.exchange(false)) {
    gActive.fetch_sub(1);
    if (r->queue) setQueueBlocked(r->queue, true);
  }
}
}  // namespace

// ---------------------------------------------------------------------------------------------------
// Clocks

TimePoint SystemClock::now() const {
  return std::chrono::time_point_cast<Duration>(std::chrono::steady_clock::now());
}
std::chrono::system_clock::time_point SystemClock::wallNow() const { return std::chrono::system_clock::now(); }
void SystemClock::waitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, TimePoint deadline,
                            WaitRecord* rec) {
  countOut(rec);
  if (deadline == TimePoint::max()) {
    cv.wait(lk);
  } else {
    cv.wait_until(lk, deadline);
  }
}

ManualClock::ManualClock()
    : now_(TimePoint(std::chrono::hours(1000))),
      wall_(std::chrono::system_clock::time_point(std::chrono::seconds(1798000000))) {}

TimePoint ManualClock::now() const {
  std::lock_guard g(mutex_);
  return now_;
}
std::chrono::system_clock::time_point ManualClock::wallNow() const {
  std::lock_guard g(mutex_);
  return wall_;
}
// The entry is registered while lk is still held, and cv.wait gives lk up only as it goes to
// sleep. An advance has to lock the same mutex to notify, so its wake-up cannot fall in between.
void ManualClock::waitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, TimePoint deadline,
                            WaitRecord* rec) {
  auto w = std::make_shared<Waiter>(Waiter{lk.mutex(), &cv, rec, deadline});
  {
    std::lock_guard g(mutex_);
    // advanceTo() changes the time under this same lock, so either the new time is seen here or
    // the advance finds the entry.
    if (now_ >= deadline) return;
    waiters_.push_back(w);
    countOut(rec);
  }
  cv.wait(lk);
  std::unique_lock g(mutex_);
  waiters_.erase(std::find(waiters_.begin(), waiters_.end(), w));
  if (w->busy > 0) {
    // an advance is about to take our mutex: let it, so that the mutex is not gone when it does
    lk.unlock();
    idle_.wait(g, [&] { return w->busy == 0; });
    g.unlock();
    lk.lock();
  }
}
void ManualClock::setWallNow(std::chrono::system_clock::time_point wall) {
  std::lock_guard g(mutex_);
  wall_ = wall;
}
void ManualClock::advance(Duration d) {
  TimePoint t;
  {
    std::lock_guard g(mutex_);
    t = now_ + d;
  }
  advanceTo(t);
}
void ManualClock::advanceTo(TimePoint t) {
  std::vector<std::shared_ptr<Waiter>> ws;
  {
    std::lock_guard g(mutex_);
    if (t <= now_) return;
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(t - now_);
    now_ = t;
    // Every waiter is woken below, so each counts as busy until it has looked at the new time.
    for (auto& w : waiters_) {
      countBackIn(w->rec);
      ++w->busy;
    }
    ws = waiters_;
  }
  // mutex_ is free by now: waiters lock their own mutex first and mutex_ second, so taking them in
  // the other order here could deadlock.
  for (auto& w : ws) {
    std::lock_guard g(*w->m);
    w->cv->notify_all();
  }
  {
    std::lock_guard g(mutex_);
    for (auto& w : ws) --w->busy;
  }
  idle_.notify_all();
}

namespace {
std::mutex gClockMutex;
std::shared_ptr<Clock>& clockSlot() {
  static auto* c = new std::shared_ptr<Clock>(std::make_shared<SystemClock>());
  return *c;
}
void wakeScheduler();
}  // namespace

Clock& clock() {
  std::lock_guard g(gClockMutex);
  return *clockSlot();
}
std::shared_ptr<Clock> sharedClock() {
  std::lock_guard g(gClockMutex);
  return clockSlot();
}
void setClock(std::shared_ptr<Clock> c) {
  {
    std::lock_guard g(gClockMutex);
    clockSlot() = c ? std::move(c) : std::make_shared<SystemClock>();
  }
  // The scheduler may be asleep on the old clock and must look at the new one. gClockMutex is
  // released first, since the scheduler's thread takes it while holding its own lock.
  wakeScheduler();
}

Duration secondsToDuration(double seconds) {
  if (std::isnan(seconds)) return Duration(0);
  // As a double this rounds up to 2^63, one more than int64_t holds, hence >= in the test below.
  // 1e10 seconds make 1e19 ns, above about 9.22e18, and give Duration::max().
  constexpr double maxNs = static_cast<double>(std::numeric_limits<int64_t>::max());
  double ns = seconds * 1e9;
  if (ns >= maxNs) return Duration::max();
  if (ns <= -maxNs) return Duration::min();
  return Duration(static_cast<int64_t>(ns));  // truncated toward zero
}

TimePoint deadlineAfter(double seconds) {
  TimePoint now = clock().now();
  Duration d = secondsToDuration(seconds);
  // Compares by subtraction, so the check itself cannot overflow. With d at Duration::max() and
  // now at 1000 hours, max - d is 0, now is larger, and the result is TimePoint::max().
  if (d > Duration(0) && now > TimePoint::max() - d) return TimePoint::max();
  if (d < Duration(0) && now < TimePoint::min() - d) return TimePoint::min();
  return now + d;
}

void sleepFor(double seconds) {
  std::mutex m;
  Waitable w;
  std::unique_lock lk(m);
  w.waitUntil(lk, [] { return false; }, deadlineAfter(seconds));
}

// ---------------------------------------------------------------------------------------------------
// Waitable

bool Waitable::waitUntil(std::unique_lock<std::mutex>& lk, const std::function<bool()>& pred,
                         std::optional<TimePoint> deadline) {
  const bool inBlock = tlsBlockDepth > 0;
  // Each round takes the clock anew and puts a fresh record on the stack. waiting_ is changed and
  // read with the caller's mutex held, so notifyAll() does not meet a record whose round is over.
  while (!pred()) {
    auto sc = sharedClock();
    if (deadline && sc->now() >= *deadline) return pred();
    WaitRecord rec;
    rec.inBlock = inBlock;
    // A concurrent queue goes on with its other blocks while one waits, so only serial and main
    // queues are marked as blocked.
    if (inBlock && tlsCurrent && tlsCurrent->kind() != Queue::Kind::Concurrent) rec.queue = tlsCurrent;
    waiting_.push_back(&rec);
    sc->waitUntil(lk, cv_, deadline ? *deadline : TimePoint::max(), &rec);
    waiting_.erase(std::find(waiting_.begin(), waiting_.end(), &rec));
    countBackIn(&rec);
  }
  return true;
}

// Counts the waiters in before waking them, while the calling block is itself still counted;
// otherwise settle() could read 0 between the end of one and the start of the other. A waiter
// whose condition still fails counts itself out again in its next round.
void Waitable::notifyAll() {
  for (WaitRecord* r : waiting_) countBackIn(r);
  cv_.notify_all();
}

// ---------------------------------------------------------------------------------------------------
// The pool of worker threads behind every queue but the main one.

namespace {
class Pool {
 public:
  void submit(std::function<void()> f) {
    std::unique_lock lk(m_);
    tasks_.push_back(std::move(f));
    // A notified worker stays in idle_, and its task in tasks_, until it wakes, so the two are
    // compared. With one idle worker the first task gives 1 > 1, false, and a notification; a
    // second one before it wakes gives 2 > 1 and a new thread.
    if (tasks_.size() > static_cast<size_t>(idle_)) {
      std::thread([this] { work(); }).detach();
    } else {
      cv_.notify_one();
    }
  }

 private:
  void work() {
    zelo::ensureSignalStack();
    std::unique_lock lk(m_);
    for (;;) {
      ++idle_;
      bool got = cv_.wait_for(lk, std::chrono::seconds(10), [&] { return !tasks_.empty(); });
      --idle_;
      if (!got) return;  // idle threads leave; a new one is made when work comes
      auto f = std::move(tasks_.front());
      tasks_.pop_front();
      lk.unlock();
      f();
      lk.lock();
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  int idle_ = 0;
};

Pool& pool() {
  static Pool* p = new Pool;  // never destroyed: detached workers may outlive static destruction
  return *p;
}

const std::thread::id gMainThreadId = std::this_thread::get_id();

struct BlockScope {
  Queue* saved;
  explicit BlockScope(Queue* q) : saved(tlsCurrent) {
    tlsCurrent = q;
    ++tlsBlockDepth;
  }
  ~BlockScope() {
    tlsCurrent = saved;
    --tlsBlockDepth;
  }
};

// Gives back the count that async() added. It does so only after the block has returned, when the
// blocks it submitted have had their own turn at the count, so no gap opens between a block and
// its successors.
void runCounted(Queue* q, Block& b) {
  {
    BlockScope s(q);
    b();
  }
  gActive.fetch_sub(1);
}

// The main queue's loop state.
std::mutex gMainLoopMutex;
Waitable gMainLoopWake;
bool gMainLoopStop = false;
std::function<void()>* gWakeHook = nullptr;

// ---- delayed submissions ----
struct Timed {
  TimePoint when;
  uint64_t seq;
  QueuePtr q;
  mutable Block b;
  // With std::greater the heap gives the earliest time first, and among equal times the lowest
  // seq, so such blocks keep the order they were added in.
  bool operator>(const Timed& o) const { return when != o.when ? when > o.when : seq > o.seq; }
};

// Delayed blocks are not part of gActive until they are due and submitted, which is why settle()
// asks hasDue() as well.
class Scheduler {
 public:
  Scheduler() { std::thread([this] { run(); }).detach(); }
  void add(TimePoint when, QueuePtr q, Block b) {
    std::lock_guard g(m_);
    heap_.push(Timed{when, seq_++, std::move(q), std::move(b)});
    cv_.notify_all();
  }
  void wake() {
    std::lock_guard g(m_);
    cv_.notify_all();
  }
  std::optional<TimePoint> next() {
    std::lock_guard g(m_);
    if (heap_.empty()) return std::nullopt;
    return heap_.top().when;
  }
  bool hasDue() {
    std::lock_guard g(m_);
    return !heap_.empty() && heap_.top().when <= clock().now();
  }
  std::mutex& mutex() { return m_; }

 private:
  void run() {
    zelo::ensureSignalStack();
    std::unique_lock lk(m_);
    for (;;) {
      if (heap_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto sc = sharedClock();
      TimePoint now = sc->now();
      if (heap_.top().when > now) {
        sc->waitUntil(lk, cv_, heap_.top().when);
        continue;
      }
      // Submitted under the lock, so that settle() never sees a due timer neither pending nor submitted.
      while (!heap_.empty() && heap_.top().when <= now) {
        Timed t = heap_.top();
        heap_.pop();
        // m_ is held during this call, so what async() reaches, the main queue's wake hook
        // included, must not call back into the scheduler.
        t.q->async(std::move(t.b));
      }
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::priority_queue<Timed, std::vector<Timed>, std::greater<Timed>> heap_;
  uint64_t seq_ = 0;
};

Scheduler& scheduler() {
  static Scheduler* s = new Scheduler;
  return *s;
}
void wakeScheduler() { scheduler().wake(); }

std::string globalLabel(uint32_t qos) {
  switch (qos) {
    case QOS_CLASS_USER_INTERACTIVE: return "global.user-interactive-qos";
    case QOS_CLASS_USER_INITIATED: return "global.user-initiated-qos";
    case QOS_CLASS_UTILITY: return "global.utility-qos";
    case QOS_CLASS_BACKGROUND: return "global.background-qos";
    default: return "global.default-qos";
  }
}
}  // namespace

// ---------------------------------------------------------------------------------------------------
// Queues

struct QueueAccess {
  static QueuePtr make(Queue::Kind k, std::string label, uint32_t qos) {
    return QueuePtr(new Queue(k, std::move(label), qos));
  }
  // Changes the flag and the count under mutex_, which async() also holds when it decides whether
  // to count a new block. If two blocks are queued when the wait starts and a third comes during
  // it, 2 are taken off and 3 put back.
  static void setBlocked(Queue* q, bool blocked) {
    std::lock_guard g(q->mutex_);
    if (q->blocked_ == blocked) return;
    q->blocked_ = blocked;
    long n = static_cast<long>(q->items_.size());
    if (blocked) gActive.fetch_sub(n);
    else gActive.fetch_add(n);
  }
};

namespace {
void setQueueBlocked(Queue* q, bool blocked) { QueueAccess::setBlocked(q, blocked); }
}  // namespace

Queue::Queue(Kind k, std::string label, uint32_t qos) : kind_(k), label_(std::move(label)), qos_(qos) {}
Queue::~Queue() = default;

QueuePtr Queue::makeSerial(std::string label) { return QueueAccess::make(Kind::Serial, std::move(label), 0); }

QueuePtr Queue::main() {
  static QueuePtr* m = new QueuePtr(QueueAccess::make(Kind::Main, "main-thread", QOS_CLASS_USER_INTERACTIVE));
  return *m;
}

QueuePtr Queue::global(uint32_t qos) {
  static std::mutex mx;
  static auto* all = new std::map<uint32_t, QueuePtr>;
  if (qos != QOS_CLASS_USER_INTERACTIVE && qos != QOS_CLASS_USER_INITIATED && qos != QOS_CLASS_UTILITY &&
      qos != QOS_CLASS_BACKGROUND)
    qos = QOS_CLASS_DEFAULT;
  std::lock_guard g(mx);
  auto& q = (*all)[qos];
  if (!q) q = QueueAccess::make(Kind::Concurrent, globalLabel(qos), qos);
  return q;
}

Queue* Queue::current() {
  if (tlsCurrent) return tlsCurrent;
  if (std::this_thread::get_id() == gMainThreadId) return main().get();
  return nullptr;
}

std::string Queue::currentLabel() {
  Queue* q = current();
  return q ? q->label() : std::string();
}

void Queue::async(Block b) {
  if (!b) return;
  pending_.fetch_add(1);
  if (kind_ == Kind::Concurrent) {
    gActive.fetch_add(1);
    pool().submit([self = shared_from_this(), b = std::move(b)]() mutable {
      runCounted(self.get(), b);
      self->pending_.fetch_sub(1);
    });
    return;
  }
  bool wasScheduled;
  {
    std::lock_guard g(mutex_);
    items_.push_back(std::move(b));
    if (!blocked_) gActive.fetch_add(1);  // behind a waiting block it cannot run yet
    // scheduled_ means that a drain is queued or running. Starting one only when it was false
    // keeps a serial queue to a single drain, and so to one block at a time.
    wasScheduled = scheduled_;
    scheduled_ = true;
  }
  // The main queue wakes its loop for every block: a loop nested in a running block (a modal dialog)
  // must still run the blocks queued meanwhile.
  if (!wasScheduled || kind_ == Kind::Main) schedule();
}

// Called with mutex_ released: runMainLoop() locks mutex_ while holding gMainLoopMutex, so the
// other order here could deadlock.
void Queue::schedule() {
  if (kind_ == Kind::Main) {
    {
      std::lock_guard g(gMainLoopMutex);
      gMainLoopWake.notifyAll();
    }
    std::function<void()> hook;
    {
      std::lock_guard g(gMainLoopMutex);
      if (gWakeHook) hook = *gWakeHook;
    }
    if (hook) hook();
    return;
  }
  pool().submit([self = shared_from_this()] { self->drain(); });
}

void Queue::drain() {
  // A bounded batch, then back to the pool, so that a busy queue does not hold a thread for ever.
  for (int n = 0; n < 64; ++n) {
    Block b;
    {
      std::lock_guard g(mutex_);
      if (items_.empty()) {
        // Cleared under the same lock that found the queue empty, so a block pushed right after
        // sees false and schedules a new drain.
        scheduled_ = false;
        return;
      }
      b = std::move(items_.front());
      items_.pop_front();
    }
    runCounted(this, b);
    pending_.fetch_sub(1);
  }
  // scheduled_ stays true, so async() adds no second drain. Of 100 queued blocks 64 run here and
  // 36 in the next task.
  pool().submit([self = shared_from_this()] { self->drain(); });
}

void Queue::sync(const Block& b) {
  std::mutex m;
  Waitable w;
  bool done = false;
  // The block may use these locals by reference because sync() does not return before done is set.
  // Notifying with m held keeps w alive until the block is finished with it.
  async([&] {
    b();
    std::lock_guard g(m);
    done = true;
    w.notifyAll();
  });
  std::unique_lock lk(m);
  w.waitUntil(lk, [&] { return done; });
}

// Queues a marker block, which on a serial queue runs only after those before it. It waits on a
// plain condition variable because Waitable would take the limit from the process clock.
bool Queue::drainWithin(double realSeconds) {
  struct Passed {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
  };
  // Shared with the block, which may run after a time-out.
  auto passed = std::make_shared<Passed>();
  async([passed] {
    std::lock_guard g(passed->m);
    passed->done = true;
    passed->cv.notify_all();
  });
  std::unique_lock lk(passed->m);
  // Ends when the block above has run, or at the time-out.
  return passed->cv.wait_for(lk, std::chrono::duration<double>(realSeconds), [&] { return passed->done; });
}

void Queue::asyncAfter(TimePoint when, Block b) {
  if (!b) return;
  if (when <= clock().now()) {
    async(std::move(b));
    return;
  }
  scheduler().add(when, shared_from_this(), std::move(b));
}

void Queue::asyncAfter(double seconds, Block b) { asyncAfter(deadlineAfter(seconds), std::move(b)); }

void Queue::setSpecific(const void* key, void* value) {
  std::lock_guard g(mutex_);
  specific_[key] = value;
}
void* Queue::specific(const void* key) const {
  std::lock_guard g(mutex_);
  auto it = specific_.find(key);
  return it == specific_.end() ? nullptr : it->second;
}
void* Queue::getSpecific(const void* key) {
  Queue* q = current();
  return q ? q->specific(key) : nullptr;
}
size_t Queue::pending() const { return pending_.load(); }

// ---------------------------------------------------------------------------------------------------
// Main loop

bool isMainThread() { return std::this_thread::get_id() == gMainThreadId; }

size_t pumpMainQueue() {
  Queue* mq = Queue::main().get();
  size_t ran = 0;
  for (size_t n = 0; n < 100000; ++n) {
    Block b;
    {
      std::lock_guard g(mq->mutex_);
      if (mq->items_.empty()) {
        mq->scheduled_ = false;
        break;
      }
      b = std::move(mq->items_.front());
      mq->items_.pop_front();
    }
    runCounted(mq, b);
    mq->pending_.fetch_sub(1);
    ++ran;
  }
  return ran;
}

bool runMainQueueUntil(const std::function<bool()>& pred, double realSeconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(realSeconds);
  for (;;) {
    pumpMainQueue();
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return pred();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

void runMainLoop() {
  {
    std::lock_guard g(gMainLoopMutex);
    gMainLoopStop = false;
  }
  Queue* mq = Queue::main().get();
  auto hasWork = [&] {
    std::lock_guard g(mq->mutex_);
    return !mq->items_.empty();
  };
  for (;;) {
    pumpMainQueue();
    std::unique_lock lk(gMainLoopMutex);
    // schedule() notifies under gMainLoopMutex after the push, so a block queued since the pump is
    // either seen by hasWork() or wakes this wait.
    gMainLoopWake.waitUntil(lk, [&] { return gMainLoopStop || hasWork(); });
    if (gMainLoopStop) return;
  }
}

void stopMainLoop() {
  std::lock_guard g(gMainLoopMutex);
  gMainLoopStop = true;
  gMainLoopWake.notifyAll();
}

void setMainQueueWakeHook(std::function<void()> hook) {
  std::lock_guard g(gMainLoopMutex);
  delete gWakeHook;
  gWakeHook = hook ? new std::function<void()>(std::move(hook)) : nullptr;
}

bool settle(double realSeconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(realSeconds);
  const bool onMain = isMainThread() && tlsBlockDepth == 0;
  // settle() may be called from inside a block: that block itself is not waited for.
  const long self = tlsBlockDepth > 0 ? 1 : 0;
  for (;;) {
    if (onMain) pumpMainQueue();
    // The scheduler submits due timers under the lock that hasDue() takes. A timer it fired after
    // the first read is therefore already submitted by the time hasDue() says false, and the
    // second read finds it.
    if (gActive.load() <= self && !scheduler().hasDue() && gActive.load() <= self) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

std::optional<TimePoint> nextTimerDeadline() { return scheduler().next(); }

// c must be the installed process clock, as the scheduler fires by that one. A timer that fires
// every second, moved on by 3 seconds, fires at 1, 2 and 3, because each tick adds the next before
// the following deadline is read. In a single jump it would fire once, with the next tick at 4.
void advanceAndSettle(ManualClock& c, Duration d) {
  TimePoint target = c.now() + d;
  settle();
  for (;;) {
    auto n = nextTimerDeadline();
    if (!n || *n > target) break;
    c.advanceTo(*n);
    settle();
  }
  c.advanceTo(target);
  settle();
}

// ---------------------------------------------------------------------------------------------------
// Groups

struct Group::State {
  std::mutex m;
  Waitable w;
  long count = 0;
  std::vector<std::pair<QueuePtr, Block>> notifies;
};

Group::Group() : s_(std::make_shared<State>()) {}

void Group::enter() {
  std::lock_guard g(s_->m);
  ++s_->count;
}

void Group::leave() {
  std::vector<std::pair<QueuePtr, Block>> fire;
  {
    std::lock_guard g(s_->m);
    if (s_->count > 0) --s_->count;
    if (s_->count == 0) {
      fire.swap(s_->notifies);
      s_->w.notifyAll();
    }
  }
  for (auto& [q, b] : fire) q->async(std::move(b));
}

void Group::async(const QueuePtr& q, Block b) {
  // Entered before submission, so a wait() right after this call already sees the block.
  enter();
  // The captured copy shares the state, so the Group object may go away before the block has run.
  q->async([s = *this, b = std::move(b)]() mutable {
    b();
    s.leave();
  });
}

void Group::notify(const QueuePtr& q, Block b) {
  {
    std::lock_guard g(s_->m);
    if (s_->count > 0) {
      s_->notifies.emplace_back(q, std::move(b));
      return;
    }
  }
  q->async(std::move(b));
}

bool Group::wait(std::optional<double> timeoutSeconds) {
  std::unique_lock lk(s_->m);
  std::optional<TimePoint> dl;
  if (timeoutSeconds) dl = deadlineAfter(*timeoutSeconds);
  return s_->w.waitUntil(lk, [&] { return s_->count == 0; }, dl);
}

// ---------------------------------------------------------------------------------------------------
// Semaphores

Semaphore::Semaphore(long value) : value_(value) {}

void Semaphore::signal() {
  std::lock_guard g(m_);
  ++value_;
  w_.notifyAll();
}

bool Semaphore::wait(std::optional<double> timeoutSeconds) {
  std::unique_lock lk(m_);
  std::optional<TimePoint> dl;
  if (timeoutSeconds) dl = deadlineAfter(*timeoutSeconds);
  if (!w_.waitUntil(lk, [&] { return value_ > 0; }, dl)) return false;
  --value_;
  return true;
}

// ---------------------------------------------------------------------------------------------------
// Timer sources

std::shared_ptr<TimerSource> TimerSource::make(QueuePtr q, double startSeconds, double intervalSeconds,
                                               Block handler) {
  auto t = std::shared_ptr<TimerSource>(new TimerSource);
  t->q_ = std::move(q);
  t->interval_ = secondsToDuration(intervalSeconds);
  t->handler_ = std::make_shared<Block>(std::move(handler));
  t->arm(deadlineAfter(startSeconds));
  return t;
}

namespace {
struct TickState {
  std::shared_ptr<std::atomic<bool>> cancelled;
  std::weak_ptr<Block> handler;  // the source's owner keeps it alive; dropping the source ends the timer
  QueuePtr q;
  Duration interval;
};
void scheduleTick(const std::shared_ptr<TickState>& st, TimePoint due) {
  st->q->asyncAfter(due, [st, due] {
    if (st->cancelled->load()) return;
    // Held for the length of the call, so the handler may drop its own source while it runs.
    auto handler = st->handler.lock();
    if (!handler) return;
    (*handler)();
    if (st->interval <= Duration(0) || st->cancelled->load()) return;
    // Counted from due, not from when the tick ran, so delays do not add up. With a one-second
    // interval and due at 10 s, a tick run at 10.3 s leads to 11 s, but one run at 12.5 s to 13.5
    // s, skipping the missed ticks.
    TimePoint next = due + st->interval;
    TimePoint now = clock().now();
    if (next <= now) next = now + st->interval;
    scheduleTick(st, next);
  });
}
}  // namespace

void TimerSource::arm(TimePoint when) {
  scheduleTick(std::make_shared<TickState>(TickState{cancelled_, handler_, q_, interval_}), when);
}

// Only sets the flag: a handler already running finishes, and a tick still to come returns without
// calling it.
void TimerSource::cancel() { cancelled_->store(true); }
TimerSource::~TimerSource() { cancel(); }

}  // namespace dispatch
