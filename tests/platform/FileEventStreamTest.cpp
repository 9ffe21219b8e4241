/*
 * Runs a file event stream against real files in a fresh temporary folder, while its latency is
 * measured on a manual clock. The stream's callback runs on a serial queue and appends each
 * delivery to a list guarded by a mutex. A test changes the disk, syncs so that kernel events
 * reach the queue, advances the clock where latency matters, and then takes or counts the batches.
 * Taking empties the list, so each check sees only what came since the previous one.
 */
#include "platform/fsevents/FileEventStream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace fs = std::filesystem;
using namespace fsevents;

namespace {

// One callback's worth of events; flags[i] belongs to paths[i].
struct Batch {
  std::vector<std::string> paths;
  std::vector<uint32_t> flags;
};

class FileEventStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<dispatch::ManualClock>();
    dispatch::setClock(clock_);
    char tmpl[] = "/tmp/zelo-fsevents-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
    queue_ = dispatch::Queue::makeSerial("test.fsevents");
  }
  void TearDown() override {
    // The stream goes first so that it can start no new deliveries. Settling then lets blocks
    // already queued finish while the manual clock and the members they use still exist, and only
    // after that is the folder removed.
    stream_.reset();
    dispatch::settle();
    dispatch::setClock(nullptr);
    fs::remove_all(tmp_);
  }

  // Replaces any earlier stream. The queue has to be set before start, which returns false without
  // one. A failed ASSERT here leaves only this helper, so the calling test carries on.
  void watch(std::vector<std::string> paths, double latency, uint32_t flags) {
    stream_ = std::make_unique<Stream>(
        [this](const std::vector<std::string>& p, const std::vector<uint32_t>& f, const std::vector<uint64_t>& ids) {
          EXPECT_EQ(p.size(), f.size());
          EXPECT_EQ(p.size(), ids.size());
          EXPECT_TRUE(queue_->isCurrent());
          // The callback runs on the queue while the test body reads the batches, hence the lock
          // on both sides.
          std::lock_guard g(m_);
          batches_.push_back({p, f});
        },
        std::move(paths), latency, flags);
    stream_->setDispatchQueue(queue_);
    ASSERT_TRUE(stream_->start());
  }
  // Everything the kernel has reported so far reaches the queue and whatever is due is delivered.
  void sync() {
    // The order matters: settling first could return before the flushed events had been put on the
    // queue.
    stream_->flushKernelEvents();
    dispatch::settle();
  }
  std::vector<Batch> take() {
    sync();
    std::lock_guard g(m_);
    return std::exchange(batches_, {});
  }
  // Flags per path over all batches taken now.
  std::map<std::string, uint32_t> takeFlags() {
    // Flags are combined with OR, so a path seen in several batches keeps them all. This tells
    // what happened to a path, but not how often or in which order.
    std::map<std::string, uint32_t> all;
    for (auto& b : take())
      for (size_t i = 0; i < b.paths.size(); ++i) all[b.paths[i]] |= b.flags[i];
    return all;
  }
  // Leaves the batches in place, unlike take, so successive counts add up until something takes
  // them.
  size_t batchCount() {
    sync();
    std::lock_guard g(m_);
    return batches_.size();
  }
  std::string p(const std::string& rel) const { return tmp_ + "/" + rel; }
  static void touch(const std::string& path) { std::ofstream(path) << "x"; }
  // One event only: made empty, nothing written.
  static void create(const std::string& path) { ::close(::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644)); }

  std::shared_ptr<dispatch::ManualClock> clock_;
  std::string tmp_;
  dispatch::QueuePtr queue_;
  std::unique_ptr<Stream> stream_;
  std::mutex m_;
  std::vector<Batch> batches_;
};

