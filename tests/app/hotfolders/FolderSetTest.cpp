// The folder-set registry: unique names, announcements, the coalesced save and its archive.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "app/ZELO_FolderSet.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/settings/Settings.h"
#include "tests/app/hotfolders/FolderSetsFixture.h"

namespace fs = std::filesystem;
using zelo::Url;

namespace {

// These tests drive the process-wide folder-set registry against a temporary home, its own
// settings and a manual clock. Sets are put into the registry or changed through it, moving the
// clock past half a second lets the coalesced save write the archive, and reading that archive
// back shows what was kept. A test that wants the archive at once flushes the pending save instead
// of moving the clock. The registry outlives each test, so it is emptied before and after.
struct FolderSetTest : FolderSetsFixture {
  ZELO_FolderSetKind& kind = ZELO_FolderSet::kind();

  // The base goes first: the registry must be emptied with the test's own settings and clock
  // already in place. Settling then runs whatever that queued, so nothing left over reaches the
  // test's observers.
  void SetUp() override {
    FolderSetsFixture::SetUp();
    kind.setFolderSets({});
    dispatch::settle();
  }
  // The registry is emptied while the manual clock is still installed. The base then moves it one
  // second, longer than the save delay, so a pending save falls due before the home is deleted.
  void TearDown() override {
    kind.setFolderSets({});
    FolderSetsFixture::TearDown();
  }
  // Sets made with the default subfolder all share the folder "f", so in those tests only the name
  // tells them apart.
  ZELO_FolderSetPtr set(const std::string& name, const std::string& sub = "f") {
    fs::create_directories(home / sub);
    return ZELO_FolderSet::makeWithNameURL(name, Url::fileURLWithPath((home / sub).string(), true));
  }
  std::vector<ZELO_FolderSetPtr> sets(std::initializer_list<const char*> names) {
    std::vector<ZELO_FolderSetPtr> out;
    for (const char* n : names) out.push_back(set(n));
    return out;
  }
  // Null until a first save has written the key. The base's function is hidden by this one, hence
  // the qualified call.
  zelo::Value stored() { return FolderSetsFixture::stored("ZELO_FolderSet"); }
  static std::vector<std::string> names(const std::vector<ZELO_FolderSetPtr>& s) {
    std::vector<std::string> out;
    for (auto& x : s) out.push_back(x->name());
    return out;
  }
};

TEST_F(FolderSetTest, UniqueNamesIgnoreCaseAndCountUpATrailingNumber) {
  struct Case {
    std::initializer_list<const char*> registry;
    const char* name;
    const char* expected;
  } cases[] = {
      {{"hot folder 1"}, "Hot Folder 1", "Hot Folder 2"},
      {{"Photos", "photos 1"}, "Photos", "Photos 2"},
      {{"Photo 12 3"}, "Photo 12 3", "Photo 12 4"},
      {{"Hot Folder 01"}, "Hot Folder 01", "Hot Folder 2"},
      {{"Photos"}, "Prints", "Prints"},
      {{}, "Photos", "Photos"},
      {{"ÄPFEL"}, "äpfel", "äpfel 1"},
      {{"Big 99999999999999999999"}, "Big 99999999999999999999", "Big 99999999999999999999 1"},
  };
  // Only the last number counts up: "Photo 12 3" gives "Photo 12 4", and "01" loses its zero on
  // becoming 2. "Photos" goes past the taken "photos 1" to 2. The twenty nines do not fit 64 bits,
  // so they stay part of the name and " 1" is appended.
  for (const auto& c : cases) {
    kind.setFolderSets(sets(c.registry));
    EXPECT_EQ(kind.validateName(c.name), c.expected) << c.name;
  }
}

TEST_F(FolderSetTest, ASetKeepsItsOwnNameAndAClashRenamesItWithAnAnnouncement) {
  kind.setFolderSets(sets({"Hot Folder 1", "Photos"}));
  auto first = kind.folderSets()[0];
  // Each announcement carries the name kept, for whoever shows it.
  std::vector<std::string> announced;
  auto token = zelo::observe(*first, "name", [&](const zelo::Change& c) {
    if (!c.isPrior) announced.push_back(first->name());
  });

  // Differs from its own old name only in case; a set does not clash with itself, so the name is
  // kept as typed.
  first->setName("hot folder 1");
  EXPECT_EQ(first->name(), "hot folder 1");
  first->setName("PHOTOS");
  EXPECT_EQ(first->name(), "PHOTOS 1");
  EXPECT_EQ(announced, (std::vector<std::string>{"hot folder 1", "PHOTOS 1"}));

  // The save has to land before the registry is emptied. The clock then stands still, so the
  // reload finds both sets under their final names.
  dispatch::advanceAndSettle(*clock, 0.6);
  kind.setFolderSets({});
  kind.updateFromSavedData();
  EXPECT_EQ(names(kind.folderSets()), (std::vector<std::string>{"PHOTOS 1", "Photos"}));
}

TEST_F(FolderSetTest, AddAndRemoveAnnounceAndGoByNameIgnoringCase) {
  int announced = 0;
  auto token = zelo::observe(kind, "folderSets", [&](const zelo::Change& c) { announced += !c.isPrior; });
  kind.addFolderSet(set("Hot Folder 1"));
  kind.addFolderSet(set("hot folder 1"));
  EXPECT_EQ(names(kind.folderSets()), (std::vector<std::string>{"Hot Folder 1", "hot folder 2"}));
  EXPECT_EQ(kind.folderSetWithName("HOT FOLDER 2"), kind.folderSets()[1]);
  EXPECT_EQ(kind.folderSetWithName("Hot Folder 3"), nullptr);

  // A fresh object, not the registered one: removal matches by name, ignoring case.
  kind.removeFolderSet(set("HOT FOLDER 1"));
  EXPECT_EQ(names(kind.folderSets()), (std::vector<std::string>{"hot folder 2"}));
  EXPECT_EQ(announced, 3);
}

TEST_F(FolderSetTest, EnabledAnnouncesOnlyAChangeAndABurstIsSavedOnceHalfASecondAfterItsLast) {
  kind.setFolderSets(sets({"A"}));
  auto a = kind.folderSets()[0];
  int announced = 0, writes = 0;
  auto t1 = zelo::observe(kind, "enabledFolders", [&](const zelo::Change& c) { announced += !c.isPrior; });
  auto t2 = zelo::observe(zelo::Settings::standard(), "ZELO_FolderSet", [&](const zelo::Change& c) { writes += !c.isPrior; });

  // A new set is already disabled, so this changes nothing: no announcement, and no write even
  // after a full second.
  a->setEnabled(false);
  dispatch::advanceAndSettle(*clock, 1.0);
  EXPECT_EQ(announced, 0);
  EXPECT_EQ(writes, 0);

  // Starts with true on a disabled set, so each of the ten calls is a real change; the last one,
  // at i = 9, leaves it disabled.
  for (int i = 0; i < 10; ++i) {
    a->setEnabled(i % 2 == 0);
    dispatch::advanceAndSettle(*clock, 0.03);
  }
  EXPECT_EQ(announced, 10);
  // The last change is now 0.48 s old and the first 0.75 s, so a delay counted from the first
  // would have written already. The next 0.1 s passes the half second.
  dispatch::advanceAndSettle(*clock, 0.45);
  EXPECT_EQ(writes, 0);
  dispatch::advanceAndSettle(*clock, 0.1);
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(kind.enabledFolders().size(), 0u);
}

TEST_F(FolderSetTest, APendingSaveIsWrittenAtQuit) {
  kind.setFolderSets(sets({"A"}));
  kind.folderSets()[0]->setEnabled(true);
  // The clock has not moved since the change, so the save is still only pending.
  EXPECT_TRUE(stored().isNull());
  ZELO_FolderSetKind::saveAllPendingFolderSets();
  ASSERT_NE(stored().asData(), nullptr);
  kind.setFolderSets({});
  kind.updateFromSavedData();
  ASSERT_EQ(kind.folderSets().size(), 1u);
  EXPECT_TRUE(kind.folderSets()[0]->enabled());
}

TEST_F(FolderSetTest, TheArchiveKeepsNamesFoldersValuesAndTheBookmarkOfAnotherVolume) {
  auto local = set("Local", "local");
  // A folder outside the home, on what is usually a separate memory file system, serves as the
  // other volume.
  fs::path shm = fs::path("/dev/shm") / home.filename();
  fs::create_directories(shm);
  auto other = ZELO_FolderSet::makeWithNameURL("Other", Url::fileURLWithPath("/", true));
  other->setURL(Url::fileURLWithPath(shm.string(), true));
  // Both sets go through setURL, so the missing bookmark here comes from where the folder lies,
  // not from a skipped call.
  local->setURL(local->URL());
  local->setProperties({{"enabled", zelo::Value(true)}, {"note", zelo::Value("x")}});
  EXPECT_FALSE(local->bookmark());
  EXPECT_TRUE(other->bookmark());
  kind.setFolderSets({local, other});
  ZELO_FolderSetKind::saveAllPendingFolderSets();

  auto back = kind.folderSetsFromSavedData();
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0]->name(), "Local");
  EXPECT_EQ(back[0]->URL().path(), (home / "local").string());
  EXPECT_EQ(back[0]->properties(), local->properties());
  EXPECT_FALSE(back[0]->bookmark());
  EXPECT_EQ(back[1]->URL().path(), shm.string());
  EXPECT_EQ(back[1]->bookmark(), other->bookmark());
  // Lies outside the home, so the fixture would not remove it.
  fs::remove_all(shm);
}

