/*
 * Checks the key-value store against real files. Each test makes a temporary directory and points
 * a store at a path inside it, then sets, reads or observes keys. What reached the disk is proved
 * by a second Settings on the same path, since the first could answer from memory. The later tests
 * change the file or its folder behind the store's back and check what it keeps, reports and
 * writes again.
 */
#include "platform/settings/Settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using zelo::Settings;
using zelo::Value;

namespace {
struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp writes its unique suffix over the six X's, so the template has to be a writable
    // array and not a pointer to a literal.
    char tmpl[] = "/tmp/zelo-settings-XXXXXX";
    path = mkdtemp(tmpl);
  }
  // Locals are destroyed in reverse order, so a TempDir declared first in a test removes the
  // folder after the test's own stores are gone.
  ~TempDir() { fs::remove_all(path); }
};
}  // namespace

TEST(Settings, UnsetKeysReadAsEmptyAndDefaultsGiveWayToValues) {
  TempDir t;
  Settings s((t.path / "settings.plist").string());
  EXPECT_FALSE(s.boolForKey("allPrintersSuspended"));
  EXPECT_EQ(s.integerForKey("n"), 0);
  EXPECT_EQ(s.stringForKey("t"), "");
  EXPECT_TRUE(s.dictionaryForKey("mapLabelToSerialNumber").empty());
  EXPECT_TRUE(s.valueForKey("x").isNull());

  // Defaults lie beneath the set values: "n" was 0 a moment ago and reads 7 now although nothing
  // was set.
  s.registerDefaults({{"prefActuallySendPrintCommand", true}, {"n", 7}});
  EXPECT_TRUE(s.boolForKey("prefActuallySendPrintCommand"));
  EXPECT_EQ(s.integerForKey("n"), 7);
  // A set false has to hide a default of true, so the store must tell "set to false" from "not
  // set".
  s.setValue(false, "prefActuallySendPrintCommand");
  EXPECT_FALSE(s.boolForKey("prefActuallySendPrintCommand"));
  s.removeObjectForKey("prefActuallySendPrintCommand");
  EXPECT_TRUE(s.boolForKey("prefActuallySendPrintCommand"));  // the default shows again
}

TEST(Settings, TypedGettersConvertAsThePlatformDoes) {
  TempDir t;
  Settings s((t.path / "settings.plist").string());
  // Each row gives a stored value and its reading as bool, integer and text. "12abc" gives 12 from
  // its leading digits, "YES" is true but has no digits and gives 0, and 2.5 is cut to 2.
  struct Case {
    Value v;
    bool b;
    int64_t i;
    std::string text;
  } cases[] = {
      {Value(true), true, 1, "1"},       {Value(0), false, 0, "0"},       {Value(42), true, 42, "42"},
      {Value("YES"), true, 0, "YES"},    {Value("12abc"), true, 12, "12abc"},
      {Value("no"), false, 0, "no"},     {Value(2.5), true, 2, "2.5"},
      {Value(Value::Dict{}), false, 0, ""},
  };
  // One key serves all rows, so each turn also replaces a value of another type.
  for (auto& c : cases) {
    s.setValue(c.v, "k");
    EXPECT_EQ(s.boolForKey("k"), c.b) << c.v.description();
    EXPECT_EQ(s.integerForKey("k"), c.i) << c.v.description();
    EXPECT_EQ(s.stringForKey("k"), c.text) << c.v.description();
  }
  s.setValue("text", "k");
  EXPECT_TRUE(s.dictionaryForKey("k").empty());  // the wrong type reads as empty
}

TEST(Settings, ValuesPersistInTheFileButDefaultsDoNot) {
  TempDir t;
  // The folder "sub" does not exist yet, so the store has to create it before its first write.
  std::string p = (t.path / "sub" / "settings.plist").string();
  {
    // The inner scope destroys this store before the second one opens, so what the second reads
    // can only come from the file.
    Settings s(p);
    s.registerDefaults({{"d", 1}});
    s.setValue(Value(Value::Dict{{"A", "X1"}}), "mapLabelToSerialNumber");
    s.setValue("v", "s");
  }
  ASSERT_TRUE(fs::exists(p));
  Settings again(p);
  EXPECT_EQ(again.dictionaryForKey("mapLabelToSerialNumber"), (Value::Dict{{"A", "X1"}}));
  EXPECT_EQ(again.stringForKey("s"), "v");
  // The second store registered no defaults; a 1 here would mean that the first had written its
  // default to the file.
  EXPECT_EQ(again.integerForKey("d"), 0);
  EXPECT_FALSE(fs::exists(p + ".tmp-write"));
}

TEST(Settings, AnUnreadableFileIsKeptAsideNotOverwritten) {
  TempDir t;
  std::string p = (t.path / "settings.plist").string();
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // store opens the file.
  std::ofstream(p) << "not a property list";
  Settings s(p);
  s.setValue(1, "k");
  EXPECT_TRUE(fs::exists(p + ".unreadable"));
  Settings again(p);
  EXPECT_EQ(again.integerForKey("k"), 1);
}