constexpr uint32_t kFile = kEventFlagItemIsFile;
constexpr uint32_t kDir = kEventFlagItemIsDir;
constexpr uint32_t kCreated = kEventFlagItemCreated;
constexpr uint32_t kRemoved = kEventFlagItemRemoved;
constexpr uint32_t kRenamed = kEventFlagItemRenamed;
// Reports the items themselves instead of their folders, and sends the first event after a quiet
// spell without waiting for the latency.
constexpr uint32_t kImmediate = kCreateFlagNoDefer | kCreateFlagFileEvents;

// Asks for all the given flags but allows others: a file that was created and then written still
// matches kCreated | kFile. A path that was not reported gives false.
bool has(const std::map<std::string, uint32_t>& m, const std::string& path, uint32_t flags) {
  auto it = m.find(path);
  return it != m.end() && (it->second & flags) == flags;
}

TEST_F(FileEventStreamTest, WholeSubtreeIsWatchedAndFollowsFoldersAsTheyComeAndGo) {
  fs::create_directories(p("root"));
  watch({p("root")}, 0, kImmediate);
  // Starting on an existing folder must not report the folder itself.
  EXPECT_TRUE(take().empty());

  fs::create_directory(p("root/a"));
  touch(p("root/a/f"));
  auto f = takeFlags();
  EXPECT_TRUE(has(f, p("root/a"), kCreated | kDir));
  EXPECT_TRUE(has(f, p("root/a/f"), kCreated | kFile));

  fs::rename(p("root/a/f"), p("root/a/g"));
  f = takeFlags();
  EXPECT_TRUE(has(f, p("root/a/f"), kRenamed | kFile));
  EXPECT_TRUE(has(f, p("root/a/g"), kRenamed | kFile));

  fs::remove(p("root/a/g"));
  EXPECT_TRUE(has(takeFlags(), p("root/a/g"), kRemoved | kFile));

  // A folder made deep in one go: what lies inside before its watch is in place is still reported.
  fs::create_directories(p("root/b/c/d"));
  touch(p("root/b/c/d/x"));
  EXPECT_TRUE(has(takeFlags(), p("root/b/c/d/x"), kCreated | kFile));

  // A folder renamed within the tree is watched under its new name only.
  fs::rename(p("root/b"), p("root/moved"));
  f = takeFlags();
  EXPECT_TRUE(has(f, p("root/b"), kRenamed | kDir));
  EXPECT_TRUE(has(f, p("root/moved"), kRenamed | kDir));
  touch(p("root/moved/c/d/y"));
  f = takeFlags();
  EXPECT_TRUE(has(f, p("root/moved/c/d/y"), kCreated | kFile));
  // A watch still tied to the old name would report the new file under root/b.
  EXPECT_EQ(f.count(p("root/b/c/d/y")), 0u);

  // Moved out of the tree: no longer watched.
  fs::rename(p("root/moved"), p("outside"));
  // The new place lies outside the tree, so only the old path is named. Taking the events here
  // also leaves the list empty for the check that follows.
  EXPECT_TRUE(has(takeFlags(), p("root/moved"), kRenamed | kDir));
  touch(p("outside/c/d/z"));
  EXPECT_TRUE(takeFlags().empty());

  // Moved into the tree: watched from then on.
  fs::rename(p("outside"), p("root/back"));
  EXPECT_TRUE(has(takeFlags(), p("root/back"), kRenamed | kDir));
  touch(p("root/back/c/w"));
  EXPECT_TRUE(has(takeFlags(), p("root/back/c/w"), kCreated | kFile));

  fs::remove_all(p("root/back"));
  EXPECT_TRUE(has(takeFlags(), p("root/back"), kRemoved | kDir));
}

