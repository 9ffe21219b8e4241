// Image metadata: reading, and rewrites that leave every byte but the EXIF data as it was. libvips's
// header tool reads the results as an independent reader.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

#include "platform/image/ImageMetadata.h"

using namespace zelo;
using namespace zelo::image;

namespace {

Data fixture(const char* name) {
  std::ifstream f(std::string(ZELO_TEST_FIXTURES) + "/" + name, std::ios::binary);
  return Data(std::istreambuf_iterator<char>(f), {});
}

// What libvips reads from the bytes: "key: value" lines of its header tool.
std::string vipsHeader(const Data& d, const char* ext) {
  static int calls = 0;
  std::string path = testing::TempDir() + "/vips-check-" + std::to_string(getpid()) + "-" + std::to_string(++calls) + "." + ext;
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(d.data()), static_cast<long>(d.size()));
  const std::string outPath = path + ".txt";
  std::string tool = "vipsheader", all = "-a";
  char* argv[] = {tool.data(), all.data(), path.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv, environ) == 0) waitpid(pid, nullptr, 0);
  posix_spawn_file_actions_destroy(&fa);
  std::ifstream in(outPath);
  std::string out((std::istreambuf_iterator<char>(in)), {});
  std::remove(outPath.c_str());
  std::remove(path.c_str());
  return out;
}

Data tail(const Data& d, size_t from) { return Data(d.begin() + static_cast<long>(from), d.end()); }

size_t scanStart(const Data& jpeg) {
  for (size_t i = 2; i + 1 < jpeg.size(); ++i)
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA) return i;
  return 0;
}

void put16le(Data& d, uint16_t v) { d.push_back(v & 0xFF); d.push_back(v >> 8); }
void put32le(Data& d, uint32_t v) { for (int i = 0; i < 4; ++i) d.push_back((v >> (8 * i)) & 0xFF); }
void entryLE(Data& d, uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
  put16le(d, tag); put16le(d, type); put32le(d, count); put32le(d, value);
}

// A camera's EXIF block by the layout the format defines, little-endian: IFD0 {Make, Orientation 6,
// DateTime, Exif IFD}, the Exif IFD {DateTimeOriginal, a maker note}, IFD1 with a thumbnail.
Data cameraExif() {
  Data t = {'I', 'I', 42, 0};
  put32le(t, 8);
  // IFD0 at 8: 4 entries -> 8 + 2 + 48 + 4 = 62
  put16le(t, 4);
  entryLE(t, 0x010F, 2, 4, 'C' | 'a' << 8 | 'm' << 16);  // "Cam\0" inline
  entryLE(t, 0x0112, 3, 1, 6);
  entryLE(t, 0x0132, 2, 20, 100);
  entryLE(t, 0x8769, 4, 1, 62);
  put32le(t, 140);  // IFD1
  // Exif IFD at 62: 2 entries -> 62 + 2 + 24 + 4 = 92
  put16le(t, 2);
  entryLE(t, 0x9003, 2, 20, 120);
  entryLE(t, 0x927C, 7, 8, 92);  // maker note
  put32le(t, 0);
  // maker note at 92: 8 bytes that hold an offset of their own into the block
  t.insert(t.end(), {'M', 'K', 'N', 'T', 166, 0, 0, 0});
  t.resize(100, 0);
  std::string dt = "2010:01:02 03:04:05";
  t.insert(t.end(), dt.begin(), dt.end());
  t.push_back(0);  // DateTime ends at 120
  std::string dto = "2019:05:04 03:02:01";
  t.insert(t.end(), dto.begin(), dto.end());
  t.push_back(0);  // DateTimeOriginal ends at 140
  // IFD1 at 140: thumbnail offset and length -> 140 + 2 + 24 + 4 = 170, thumbnail bytes there
  put16le(t, 2);
  entryLE(t, 0x0201, 4, 1, 170);
  entryLE(t, 0x0202, 4, 1, 4);
  put32le(t, 0);
  for (int b : {0xFF, 0xD8, 0xFF, 0xD9}) t.push_back(static_cast<uint8_t>(b));
  return t;
}

