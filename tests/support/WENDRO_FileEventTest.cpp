/*
 * Tests a file watcher with real files in a temporary folder but a manual clock, so its latency
 * passes only when a test advances it. Kernel events go through the watcher's stream to its event
 * queue, where the block set by the fixture records each call. Tests then collect the calls with
 * take(), which empties the record, so each check counts only what came since the last one.
 */
#include "support/WENDRO_FileEvent.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "support/WENDRO_Dispatch.h"

namespace fs = std::filesystem;

namespace {

struct Call {
  std::vector<std::string> paths;
  // Has no value for the call made at start, which reports the observed paths themselves;
  // otherwise it holds one entry per path.
  WENDRO_FileEvent::Flags flags;
};

class WENDRO_FileEventTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<dispatch::ManualClock>();
    dispatch::setClock(clock_);
    char tmpl[] = "/tmp/zelo-fileevent-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
  }
  void TearDown() override {
    // Queued work has to finish while the clock, the folder and the fixture's members that the
    // block writes to still exist.
    dispatch::settle();
    dispatch::setClock(nullptr);
    fs::remove_all(tmp_);
  }
  // Returns the watcher not yet running. The block captures the queue rather than the watcher, as
  // a reference to the watcher would keep it alive after a test releases it.
  std::shared_ptr<WENDRO_FileEvent> watch(const std::vector<std::string>& paths, double latency = 1.0) {
    auto e = WENDRO_FileEvent::makeWithObservedPathsLatency(paths, latency);
    auto q = e->eventQueue();
    e->setEventBlock([this, q](const std::vector<std::string>& p, const WENDRO_FileEvent::Flags& f) {
      EXPECT_TRUE(WENDRO_Dispatch::isCurrentQueue(q));
      // The block runs on the watcher's queue while the test reads from its own thread.
      std::lock_guard g(m_);
      calls_.push_back({p, f});
    });
    return e;
  }
  // Pushes through what the kernel has already reported and waits for the queues, but leaves the
  // clock alone, so a batch still held by the latency is not returned.
  std::vector<Call> take(WENDRO_FileEvent& e) {
    e.eventStream().flushKernelEvents();
    dispatch::settle();
    std::lock_guard g(m_);
    return std::exchange(calls_, {});
  }

  std::shared_ptr<dispatch::ManualClock> clock_;
  std::string tmp_;
  std::mutex m_;
  std::vector<Call> calls_;
};

TEST_F(WENDRO_FileEventTest, StartDeliversTheObservedPathsOnceAndAgainAfterARestart) {
  auto e = watch({tmp_});
  EXPECT_FALSE(e->isRunning());
  e->setRun(true);
  auto c = take(*e);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].paths, std::vector<std::string>{tmp_});
  EXPECT_FALSE(c[0].flags.has_value());
  EXPECT_TRUE(e->isRunning());

  std::ofstream(tmp_ + "/new.jpg") << "x";
  c = take(*e);
  ASSERT_EQ(c.size(), 1u);
  ASSERT_TRUE(c[0].flags.has_value());
  EXPECT_EQ(c[0].flags->size(), c[0].paths.size());

  e->setRun(false);
  // Not reported now, even after five seconds, nor as a call of its own after the restart, which
  // brings just the starting call.
  std::ofstream(tmp_ + "/while-stopped.jpg") << "x";
  dispatch::advanceAndSettle(*clock_, 5.0);
  EXPECT_TRUE(take(*e).empty());
  EXPECT_FALSE(e->isRunning());

  e->setRun(true);
  c = take(*e);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_FALSE(c[0].flags.has_value());
}

