// A page whose outcome is known prints once, through the real program: a job it cannot file stays and is
// not printed again after a restart, nor after a kill right after the printer took the page.
#include <unistd.h>

#include "EndToEndFixture.h"
#include "tests/support/Immutable.h"

namespace {
using testsupport::setImmutable;
// A package that neither the filing nor the trash can move: immutable where the file system and the
// user's rights allow it, else in a jobs folder without write permission (which binds all but root).
struct Unmovable {
  fs::path path;
  bool immutable = false, readOnlyFolder = false, ok = false;
  explicit Unmovable(fs::path p) : path(std::move(p)) {
    immutable = setImmutable(path, true);
    if (!immutable && ::geteuid() != 0) {
      std::error_code ec;
      fs::permissions(path.parent_path(), fs::perms::owner_read | fs::perms::owner_exec, ec);
      readOnlyFolder = !ec;
    }
    ok = immutable || readOnlyFolder;
  }
  void release() {
    if (immutable) setImmutable(path, false);
    std::error_code ec;
    if (readOnlyFolder) fs::permissions(path.parent_path(), fs::perms::owner_all, ec);
    immutable = readOnlyFolder = ok = false;
  }
  ~Unmovable() { release(); }
};
size_t journalEntries(const fs::path& home) { return entries(home / "state/zelo-halden/journal", ".journal").size(); }
}  // namespace

TEST_F(EndToEnd, APrintedJobThatCannotBeFiledIsNotPrintedAgainAfterARestart) {
  fs::create_directories(jobs());
  Unmovable stuck(sampleJob(jobs(), "stuck"));
  if (!stuck.ok) GTEST_SKIP() << "no way to hold a package in place here";
  Process p;
  startAndWait(p, "DS620");
  ASSERT_TRUE(eventually([&] { return logText().find("Job stuck.zeloprintjob cannot be filed") != std::string::npos; }))
      << logText();
  EXPECT_EQ(sheets(), 1u);
  p.signal(SIGTERM);
  ASSERT_EQ(p.wait(), 0);
  // The second run's log by itself: the first one's lines would answer the waits below.
  fs::rename(home / "stderr.txt", home / "stderr-first.txt");

  Process q;
  startAndWait(q, "DS620");
  // The first rescan meets it in the journal: filed again (and failing), never printed again.
  ASSERT_TRUE(eventually([&] { return logText().find("Job stuck.zeloprintjob printed before it was filed") != std::string::npos; }))
      << logText();
  // That line comes before the filing; made movable before the filing (and its fall-back, the trash)
  // has failed, the package would land in the trash.
  ASSERT_TRUE(eventually([&] { return logText().find("Job stuck.zeloprintjob cannot be filed") != std::string::npos; }))
      << logText();
  EXPECT_EQ(sheets(), 1u);
  EXPECT_EQ(entries(jobs()), std::vector<std::string>{"stuck.zeloprintjob"});
  // Movable again, it is filed at the next change of the folder.
  stuck.release();
  std::ofstream(jobs() / "nudge.txt") << "x";
  ASSERT_TRUE(eventually([&] { return entries(printed()) == std::vector<std::string>{"stuck.zeloprintjob"}; }))
      << logText();
  // Its journal line goes once the filing has ended.
  EXPECT_TRUE(eventually([&] { return journalEntries(home) == 0; })) << logText();
  EXPECT_EQ(sheets(), 1u);
  q.signal(SIGTERM);
  EXPECT_EQ(q.wait(), 0);
}

TEST_F(EndToEnd, KilledRightAfterThePrinterTookThePageAndStartedAgainItPrintsOnce) {
  fs::create_directories(jobs());
  // Held in place, so that the kill lands between the journal line and the end of the filing.
  Unmovable held(sampleJob(jobs(), "killed"));
  if (!held.ok) GTEST_SKIP() << "no way to hold a package in place here";
  Process p;
  startAndWait(p, "DS620");
  // Its outcome is recorded before the filing is tried.
  ASSERT_TRUE(eventually([&] { return logText().find("Job killed.zeloprintjob cannot be filed") != std::string::npos; }))
      << logText();
  p.signal(SIGKILL);
  EXPECT_EQ(p.wait(), 128 + SIGKILL);
  EXPECT_EQ(sheets(), 1u);
  held.release();

  Process q;
  startAndWait(q, "DS620");
  ASSERT_TRUE(eventually([&] { return entries(printed()) == std::vector<std::string>{"killed.zeloprintjob"}; }))
      << logText();
  EXPECT_TRUE(eventually([&] {
    return logText().find("Notification: Job killed.zeloprintjob printed already") != std::string::npos;
  })) << logText();
  EXPECT_EQ(journalEntries(home), 0u);
  EXPECT_EQ(sheets(), 1u);
  q.signal(SIGTERM);
  EXPECT_EQ(q.wait(), 0);
}
