// The home's freedesktop trash: made when missing, found from $XDG_DATA_HOME or the home, reached
// from any file system, never replacing what it holds, and emptied back by a restore.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <vector>

#include "app/ZELO_Filing.h"
#include "app/ZELO_Trash.h"
#include "tests/support/OtherFileSystem.h"

namespace fs = std::filesystem;

namespace {
// A file that cannot be opened reads as an empty string, so comparing with a job's text also fails
// when the file is missing.
std::string read(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// The error code keeps a missing folder from throwing: it gives an empty set, so an expectation of
// no names holds for an absent folder too. A set also makes the comparison independent of the
// order in which the directory is listed.
std::set<std::string> names(const fs::path& folder) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(folder, ec)) out.insert(e.path().filename().string());
  return out;
}

// Each test gets a temporary home of its own, with HOME pointing at it and XDG_DATA_HOME unset, so
// the trash is found inside it. The environment belongs to the whole process, hence the saving and
// restoring around each test.
struct Trash : ::testing::Test {
  fs::path home;
  std::string savedHome, savedData;
  bool hadData = false;
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/zelo-trash-XXXXXX";
    home = mkdtemp(tmpl);
    savedHome = getenv("HOME") ? getenv("HOME") : "";
    // The flag tells an unset variable from one set to an empty string, so that TearDown can bring
    // back either state.
    hadData = getenv("XDG_DATA_HOME") != nullptr;
    if (hadData) savedData = getenv("XDG_DATA_HOME");
    setenv("HOME", home.c_str(), 1);
    unsetenv("XDG_DATA_HOME");
  }
  void TearDown() override {
    setenv("HOME", savedHome.c_str(), 1);
    if (hadData) setenv("XDG_DATA_HOME", savedData.c_str(), 1);
    else unsetenv("XDG_DATA_HOME");
    fs::remove_all(home);
  }
  // Writes a plain file even under a package's name. The text serves as the job's identity: it
  // shows which of two files with the same name ended up where.
  fs::path job(const fs::path& folder, const std::string& name, const std::string& text) {
    fs::create_directories(folder);
    std::ofstream(folder / name) << text;
    return folder / name;
  }
};
}  // namespace