TEST_F(WENDRO_FileEventTest, BurstWithinTheLatencyIsOneCall) {
  fs::create_directory(tmp_ + "/hot");
  auto e = watch({tmp_ + "/hot"});
  e->setRun(true);
  take(*e);
  // The first change after a quiet time arrives without moving the clock. It opens the latency
  // window that holds back the five files below until one second has passed.
  std::ofstream(tmp_ + "/hot/first.jpg") << "x";
  EXPECT_GE(take(*e).size(), 1u);
  for (int i = 0; i < 5; ++i) std::ofstream(tmp_ + "/hot/" + std::to_string(i) + ".jpg") << "x";
  EXPECT_TRUE(take(*e).empty());
  dispatch::advanceAndSettle(*clock_, 1.0);
  EXPECT_EQ(take(*e).size(), 1u);
}

TEST_F(WENDRO_FileEventTest, QueueLabelAndCreationFlags) {
  std::ofstream(tmp_ + "/profile.icc") << "x";
  struct Case {
    std::vector<std::string> paths;
    uint32_t flags;
  } cases[] = {
      {{tmp_}, 0x3},
      {{tmp_ + "/missing"}, 0x3},
      {{tmp_ + "/missing", tmp_ + "/profile.icc", tmp_}, 0x13},
  };
  // A regular file among the paths adds 0x10 to the flags; a folder or a missing path leaves them
  // at 0x3.
  for (const auto& c : cases) {
    auto e = WENDRO_FileEvent::makeWithObservedPaths(c.paths);
    EXPECT_EQ(e->creationFlags(), c.flags) << c.paths.size();
    EXPECT_EQ(e->observedPaths(), c.paths);
  }
  auto e = WENDRO_FileEvent::makeWithObservedPath(tmp_);
  EXPECT_EQ(e->eventQueue()->label(), "WENDRO_FileEvent." + tmp_);
  EXPECT_EQ(e->eventQueue(), e->eventQueue());
}

TEST_F(WENDRO_FileEventTest, WithoutABlockBatchesAreDropped) {
  // Made directly, since watch() would set a block.
  auto e = WENDRO_FileEvent::makeWithObservedPathsLatency({tmp_}, 1.0);
  e->setRun(true);
  std::ofstream(tmp_ + "/a") << "x";
  e->eventStream().flushKernelEvents();
  // Two seconds exceed the latency of one, so the batch falls due while there is no block to take
  // it.
  dispatch::advanceAndSettle(*clock_, 2.0);
  EXPECT_TRUE(e->isRunning());

  // A block set afterwards sees only what happens from then on: nothing was kept for it.
  e->setEventBlock([this](const std::vector<std::string>& p, const WENDRO_FileEvent::Flags& f) {
    std::lock_guard g(m_);
    calls_.push_back({p, f});
  });
  EXPECT_TRUE(take(*e).empty());
  dispatch::advanceAndSettle(*clock_, 2.0);
  EXPECT_TRUE(take(*e).empty());

  std::ofstream(tmp_ + "/b") << "x";
  e->eventStream().flushKernelEvents();
  dispatch::advanceAndSettle(*clock_, 2.0);
  auto c = take(*e);
  ASSERT_FALSE(c.empty());
  for (const auto& call : c)
    for (const auto& path : call.paths) EXPECT_EQ(path.find(tmp_ + "/a"), std::string::npos) << path;
}

TEST_F(WENDRO_FileEventTest, ReleasedWhileRunningWithEventsPending) {
  auto e = watch({tmp_});
  e->setRun(true);
  take(*e);
  std::ofstream(tmp_ + "/a") << "x";
  // Delivers "/a" and so opens a latency window, which leaves "/b" still pending when the watcher
  // is released.
  take(*e);
  std::ofstream(tmp_ + "/b") << "x";
  e->eventStream().flushKernelEvents();
  e.reset();
  std::ofstream(tmp_ + "/c") << "x";
  dispatch::advanceAndSettle(*clock_, 5.0);
  // With the watcher gone take() can't be used, so the record is read directly.
  std::lock_guard g(m_);
  EXPECT_TRUE(calls_.empty());
}

}  // namespace
