// The one rule for what arrives in a folder the program takes files from: whole once every file of it
// has kept still for the latency with no writer on this computer holding one open.
#include "support/FileArrival.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/TestClock.h"

namespace fs = std::filesystem;

namespace {

struct FileArrivalTest : ManualClockTest {
  fs::path dir;
  FileArrival::Tracker tracker{1.0};
  void SetUp() override {
    ManualClockTest::SetUp();
    char t[] = "/tmp/zelo-arrival-XXXXXX";
    dir = mkdtemp(t);
  }
  void TearDown() override {
    fs::remove_all(dir);
    ManualClockTest::TearDown();
  }
  // Whole now?, and whether it is to be looked at again.
  std::pair<bool, bool> look(const std::vector<std::string>& paths) {
    bool arriving = false;
    bool whole = tracker.isWhole(paths.front(), paths, &arriving);
    return {whole, arriving};
  }
};

TEST_F(FileArrivalTest, WholeOnlyOnceEveryFileHasKeptStillForTheLatency) {
  const fs::path job = dir / "job.zeloprintjob";
  fs::create_directories(job / "Contents");
  {
    // Where an empty package has not begun to arrive: nothing to look at again until an event.
    FileArrival::Tracker waits(1.0, true);
    bool arriving = false;
    for (int i = 0; i < 2; ++i, advance(1)) EXPECT_FALSE(waits.isWhole("job", {job.string()}, &arriving));
    EXPECT_FALSE(arriving);
  }
  std::ofstream(job / "printpage.printpage") << "record";
  EXPECT_EQ(look({job.string()}), std::make_pair(false, true));
  advance(0.5);
  EXPECT_EQ(look({job.string()}), std::make_pair(false, true));
  // A file deep in it grows: the wait begins again.
  std::ofstream(job / "Contents" / "photo.png") << "part";
  advance(0.9);
  EXPECT_EQ(look({job.string()}), std::make_pair(false, true));
  advance(0.9);
  EXPECT_EQ(look({job.string()}), std::make_pair(false, true));
  advance(0.1);
  EXPECT_EQ(look({job.string()}), std::make_pair(true, false));
}

TEST_F(FileArrivalTest, AFileHeldOpenForWritingIsNotWholeHoweverLongItKeepsStill) {
  const fs::path file = dir / "photo.png";
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "abc", 3), 3);
  EXPECT_TRUE(FileArrival::isOpenForWriting(file.string()));
  look({file.string()});
  advance(5);
  EXPECT_EQ(look({file.string()}), std::make_pair(false, true));
  ::close(fd);
  EXPECT_FALSE(FileArrival::isOpenForWriting(file.string()));
  EXPECT_EQ(look({file.string()}), std::make_pair(true, false));
}

// A copier that opens the file again while a look holds its lease breaks the lease: the look goes on,
// and the process lives.
TEST_F(FileArrivalTest, AWriterThatOpensTheFileDuringALookLeavesTheProcessRunning) {
  const fs::path file = dir / "photo.png";
  std::ofstream(file) << "abc";
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop) {
      int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
  });
  for (int i = 0; i < 20000; ++i) FileArrival::isOpenForWriting(file.string());
  stop = true;
  writer.join();
  EXPECT_FALSE(FileArrival::isOpenForWriting(file.string()));
}

TEST_F(FileArrivalTest, AJobAndTheImageItNamesAreOneArrivalAndAMissingImageKeepsStillToo) {
  const fs::path job = dir / "old.plist", image = dir / "old.png";
  std::ofstream(job) << "<plist/>";
  // The image is not there: once that has lasted the latency the job is whole, and fails for it.
  EXPECT_EQ(look({job.string(), image.string()}), std::make_pair(false, true));
  advance(1);
  EXPECT_EQ(look({job.string(), image.string()}), std::make_pair(true, false));
  // It comes: another arrival, whole only after the latency again.
  std::ofstream(image) << "png";
  EXPECT_EQ(look({job.string(), image.string()}), std::make_pair(false, true));
  advance(1);
  EXPECT_EQ(look({job.string(), image.string()}), std::make_pair(true, false));
  // Forgotten once no scan lists it: seen afresh.
  tracker.keepOnly({});
  EXPECT_EQ(look({job.string(), image.string()}), std::make_pair(false, true));
}

TEST_F(FileArrivalTest, TheMetadataFilesOfFileSharingClientsAreKnownByName) {
  for (const char* name : {"._photo.png", "._job.zeloprintjob", ".DS_Store", "Thumbs.db", "desktop.ini"})
    EXPECT_TRUE(FileArrival::isSidecarName(name)) << name;
  for (const char* name : {"photo.png", ".photo.png", "_photo.png", "a._b.png", "Thumbs.db.png", "desktop.ini.plist"})
    EXPECT_FALSE(FileArrival::isSidecarName(name)) << name;
}

}  // namespace