Data withApp1(const Data& jpeg, const Data& tiff) {
  Data app1 = {0xFF, 0xE1, static_cast<uint8_t>((tiff.size() + 8) >> 8), static_cast<uint8_t>(tiff.size() + 8),
               'E', 'x', 'i', 'f', 0, 0};
  app1.insert(app1.end(), tiff.begin(), tiff.end());
  Data out;
  out.reserve(jpeg.size() + app1.size());
  out.push_back(jpeg[0]);
  out.push_back(jpeg[1]);
  out.insert(out.end(), app1.begin(), app1.end());
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

Data exifBlockOf(const Data& jpeg) {
  for (size_t i = 2; i + 10 < jpeg.size(); ++i)
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xE1 && memcmp(&jpeg[i + 4], "Exif\0\0", 6) == 0) {
      size_t len = jpeg[i + 2] << 8 | jpeg[i + 3];
      return Data(jpeg.begin() + static_cast<long>(i + 10), jpeg.begin() + static_cast<long>(i + 2 + len));
    }
  return {};
}

const Date kWhen = Date::fromUnix(1556931721);  // 2019-05-04 01:02:01 UTC

}  // namespace

TEST(ImageMetadataTest, ExifDateTexts) {
  EXPECT_EQ(dateFromExifText("2019:05:04 03:02:01", "+02:00"), kWhen);
  EXPECT_EQ(dateFromExifText("2019:05:04 00:02:01", "-01:00"), kWhen);
  EXPECT_EQ(dateFromExifText(exifTextFromDate(kWhen)), kWhen);  // local time both ways
  EXPECT_EQ(dateFromExifText(exifTextFromDate(kWhen), exifOffsetFromDate(kWhen)), kWhen);
  for (const char* bad : {"", "    :  :     :  :  ", "2019:13:01 00:00:00", "2019/05/04 03:02:01", "garbage"})
    EXPECT_FALSE(dateFromExifText(bad)) << bad;
}

TEST(ImageMetadataTest, JpegWithoutExifGetsOneAndKeepsItsImageData) {
  Data plain = fixture("plain.jpg");
  ASSERT_GT(plain.size(), 100u);
  // a JFIF header first, which must stay first
  Data jfif = {0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0};
  Data src(plain.begin(), plain.begin() + 2);
  src.insert(src.end(), jfif.begin(), jfif.end());
  src.insert(src.end(), plain.begin() + 2, plain.end());

  auto props = imageProperties(src);
  ASSERT_TRUE(props);
  EXPECT_EQ(props->integer(kCGImagePropertyPixelWidth), 16);
  EXPECT_EQ(props->integer(kCGImagePropertyPixelHeight), 8);
  EXPECT_FALSE(props->find(kCGImagePropertyOrientation));

  std::string err;
  auto out = copyWithChangedMetadata(src, {3, kWhen}, &err);
  ASSERT_TRUE(out) << err;
  EXPECT_EQ(Data(out->begin(), out->begin() + 2 + jfif.size()), Data(src.begin(), src.begin() + 2 + jfif.size()));
  EXPECT_EQ((*out)[2 + jfif.size() + 1], 0xE1);
  EXPECT_EQ(tail(*out, scanStart(*out)), tail(src, scanStart(src)));
  auto back = imageProperties(*out);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->integer(kCGImagePropertyOrientation), 3);
  const Value* exif = back->find(kCGImagePropertyExifDictionary);
  ASSERT_TRUE(exif);
  EXPECT_EQ(dateFromExifText(*exif->string(kCGImagePropertyExifDateTimeOriginal),
                             exif->string(kCGImagePropertyExifOffsetTimeOriginal)),
            kWhen);
  EXPECT_EQ(back->dict(kCGImagePropertyTIFFDictionary)->at("DateTime"), *exif->find("DateTimeOriginal"));
  std::string vips = vipsHeader(*out, "jpg");
  EXPECT_NE(vips.find("exif-ifd0-Orientation: 3"), std::string::npos) << vips;
  EXPECT_NE(vips.find("exif-ifd2-DateTimeOriginal: " + exifTextFromDate(kWhen)), std::string::npos) << vips;
  EXPECT_NE(vips.find("width: 16"), std::string::npos) << vips;
}