TEST(Settings, ChangesAreAnnouncedPerKey) {
  TempDir t;
  Settings s((t.path / "settings.plist").string());
  // The empty key observes changes to any key. Two sets and one removal give 3 there, and the two
  // that touch the label map give 2.
  int label = 0, any = 0;
  auto tok = zelo::observe(s, "mapLabelToSerialNumber", [&](const zelo::Change&) { ++label; });
  auto all = zelo::observe(s, "", [&](const zelo::Change&) { ++any; });
  s.setValue(Value(Value::Dict{}), "mapLabelToSerialNumber");
  s.setValue(true, "allPrintersSuspended");
  s.removeObjectForKey("mapLabelToSerialNumber");
  EXPECT_EQ(label, 2);
  EXPECT_EQ(any, 3);
  // Ending one observation stops its count at 2 although the key changes once more.
  tok.invalidate();
  s.setValue(Value(Value::Dict{}), "mapLabelToSerialNumber");
  EXPECT_EQ(label, 2);
}

TEST(Settings, StandardStoreFollowsXdgAndCanBePointedElsewhere) {
  TempDir t;
  setenv("XDG_CONFIG_HOME", t.path.c_str(), 1);
  EXPECT_EQ(Settings::defaultDirectory(), (t.path / "zelo-halden").string());
  Settings& s = Settings::standard();
  // pointAt takes a folder and the store adds the file name itself, as the path check below shows.
  s.pointAt(t.path.string());
  s.registerDefaults({{"x", 3}});
  s.setValue(5, "y");
  EXPECT_EQ(s.path(), (t.path / "settings.plist").string());
  // Moving to another folder drops the registered defaults along with the values, so "x" reads 0
  // and not 3. Coming back reads "y" from the first file again.
  s.pointAt((t.path / "other").string());
  EXPECT_EQ(s.integerForKey("x"), 0);
  EXPECT_EQ(s.integerForKey("y"), 0);
  s.pointAt(t.path.string());
  EXPECT_EQ(s.integerForKey("y"), 5);
}

TEST(Settings, AChangeByAnotherProgramIsReadAgainAnnouncedAndKeptByTheNextWrite) {
  TempDir t;
  const std::string p = (t.path / "settings.plist").string();
  Settings s(p);
  s.setValue("mine", "a");
  int other = 0;
  // Notices sent ahead of a change carry isPrior and are left out, so each change counts once.
  auto tok = zelo::observe(s, "other", [&](const zelo::Change& c) { other += !c.isPrior; });
  // Another program may save in two ways: truncating the file in place, or writing beside it and
  // renaming over it, which puts a different file at the same path. The store has to notice both.
  auto writeFile = [&](const std::string& body, bool inPlace) {
    const std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + body + "</dict></plist>\n";
    if (inPlace) {
      std::ofstream(p, std::ios::trunc) << text;
      return;
    }
    std::ofstream(p + ".new") << text;
    fs::rename(p + ".new", p);
  };

  // Replaced by another program, then a write of this store's own: both values stay.
  writeFile("<key>a</key><string>mine</string><key>other</key><string>b</string>", false);
  // The store has not looked at the file since it was replaced. This write must first take in
  // "other" and announce it, or saving its own values would wipe out "b".
  s.setValue("x", "k");
  EXPECT_EQ(other, 1);
  EXPECT_EQ(s.stringForKey("other"), "b");
  EXPECT_EQ(Settings(p).stringForKey("other"), "b");
  EXPECT_EQ(Settings(p).stringForKey("k"), "x");

  // Written over in place: read at the next look, each changed key told; nothing changed, nothing told.
  writeFile("<key>a</key><string>mine</string><key>other</key><string>c</string><key>k</key><string>x</string>", true);
  // The new file repeats "a" and "k" with the values already held, so only "other" is returned and
  // its count goes from 1 to 2.
  EXPECT_EQ(s.reloadIfChanged(), std::vector<std::string>{"other"});
  EXPECT_EQ(s.stringForKey("other"), "c");
  EXPECT_TRUE(s.reloadIfChanged().empty());
  EXPECT_EQ(other, 2);

  // Half written: the values read before stay and the file is left alone for a look; still so at the
  // next, it is kept aside as at the start.
  std::ofstream(p, std::ios::trunc) << "<?xml version=";
  EXPECT_TRUE(s.reloadIfChanged().empty());
  EXPECT_TRUE(fs::exists(p));
  EXPECT_TRUE(s.reloadIfChanged().empty());
  EXPECT_TRUE(fs::exists(p + ".unreadable"));
  // Moving the broken file aside must not clear the values in memory.
  EXPECT_EQ(s.stringForKey("other"), "c");
}

TEST(Settings, AFileThatCannotBeWrittenIsToldOnceAndWrittenWithEverythingWhenItCanBe) {
  TempDir t;
  // A plain file where the settings folder goes (permissions do not stop root).
  const fs::path folder = t.path / "zelo-halden";
  std::ofstream(folder) << "in the way";
  Settings s((folder / "settings.plist").string());
  testing::internal::CaptureStderr();
  // These five writes and the next one all fail, yet the message may appear only once.
  for (int i = 0; i < 5; ++i) s.setValue(int64_t(i), "count");
  s.setValue("kept", "other");
  std::string said = testing::internal::GetCapturedStderr();
  size_t told = 0;
  // Each search starts one character past the last hit, so every occurrence is counted.
  for (size_t at = said.find("could not be written"); at != std::string::npos; at = said.find("could not be written", at + 1)) ++told;
  EXPECT_EQ(told, 1u) << said;

  fs::remove(folder);
  testing::internal::CaptureStderr();
  // This single write must also carry "other", which was set while nothing could be saved; a store
  // that wrote only the changed key would lose it.
  s.setValue(int64_t(5), "count");
  said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("is written again"), std::string::npos) << said;
  Settings read((folder / "settings.plist").string());
  EXPECT_EQ(read.integerForKey("count"), 5);
  EXPECT_EQ(read.stringForKey("other"), "kept");
}
