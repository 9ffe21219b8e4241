#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "TestClock.h"
#include "support/WENDRO_Dispatch.h"

using namespace WENDRO_Dispatch;
using dispatch::settle;

TEST(PerformSync, InlineOnItsOwnQueueAsynchronousFromMainWaitingElsewhere) {
  auto q = dispatchQueueSerialWithDebugLabel(std::string("perform"));
  // from the main queue: returns before the block has run (the block cannot finish before the gate
  // opens; were the call to wait for it, the gate would open only on its time-out)
  std::atomic<bool> ran{false};
  dispatch::Semaphore gate;
  performSyncOnQueue(q, [&] {
    gate.wait(60);
    ran = true;
  });
  EXPECT_FALSE(ran.load());
  gate.signal();
  settle();
  EXPECT_TRUE(ran.load());

  // from a worker queue onto another serial queue: waits
  auto worker = dispatchQueueSerialWithDebugLabel(std::string("worker"));
  std::atomic<int> seen{0};
  worker->sync([&] {
    bool done = false;
    performSyncOnQueue(q, [&] { done = true; });
    seen = done ? 1 : 2;
    // on its own queue and with nil: inline
    bool inlineRan = false;
    performSyncOnQueue(worker, [&] { inlineRan = isCurrentQueue(worker); });
    bool nilRan = false;
    performSyncOnQueue(nullptr, [&] { nilRan = true; });
    if (!(inlineRan && nilRan)) seen = 3;
  });
  EXPECT_EQ(seen.load(), 1);
}

TEST(PerformSync, MainQueueNeverWaitsForItself) {
  int depth = 0;
  performSyncOnMainQueue([&] {
    ++depth;
    performSyncOnMainQueue([&] { ++depth; });
  });
  EXPECT_EQ(depth, 2);
  // from another queue: waits until the main queue has run it
  auto q = dispatchQueueSerialWithDebugLabel(std::string("to-main"));
  std::atomic<int> state{0};
  q->async([&] {
    bool onMain = false;
    performSyncOnMainQueue([&] { onMain = isMainQueue(); });
    state = onMain ? 1 : 2;
  });
  EXPECT_TRUE(dispatch::runMainQueueUntil([&] { return state.load() != 0; }));
  EXPECT_EQ(state.load(), 1);
}

TEST(PerformAsync, OnMainRunsAfterTheCurrentWork) {
  std::vector<int> order;
  performAsyncOnMainQueue([&] { order.push_back(2); });
  order.push_back(1);
  settle();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  auto q = dispatchQueueSerialWithDebugLabel(std::string("inline"));
  std::atomic<int> where{0};
  performInlineOnQueue(q, [&] { where = isCurrentQueue(q) ? 1 : 2; });
  settle();
  EXPECT_EQ(where.load(), 1);
}

TEST(Queues, IsMainQueueIsATestOfTheQueue) {
  EXPECT_TRUE(isMainQueue());
  auto q = dispatchQueueSerialWithDebugLabel(std::nullopt);
  bool inside = true;
  q->sync([&] { inside = isMainQueue(); });  // the main thread waits, the block is not on the main queue
  EXPECT_FALSE(inside);
  EXPECT_EQ(q->label(), "");
  EXPECT_EQ(timeIntervalFromMinutes(2), 120);
  EXPECT_EQ(timeIntervalFromHours(2), 7200);
  EXPECT_EQ(timeIntervalFromDays(0.5), 43200);
}

namespace {
struct Receiver {
  std::vector<double> runs;
};
}  // namespace

using Timers = ManualClockTest;

TEST_F(Timers, ZeroOnTheFirstRunRunsOnceAtOnce) {
  auto r = std::make_shared<Receiver>();
  WENDRO_Timer::performAtIntervalOnMainQueue<Receiver>(r, [this](const std::shared_ptr<Receiver>& me) {
    me->runs.push_back(0);
    return 0.0;
  });
  settle();
  advance(1000);
  EXPECT_EQ(r->runs.size(), 1u);
}

TEST_F(Timers, AfterWaitingThenEveryIntervalCountedFromTheBlocksEnd) {
  auto r = std::make_shared<Receiver>();
  auto start = clk->now();
  auto q = dispatchQueueSerialWithDebugLabel(std::string("timer"));
  WENDRO_Timer::performAtInterval<Receiver>(
      r,
      [&](const std::shared_ptr<Receiver>& me) {
        me->runs.push_back(std::chrono::duration<double>(clk->now() - start).count());
        clk->advance(std::chrono::seconds(3));  // the block itself takes 3 s
        return 600.0;
      },
      q, [](const std::shared_ptr<Receiver>&) { return 120.0; });
  advance(119);
  EXPECT_TRUE(r->runs.empty());
  advance(1);
  advance(600 + 600 + 6);
  ASSERT_EQ(r->runs.size(), 3u);
  EXPECT_EQ(r->runs[0], 120);
  EXPECT_EQ(r->runs[1], 120 + 3 + 600);
  EXPECT_EQ(r->runs[2], 120 + 3 + 600 + 3 + 600);
}

TEST_F(Timers, NoWaitNeverRunsAndAGoneReceiverEndsTheTimer) {
  auto r = std::make_shared<Receiver>();
  int runs = 0;
  WENDRO_Timer::performAtIntervalOnMainQueueAfterWaiting<Receiver>(r, [&](auto&) { return ++runs, 1.0; }, 0);
  WENDRO_Timer::performAtIntervalOnMainQueueAfterWaiting<Receiver>(r, [&](auto&) { return ++runs, 1.0; }, -5);
  advance(10);
  EXPECT_EQ(runs, 0);

  std::weak_ptr<Receiver> weak = r;
  WENDRO_Timer::performAtIntervalOnGlobalQueue<Receiver>(r, [&](auto&) { return ++runs, 10.0; });
  settle();
  EXPECT_EQ(runs, 1);
  advance(10);
  EXPECT_EQ(runs, 2);
  r.reset();
  EXPECT_TRUE(weak.expired());  // the timer does not keep its receiver
  advance(100);
  EXPECT_EQ(runs, 2);
}
