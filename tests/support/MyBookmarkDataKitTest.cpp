/*
 * Checks that a folder bookmark still finds its folder after a move, and how deleted, replaced,
 * trashed and malformed cases are answered. Each fixture test gets a new temporary directory with
 * HOME and XDG_DATA_HOME pointing into it, so the trash involved is the test's own. A test takes a
 * bookmark first, then changes the file system, then calls resolve(), whose preset outputs show
 * what a call did or did not write. The environment and the settings writer outlive a single test,
 * so TearDown puts both back.
 */
#include "support/MyBookmarkDataKit.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>

#include "support/MyAliasKit.h"

namespace fs = std::filesystem;

namespace {

class MyBookmarkDataKitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zelo-bookmark-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // Later checks compare whole path strings, so symbolic links in the temporary path are
    // resolved once here; otherwise the same folder could come back under another spelling.
    tmp_ = fs::canonical(tmpl).string();
    for (const char* k : {"HOME", "XDG_DATA_HOME"}) {
      const char* v = getenv(k);
      // A variable that was not set is kept as nullopt, apart from one set to an empty string, so
      // that TearDown can unset it again.
      saved_[k] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    setenv("HOME", (tmp_ + "/home").c_str(), 1);
    setenv("XDG_DATA_HOME", (tmp_ + "/home/.local/share").c_str(), 1);
    trash_ = tmp_ + "/home/.local/share/Trash/files";
    fs::create_directories(trash_);
    fs::create_directories(tmp_ + "/home/work/Halden");
  }
  void TearDown() override {
    for (auto& [k, v] : saved_) {
      if (v) setenv(k.c_str(), v->c_str(), 1);
      else unsetenv(k.c_str());
    }
    // SavePathStoresABookmarkOrLeavesTheOldValue installs a lambda that refers to a map local to
    // that test; it must not stay installed once the map is gone.
    MyBookmarkDataKit::setSettingsWriter(nullptr);
    fs::remove_all(tmp_);
  }
  zelo::Data bookmark(const std::string& path) {
    auto d = MyBookmarkDataKit::bookmarkForURL(path);
    EXPECT_TRUE(d.has_value()) << path;
    // A failed bookmark is reported above, and the empty data returned lets the test go on to a
    // resolve that fails too, without reading an empty optional.
    return d.value_or(zelo::Data{});
  }
  struct Resolved {
    bool ok;
    std::string path;
    bool stale;
  };
  Resolved resolve(const std::optional<zelo::Data>& d) {
    // Each preset is the opposite of what a failure must show: path has to keep "untouched", while
    // stale starts true, so a false afterwards proves that the call cleared it even though it
    // failed.
    Resolved r{false, "untouched", true};
    r.ok = MyBookmarkDataKit::resolveAliasFromData(d, &r.path, &r.stale);
    return r;
  }

  std::string tmp_, trash_;
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(MyBookmarkDataKitTest, FolderInPlaceResolvesWithoutBeingStale) {
  auto r = resolve(bookmark(tmp_ + "/home/work/Halden"));
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.path, tmp_ + "/home/work/Halden");
  EXPECT_FALSE(r.stale);
}

TEST_F(MyBookmarkDataKitTest, MovedFolderIsFollowedToItsNewPlace) {
  struct Case {
    const char* to;
  } cases[] = {{"/home/work/Renamed"}, {"/home/elsewhere/deeper/Halden"}, {"/Halden-at-the-top"}};
  std::string from = tmp_ + "/home/work/Halden";
  for (const auto& c : cases) {
    // The bookmark is taken anew at the folder's present place in each round, before the move,
    // because every case starts where the last one ended.
    auto d = bookmark(from);
    std::string to = tmp_ + c.to;
    // rename does not create missing parents, and /home/elsewhere/deeper does not exist yet.
    fs::create_directories(fs::path(to).parent_path());
    fs::rename(from, to);
    auto r = resolve(d);
    EXPECT_TRUE(r.ok) << c.to;
    EXPECT_EQ(r.path, to);
    EXPECT_TRUE(r.stale);
    from = to;
  }
}

TEST_F(MyBookmarkDataKitTest, DeletedOrReplacedFolder) {
  auto d = bookmark(tmp_ + "/home/work/Halden");
  fs::remove_all(tmp_ + "/home/work/Halden");
  auto r = resolve(d);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.path, "untouched");
  EXPECT_FALSE(r.stale);

  // A new folder under the old name is taken, and a fresh bookmark asked for.
  fs::create_directories(tmp_ + "/home/work/Halden");
  r = resolve(d);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.path, tmp_ + "/home/work/Halden");
  EXPECT_TRUE(r.stale);
}

TEST_F(MyBookmarkDataKitTest, FolderInTheTrashIsRefusedThoughTheBookmarkFindsIt) {
  auto d = bookmark(tmp_ + "/home/work/Halden");
  fs::rename(tmp_ + "/home/work/Halden", trash_ + "/Halden");
  bool stale = false;
  // The plain lookup follows the folder into the trash; the refusal belongs to
  // resolveAliasFromData, which also reports stale as false although the folder has moved.
  EXPECT_EQ(MyBookmarkDataKit::urlForBookmark(d, &stale), trash_ + "/Halden");
  auto r = resolve(d);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.path, "untouched");
  EXPECT_FALSE(r.stale);
}