TEST(ImageMetadataTest, CameraExifIsEditedWithoutMovingAnything) {
  Data src = withApp1(fixture("plain.jpg"), cameraExif());
  auto props = imageProperties(src);
  ASSERT_TRUE(props);
  EXPECT_EQ(props->integer(kCGImagePropertyOrientation), 6);
  EXPECT_EQ(props->dict(kCGImagePropertyTIFFDictionary)->at("Make"), Value("Cam"));
  EXPECT_EQ(props->dict(kCGImagePropertyExifDictionary)->at("DateTimeOriginal"), Value("2019:05:04 03:02:01"));

  // the orientation alone fits in place: only its two bytes change
  auto turned = copyWithChangedMetadata(src, {8, std::nullopt});
  ASSERT_TRUE(turned);
  ASSERT_EQ(turned->size(), src.size());
  size_t differing = 0;
  for (size_t i = 0; i < src.size(); ++i) differing += (*turned)[i] != src[i];
  EXPECT_EQ(differing, 1u);
  EXPECT_EQ(imageProperties(*turned)->integer(kCGImagePropertyOrientation), 8);

  // a date adds entries: the new directories go at the end, the old bytes stay where they were
  auto dated = copyWithChangedMetadata(src, {std::nullopt, kWhen});
  ASSERT_TRUE(dated);
  Data before = cameraExif(), after = exifBlockOf(*dated);
  ASSERT_GT(after.size(), before.size());
  EXPECT_EQ(Data(after.begin() + 92, after.begin() + 100), Data(before.begin() + 92, before.begin() + 100)) << "maker note";
  EXPECT_EQ(Data(after.begin() + 140, after.begin() + 174), Data(before.begin() + 140, before.begin() + 174)) << "IFD1";
  EXPECT_EQ(after[0], 'I') << "byte order kept";
  auto back = imageProperties(*dated);
  EXPECT_EQ(back->integer(kCGImagePropertyOrientation), 6);
  EXPECT_EQ(back->dict(kCGImagePropertyTIFFDictionary)->at("Make"), Value("Cam"));
  const Value* exif = back->find(kCGImagePropertyExifDictionary);
  EXPECT_EQ(dateFromExifText(*exif->string("DateTimeOriginal"), exif->string("OffsetTimeOriginal")), kWhen);
  EXPECT_EQ(exif->string("DateTimeDigitized"), exif->string("DateTimeOriginal"));
  EXPECT_EQ(tail(*dated, scanStart(*dated)), tail(src, scanStart(src)));
  std::string vips = vipsHeader(*dated, "jpg");
  EXPECT_NE(vips.find("exif-ifd0-Make: Cam"), std::string::npos) << vips;
  EXPECT_NE(vips.find("exif-ifd2-DateTimeDigitized: " + exifTextFromDate(kWhen)), std::string::npos) << vips;
  EXPECT_NE(vips.find("jpeg-thumbnail-data: 4 bytes"), std::string::npos) << vips;
}

TEST(ImageMetadataTest, ExifOfAnotherWriterAndOtherFormats) {
  struct Case {
    const char* file;
    const char* ext;
  } cases[] = {{"vips.jpg", "jpg"}, {"plain.png", "png"}, {"plain.tif", "tif"}};
  for (const auto& c : cases) {
    Data src = fixture(c.file);
    auto props = imageProperties(src);
    ASSERT_TRUE(props) << c.file;
    EXPECT_EQ(props->integer(kCGImagePropertyPixelWidth), 16) << c.file;
    std::string err;
    auto out = copyWithChangedMetadata(src, {5, kWhen}, &err);
    ASSERT_TRUE(out) << c.file << ": " << err;
    auto back = imageProperties(*out);
    ASSERT_TRUE(back) << c.file;
    EXPECT_EQ(back->integer(kCGImagePropertyOrientation), 5) << c.file;
    EXPECT_EQ(back->integer(kCGImagePropertyPixelHeight), 8) << c.file;
    std::string vips = vipsHeader(*out, c.ext);
    EXPECT_NE(vips.find("width: 16"), std::string::npos) << c.file << vips;
    EXPECT_NE(vips.find("orientation: 5"), std::string::npos) << c.file << vips;
  }
  // the PNG's image data is copied as it was
  Data png = fixture("plain.png");
  auto out = copyWithChangedMetadata(png, {2, std::nullopt});
  std::string idat = "IDAT";
  auto at = [&](const Data& d) { return std::search(d.begin(), d.end(), idat.begin(), idat.end()) - d.begin(); };
  EXPECT_EQ(tail(*out, static_cast<size_t>(at(*out))), tail(png, static_cast<size_t>(at(png))));
}

