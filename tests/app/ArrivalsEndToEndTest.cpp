// The real zelo-halden (offscreen) on an emulated DS620, with files that arrive as copies over a share
// make them: slowly, the job's own files first, with stalls while the copier holds them open. Each job
// is taken only once whole and printed once; what is no job (metadata files of file-sharing clients,
// named pipes, a loop of links) is never taken, and what cannot be read is told once.
#include <sys/stat.h>

#include "tests/app/EndToEndFixture.h"

namespace {

// Copies a file as a slow copier does, about 1 MB/s, holding it open throughout; after `stallAfter`
// bytes it stops writing for `stall` seconds, still holding it open.
void copySlowly(const fs::path& from, const fs::path& to, size_t stallAfter = 0, double stall = 0) {
  const std::string bytes = readFile(from);
  int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << to;
  constexpr size_t kChunk = 16 * 1024;
  bool stalled = false;
  for (size_t at = 0; at < bytes.size(); at += kChunk) {
    const size_t n = std::min(kChunk, bytes.size() - at);
    ASSERT_EQ(::write(fd, bytes.data() + at, n), static_cast<ssize_t>(n));
    if (!stalled && stall > 0 && at + n >= stallAfter) {
      stalled = true;
      std::this_thread::sleep_for(std::chrono::duration<double>(stall));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(16));
  }
  ::close(fd);
}

struct ArrivalsEndToEnd : EndToEnd {
  fs::path staging() {
    fs::create_directories(home / "staging");
    return home / "staging";
  }
};

// A package copied in the order a copy over a share takes: the record first, then its folder and the
// image, slowly, with a stall of twice the latency half-way while the copier holds the image open.
TEST_F(ArrivalsEndToEnd, APackageCopiedInSlowlyIsTakenOnceWholeAndPrintedOnce) {
  Process p;
  startAndWait(p, "DS620");
  fs::path source = sampleJob(staging(), "slow", {"--size", "1200x800"});
  fs::path target = jobs() / "slow.zeloprintjob";
  fs::create_directories(target);
  for (const auto& e : fs::directory_iterator(source))
    if (e.is_regular_file()) copySlowly(e.path(), target / e.path().filename());
  // At once, as a copier goes on: a job that keeps still without its image for the latency is refused.
  fs::create_directories(target / "Contents");
  for (const auto& e : fs::directory_iterator(source / "Contents")) {
    const size_t size = fs::file_size(e.path());
    copySlowly(e.path(), target / "Contents" / e.path().filename(), size / 2, 2.5);
  }
  ASSERT_TRUE(eventually([&] { return fs::exists(printed() / "slow.zeloprintjob") || !entries(failed()).empty(); }))
      << logText();
  EXPECT_TRUE(fs::exists(printed() / "slow.zeloprintjob")) << logText();
  EXPECT_TRUE(entries(failed()).empty());
  EXPECT_TRUE(entries(jobs()).empty());
  EXPECT_EQ(sheets(), 1u);
  const std::string text = logText();
  EXPECT_EQ(timesSaid(text, "Adding job file:slow.zeloprintjob"), 1u) << text;
  EXPECT_EQ(timesSaid(text, "refusing job"), 0u) << text;
  // The stall, while the copier holds the image open, is told at most once, whatever the looks.
  EXPECT_LE(timesSaid(text, "slow.zeloprintjob is still open for writing"), 1u) << text;
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
}

// An old-format job whose image comes five seconds after it: missing while the job keeps still, it is
// refused once, as a job without its image is; taken and printed once the image has come whole.
TEST_F(ArrivalsEndToEnd, AnOldFormatJobWhoseImageComesLateIsPrintedOnceItHasCome) {
  Process p;
  startAndWait(p, "DS620");
  sampleJob(staging(), "late", {"--archive-only", "--size", "1200x800"});
  std::ofstream(home / "late.plist") << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                                        "<key>printer</key><integer>54</integer>"
                                        "<key>inputImages</key><array><string>late.png</string></array>"
                                        "<key>mediaSettings</key><dict><key>mediaType</key><integer>4</integer>"
                                        "<key>cutInHalf</key><integer>0</integer></dict>"
                                        "<key>printQuantity</key><integer>1</integer></dict></plist>\n";
  fs::rename(home / "late.plist", jobs() / "late.plist");
  // The copier's schedule, not a verdict: the image starts to come five seconds later.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const fs::path image = staging() / "late.png";
  copySlowly(image, jobs() / "late.png", fs::file_size(image) / 2, 2.5);
  ASSERT_TRUE(eventually([&] { return entries(printed()).size() == 2 || !entries(failed()).empty(); })) << logText();
  EXPECT_EQ(entries(printed()), (std::vector<std::string>{"late.plist", "late.png"})) << logText();
  EXPECT_TRUE(entries(failed()).empty());
  EXPECT_EQ(sheets(), 1u);
  const std::string text = logText();
  // Refused at most once while it had no image, never while the image was coming.
  EXPECT_LE(timesSaid(text, "was not a dictionary plist"), 1u) << text;
  EXPECT_EQ(timesSaid(text, "FAILED to raster data"), 0u) << text;
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
}

// Beside a photo in a hot folder and beside jobs in the jobs folder: the metadata files of file-sharing
// clients, a named pipe under a photo's or a job's name, and a loop of links. Only the photos and the
// job print; nothing else moves, fails or is notified; the pipe and the loop are told once each,
// however many looks pass.
TEST_F(ArrivalsEndToEnd, SidecarsPipesAndLinkLoopsAreNoJobsAndAreToldOnce) {
  const fs::path drop = home / "Drop";
  fs::create_directories(drop);
  zelo::Settings((home / "config/zelo-halden/settings.plist").string()).setValue(zelo::Value(true), "launchWithoutRelaunch");
  enableHotFolder(drop);
  fs::create_directories(jobs());
  const std::string junk(4096, '\x07');
  for (const fs::path& folder : {drop, jobs()})
    for (const char* name : {".DS_Store", "Thumbs.db", "desktop.ini"}) std::ofstream(folder / name) << junk;
  std::ofstream(drop / "._photo.png") << junk;
  std::ofstream(jobs() / "._job.zeloprintjob") << junk;
  std::ofstream(jobs() / "._old.plist") << junk;
  ASSERT_EQ(::mkfifo((drop / "pipe.png").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo((jobs() / "pipe.plist").c_str(), 0644), 0);
  fs::create_symlink("loop.png", drop / "loop.png");

  Process p;
  startAndWait(p, "DS620");
  sampleJob(staging(), "photo", {"--archive-only"});
  fs::rename(staging() / "photo.png", drop / "photo.png");
  sampleJob(jobs(), "job");
  ASSERT_TRUE(eventually([&] { return sheets() == 2; })) << logText();
  // Later looks at both folders: another photo and another job, taken after them.
  sampleJob(staging(), "again", {"--archive-only"});
  std::this_thread::sleep_for(std::chrono::seconds(6));  // more than one look of each folder passes
  fs::rename(staging() / "again.png", drop / "again.png");
  sampleJob(jobs(), "job2");
  ASSERT_TRUE(eventually([&] { return sheets() == 4; })) << logText();
  ASSERT_TRUE(eventually([&] { return entries(printed()).size() == 4; })) << logText();
  EXPECT_EQ(entries(printed()), (std::vector<std::string>{"again.zeloprintjob", "job.zeloprintjob",
                                                          "job2.zeloprintjob", "photo.zeloprintjob"}));
  EXPECT_TRUE(entries(failed()).empty()) << logText();
  // Where they were dropped, all of them (the listing leaves hidden names out).
  EXPECT_EQ(entries(jobs()), (std::vector<std::string>{"Thumbs.db", "desktop.ini", "pipe.plist"}));
  EXPECT_EQ(entries(drop), (std::vector<std::string>{"Thumbs.db", "desktop.ini", "loop.png", "pipe.png"}));
  for (const fs::path& hidden : {jobs() / "._job.zeloprintjob", jobs() / "._old.plist", jobs() / ".DS_Store",
                                 drop / "._photo.png", drop / ".DS_Store"})
    EXPECT_TRUE(fs::exists(fs::symlink_status(hidden))) << hidden;
  const std::string text = logText();
  for (const char* sidecar : {"._", ".DS_Store", "Thumbs.db", "desktop.ini"})
    EXPECT_EQ(timesSaid(text, std::string("Adding job file:") + sidecar), 0u) << sidecar;
  EXPECT_EQ(timesSaid(text, "refusing job"), 0u) << text;
  EXPECT_EQ(timesSaid(text, "failed to print"), 0u) << text;
  EXPECT_EQ(timesSaid(text, "pipe.plist is passed over: it is no regular file"), 1u) << text;
  EXPECT_EQ(timesSaid(text, "pipe.png is passed over: it is no regular file"), 1u) << text;
  EXPECT_EQ(timesSaid(text, "loop.png:" + systemError(ELOOP)), 1u) << text;
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
}

}  // namespace
