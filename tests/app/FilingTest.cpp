// Filing moves never lose or overwrite a file: free names, the copy across file systems, and the sweep
// of old printed jobs by the time of their filing.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <regex>

#include "app/ZELO_Filing.h"
#include "tests/support/Immutable.h"

namespace fs = std::filesystem;

namespace {
struct TempDir {
  fs::path path;
  explicit TempDir(const char* base = "/tmp") {
    std::string t = std::string(base) + "/zelo-filing-XXXXXX";
    path = mkdtemp(t.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};
void touch(const fs::path& p, const std::string& text = "x") { std::ofstream(p) << text; }
std::string read(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// A step of a move as the filing's test seam sees it, its path within the test's folder.
struct Step {
  std::string name, path;
  bool operator==(const Step&) const = default;
  friend void PrintTo(const Step& s, std::ostream* os) { *os << s.name << " " << s.path; }
};
dev_t deviceOf(const fs::path& p) {
  struct stat st {};
  stat(p.c_str(), &st);
  return st.st_dev;
}
}  // namespace

TEST(Filing, ATakenNameGivesTheNextFreeOne) {
  TempDir d;
  struct Case {
    std::vector<std::string> present;
    std::string name, expected;
  };
  const Case cases[] = {
      {{}, "photo.zeloprintjob", "photo.zeloprintjob"},
      {{"photo.zeloprintjob"}, "photo.zeloprintjob", "photo 2.zeloprintjob"},
      {{"photo.zeloprintjob", "photo 2.zeloprintjob"}, "photo.zeloprintjob", "photo 3.zeloprintjob"},
      {{"job.plist"}, "job.plist", "job 2.plist"},
      {{"README"}, "README", "README 2"},
      {{".hidden"}, ".hidden", ".hidden 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(d.path);
    fs::create_directories(d.path);
    for (auto& p : c.present) touch(d.path / p);
    EXPECT_EQ(ZELO_Filing::freeNameInFolder(d.path, c.name), c.expected);
  }
}

TEST(Filing, AMoveNeverReplacesWhatIsThere) {
  TempDir d;
  fs::create_directories(d.path / "in/photo.zeloprintjob/Contents");
  touch(d.path / "in/photo.zeloprintjob/Contents/photo.png", "new");
  fs::create_directories(d.path / "out/photo.zeloprintjob");
  touch(d.path / "out/photo.zeloprintjob/old.png", "old");
  std::string why;
  auto moved = ZELO_Filing::moveIntoFolder((d.path / "in/photo.zeloprintjob").string(), (d.path / "out").string(), &why);
  ASSERT_TRUE(moved) << why;
  EXPECT_EQ(*moved, (d.path / "out/photo 2.zeloprintjob").string());
  EXPECT_EQ(read(d.path / "out/photo 2.zeloprintjob/Contents/photo.png"), "new");
  EXPECT_EQ(read(d.path / "out/photo.zeloprintjob/old.png"), "old");
  EXPECT_FALSE(fs::exists(d.path / "in/photo.zeloprintjob"));

  EXPECT_FALSE(ZELO_Filing::moveIntoFolder((d.path / "in/gone.plist").string(), (d.path / "out").string(), &why));
  EXPECT_NE(why.find("gone.plist"), std::string::npos);
}

TEST(Filing, CopyThenDeleteCarriesAPackageWholeAndKeepsTheOriginalOnFailure) {
  TempDir d;
  fs::create_directories(d.path / "in/p.zeloprintjob/Contents");
  touch(d.path / "in/p.zeloprintjob/Contents/p.png", "img");
  touch(d.path / "in/p.zeloprintjob/printpage.printpage", "rec");
  fs::create_directories(d.path / "out");
  touch(d.path / "out/p.zeloprintjob", "taken");
  std::string why;
  auto moved = ZELO_Filing::copyThenDelete((d.path / "in/p.zeloprintjob").string(), (d.path / "out").string(), &why);
  ASSERT_TRUE(moved) << why;
  EXPECT_EQ(*moved, (d.path / "out/p 2.zeloprintjob").string());
  EXPECT_EQ(read(d.path / "out/p 2.zeloprintjob/Contents/p.png"), "img");
  EXPECT_FALSE(fs::exists(d.path / "in/p.zeloprintjob"));
  EXPECT_EQ(read(d.path / "out/p.zeloprintjob"), "taken");

  // A destination that cannot take it leaves the original and no partial copy.
  touch(d.path / "in/q.plist", "q");
  EXPECT_FALSE(ZELO_Filing::copyThenDelete((d.path / "in/q.plist").string(), (d.path / "nowhere").string(), &why));
  EXPECT_EQ(read(d.path / "in/q.plist"), "q");
}

TEST(Filing, AcrossFileSystemsTheMoveCopies) {
  TempDir a("/tmp");
  TempDir b("/dev/shm");
  if (!fs::is_directory(b.path) || deviceOf(a.path) == deviceOf(b.path))
    GTEST_SKIP() << "no second file system here";
  touch(a.path / "job.plist", "job");
  std::string why;
  auto moved = ZELO_Filing::moveIntoFolder((a.path / "job.plist").string(), b.path.string(), &why);
  ASSERT_TRUE(moved) << why;
  EXPECT_EQ(read(b.path / "job.plist"), "job");
  EXPECT_FALSE(fs::exists(a.path / "job.plist"));
}

TEST(Filing, TheSweepCountsFromTheFilingNotFromTheJobsOwnDates) {
  TempDir d;
  touch(d.path / "old-photo.plist");
  // Made days ago: its own dates say nothing of when it was filed.
  fs::last_write_time(d.path / "old-photo.plist", fs::file_time_type::clock::now() - std::chrono::hours(72));
  const double now = static_cast<double>(time(nullptr));
  EXPECT_TRUE(ZELO_Filing::removeEntriesFiledBefore(d.path.string(), now - 7200).empty());
  EXPECT_TRUE(fs::exists(d.path / "old-photo.plist"));
  fs::create_directories(d.path / "pkg.zeloprintjob/Contents");
  auto removed = ZELO_Filing::removeEntriesFiledBefore(d.path.string(), now + 60);
  EXPECT_EQ(removed.size(), 2u);
  EXPECT_TRUE(fs::is_empty(d.path));
}

// NFS, 9P and many FUSE file systems refuse rename flags: the road taken there must keep the same
// promise, for plain files and for packages.
TEST(Filing, WithoutRenameFlagsAMoveStillNeverReplaces) {
  TempDir d;
  fs::create_directories(d.path / "pkg.zeloprintjob/Contents");
  touch(d.path / "pkg.zeloprintjob/Contents/a.jpg", "image");
  touch(d.path / "job.plist", "job");
  fs::create_directories(d.path / "to/taken.zeloprintjob");
  touch(d.path / "to/taken.zeloprintjob/keep", "waiting");
  touch(d.path / "to/taken.plist", "waiting");
  struct Case {
    const char* from;
    const char* to;
    bool moves;
  } cases[] = {
      {"job.plist", "to/taken.plist", false},
      {"pkg.zeloprintjob", "to/taken.zeloprintjob", false},
      {"job.plist", "to/job.plist", true},
      {"pkg.zeloprintjob", "to/pkg.zeloprintjob", true},
  };
  for (const Case& c : cases) {
    const fs::path from = d.path / c.from, to = d.path / c.to;
    const int rc = ZELO_Filing::renameWithoutFlags(from.c_str(), to.c_str());
    const int e = errno;
    EXPECT_EQ(rc == 0, c.moves) << c.from << " -> " << c.to;
    if (!c.moves) {
      EXPECT_EQ(e, EEXIST) << c.from;
      EXPECT_TRUE(fs::exists(from)) << c.from;
    }
  }
  EXPECT_EQ(read(d.path / "to/taken.plist"), "waiting");
  EXPECT_EQ(read(d.path / "to/taken.zeloprintjob/keep"), "waiting");
  EXPECT_FALSE(fs::exists(d.path / "to/taken.zeloprintjob/Contents"));
  EXPECT_EQ(read(d.path / "to/job.plist"), "job");
  EXPECT_EQ(read(d.path / "to/pkg.zeloprintjob/Contents/a.jpg"), "image");
  EXPECT_FALSE(fs::exists(d.path / "job.plist"));
  EXPECT_FALSE(fs::exists(d.path / "pkg.zeloprintjob"));
}

// A copy whose original cannot leave its folder (a read-only jobs folder) is undone: the job is never
// both filed and still waiting, nor said to have moved.
TEST(Filing, ACopyWhoseOriginalCannotBeRemovedIsUndone) {
  TempDir d;
  fs::create_directories(d.path / "in/p.zeloprintjob/Contents");
  touch(d.path / "in/p.zeloprintjob/Contents/p.png", "img");
  fs::create_directories(d.path / "out");
  testsupport::Immutable readOnly(d.path / "in");
  if (!readOnly.ok) GTEST_SKIP() << "no immutable folders here";
  std::string why;
  int code = 0;
  EXPECT_FALSE(ZELO_Filing::copyThenDelete((d.path / "in/p.zeloprintjob").string(), (d.path / "out").string(), &why,
                                           ZELO_Filing::Naming::FreeName, &code));
  readOnly.release();
  EXPECT_EQ(code, EPERM);
  EXPECT_NE(why.find("Cannot remove"), std::string::npos) << why;
  EXPECT_TRUE(fs::is_empty(d.path / "out"));
  EXPECT_EQ(read(d.path / "in/p.zeloprintjob/Contents/p.png"), "img");
}

// Across file systems nothing relies on what the disk may not have yet: the copy, whole, and its new
// name in the destination are synced before the original leaves. Whichever step fails, the original
// stays whole and the destination holds nothing; only the last one, the removal of what left, can
// leave a remainder beside the original's old place.
TEST(Filing, ACopyIsOnTheDiskBeforeItsOriginalLeaves) {
  TempDir d;
  const std::string item = (d.path / "in/p.zeloprintjob").string(), out = (d.path / "out").string();
  auto make = [&] {
    std::error_code ec;
    fs::remove_all(d.path / "in", ec);
    fs::remove_all(d.path / "out", ec);
    fs::create_directories(d.path / "in/p.zeloprintjob/Contents");
    touch(d.path / "in/p.zeloprintjob/Contents/p.png", "img");
    fs::create_directories(d.path / "out");
  };
  std::vector<Step> steps;
  int failAt = 0;  // 0: none
  struct Unhook {
    ~Unhook() { ZELO_Filing::setStepHookForTests(nullptr); }
  } unhook;
  ZELO_Filing::setStepHookForTests([&](const std::string& name, const std::string& path) {
    static const std::regex hidden(R"(\.zelo-(partial|leaving)-[A-Za-z0-9]{6})");
    steps.push_back({name, std::regex_replace(fs::path(path).lexically_relative(d.path).string(), hidden, ".zelo-$1")});
    return int(steps.size()) == failAt ? EIO : 0;
  });

  make();
  std::string why;
  ASSERT_TRUE(ZELO_Filing::copyThenDelete(item, out, &why)) << why;
  const std::vector<Step> expected{
      {"copy", "out/.zelo-partial/p.zeloprintjob"}, {"sync", "out/.zelo-partial/p.zeloprintjob"},
      {"rename", "out/p.zeloprintjob"},             {"sync", "out"},
      {"rename", "in/p.zeloprintjob"},              {"remove", "in/.zelo-leaving"},
  };
  ASSERT_EQ(steps, expected);

  for (failAt = 1; failAt <= int(expected.size()); ++failAt) {
    SCOPED_TRACE(expected[failAt - 1].name + " " + expected[failAt - 1].path);
    make();
    steps.clear();
    why.clear();
    int code = 0;
    auto moved = ZELO_Filing::copyThenDelete(item, out, &why, ZELO_Filing::Naming::FreeName, &code);
    if (failAt == int(expected.size())) {
      EXPECT_TRUE(moved);
      EXPECT_NE(why.find("what is left of it lies in"), std::string::npos) << why;
      EXPECT_EQ(read(d.path / "out/p.zeloprintjob/Contents/p.png"), "img");
      continue;
    }
    EXPECT_FALSE(moved);
    EXPECT_EQ(code, EIO) << why;
    EXPECT_EQ(read(d.path / "in/p.zeloprintjob/Contents/p.png"), "img");
    EXPECT_TRUE(fs::is_empty(d.path / "out"));
  }
}