TEST(ImageMetadataTest, MalformedImagesFailCleanly) {
  Data jpeg = fixture("plain.jpg");
  Data badExif = withApp1(jpeg, Data{'I', 'I', 42, 0, 0xFF, 0xFF, 0, 0});  // IFD0 far outside
  Data loopExif = cameraExif();
  loopExif[54] = 8;  // the Exif IFD pointer points at IFD0
  Data cut = jpeg;
  cut.resize(40);
  Data badLength = jpeg;
  badLength[4] = 0xFF;  // first segment claims more bytes than there are
  struct Case {
    const char* what;
    Data data;
    bool readable;
  } cases[] = {
      {"empty", {}, false},
      {"one byte", {0xFF}, false},
      {"only the start marker", {0xFF, 0xD8}, false},
      {"not an image", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '!'}, false},
      {"cut before the image data", cut, false},
      {"a segment longer than the file", badLength, false},
      {"EXIF pointing outside itself", badExif, true},
      {"EXIF pointing at itself", withApp1(jpeg, loopExif), true},
      {"PNG signature only", Data{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}, false},
  };
  for (const auto& c : cases) {
    std::string err;
    EXPECT_EQ(imageProperties(c.data, &err).has_value(), c.readable) << c.what;
    err.clear();
    EXPECT_FALSE(copyWithChangedMetadata(c.data, {1, kWhen}, &err)) << c.what;
    EXPECT_FALSE(err.empty()) << c.what;
  }
  EXPECT_FALSE(copyWithChangedMetadata(jpeg, {9, std::nullopt}));
  // EXIF that cannot grow past the 64 KB of a JPEG segment
  Data big = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0};
  big.resize(65500, 0);
  std::string err;
  EXPECT_FALSE(copyWithChangedMetadata(withApp1(jpeg, big), {std::nullopt, kWhen}, &err));
  EXPECT_NE(err.find("too large"), std::string::npos) << err;
}

namespace {

// A little-endian EXIF block of IFD0 at 8 and an Exif IFD after it, each entry given as it lies in the
// table; the bytes after the tables are date texts at the offsets the cases name.
struct RawEntry {
  uint16_t tag, type;
  uint32_t count, value;
};
Data exifWith(const std::vector<RawEntry>& ifd0, const std::vector<RawEntry>& exif, size_t size) {
  Data t = {'I', 'I', 42, 0};
  put32le(t, 8);
  uint32_t exifAt = static_cast<uint32_t>(8 + 2 + 12 * (ifd0.size() + 1) + 4);
  put16le(t, static_cast<uint16_t>(ifd0.size() + 1));
  for (const auto& e : ifd0) entryLE(t, e.tag, e.type, e.count, e.value);
  entryLE(t, 0x8769, 4, 1, exifAt);
  put32le(t, 0);
  put16le(t, static_cast<uint16_t>(exif.size()));
  for (const auto& e : exif) entryLE(t, e.tag, e.type, e.count, e.value);
  put32le(t, 0);
  std::string old = "2000:01:01 00:00:00";
  while (t.size() < size) t.insert(t.end(), old.begin(), old.end() + 1);
  t.resize(size);
  return t;
}

// Width 7, then twenty more widths of 9 among twenty other tags: readers take the first.
std::vector<RawEntry> duplicateWidths() {
  std::vector<RawEntry> e = {{0x0100, 3, 1, 7}, {0x0101, 3, 1, 5}};
  for (uint16_t i = 0; i < 20; ++i) e.push_back({0x0100, 3, 1, 9});
  for (uint16_t i = 0; i < 20; ++i) e.push_back({static_cast<uint16_t>(0x0200 + i), 3, 1, i});
  return e;
}

Data pngWith(const Data& block) {
  Data png = fixture("plain.png");
  Data chunk;
  for (int i = 3; i >= 0; --i) chunk.push_back(static_cast<uint8_t>(block.size() >> (8 * i)));
  chunk.insert(chunk.end(), {'e', 'X', 'I', 'f'});
  chunk.insert(chunk.end(), block.begin(), block.end());
  chunk.insert(chunk.end(), 4, 0);  // the reader does not check the CRC
  png.insert(png.begin() + 33, chunk.begin(), chunk.end());  // after IHDR
  return png;
}

}  // namespace

