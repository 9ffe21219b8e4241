// The colour-profile catalogue against a temporary home whose colour folder gains and loses profiles.
#include "core/WENDRO_ColorProfiles.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/core/RenderingFixture.h"

namespace fs = std::filesystem;
using namespace WENDRO_ColorProfiles;
using Kind = WENDRO_ColorProfileMenuItem::Kind;

namespace {

// The catalogue watches its folders for the life of the process, so the tests share one home and
// each begins with an empty colour folder.
struct ColorProfilesTest : ::testing::Test {
  static imagetest::TempDir& sharedHome() {
    static imagetest::TempDir d;
    return d;
  }
  imagetest::TempDir& home = sharedHome();
  std::string icc;
  void SetUp() override {
    setenv("HOME", home.path.c_str(), 1);
    setenv("XDG_DATA_HOME", (home.path / "data").c_str(), 1);
    icc = (home.path / "data" / "icc").string();
    fs::remove_all(icc);
    fs::remove_all(home.path / "Downloads");
    fs::create_directories(icc);
    ASSERT_TRUE(eventually([&] { return ours().empty(); }));
  }
  static std::string write(const std::string& folder, const std::string& name, const zelo::Data& d) {
    fs::create_directories(folder);
    std::string p = folder + "/" + name;
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(d.data()), std::streamsize(d.size()));
    return p;
  }
  // Only the test's own folder: the system's colour folders may hold profiles of their own.
  std::vector<std::string> ours() {
    std::vector<std::string> names;
    for (auto& e : colorProfiles())
      if (e.url.path().rfind(home.path.string(), 0) == 0) names.push_back(e.name);
    return names;
  }
  // The watch collects a burst for a second before it scans.
  bool eventually(const std::function<bool()>& pred) {
    for (int i = 0; i < 200; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return pred();
  }
};

TEST_F(ColorProfilesTest, CheckAcceptsRGBAndMonochromeOnly) {
  auto rgb = testColorProfile(rendertest::fileURL(write(icc, "wide.icc", imagetest::adobeRGBProfile())));
  ASSERT_TRUE(rgb);
  EXPECT_EQ(rgb->name, "wide");
  EXPECT_EQ(rgb->model, 1);
  EXPECT_EQ(rgb->componentCount, 3u);
  EXPECT_EQ(rgb->utType, "com.apple.colorsync-profile");
  auto grey = testColorProfile(rendertest::fileURL(write(icc, "grey.icm", imagetest::greyProfile())));
  ASSERT_TRUE(grey);
  EXPECT_EQ(grey->model, 0);
  EXPECT_EQ(grey->componentCount, 1u);

  for (auto bad : {rendertest::cmykProfile(), rendertest::labProfile(), rendertest::rgbDeviceLink(), zelo::Data(300, 9)})
    EXPECT_FALSE(testColorProfile(rendertest::fileURL(write(icc, "bad.icc", bad))));
  EXPECT_FALSE(testColorProfile(rendertest::fileURL(icc + "/missing.icc")));
  EXPECT_FALSE(testColorProfile(*zelo::Url::withString("http://example.com/wide.icc")));
}

TEST_F(ColorProfilesTest, MenuOrdersByModelThenNameAndMarksTheCurrentProfile) {
  write(icc, "b.icc", imagetest::adobeRGBProfile());
  std::string mono = write(icc, "A.icc", imagetest::greyProfile());
  write(icc, "a2.icc", imagetest::linearSRGBProfile());
  write(icc, "cmyk.icc", rendertest::cmykProfile());
  write(icc + "/deeper", "nested.icc", imagetest::adobeRGBProfile());
  write(icc, "notes.txt", zelo::Data(3, 'x'));

  EXPECT_TRUE(eventually([&] { return ours() == std::vector<std::string>{"a2", "b", "A"}; }));
  auto items = colorProfilesMenuNeedsUpdate(kMenuIdentifier, rendertest::fileURL(mono));
  ASSERT_TRUE(items);
  std::vector<std::string> shown;
  for (auto& i : *items) {
    if (i.url && i.url->path().rfind(home.path.string(), 0) != 0) continue;  // the system's own
    shown.push_back(i.kind == Kind::Separator ? "-" : i.title + (i.checked ? "*" : ""));
    if (i.kind == Kind::Profile) { EXPECT_EQ(i.tag, 2); }
  }
  // Separators between models; the system's profiles, when any, are RGB or monochrome too.
  shown.erase(std::unique(shown.begin(), shown.end()), shown.end());
  EXPECT_EQ(shown, (std::vector<std::string>{"a2", "b", "-", "A*", "-", "Other Color Profile\u2026"}));

  auto none = colorProfilesMenuNeedsUpdate(kMenuIdentifier, std::nullopt);
  for (auto& i : *none) EXPECT_FALSE(i.checked);
  EXPECT_FALSE(colorProfilesMenuNeedsUpdate("someOtherMenu", std::nullopt));
}

TEST_F(ColorProfilesTest, WatchedFolderGainsAndLosesAProfile) {
  EXPECT_TRUE(ours().empty());
  std::string p = write(icc, "late.icc", imagetest::adobeRGBProfile());
  EXPECT_TRUE(eventually([&] { return ours() == std::vector<std::string>{"late"}; }));
  fs::remove(p);
  EXPECT_TRUE(eventually([&] { return ours().empty(); }));
}

TEST_F(ColorProfilesTest, CopyIntoTheUserFolderRefusesToReplaceAndIsListed) {
  fs::remove_all(icc);  // a fresh desktop has no colour folder yet
  std::string src = write((home.path / "Downloads").string(), "studio.icc", imagetest::adobeRGBProfile());
  std::optional<zelo::Url> got;
  std::optional<zelo::Error> err;
  duplicateColorProfileToUserLibrary(rendertest::fileURL(src), [&](const zelo::Url& u, const std::optional<zelo::Error>& e) {
    got = u;
    err = e;
  });
  ASSERT_TRUE(got);
  EXPECT_FALSE(err);
  EXPECT_EQ(got->path(), icc + "/studio.icc");
  EXPECT_TRUE(eventually([&] { return ours() == std::vector<std::string>{"studio"}; }));

  // A second copy of the same name leaves the first untouched and answers with the source.
  write((home.path / "Downloads").string(), "studio.icc", imagetest::greyProfile());
  got.reset();
  duplicateColorProfileToUserLibrary(rendertest::fileURL(src), [&](const zelo::Url& u, const std::optional<zelo::Error>& e) {
    got = u;
    err = e;
  });
  ASSERT_TRUE(got);
  EXPECT_EQ(got->path(), src);
  EXPECT_TRUE(err);
  EXPECT_EQ(testColorProfile(rendertest::fileURL(icc + "/studio.icc"))->model, 1);

  // A refused profile gets no answer.
  bool answered = false;
  std::string cmyk = write((home.path / "Downloads").string(), "cmyk.icc", rendertest::cmykProfile());
  duplicateColorProfileToUserLibrary(rendertest::fileURL(cmyk), [&](auto&, auto&) { answered = true; });
  EXPECT_FALSE(answered);
  EXPECT_FALSE(fs::exists(icc + "/cmyk.icc"));
}

// A named pipe under a profile's name (nobody ever writes into it) is passed over, never opened: an
// open of it would wait for good, and with it the catalogue's queue and every reader of the list.
TEST_F(ColorProfilesTest, APipeAmongTheProfilesIsPassedOverAndTheListStillComes) {
  const std::string pipe = icc + "/hang.icc";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
  auto checked = std::make_shared<std::atomic<int>>(0);
  // On a thread of its own, so that an open that blocks fails this test rather than hanging it.
  std::thread([checked, url = rendertest::fileURL(pipe)] { *checked = testColorProfile(url) ? 2 : 1; }).detach();
  EXPECT_TRUE(eventually([&] { return *checked != 0; }));
  EXPECT_EQ(*checked, 1);
  write(icc, "wide.icc", imagetest::adobeRGBProfile());
  EXPECT_TRUE(eventually([&] { return ours() == std::vector<std::string>{"wide"}; }));
  fs::remove(pipe);
}

}  // namespace
