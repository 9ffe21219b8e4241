#pragma once
// Queues in the manner of the platform's dispatch library, on std::thread.
//
// Serial queues run one block at a time in submission order; the global concurrent queues run blocks
// side by side on an elastic pool of threads (a thread is added whenever all are busy, so a block
// that waits never starves another). The main queue is run by whoever drives the main loop: the Qt
// event loop in the application, pumpMainQueue() in tests and tools. The thread that first loads this
// library is the main thread.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/dispatch/Clock.h"

namespace dispatch {

using Block = std::function<void()>;

class Queue;
using QueuePtr = std::shared_ptr<Queue>;
size_t pumpMainQueue();
void runMainLoop();

// Quality-of-service classes, the platform's numbers.
enum : uint32_t {
  QOS_CLASS_USER_INTERACTIVE = 0x21,
  QOS_CLASS_USER_INITIATED = 0x19,
  QOS_CLASS_DEFAULT = 0x15,
  QOS_CLASS_UTILITY = 0x11,
  QOS_CLASS_BACKGROUND = 0x09,
  QOS_CLASS_UNSPECIFIED = 0x00,
};

class Queue : public std::enable_shared_from_this<Queue> {
 public:
  enum class Kind { Serial, Concurrent, Main };
  virtual ~Queue();

  static QueuePtr makeSerial(std::string label = {});
  static QueuePtr main();
  static QueuePtr global(uint32_t qos = QOS_CLASS_DEFAULT);
  // The queue whose block the calling thread runs; the main queue on the main thread outside any block;
  // nullptr on other threads.
  static Queue* current();
  static std::string currentLabel();

  const std::string& label() const { return label_; }
  Kind kind() const { return kind_; }
  bool isCurrent() const { return current() == this; }

  void async(Block b);
  // Runs b on this queue and waits for it. Must not be called from a block of this queue.
  void sync(const Block& b);
  // Waits in real time, at most realSeconds, until the blocks this serial queue holds now have run;
  // false at the time-out. For the process's end, where no clock moves and nothing may wait for good.
  // Must not be called from a block of this queue.
  bool drainWithin(double realSeconds);
  void asyncAfter(TimePoint when, Block b);
  void asyncAfter(double seconds, Block b);

  // Per-queue values under a key, as dispatch_queue_set_specific.
  void setSpecific(const void* key, void* value);
  static void* getSpecific(const void* key);  // of the current queue
  void* specific(const void* key) const;

  // Blocks submitted and not yet finished (tests use it to wait for quiet).
  size_t pending() const;

 protected:
  Queue(Kind k, std::string label, uint32_t qos);

 private:
  friend struct QueueAccess;
  friend size_t pumpMainQueue();
  friend void runMainLoop();
  void drain();
  void schedule();

  Kind kind_;
  std::string label_;
  uint32_t qos_;
  mutable std::mutex mutex_;
  std::deque<Block> items_;
  bool scheduled_ = false;
  bool blocked_ = false;  // its running block waits; for settle()
  std::atomic<size_t> pending_{0};
  std::map<const void*, void*> specific_;
};

// ---- main loop ----
bool isMainThread();
// Runs the blocks on the main queue that are there now (and those they add, up to a bound); returns
// how many ran. Must be called on the main thread.
size_t pumpMainQueue();
// Pumps the main queue until pred() holds or the real-time limit passes; returns pred().
bool runMainQueueUntil(const std::function<bool()>& pred, double realSeconds = 10);
// Runs the main queue until stopMainLoop(); for programs without a GUI event loop.
void runMainLoop();
void stopMainLoop();
// The GUI event loop installs a hook that asks it to call pumpMainQueue() soon; called from any thread.
void setMainQueueWakeHook(std::function<void()> hook);

// Waits (real time, bounded) until no block is pending on any queue and no timer is due on the clock;
// pumps the main queue when called on the main thread. For tests with the manual clock.
bool settle(double realSeconds = 10);
// The earliest pending delayed submission, if any.
std::optional<TimePoint> nextTimerDeadline();
// Moves a manual clock forward by d, firing every delayed submission on the way in order of its
// deadline and settling after each, so that timers that reschedule themselves fire as often as they would.
void advanceAndSettle(ManualClock& c, Duration d);
inline void advanceAndSettle(ManualClock& c, double seconds) { advanceAndSettle(c, secondsToDuration(seconds)); }

// ---- waiting ----
// A condition to wait for on the process clock. Waits inside queue blocks are accounted for, so that
// settle() knows a block that waits for a time-out or another queue is idle, not busy.
struct WaitRecord;
class Waitable {
 public:
  // Waits with lk held until pred() holds or the deadline passes; returns pred().
  bool waitUntil(std::unique_lock<std::mutex>& lk, const std::function<bool()>& pred,
                 std::optional<TimePoint> deadline = std::nullopt);
  bool waitFor(std::unique_lock<std::mutex>& lk, const std::function<bool()>& pred, double seconds) {
    return waitUntil(lk, pred, deadlineAfter(seconds));
  }
  // Call with the mutex of lk held.
  void notifyAll();

 private:
  std::condition_variable cv_;
  std::vector<WaitRecord*> waiting_;
};

// ---- groups ----
class Group {
 public:
  Group();
  void enter();
  void leave();
  void async(const QueuePtr& q, Block b);
  void notify(const QueuePtr& q, Block b);
  // Waits on the process clock; true when the group became empty.
  bool wait(std::optional<double> timeoutSeconds = std::nullopt);

 private:
  struct State;
  std::shared_ptr<State> s_;
};

// ---- semaphores ----
class Semaphore {
 public:
  explicit Semaphore(long value = 0);
  void signal();
  // Waits on the process clock; true when the semaphore was taken, false on time-out.
  bool wait(std::optional<double> timeoutSeconds = std::nullopt);

 private:
  std::mutex m_;
  Waitable w_;
  long value_;
};

// ---- repeating timer sources ----
class TimerSource {
 public:
  // Calls handler on q first after startSeconds, then every intervalSeconds (0: once), until cancel().
  static std::shared_ptr<TimerSource> make(QueuePtr q, double startSeconds, double intervalSeconds, Block handler);
  void cancel();
  bool isCancelled() const { return cancelled_->load(); }
  ~TimerSource();

 private:
  TimerSource() = default;
  void arm(TimePoint when);
  QueuePtr q_;
  Duration interval_{};
  std::shared_ptr<Block> handler_;
  std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace dispatch
