/*
 * Checks how calls that share a key within a waiting time are folded into fewer runs, which call's
 * block is used and when it runs. Time moves only by advance() on a manual clock, so the limits
 * can be tested to the millisecond. Bursts are kept per key across callers, so the tests use
 * different keys to stay apart.
 */
#include <gtest/gtest.h>

#include "TestClock.h"
#include "support/WENDRO_Dispatch.h"

using namespace WENDRO_Coalesce;
using Coalesce = ManualClockTest;

namespace {
// Records which call's block ran and when (seconds after the start).
struct Runs {
  std::vector<std::pair<int, double>> list;
  dispatch::TimePoint start;
};
}  // namespace

TEST_F(Coalesce, AfterWaitingRunsOnceWithTheLastCallsBlock) {
  Runs r{{}, clk->now()};
  // The calls come 0.05 s apart, less than the wait, so each one starts the wait afresh. The tenth
  // comes at 9 * 0.05 = 0.45 s and its block is due at 0.55 s.
  for (int i = 1; i <= 10; ++i) {
    runOnceForKeyAfterWaiting(std::string("k-after"), nullptr, 0.1, [&, i] {
      r.list.emplace_back(i, std::chrono::duration<double>(clk->now() - r.start).count());
    });
    if (i < 10) advance(0.05);
  }
  advance(0.099);
  EXPECT_TRUE(r.list.empty());
  advance(0.001);
  ASSERT_EQ(r.list.size(), 1u);
  EXPECT_EQ(r.list[0].first, 10);
  EXPECT_NEAR(r.list[0].second, 0.45 + 0.1, 1e-9);
}

TEST_F(Coalesce, BeforeAndAfterRunsFirstAndLastBlocks) {
  Runs r{{}, clk->now()};
  for (int i = 1; i <= 10; ++i) {
    runOnceForKeyBeforeAndAfter(std::string("k-both"), nullptr, 0.5, [&, i] {
      r.list.emplace_back(i, std::chrono::duration<double>(clk->now() - r.start).count());
    });
    if (i < 10) advance(0.05);
  }
  advance(0.5);
  ASSERT_EQ(r.list.size(), 2u);
  EXPECT_EQ(r.list[0], std::make_pair(1, 0.0));
  EXPECT_EQ(r.list[1].first, 10);
  EXPECT_NEAR(r.list[1].second, 0.45 + 0.5, 1e-9);

  // a lone call with a wait of 0 runs twice in immediate succession
  r.list.clear();
  runOnceForKey(std::string("k-zero"), nullptr, 0, 3, [&] { r.list.emplace_back(0, 0); });
  dispatch::settle();
  EXPECT_EQ(r.list.size(), 2u);
}

TEST_F(Coalesce, CollectingForSwallowsTheBurstAndSeparateBurstsEachRun) {
  int runs = 0;
  auto q = WENDRO_Dispatch::dispatchQueueSerialWithDebugLabel(std::string("collect"));
  for (int i = 0; i < 5; ++i) {
    // Calls at 0, 0.5, 1, 1.5 and 2 s keep one burst open until 3 s. The count is already 1 at 2.5
    // s, so that run does not wait for the burst to end.
    runOnceForKeyCollectingFor(std::string("k-collect"), q, 1.0, [&] { ++runs; });
    advance(0.5);
  }
  EXPECT_EQ(runs, 1);
  advance(1.0);
  for (int i = 0; i < 3; ++i) {  // spaced further apart than the wait
    runOnceForKeyCollectingFor(std::string("k-collect"), q, 1.0, [&] { ++runs; });
    advance(1.5);
  }
  // One run for the burst and one for each of the three calls 1.5 s apart; a further run at a
  // burst's end would make it more.
  EXPECT_EQ(runs, 4);
}

TEST_F(Coalesce, KeysAreSharedAcrossCallersAndOnlyThere) {
  int a = 0, b = 0, c = 0;
  runOnceForKeyAfterWaiting(std::string("shared"), nullptr, 0.1, [&] { ++a; });
  runOnceForKeyAfterWaiting(std::string("shared"), nullptr, 0.1, [&] { ++b; });  // another caller, same key
  runOnceForKeyAfterWaiting(std::string("separate"), nullptr, 0.1, [&] { ++c; });
  advance(0.2);
  EXPECT_EQ(a + b, 1);
  EXPECT_EQ(b, 1);
  EXPECT_EQ(c, 1);
  // flags 0 lengthen a burst without running
  runOnceForKey(std::string("len"), nullptr, 0.1, 2, [&] { ++a; });
  advance(0.05);
  // The latest call's flags decide: 0 replaces the 2 given before, so nothing runs although the
  // wait passes.
  runOnceForKey(std::string("len"), nullptr, 0.1, 0, [&] { ++a; });
  advance(0.2);
  EXPECT_EQ(a, 0);
}

TEST_F(Coalesce, NilKeyCountsAndSchedulesNothing) {
  int runs = 0;
  runOnceForKey(std::nullopt, nullptr, 0.1, 3, [&] { ++runs; });
  advance(1);
  EXPECT_EQ(runs, 0);
  // No pending timer either, which the unchanged count alone would not show.
  EXPECT_EQ(dispatch::nextTimerDeadline(), std::nullopt);
}