TEST_F(Trash, AJobGoesToTheHomesTrashMadeWhenMissingAndNeverBesideTheHaldenFolder) {
  struct Case {
    const char* name;
    std::function<void()> env;
    fs::path trash;
  };
  // The third case expects the same folder as the first: a relative value counts as no value at
  // all.
  const Case cases[] = {
      {"no ~/.local/share", [] {}, home / ".local/share/Trash"},
      {"$XDG_DATA_HOME", [&] { setenv("XDG_DATA_HOME", (home / "data").c_str(), 1); }, home / "data/Trash"},
      {"a relative $XDG_DATA_HOME is ignored", [&] { setenv("XDG_DATA_HOME", "data", 1); }, home / ".local/share/Trash"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The home is emptied for each case, otherwise a trash made by an earlier one would hide a
    // failure to make it.
    fs::remove_all(home);
    fs::create_directories(home);
    c.env();
    const fs::path halden = home / "Halden";
    auto item = job(halden / "Jobs Printed---NEW", "job.plist", "job");
    std::string why;
    auto placed = ZELO_Trash::moveToTrash(item.string(), &why);
    ASSERT_TRUE(placed) << why;
    EXPECT_EQ(*placed, (c.trash / "files/job.plist").string());
    EXPECT_EQ(read(*placed), "job");
    EXPECT_FALSE(fs::exists(item));
    const std::string info = read(c.trash / "info/job.plist.trashinfo");
    // rfind from position 0 tests for a prefix, which leaves out the deletion time because it
    // differs on each run. The original path is written absolute and percent-encoded: the space in
    // "Jobs Printed---NEW" becomes %20, while slashes and hyphens stay.
    EXPECT_EQ(info.rfind("[Trash Info]\nPath=" + (halden.string() + "/Jobs%20Printed---NEW/job.plist") + "\nDeletionDate=", 0), 0u)
        << info;
    // The trash must be open to its owner alone, mode 0700. Masking with perms::all leaves the
    // set-id and sticky bits out of the comparison.
    EXPECT_EQ(fs::status(c.trash).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(names(halden), std::set<std::string>{"Jobs Printed---NEW"});
    EXPECT_TRUE(names(halden / "Jobs Printed---NEW").empty());
    unsetenv("XDG_DATA_HOME");
  }
}

TEST_F(Trash, NamesInTheTrashAreNeverReplacedAndARestoreNeverReplacesEither) {
  auto first = job(home / "a", "photo.zeloprintjob", "first");
  auto second = job(home / "b", "photo.zeloprintjob", "second");
  // Both jobs have the same file name but come from different folders. The second gets " 2" before
  // its extension, and its info file takes the same changed name, so the pair stays matched.
  auto one = ZELO_Trash::moveToTrash(first.string());
  auto two = ZELO_Trash::moveToTrash(second.string());
  ASSERT_TRUE(one && two);
  const fs::path files = home / ".local/share/Trash/files";
  EXPECT_EQ(names(files), (std::set<std::string>{"photo.zeloprintjob", "photo 2.zeloprintjob"}));
  EXPECT_EQ(read(files / "photo.zeloprintjob"), "first");
  EXPECT_EQ(read(files / "photo 2.zeloprintjob"), "second");
  EXPECT_EQ(names(home / ".local/share/Trash/info"),
            (std::set<std::string>{"photo.zeloprintjob.trashinfo", "photo 2.zeloprintjob.trashinfo"}));

  // With a new file in the second job's old place, its restore must refuse and leave both texts as
  // they were. The first job's place is free, so its restore succeeds and also removes its info
  // file, leaving just the other one.
  job(home / "b", "photo.zeloprintjob", "took its place");
  EXPECT_FALSE(ZELO_Trash::restoreFromTrash(*two, second.string()));
  EXPECT_EQ(read(second), "took its place");
  EXPECT_EQ(read(*two), "second");
  EXPECT_TRUE(ZELO_Trash::restoreFromTrash(*one, first.string()));
  EXPECT_EQ(read(first), "first");
  EXPECT_EQ(names(home / ".local/share/Trash/info"), std::set<std::string>{"photo 2.zeloprintjob.trashinfo"});

  std::string why;
  EXPECT_FALSE(ZELO_Trash::moveToTrash((home / "gone.plist").string(), &why));
  EXPECT_NE(why.find("gone.plist"), std::string::npos);
}

TEST_F(Trash, AJobOnAnotherFileSystemGoesToTheHomesTrashAndComesBack) {
  OtherFileSystemFolder shm(home);
  // A rename cannot cross file systems, so without a second one this test would only repeat the
  // ordinary move; it is skipped instead.
  if (shm.path.empty()) GTEST_SKIP() << "no second file system here";
  const fs::path& other = shm.path;
  auto item = job(other / "Halden", "job.plist", "far");
  auto placed = ZELO_Trash::moveToTrash(item.string());
  ASSERT_TRUE(placed);
  EXPECT_EQ(*placed, (home / ".local/share/Trash/files/job.plist").string());
  EXPECT_EQ(read(*placed), "far");
  // The job's own file system must gain nothing at its top level, where a trash for that volume
  // could otherwise have been made.
  EXPECT_EQ(names(other), std::set<std::string>{"Halden"}) << "no trash beside the job";
  EXPECT_TRUE(names(other / "Halden").empty());
  EXPECT_TRUE(ZELO_Trash::restoreFromTrash(*placed, item.string()));
  EXPECT_EQ(read(item), "far");
}

// A filing drops its note of a job once the job has gone: the trash holds it on the disk by then, or
// it is back where it was.
TEST_F(Trash, AJobIsInTheTrashOnTheDiskBeforeItCountsAsGone) {
  const fs::path files = home / ".local/share/Trash/files";
  struct Case {
    const char* name;
    int syncError;
  } cases[] = {{"the trash syncs", 0}, {"the trash cannot be synced", EIO}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto item = job(home / "Jobs Failed---NEW", "job.plist", "job");
    std::vector<std::string> steps;
    // The hook records each step in order and answers with an error number, 0 letting the step go
    // on. Only the sync of the trash's files folder is made to fail, so the rename before it has
    // already happened when EIO comes back.
    ZELO_Filing::setStepHookForTests([&](const std::string& step, const std::string& path) {
      steps.push_back(step + " " + path);
      return step == "sync" && path == files.string() ? c.syncError : 0;
    });
    std::string why;
    auto placed = ZELO_Trash::moveToTrash(item.string(), &why);
    // The hook refers to locals of this pass and a failing ASSERT leaves the function at once, so
    // it is taken off before the first check.
    ZELO_Filing::setStepHookForTests(nullptr);
    const auto renamed = std::find(steps.begin(), steps.end(), "rename " + (files / "job.plist").string());
    ASSERT_NE(renamed, steps.end()) << testing::PrintToString(steps);
    // The search starts at the rename, so a sync of the folder made only before it would not
    // count: the new entry has to be what reaches the disk.
    EXPECT_NE(std::find(renamed, steps.end(), "sync " + files.string()), steps.end()) << testing::PrintToString(steps);
    if (c.syncError == 0) {
      ASSERT_TRUE(placed) << why;
      EXPECT_FALSE(fs::exists(item));
      // The file and its info are cleared away so that the next case finds the name job.plist free
      // and can expect an empty trash after its failure.
      fs::remove(*placed);
      fs::remove(home / ".local/share/Trash/info/job.plist.trashinfo");
    } else {
      // A failed sync undoes the whole move: no path is returned, the job is back with its text,
      // and neither the file nor its info stays in the trash.
      EXPECT_FALSE(placed);
      EXPECT_NE(why.find("cannot be synced to the disk"), std::string::npos) << why;
      EXPECT_EQ(read(item), "job");
      EXPECT_TRUE(names(files).empty());
      EXPECT_TRUE(names(home / ".local/share/Trash/info").empty());
      fs::remove(item);
    }
  }
}
