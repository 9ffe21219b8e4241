// The hot-folder sets as the settings keep them: the platform's own archive layout, read and written,
// and what an entry that holds no set gives.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "app/ZELO_HotFolderPath.h"
#include "platform/archive/KeyedArchive.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/settings/Settings.h"
#include "tests/app/hotfolders/FolderSetsFixture.h"

namespace fs = std::filesystem;
using zelo::Value;
using zelo::archive::KeyedArchiver;
using zelo::archive::Object;

namespace {

zelo::Data fixture() {
  std::ifstream in(ZELO_TEST_FIXTURES "/hotfolders-platform.xml", std::ios::binary);
  return zelo::Data(std::istreambuf_iterator<char>(in), {});
}

using HotFolderRegistry = FolderSetsFixture;

// An archive's object behind a reference (a uid, or its XML form {CF$UID = n}).
const Value& at(const Value& tree, const Value& ref) {
  auto uid = ref.asUid();
  const uint64_t index = uid ? uid->value : static_cast<uint64_t>(ref.integer("CF$UID").value_or(-1));
  return tree.array("$objects")->at(index);
}
std::set<std::string> keysOf(const Value& object) {
  std::set<std::string> out;
  for (const auto& [k, v] : *object.asDict()) out.insert(k);
  return out;
}

// Each test runs in a process of its own (ctest): the registry is loaded from what this test stored.
TEST_F(HotFolderRegistry, SetsStoredByThePlatformReadBackAndAreWrittenInItsLayout) {
  const zelo::Data stored = fixture();
  ASSERT_FALSE(stored.empty());
  zelo::Settings::standard().setValue(Value(stored), "ZELO_HotFolderPath");
  auto sets = ZELO_HotFolderPath::folderSets();
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[0]->name(), "Hot Folder 1");
  EXPECT_EQ(sets[0]->URL().path(), "/Users/Shared/Zelo-HotFolder");
  EXPECT_TRUE(sets[0]->enabled());
  EXPECT_FALSE(sets[0]->bookmark());
  EXPECT_EQ(sets[1]->name(), "Prints on the Share");
  EXPECT_FALSE(sets[1]->enabled());
  const std::string mark = "bookmark of the share";
  EXPECT_EQ(sets[1]->bookmark(), zelo::Data(mark.begin(), mark.end()));

  // A change saves the registry: the same classes, keys and values as the platform wrote.
  sets[1]->setName(sets[1]->name());
  ZELO_FolderSetKind::saveAllPendingFolderSets();
  auto ours = zelo::readPlist(*zelo::Settings::standard().valueForKey("ZELO_HotFolderPath").asData());
  auto theirs = zelo::readPlist(stored);
  ASSERT_TRUE(ours && theirs);
  const Value& ourRoot = at(*ours, *ours->find("$top")->find("root"));
  const Value& theirRoot = at(*theirs, *theirs->find("$top")->find("root"));
  auto classOf = [](const Value& tree, const Value& object) { return at(tree, *object.find("$class")); };
  EXPECT_EQ(classOf(*ours, ourRoot), classOf(*theirs, theirRoot));
  const auto& ourSets = *ourRoot.array("NS.objects");
  const auto& theirSets = *theirRoot.array("NS.objects");
  ASSERT_EQ(ourSets.size(), theirSets.size());
  for (size_t i = 0; i < ourSets.size(); ++i) {
    const Value& a = at(*ours, ourSets[i]);
    const Value& b = at(*theirs, theirSets[i]);
    EXPECT_EQ(keysOf(a), keysOf(b)) << i;
    EXPECT_EQ(classOf(*ours, a), classOf(*theirs, b)) << i;
    EXPECT_EQ(at(*ours, *a.find("self.name")), at(*theirs, *b.find("self.name"))) << i;
    EXPECT_EQ(at(*ours, *a.find("self.bookmark")), at(*theirs, *b.find("self.bookmark"))) << i;
    const Value& ourURL = at(*ours, *a.find("self.URL"));
    const Value& theirURL = at(*theirs, *b.find("self.URL"));
    EXPECT_EQ(classOf(*ours, ourURL), classOf(*theirs, theirURL)) << i;
    EXPECT_EQ(at(*ours, *ourURL.find("NS.relative")), at(*theirs, *theirURL.find("NS.relative"))) << i;
    EXPECT_EQ(classOf(*ours, at(*ours, *a.find("self.properties"))),
              classOf(*theirs, at(*theirs, *b.find("self.properties"))))
        << i;
  }
}

zelo::Data archived(const Object& root) { return *KeyedArchiver::archivedDataWithRootObject(root, true); }

struct Stored {
  const char* what;
  std::optional<zelo::Data> (*data)();  // made in the test, after the archive's classes are registered
  bool defaultSet;
};
void PrintTo(const Stored& s, std::ostream* os) { *os << s.what; }

struct HotFolderRegistryFromStored : HotFolderRegistry, ::testing::WithParamInterface<Stored> {};

// Only when nothing is stored is there a default set; an entry that holds no set gives none.
TEST_P(HotFolderRegistryFromStored, GivesTheDefaultSetOnlyWhenNothingIsStored) {
  if (auto data = GetParam().data()) zelo::Settings::standard().setValue(Value(*data), "ZELO_HotFolderPath");
  auto sets = ZELO_HotFolderPath::folderSets();
  if (GetParam().defaultSet) {
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0]->name(), "Hot Folder 1");
    EXPECT_EQ(sets[0]->URL().path(), (home / "Zelo-HotFolder").string());
    EXPECT_FALSE(sets[0]->enabled());
    dispatch::advanceAndSettle(*clock, 1.0);
    EXPECT_TRUE(zelo::Settings::standard().valueForKey("ZELO_HotFolderPath").isNull()) << "made, not saved";
  } else {
    EXPECT_TRUE(sets.empty());
    EXPECT_EQ(ZELO_HotFolderPath::defaultFolder(), nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Entries, HotFolderRegistryFromStored,
    ::testing::Values(
        Stored{"Nothing", [] { return std::optional<zelo::Data>(); }, true},
        Stored{"NoArchive", [] { return std::optional<zelo::Data>(zelo::Data{1, 2, 3}); }, false},
        Stored{"AnEmptyArray", [] { return std::optional<zelo::Data>(archived(Object(Object::Array{}, true))); }, false},
        Stored{"NoArray",
               [] { return std::optional<zelo::Data>(archived(Object(Value(Value::Dict{{"name", Value("x")}})))); },
               false}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
