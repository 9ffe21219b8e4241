#pragma once
// The one clock of the process. Every wait, sleep, time-out and timer takes its time from it, so that
// tests can replace it with a manual clock and move time on instead of waiting.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace dispatch {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::time_point<std::chrono::steady_clock, Duration>;

struct WaitRecord;  // what a waiting block leaves for whoever wakes it (Dispatch.cpp)

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  virtual std::chrono::system_clock::time_point wallNow() const = 0;
  // Blocks until cv is notified, a spurious wake-up, or the clock has reached deadline. The caller
  // holds lk and re-checks its condition and now() after every return.
  virtual void waitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, TimePoint deadline,
                         WaitRecord* rec = nullptr) = 0;
};

class SystemClock final : public Clock {
 public:
  TimePoint now() const override;
  std::chrono::system_clock::time_point wallNow() const override;
  void waitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, TimePoint deadline,
                 WaitRecord* rec = nullptr) override;
};

// Time moves only when advance() is called; waiters are woken then.
class ManualClock final : public Clock {
 public:
  ManualClock();
  TimePoint now() const override;
  std::chrono::system_clock::time_point wallNow() const override;
  void waitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, TimePoint deadline,
                 WaitRecord* rec = nullptr) override;
  void advance(Duration d);
  void advanceTo(TimePoint t);
  // Sets the wall time without moving now(): for a test that compares it with a file's real times.
  void setWallNow(std::chrono::system_clock::time_point wall);

 private:
  struct Waiter {
    std::mutex* m;
    std::condition_variable* cv;
    WaitRecord* rec;
    TimePoint deadline;
    int busy = 0;  // advances about to notify it; its mutex must outlive them
  };
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  TimePoint now_;
  std::chrono::system_clock::time_point wall_;
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

// The process-wide clock; the system clock unless a test installs another.
Clock& clock();
std::shared_ptr<Clock> sharedClock();
void setClock(std::shared_ptr<Clock> c);

// Seconds as a duration, clamped to what fits (NaN is 0), so that a huge wait cannot overflow.
Duration secondsToDuration(double seconds);
// now() + seconds, clamped to the largest time point.
TimePoint deadlineAfter(double seconds);

// Sleeps on the process clock.
void sleepFor(double seconds);

}  // namespace dispatch