TEST_F(FolderSetTest, StoredDataThatIsNoArchiveGivesAnEmptyRegistryAndIsReplacedAtTheNextSave) {
  zelo::Settings::standard().setValue(zelo::Value(zelo::Data{1, 2, 3}), "ZELO_FolderSet");
  // With a set registered beforehand, the empty result shows that unreadable data clears the
  // registry rather than leaving it as it was.
  kind.setFolderSets(sets({"A"}));
  kind.updateFromSavedData();
  EXPECT_TRUE(kind.folderSets().empty());
  kind.addFolderSet(set("B"));
  dispatch::advanceAndSettle(*clock, 0.6);
  EXPECT_EQ(names(kind.folderSetsFromSavedData()), (std::vector<std::string>{"B"}));
}

TEST_F(FolderSetTest, ACopyIsEqualWithoutBookmarkAndWithItsOwnIdentifier) {
  auto s = set("Prints");
  s->setBookmark(zelo::Data{1});
  s->setEnabled(true);
  auto c = s->copy();
  EXPECT_TRUE(c->isEqual(*s));
  // The other set has only a name, in another case and with no folder, so the hash must rest on
  // the name without its case.
  EXPECT_EQ(c->hash(), ZELO_FolderSet::makeWithName("PRINTS")->hash());
  EXPECT_FALSE(c->bookmark());
  EXPECT_TRUE(c->enabled());
  EXPECT_NE(c->uuid(), s->uuid());
  EXPECT_EQ(s->uuid(), s->uuid());
  EXPECT_EQ(s->description(), "ZELO_FolderSet{name='Prints';path='" + (home / "f").string() + "'}");
}

