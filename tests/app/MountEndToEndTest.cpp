// A share mounted over the Halden folder after the program started: the watch follows the folder that
// is there now, and its jobs print, with no restart. Needs the right to mount (root in a mount namespace
// of the test's own); skipped where that is not allowed.
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>

#include "EndToEndFixture.h"

TEST_F(EndToEnd, AShareMountedOverTheHaldenFolderAfterTheStartIsWatchedAndItsJobsPrint) {
  // Mounts made here stay in this process and its children.
  if (::unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "no mount namespace of our own: " << std::strerror(errno);
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    GTEST_SKIP() << "mounts cannot be made private: " << std::strerror(errno);
  Process p;
  startAndWait(p, "DS620");
  sampleJob(jobs(), "local");
  ASSERT_TRUE(eventually([&] { return entries(printed()) == std::vector<std::string>{"local.zeloprintjob"}; }))
      << logText();

  if (::mount("tmpfs", halden.c_str(), "tmpfs", 0, "size=64m") != 0)
    GTEST_SKIP() << "tmpfs cannot be mounted: " << std::strerror(errno);
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{halden};
  // The other system writes into the share as it finds it.
  fs::create_directories(jobs());
  sampleJob(jobs(), "shared");
  sampleJob(jobs(), "shared2");
  ASSERT_TRUE(eventually([&] { return entries(printed()).size() == 2; }, 30)) << logText();
  EXPECT_EQ(entries(printed()), (std::vector<std::string>{"shared.zeloprintjob", "shared2.zeloprintjob"}));
  EXPECT_TRUE(entries(jobs()).empty());
  // Told at the next look at the folder, which can come after its jobs were taken.
  EXPECT_TRUE(eventually([&] { return logText().find("The Halden folder " + halden.string()) != std::string::npos; }))
      << logText();
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
  EXPECT_NE(logText().find("Adding job file:shared.zeloprintjob"), std::string::npos) << logText();
}
