/*
 * Tests the file URL helpers: types, sizes, dates, the check for complete JPEG files, and
 * rewriting an image's orientation or date. Every test works in an emptied folder, where file()
 * writes given bytes and at() merely names a path, which may not exist. Rewrites are judged by
 * reading the file back and failures often by the log text, which logOf() collects around a call.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "support/Logger.h"
#include "support/WENDRO_Extras_NSURL.h"

namespace fs = std::filesystem;
using namespace WENDRO_Extras_NSURL;
using zelo::Data;
using zelo::Date;
using zelo::Url;
using zelo::Value;

namespace {

class URLExtensionsTest : public ::testing::Test {
 protected:
  fs::path dir;
  void SetUp() override {
    // The process id keeps test programs running at the same time out of each other's folder;
    // removing it first clears what a broken-off run with the same id left.
    dir = fs::path(testing::TempDir()) / ("urlext-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  Url file(const std::string& name, const Data& bytes) {
    std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<long>(bytes.size()));
    return Url::fileURLWithPath((dir / name).string());
  }
  Url at(const std::string& name) { return Url::fileURLWithPath((dir / name).string()); }
  static Data jpeg() {
    std::ifstream f(std::string(ZELO_SOURCE_DIR) + "/tests/platform/fixtures/plain.jpg", std::ios::binary);
    // If the fixture cannot be opened this returns empty data without complaint, and the trouble
    // shows only in the test that uses it.
    return Data(std::istreambuf_iterator<char>(f), {});
  }
  static std::string logOf(const std::function<void()>& f) {
    // GoogleTest allows one stderr capture at a time, so f must not start another or call logOf
    // itself.
    testing::internal::CaptureStderr();
    f();
    // Flushed before the capture ends, so that lines the logger still holds are part of the
    // returned text.
    Logger::flush();
    return testing::internal::GetCapturedStderr();
  }
};

}  // namespace

TEST_F(URLExtensionsTest, TypesOfFilesAndFolders) {
  // The upper-case extension is deliberate: it must give the same type as "jpg".
  Url photo = file("photo.JPG", jpeg());
  fs::create_directories(dir / "job.zeloprintjob");
  fs::create_directories(dir / "plain");
  Url other = file("notes.weird", {1, 2});
  EXPECT_EQ(UTI(photo), "public.jpeg");
  EXPECT_TRUE(conformsToUTType(photo, kUTTypeImage));
  EXPECT_TRUE(conformsToUTType(photo, kUTTypeData));
  // This is a directory, yet its extension decides the type; only the one without a known
  // extension below counts as a plain folder.
  EXPECT_EQ(UTI(at("job.zeloprintjob")), "com.corvane.zelo.printjob");
  EXPECT_EQ(UTI(at("plain")), kUTTypeFolder);
  EXPECT_FALSE(conformsToUTType(at("plain"), kUTTypeData));
  EXPECT_EQ(UTI(other), kUTTypeData);
  EXPECT_FALSE(conformsToUTType(other, kUTTypeImage));
  EXPECT_EQ(UTTypeForPathExtension("tiff"), "public.tiff");
  EXPECT_EQ(pathExtensionForUTType(Value("public.jpeg")), "jpeg");
  // A value that is not a string names no type, so there is no extension.
  EXPECT_FALSE(pathExtensionForUTType(Value(5)));
  EXPECT_EQ(URLByAppendingPathExtensionForUTType(at("x"), "public.png").lastPathComponent(), "x.png");
  // A folder type has no extension to add, and the URL comes back unchanged.
  EXPECT_EQ(URLByAppendingPathExtensionForUTType(at("x"), kUTTypeFolder), at("x"));
  EXPECT_EQ(fileSize(other), 2);
  Url vol = *volumeURL(photo);
  EXPECT_TRUE(vol.hasDirectoryPath());
  // The volume's path must be a whole-folder prefix of the file's. Root is handled apart because
  // adding a slash to it would give "//", which no path here begins with.
  EXPECT_EQ(photo.path().rfind(vol.path() == "/" ? "/" : vol.path() + "/", 0), 0u) << vol.path();
  EXPECT_EQ(localVolumeURL().absoluteString(), "file:///");
}

TEST_F(URLExtensionsTest, AMissingFile) {
  Url missing = at("missing.jpg");
  // The name ends in .jpg, but the extension alone does not give a type; the file has to exist.
  EXPECT_FALSE(conformsToUTType(missing, kUTTypeImage));
  EXPECT_FALSE(conformsToUTType(missing, kUTTypeData));
  EXPECT_FALSE(UTI(missing));
  EXPECT_FALSE(dateCreated(missing));
  EXPECT_FALSE(dateModified(missing));
  EXPECT_FALSE(fileSize(missing));
  EXPECT_FALSE(generationID(missing));
  EXPECT_FALSE(isValidJPEGFile(missing));
  EXPECT_FALSE(isValidJPEGFileFaster(missing));
  std::string log = logOf([&] { EXPECT_FALSE(imageProperties(missing)); });
  // The type reads "(null)" because UTI() finds none for a missing file.
  EXPECT_NE(log.find("ERROR calling -[NSURL(WENDRO_Extras_NSURL) imageProperties]\n\t\t file with UT Type \"(null)\" at \"" +
                     missing.description() + "\" is not recognized as an image type"),
            std::string::npos)
      << log;
}

TEST_F(URLExtensionsTest, JpegCompleteness) {
  struct Case {
    Data bytes;
    bool valid;
  } cases[] = {{{}, false}, {{0xD9}, false}, {{0xFF, 0xD9}, true}, {{1, 2, 3, 0xFF, 0xD9}, true}, {{0xFF, 0xD8, 0xD9, 0xFF}, false}};
  int i = 0;
  for (const auto& c : cases) {
    Url u = file("j" + std::to_string(i++) + ".jpg", c.bytes);
    EXPECT_EQ(isValidJPEGFile(u), c.valid) << c.bytes.size();
    EXPECT_EQ(isValidJPEGFileFaster(u), c.valid) << c.bytes.size();
  }
  // j2.jpg is the third case, a valid one: the message is logged on success too, with 0 as its
  // error number. The spelling "occured" has to match the logged text.
  std::string log = logOf([&] { isValidJPEGFileFaster(at("j2.jpg")); });
  EXPECT_NE(log.find("global.default-qos] a file was closed or an error occured (0)"), std::string::npos) << log;
}

TEST_F(URLExtensionsTest, OrientationRewrites) {
  Url src = file("photo.jpg", jpeg());
  std::string log = logOf([&] {
    // Orientations run from 1 to 8, so 0 and 9 lie just outside. Both are refused without a log
    // line.
    EXPECT_FALSE(setImageOrientation(src, 0));
    EXPECT_FALSE(setImageOrientationSavingToDestination(src, 9, std::nullopt));
  });
  EXPECT_TRUE(log.empty()) << log;
  EXPECT_FALSE(imageOrientation(src));

  Url dest = at("turned.JPG");
  EXPECT_TRUE(setImageOrientationSavingToDestination(src, 3, dest));
  EXPECT_TRUE(fs::exists(dest.path()));
  EXPECT_EQ(imageOrientation(dest), 3);
  EXPECT_FALSE(imageOrientation(src)) << "the source stays as it was";

  // The destination's extension does not fit a JPEG, so the right one is added: turned.dat becomes
  // turned.dat.jpeg. The call still returns true, so a caller cannot take the path it passed in as
  // the path written.
  EXPECT_TRUE(setImageOrientationSavingToDestination(src, 6, at("turned.dat")));
  EXPECT_TRUE(fs::exists(dir / "turned.dat.jpeg"));
  EXPECT_FALSE(fs::exists(dir / "turned.dat"));
}

TEST_F(URLExtensionsTest, DateRewriteInPlaceKeepsTheModificationDate) {
  Url src = file("photo.jpg", jpeg());
  // A mode unlike the usual default for new files, so the check below shows that it was carried
  // over to the replacement.
  chmod(src.path().c_str(), 0640);
  // The quarter second shows that the fraction survives as well; .25 is exact in binary, so the
  // dates can be compared for equality.
  Date old = Date::fromUnix(1500000000.25);
  ASSERT_TRUE(setDateModified(src, old));
  auto generation = generationID(src);
  Date when = Date::fromUnix(1556931721);
  EXPECT_TRUE(setImageDateAndTime(src, when));
  EXPECT_EQ(imageDateAndTime(src), when);
  EXPECT_EQ(dateModified(src), old);
  EXPECT_NE(generationID(src), generation) << "an atomic rewrite makes a new file";
  struct stat st;
  stat(src.path().c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_FALSE(setImageDateAndTime(src, std::nullopt));
  // The photo must be the single entry in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1) << "no temporary left behind";
}

TEST_F(URLExtensionsTest, FailedRewritesAreReported) {
  Data broken = {0xFF, 0xD8, 0xFF, 0xE1, 0x40, 0x00};
  Url bad = file("broken.jpg", broken);
  zelo::Error e;
  std::string log = logOf([&] { EXPECT_FALSE(setImageOrientationSavingToDestination(bad, 2, std::nullopt, &e)); });
  EXPECT_FALSE(e.localizedDescription.empty());
  EXPECT_NE(log.find("Failed to copy image source at " + bad.description()), std::string::npos) << log;
  std::ifstream f(bad.path(), std::ios::binary);
  // Without a destination the rewrite is meant for the source itself, so a failure must leave its
  // bytes as they were.
  EXPECT_EQ(Data(std::istreambuf_iterator<char>(f), {}), broken);

  Url src = file("photo.jpg", jpeg());
  // Missing folders are not created for the destination. The image can be read this time, so the
  // failure comes from writing, and e, still filled from the first failure, must now hold a POSIX
  // error.
  log = logOf([&] { EXPECT_FALSE(setImageOrientationSavingToDestination(src, 2, at("no/such/folder/x.jpg"), &e)); });
  EXPECT_EQ(e.domain, zelo::kPOSIXErrorDomain);
  EXPECT_NE(log.find("Failed to write image at"), std::string::npos) << log;

  Url text = file("notes.txt", {'a'});
  // An orientation of 2 is in range, so it is the file's type that gets this call refused.
  log = logOf([&] { EXPECT_FALSE(setImageOrientation(text, 2)); });
  EXPECT_NE(log.find("changeImageProperties:savingToDestination:]\n\t\t file with UT Type \"public.plain-text\""),
            std::string::npos)
      << log;
}

TEST_F(URLExtensionsTest, CreationDates) {
  Url u = file("a.jpg", {1});
  auto born = dateCreated(u);
  // Not every file system records a creation date, so this part is checked only where one is
  // found.
  if (born) {
    EXPECT_TRUE(setDateCreated(u, *born));
  }
  // Linux has no call for setting a file's creation time, so a date other than the present one
  // must fail and be logged, while setting the same date again above succeeds.
  std::string log = logOf([&] { EXPECT_FALSE(setDateCreated(u, Date::fromUnix(1000))); });
  EXPECT_NE(log.find("Failed -[NSURL(WENDRO_Extras_NSURL) setDateCreated:] with error :Error Domain=NSPOSIXErrorDomain"),
            std::string::npos)
      << log;
}