TEST_F(FolderSetTest, ObserversHearOfEverySaveThatStoredData) {
  auto observer = std::make_shared<int>(0);
  std::vector<std::string> heard;
  kind.addObserver(observer, [&](const std::vector<ZELO_FolderSetPtr>& s) { heard = names(s); });
  kind.addFolderSet(set("A"));
  dispatch::advanceAndSettle(*clock, 0.6);
  dispatch::advanceAndSettle(*clock, 0.2);
  EXPECT_EQ(heard, (std::vector<std::string>{"A"}));
  // The registration lasts only as long as this object: B is saved afterwards, yet the callback is
  // not run again.
  observer.reset();
  kind.addFolderSet(set("B"));
  dispatch::advanceAndSettle(*clock, 1.0);
  EXPECT_EQ(heard, (std::vector<std::string>{"A"}));
}

}  // namespace

namespace {

TEST_F(FolderSetTest, ChooseTakesThePanelsFolderAndRevealBeepsForAMissingFolder) {
  auto& services = ZELO_FolderSetServices::shared();
  zelo::Value::Dict asked;
  int64_t answer = 1;
  std::vector<std::string> revealed;
  int beeps = 0;
  services.openPanel = [&](const zelo::Value::Dict& o, auto reply) {
    asked = o;
    reply(answer, {(home / "chosen").string()});
  };
  services.reveal = [&](const std::string& p) { revealed.push_back(p); };
  services.beep = [&] { ++beeps; };
  auto s = set("Prints");
  fs::create_directories(home / "chosen");
  // Answer 0 is a cancelled panel: the folder stays, although the reply carries a path.
  answer = 0;
  s->choose();
  EXPECT_EQ(s->URL().path(), (home / "f").string());
  answer = 1;
  s->choose();
  EXPECT_EQ(asked["message"], zelo::Value("Choose a Folder for 'Prints'"));
  EXPECT_EQ(asked["canChooseFiles"], zelo::Value(false));
  EXPECT_EQ(s->URL().path(), (home / "chosen").string());
  s->reveal();
  fs::remove_all(home / "chosen");
  s->reveal();
  EXPECT_EQ(revealed, std::vector<std::string>{(home / "chosen").string()});
  EXPECT_EQ(beeps, 1);
  // The services are shared and these lambdas capture locals by reference, so they must go before
  // the test returns.
  services = {};
}

}  // namespace
