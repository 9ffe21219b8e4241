// The Halden folder's kind of folder set: its default set, its folder from the settings, its plain
// flags and a registry of its own.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "app/ZELO_HaldenPath.h"
#include "app/ZELO_HotFolderPath.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/settings/Settings.h"
#include "tests/app/hotfolders/FolderSetsFixture.h"

namespace fs = std::filesystem;
using zelo::Url;
using zelo::Value;

namespace {

using HaldenPathTest = FolderSetsFixture;

// Each test runs in a process of its own (ctest), so the kind's registry is made in this test.
TEST_F(HaldenPathTest, TheDefaultSetIsHaldenOnTheSettingsHaldenFolderAndIsNotSaved) {
  // This must be stored before the first use of the kind, because the default set takes its folder
  // from it. The tilde becomes the home folder, and the "." part and the trailing slash drop out,
  // so "~/Shares/./Halden/" gives home/Shares/Halden.
  zelo::Settings::standard().setValue(Value("~/Shares/./Halden/"), ZELO_HaldenPath::kHaldenFolderKey);
  auto halden = ZELO_HaldenPath::defaultFolder();
  ASSERT_TRUE(halden);
  EXPECT_EQ(ZELO_HaldenPath::folderSets().size(), 1u);
  EXPECT_EQ(halden->name(), "Halden");
  EXPECT_EQ(halden->URL().path(), (home / "Shares/Halden").string());
  EXPECT_EQ(halden->urlForJobsPending().path(), (home / "Shares/Halden/Jobs To Be Printed---NEW").string());
  EXPECT_FALSE(halden->enabled());
  EXPECT_TRUE(ZELO_HaldenPath::kind().enabledFolders().empty());
  // Moves the manual clock past any delayed save, so the null entry below means that none was
  // scheduled, not that it was still pending. In the storing test further down, 0.6 seconds are
  // enough for a save to land.
  dispatch::advanceAndSettle(*clock, 1.0);
  EXPECT_TRUE(stored("ZELO_HaldenPath").isNull());
  // The hot folders keep a registry of their own.
  EXPECT_EQ(ZELO_HotFolderPath::defaultFolder()->name(), "Hot Folder 1");
  EXPECT_EQ(ZELO_HaldenPath::folderSets().size(), 1u);
}

TEST_F(HaldenPathTest, TheLocalHaldenFolderComesFromTheSettingsStandardized) {
  struct Case {
    Value setting;
    std::string path;
  } cases[] = {
      {Value(), (home / "ZELO Linux Share Folder/Zelo-Halden Folder").string()},
      {Value(""), (home / "ZELO Linux Share Folder/Zelo-Halden Folder").string()},
      {Value("~"), home.string()},
      {Value("/srv/jobs/../halden"), "/srv/halden"},
      {Value("file:///srv/ZELO%20Share/h/"), "/srv/ZELO Share/h"},
  };
  for (const auto& c : cases) {
    zelo::Settings::standard().setValue(c.setting, ZELO_HaldenPath::kHaldenFolderKey);
    EXPECT_EQ(ZELO_HaldenPath::urlLocalHalden().path(), c.path) << c.setting.description();
  }
  auto set = ZELO_HaldenPath::makeWithNameURL("Elsewhere", Url::fileURLWithPath("/srv/other", true));
  // The loop leaves its last case in the settings, so the reset gives /srv/ZELO Share/h in place
  // of /srv/other. Reordering the cases changes this result.
  set->resetToDefault();
  EXPECT_EQ(set->URL().path(), "/srv/ZELO Share/h");
  // Reading it never writes the setting.
  EXPECT_EQ(stored(ZELO_HaldenPath::kHaldenFolderKey), Value("file:///srv/ZELO%20Share/h/"));
}

TEST_F(HaldenPathTest, EnabledAndAutomaticArePlainFieldsThatAreNeitherAnnouncedNorSaved) {
  auto& kind = ZELO_HaldenPath::kind();
  auto set = ZELO_HaldenPath::makeWithNameURL("Share", Url::fileURLWithPath((home / "share").string(), true));
  // Replaces the whole registry, so the default set cannot appear among the enabled folders. It
  // comes before the observer is added, which keeps this change out of the count.
  kind.setFolderSets({set});
  int announced = 0;
  auto token = zelo::observe(kind, "enabledFolders", [&](const zelo::Change& c) { announced += !c.isPrior; });
  set->setEnabled(true);
  set->setAutomatic(true);
  EXPECT_TRUE(set->enabled());
  EXPECT_TRUE(set->automatic());
  // A hot folder's enabled flag can be set through its properties; here neither flag leaves an
  // entry there.
  EXPECT_TRUE(set->properties().empty());
  ASSERT_EQ(kind.enabledFolders().size(), 1u);
  EXPECT_EQ(kind.enabledFolders()[0], set);
  // Time for a delayed save to run: neither the flags nor the earlier setFolderSets leaves
  // anything stored.
  dispatch::advanceAndSettle(*clock, 1.0);
  EXPECT_EQ(announced, 0);
  EXPECT_TRUE(stored("ZELO_HaldenPath").isNull());
  set->setEnabled(false);
  EXPECT_TRUE(kind.enabledFolders().empty());
}

TEST_F(HaldenPathTest, ItsSetsAreStoredUnderItsOwnNameAndReadBackAsItsOwnClass) {
  auto& kind = ZELO_HaldenPath::kind();
  kind.setFolderSets({});
  auto set = ZELO_HaldenPath::makeWithNameURL("Share", Url::fileURLWithPath((home / "share").string(), true));
  // Set to true before archiving, so that the false read back shows the flag was lost on the way.
  set->setEnabled(true);
  // Adding a set is what leads to a save here; the entry appears once the clock has moved on.
  kind.addFolderSet(set);
  dispatch::advanceAndSettle(*clock, 0.6);
  ASSERT_NE(stored("ZELO_HaldenPath").asData(), nullptr);
  EXPECT_TRUE(stored("ZELO_FolderSet").isNull());
  EXPECT_TRUE(stored("ZELO_HotFolderPath").isNull());

  // Decodes the stored bytes into new objects instead of returning the registry's own, so the
  // checks below cover the archive's contents.
  auto back = kind.folderSetsFromSavedData();
  ASSERT_EQ(back.size(), 1u);
  auto read = std::dynamic_pointer_cast<ZELO_HaldenPath>(back[0]);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->name(), "Share");
  EXPECT_EQ(read->URL().path(), (home / "share").string());
  EXPECT_FALSE(read->enabled());  // a plain field: not archived
  // Other kinds do not read them.
  zelo::Settings::standard().setValue(stored("ZELO_HaldenPath"), "ZELO_FolderSet");
  // The same bytes gave one set under their own kind, so the empty result comes from the class
  // they hold, not from a missing entry.
  EXPECT_TRUE(ZELO_FolderSet::kind().folderSetsFromSavedData().empty());
}

}  // namespace