TEST_F(MyBookmarkDataKitTest, TrashIsTheTrashFolderNotANameLookingLikeOne) {
  // Used for a near miss: with uid 1000 the folder is .Trash-1000x, one letter more than the
  // per-user trash name .Trash-1000.
  uid_t uid = getuid();
  struct Case {
    std::string path;
    bool inTrash;
  } cases[] = {
      {trash_ + "/Halden", true},
      {tmp_ + "/home/.local/share/Trash/info", true},
      {tmp_ + "/home/work/My.Trash.Jobs", false},
      {tmp_ + "/home/.Trash-" + std::to_string(uid) + "x", false},
      {tmp_ + "/home/work/.trash", false},
  };
  for (const auto& c : cases) {
    fs::create_directories(c.path);
    EXPECT_EQ(MyBookmarkDataKit::isInTrash(c.path), c.inTrash) << c.path;
    // Bookmarking works inside the trash as well, since bookmark() expects a value for each case;
    // the trash matters only on resolving.
    auto r = resolve(bookmark(c.path));
    EXPECT_EQ(r.ok, !c.inTrash) << c.path;
  }
}

TEST_F(MyBookmarkDataKitTest, DataThatIsNoBookmarkFailsCleanly) {
  zelo::Value wrongKind = zelo::Value::dict();
  // This has the same keys as the record in the last test, and writes as a proper property list,
  // but its path is relative.
  wrongKind.set("ZeloBookmark", 1);
  wrongKind.set("path", "relative/path");
  wrongKind.set("device", 1);
  wrongKind.set("inode", 2);
  wrongKind.set("folder", true);
  std::optional<zelo::Data> cases[] = {
      std::nullopt,
      zelo::Data{},
      zelo::Data{'b', 'o', 'o', 'k', 0, 0, 0, 0, 'm', 'a', 'r', 'k'},  // what an alias record might look like
      zelo::writePlist(wrongKind, zelo::PlistFormat::Binary),
      zelo::Data{'b', 'p', 'l', 'i', 's', 't', '0', '0', 0xff, 0xff},
  };
  for (const auto& d : cases) {
    auto r = resolve(d);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.path, "untouched");
    EXPECT_FALSE(r.stale);
  }
  std::string out = "untouched";
  EXPECT_FALSE(MyAliasKitOld::resolveAliasFromData(zelo::Data{1, 2, 3}, &out));
  EXPECT_EQ(out, "untouched");
  // No alias data is made even for a folder that exists.
  EXPECT_FALSE(MyAliasKitOld::aliasDataForPath(tmp_).has_value());
}

TEST_F(MyBookmarkDataKitTest, SavePathStoresABookmarkOrLeavesTheOldValue) {
  std::map<std::string, zelo::Value> store;
  MyBookmarkDataKit::setSettingsWriter([&](const std::string& k, const zelo::Value& v) { store[k] = v; });
  EXPECT_TRUE(MyBookmarkDataKit::savePath(tmp_ + "/home/work/Halden", "prefUrlZeloHaldenFolderBookmark"));
  // Indexing the map adds an empty value if the writer was never called, so this check must come
  // before asData() is dereferenced.
  ASSERT_TRUE(store["prefUrlZeloHaldenFolderBookmark"].isData());
  auto r = resolve(*store["prefUrlZeloHaldenFolderBookmark"].asData());
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.path, tmp_ + "/home/work/Halden");

  store["kept"] = zelo::Value("old");
  // Nothing exists at this path, so there is no bookmark to store, and the writer must not replace
  // "old" with an empty value.
  EXPECT_FALSE(MyBookmarkDataKit::savePath(tmp_ + "/names/nothing", "kept"));
  EXPECT_FALSE(MyBookmarkDataKit::savePath(std::nullopt, "kept"));
  EXPECT_EQ(store["kept"], zelo::Value("old"));
}

}  // namespace

// A record whose path the system refuses (longer than a path may be) resolves to nothing; nothing throws.
TEST(MyBookmarkDataKitRecords, APathTooLongForTheSystemResolvesToNothing) {
  zelo::Value record = zelo::Value::dict();
  record.set("ZeloBookmark", 1);
  // The 5000-letter name makes system calls fail with "name too long" rather than "not found". The
  // throwing form of std::filesystem::exists returns false for the second but throws for the
  // first.
  record.set("path", "/nonexistent/" + std::string(5000, 'a') + "/zelo");
  record.set("device", 1);
  record.set("inode", 2);
  record.set("folder", true);
  auto data = zelo::writePlist(record, zelo::PlistFormat::Binary);
  ASSERT_TRUE(data);
  bool stale = false;
  EXPECT_FALSE(MyBookmarkDataKit::urlForBookmark(*data, &stale));
  std::string path = "untouched";
  EXPECT_FALSE(MyBookmarkDataKit::resolveAliasFromData(*data, &path, &stale));
  EXPECT_EQ(path, "untouched");
}