// A file may say its old value lies anywhere: over the header, over a table, over another value. The
// new value then goes to a place of its own, and the file reads as well as before.
TEST(ImageMetadataTest, MisplacedOldValuesAreNotOverwritten) {
  constexpr uint16_t dt = 0x0132, dto = 0x9003, dtd = 0x9004, width = 0x0100, height = 0x0101;
  struct Case {
    const char* what;
    Data file;
    MetadataChanges change;
    long long width;
  } cases[] = {
      {"a PNG date over the TIFF header", pngWith(exifWith({{dt, 2, 20, 0}}, {}, 120)), {3, kWhen}, 16},
      {"two dates that overlap", pngWith(exifWith({}, {{dto, 2, 20, 60}, {dtd, 2, 20, 70}}, 120)), {std::nullopt, kWhen}, 16},
      {"a date over the Exif IFD table",
       withApp1(fixture("plain.jpg"), exifWith({{dt, 2, 20, 34}}, {{dto, 2, 20, 80}}, 120)), {std::nullopt, kWhen}, 16},
      {"a TIFF file whose date lies over its header",
       exifWith({{width, 3, 1, 7}, {height, 3, 1, 5}, {dt, 2, 20, 0}}, {}, 120), {std::nullopt, kWhen}, 7},
      // enough entries that an unstable sort would reorder the duplicates
      {"a TIFF file with duplicate widths", exifWith(duplicateWidths(), {}, 600), {2, std::nullopt}, 7},
  };
  for (const auto& c : cases) {
    std::string err;
    auto out = copyWithChangedMetadata(c.file, c.change, &err);
    ASSERT_TRUE(out) << c.what << ": " << err;
    auto back = imageProperties(*out, &err);
    ASSERT_TRUE(back) << c.what << ": " << err;
    EXPECT_EQ(back->integer(kCGImagePropertyPixelWidth), c.width) << c.what;
    if (c.change.orientation) { EXPECT_EQ(back->integer(kCGImagePropertyOrientation), *c.change.orientation) << c.what; }
    if (c.change.dateTime) {
      std::string text = exifTextFromDate(*c.change.dateTime);
      const Value* tiff = back->find(kCGImagePropertyTIFFDictionary);
      const Value* exif = back->find(kCGImagePropertyExifDictionary);
      ASSERT_TRUE(tiff && exif) << c.what;
      EXPECT_EQ(tiff->string(kCGImagePropertyTIFFDateTime), text) << c.what;
      EXPECT_EQ(exif->string(kCGImagePropertyExifDateTimeOriginal), text) << c.what;
      EXPECT_EQ(exif->string(kCGImagePropertyExifDateTimeDigitized), text) << c.what;
    }
  }
}

// A field that must change is not written where a kept value lies over it: a rewrite that would have
// to change the header under a value is refused; a new IFD0 takes the place of a table field.
TEST(ImageMetadataTest, KeptValuesOverTheHeaderOrATableFieldStayAsTheyWere) {
  // the height's three shorts lie over the header's IFD pointer, which a new IFD0 changes
  Data overHeader = exifWith({{0x0100, 3, 1, 7}, {0x0101, 3, 3, 4}}, {}, 80);
  std::string err;
  EXPECT_FALSE(copyWithChangedMetadata(overHeader, {2, std::nullopt}, &err));
  EXPECT_NE(err.find("header"), std::string::npos) << err;

  // the make's text lies over IFD0's Exif pointer, which a new Exif IFD changes
  Data overField = exifWith({{0x010F, 2, 8, 28}}, {{0x9003, 2, 20, 60}}, 120);
  Data png = pngWith(overField);
  auto before = imageProperties(png);
  ASSERT_TRUE(before);
  auto out = copyWithChangedMetadata(png, {std::nullopt, kWhen}, &err);
  ASSERT_TRUE(out) << err;
  auto after = imageProperties(*out);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->find(kCGImagePropertyTIFFDictionary)->string("Make"),
            before->find(kCGImagePropertyTIFFDictionary)->string("Make"));
  EXPECT_EQ(after->find(kCGImagePropertyExifDictionary)->string(kCGImagePropertyExifDateTimeOriginal),
            exifTextFromDate(kWhen));
}