TEST_F(FileEventStreamTest, PathThatDoesNotExistYetIsWatchedFromWhenItAppears) {
  fs::create_directories(p("base"));
  watch({p("base/not/yet/here")}, 0, kImmediate);

  fs::create_directories(p("base/not/yet"));
  touch(p("base/not/yet/sibling"));
  // The folders above the watched path and a neighbour beside it have all appeared, yet none of
  // them is the path asked for, so nothing may be delivered.
  EXPECT_TRUE(takeFlags().empty());

  fs::create_directory(p("base/not/yet/here"));
  touch(p("base/not/yet/here/f"));
  auto f = takeFlags();
  EXPECT_TRUE(has(f, p("base/not/yet/here"), kCreated | kDir));
  EXPECT_TRUE(has(f, p("base/not/yet/here/f"), kCreated | kFile));

  // Removed and made again, also when the folders above it go and come back.
  fs::remove_all(p("base/not"));
  // The whole chain from base/not down is removed, but the report names the watched path. The
  // stream must then wait for that path again, as it did at the start.
  EXPECT_TRUE(has(takeFlags(), p("base/not/yet/here"), kRemoved | kDir));
  fs::create_directories(p("base/not/yet/here/deep"));
  touch(p("base/not/yet/here/deep/g"));
  f = takeFlags();
  EXPECT_TRUE(has(f, p("base/not/yet/here"), kCreated | kDir));
  EXPECT_TRUE(has(f, p("base/not/yet/here/deep/g"), kCreated | kFile));

  // Renamed away: the rename is reported and the new place is not watched.
  fs::rename(p("base/not/yet/here"), p("base/elsewhere"));
  EXPECT_TRUE(has(takeFlags(), p("base/not/yet/here"), kRenamed | kDir));
  touch(p("base/elsewhere/h"));
  EXPECT_TRUE(takeFlags().empty());
}

TEST_F(FileEventStreamTest, SingleFileIsWatchedByItsPathAlsoAcrossReplacement) {
  touch(p("watched.txt"));
  watch({p("watched.txt")}, 0, kImmediate);

  touch(p("other.txt"));
  // The neighbour shares the folder of the watched file and must be filtered out.
  EXPECT_TRUE(takeFlags().empty());

  { std::ofstream(p("watched.txt"), std::ios::app) << "more"; }
  EXPECT_TRUE(has(takeFlags(), p("watched.txt"), kEventFlagItemModified | kFile));

  // The way editors save: a new file renamed over the old one.
  touch(p("watched.tmp"));
  fs::rename(p("watched.tmp"), p("watched.txt"));
  EXPECT_TRUE(has(takeFlags(), p("watched.txt"), kRenamed | kFile));
  { std::ofstream(p("watched.txt"), std::ios::app) << "again"; }
  // This append goes to the file that was renamed into place, so it is seen only if the watch
  // follows the path and not the file that first stood there.
  EXPECT_TRUE(has(takeFlags(), p("watched.txt"), kEventFlagItemModified));

  fs::remove(p("watched.txt"));
  EXPECT_TRUE(has(takeFlags(), p("watched.txt"), kRemoved | kFile));
  touch(p("watched.txt"));
  EXPECT_TRUE(has(takeFlags(), p("watched.txt"), kCreated | kFile));
}

TEST_F(FileEventStreamTest, FolderEventsNameTheFolderOncePerBatch) {
  fs::create_directories(p("root/sub"));
  // Without kCreateFlagFileEvents, events name the containing folder and carry no item flags.
  watch({p("root")}, 1.0, kCreateFlagNoDefer);
  touch(p("root/first"));
  auto b = take();
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].paths, std::vector<std::string>{p("root")});
  EXPECT_EQ(b[0].flags, std::vector<uint32_t>{kEventFlagNone});

  touch(p("root/a"));
  touch(p("root/sub/b"));
  touch(p("root/c"));
  sync();
  dispatch::advanceAndSettle(*clock_, 1.0);
  b = take();
  ASSERT_EQ(b.size(), 1u);
  // Three files in two folders give two entries: root appears once although a and c both changed
  // in it, and the order is that of each folder's first event.
  EXPECT_EQ(b[0].paths, (std::vector<std::string>{p("root"), p("root/sub")}));
}

