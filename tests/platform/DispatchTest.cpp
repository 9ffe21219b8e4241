/*
 * Drives the dispatch queues, groups, semaphores and timers, and checks how seconds convert to
 * durations and deadlines. Tests of delays use the fixture, which installs a shared manual clock,
 * so time passes only when a test advances it. Such a test submits work, settles so that
 * everything able to run has run, then advances the clock and reads atomics set by the blocks. The
 * remaining tests do without the manual clock.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "platform/dispatch/Dispatch.h"

using namespace dispatch;

namespace {
struct ManualClockFixture : ::testing::Test {
  std::shared_ptr<ManualClock> clk = std::make_shared<ManualClock>();
  void SetUp() override { setClock(clk); }
  void TearDown() override {
    // Settling comes first so that blocks left over from the test run while the manual clock is
    // still installed.
    settle();
    setClock(nullptr);
  }
};
}  // namespace

TEST(Dispatch, SerialQueueRunsInOrderWithItsLabel) {
  auto q = Queue::makeSerial("test.serial");
  std::vector<int> order;
  std::string label;
  for (int i = 0; i < 200; ++i) q->async([&, i] { order.push_back(i); });
  // On a serial queue this block runs after the 200 before it, and sync waits for it, so order can
  // then be read without a lock.
  q->sync([&] { label = Queue::currentLabel(); });
  ASSERT_EQ(order.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(label, "test.serial");
}

TEST(Dispatch, CurrentQueueIsTheQueueNotTheThread) {
  auto q = Queue::makeSerial("other");
  bool onMainInside = true;
  q->sync([&] { onMainInside = Queue::current() == Queue::main().get(); });
  EXPECT_FALSE(onMainInside);
  EXPECT_EQ(Queue::current(), Queue::main().get());  // the test body runs on the main thread
  std::thread([] { EXPECT_EQ(Queue::current(), nullptr); }).join();
}

TEST(Dispatch, GlobalQueueRunsBlocksSideBySide) {
  // Two blocks that each wait for the other can only finish when both run at once.
  Semaphore a, b;
  Group g;
  g.async(Queue::global(), [&] {
    a.signal();
    EXPECT_TRUE(b.wait(30));
  });
  g.async(Queue::global(), [&] {
    b.signal();
    EXPECT_TRUE(a.wait(30));
  });
  EXPECT_TRUE(g.wait(30));
}

TEST(Dispatch, MainQueueRunsOnlyWhenPumped) {
  std::atomic<int> ran{0};
  // The join proves the block has been submitted, so a value still at 0 means that nobody has
  // pumped the main queue yet. The -1 would show that it ran elsewhere.
  std::thread([&] { Queue::main()->async([&] { ran = Queue::main()->isCurrent() ? 1 : -1; }); }).join();
  EXPECT_EQ(ran.load(), 0);
  EXPECT_TRUE(runMainQueueUntil([&] { return ran.load() != 0; }));
  EXPECT_EQ(ran.load(), 1);
}

TEST_F(ManualClockFixture, DelayedSubmissionWaitsForTheClock) {
  auto q = Queue::makeSerial("delayed");
  std::atomic<int> ran{0};
  q->asyncAfter(5.0, [&] { ++ran; });
  settle();
  EXPECT_EQ(ran.load(), 0);
  advanceAndSettle(*clk, 4.999);
  EXPECT_EQ(ran.load(), 0);
  // The two advances add up to 5.0 seconds: the block is due at its deadline, not after it.
  advanceAndSettle(*clk, 0.001);
  EXPECT_EQ(ran.load(), 1);
}

TEST_F(ManualClockFixture, SemaphoreTimesOutOnTheManualClock) {
  auto q = Queue::makeSerial("waiter");
  std::atomic<int> result{-1};
  Semaphore s;
  q->async([&] { result = s.wait(15.0) ? 1 : 0; });
  // The waiting block counts as idle, so settle returns although it has not finished.
  EXPECT_TRUE(settle());
  EXPECT_EQ(result.load(), -1);
  advanceAndSettle(*clk, 15.0);
  EXPECT_EQ(result.load(), 0);

  // Reuses the semaphore whose wait timed out. The clock stands still this time, so a result of 1
  // can come only from the signal.
  q->async([&] { result = s.wait(15.0) ? 1 : 0; });
  settle();
  s.signal();
  settle();
  EXPECT_EQ(result.load(), 1);
}

TEST_F(ManualClockFixture, WorkQueuedBehindAWaitingBlockCountsAsIdle) {
  auto q = Queue::makeSerial("io");
  std::atomic<int> step{0};
  q->async([&] {
    Semaphore never;
    never.wait(15.0);
    step = 1;
  });
  // Shows the order in the number: 0 becomes 1, then 1 * 10 + 2 = 12. Running this block first
  // would give 2 and end at 1.
  q->async([&] { step = step * 10 + 2; });
  EXPECT_TRUE(settle(5));  // nothing can move until the clock does
  EXPECT_EQ(step.load(), 0);
  advanceAndSettle(*clk, 15.0);
  EXPECT_EQ(step.load(), 12);
}

TEST_F(ManualClockFixture, TimerSourceRepeatsUntilCancelled) {
  auto q = Queue::makeSerial("timer");
  std::atomic<int> ticks{0};
  auto t = TimerSource::make(q, 5, 5, [&] { ++ticks; });
  // Ticks fall at 5, 10, 15, 20 and 25 seconds, so a single advance has to deliver all five.
  advanceAndSettle(*clk, 25.0);
  EXPECT_EQ(ticks.load(), 5);
  t->cancel();
  advanceAndSettle(*clk, 25.0);
  EXPECT_EQ(ticks.load(), 5);
  // Dropping the source ends its timer too.
  auto t2 = TimerSource::make(q, 1, 1, [&] { ++ticks; });
  t2.reset();
  advanceAndSettle(*clk, 5.0);
  EXPECT_EQ(ticks.load(), 5);
}

TEST_F(ManualClockFixture, GroupNotifiesWhenEmpty) {
  Group g;
  auto q = Queue::makeSerial("group");
  std::atomic<int> done{0}, notified{0};
  for (int i = 0; i < 5; ++i) g.async(q, [&] { ++done; });
  // Copies the count at the moment of notification, so 5 shows that no block was still
  // outstanding.
  g.notify(Queue::main(), [&] { notified = done.load(); });
  settle();
  EXPECT_EQ(notified.load(), 5);
  EXPECT_TRUE(g.wait(0.0));
}

TEST(Dispatch, HugeWaitsClampInsteadOfOverflowing) {
  EXPECT_EQ(secondsToDuration(1e300), Duration::max());
  EXPECT_EQ(secondsToDuration(-1e300), Duration::min());
  EXPECT_EQ(secondsToDuration(std::nan("")), Duration(0));
  EXPECT_EQ(secondsToDuration(1.5).count(), 1500000000);
  EXPECT_EQ(deadlineAfter(1e300), TimePoint::max());
}