TEST_F(FileEventStreamTest, FirstEventGoesAtOnceAndLaterOnesWaitForTheLatency) {
  fs::create_directories(p("root"));
  watch({p("root")}, 1.0, kImmediate);

  // A single event is needed here: writing as well would add a second one, which could be held
  // back as a batch of its own.
  create(p("root/one"));
  ASSERT_EQ(batchCount(), 1u);

  create(p("root/two"));
  create(p("root/three"));
  // Touches two again after three. The path keeps its earlier place in the batch and gains the
  // modified flag beside created, as the checks on b[1] show.
  touch(p("root/two"));
  sync();
  dispatch::advanceAndSettle(*clock_, 0.9);
  // The 1 is the first batch, still not taken. The held events go out when 0.9 + 0.1 completes the
  // latency of 1.0, so the take below finds two batches.
  EXPECT_EQ(batchCount(), 1u);
  dispatch::advanceAndSettle(*clock_, 0.1);
  auto b = take();
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[1].paths, (std::vector<std::string>{p("root/two"), p("root/three")}));
  EXPECT_EQ(b[1].flags[0] & (kCreated | kEventFlagItemModified), kCreated | kEventFlagItemModified);

  // After a quiet spell longer than the latency the next event goes at once again.
  dispatch::advanceAndSettle(*clock_, 5.0);
  create(p("root/four"));
  EXPECT_EQ(batchCount(), 1u);
}

TEST_F(FileEventStreamTest, WithoutNoDeferEveryBatchWaitsTheLatency) {
  fs::create_directories(p("root"));
  watch({p("root")}, 2.0, kCreateFlagFileEvents);
  touch(p("root/one"));
  EXPECT_EQ(batchCount(), 0u);
  // The first event waits too: nothing at 1.9 seconds, and one batch once 1.9 + 0.1 reaches the
  // latency of 2.0.
  dispatch::advanceAndSettle(*clock_, 1.9);
  EXPECT_EQ(batchCount(), 0u);
  dispatch::advanceAndSettle(*clock_, 0.1);
  EXPECT_EQ(batchCount(), 1u);
}

TEST_F(FileEventStreamTest, StopDropsWhatIsPendingAndRestartWatchesAgain) {
  fs::create_directories(p("root"));
  watch({p("root")}, 1.0, kImmediate);
  // This event goes out at once and starts the latency period, so the next one is held back and is
  // still pending when the stream stops.
  touch(p("root/one"));
  ASSERT_EQ(take().size(), 1u);
  touch(p("root/pending"));
  // Brings the event into the stream before the stop, so that the stop has a held event to drop.
  sync();
  stream_->stop();
  touch(p("root/while-stopped"));
  sync();
  dispatch::advanceAndSettle(*clock_, 5.0);
  EXPECT_TRUE(take().empty());

  ASSERT_TRUE(stream_->start());
  touch(p("root/after"));
  auto f = takeFlags();
  EXPECT_TRUE(has(f, p("root/after"), kCreated));
  // Changes made while stopped are not caught up on after a restart.
  EXPECT_EQ(f.count(p("root/while-stopped")), 0u);

  // Gone with a batch still waiting for its time: nothing is delivered, nothing is touched.
  touch(p("root/last"));
  sync();
  stream_.reset();
  dispatch::advanceAndSettle(*clock_, 5.0);
  // Reads the list directly, because take would call sync, which uses the stream that has just
  // been destroyed.
  std::lock_guard g(m_);
  EXPECT_TRUE(batches_.empty());
}

TEST_F(FileEventStreamTest, StartNeedsAQueue) {
  Stream s([](auto&, auto&, auto&) {}, {tmp_}, 0.5, kCreateFlagNoDefer);
  EXPECT_FALSE(s.start());
  s.setDispatchQueue(queue_);
  // After the earlier refusal the same object can start once it has a queue. Starting while
  // running succeeds again, and a second stop is harmless.
  EXPECT_TRUE(s.start());
  EXPECT_TRUE(s.start());
  s.stop();
  s.stop();
}

}  // namespace
