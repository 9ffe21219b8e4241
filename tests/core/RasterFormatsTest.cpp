// The raster formats a printer receives: the eight packed layouts, the properties dictionary, and the
// bitmap with its description.
#include "tests/core/RenderingFixture.h"

#include "core/WENDRO_RasterFormats.h"

using namespace zelo;
using namespace imagetest;
using namespace rendertest;

namespace {

// The closure captures the layout and colour space by copy, so a test may pass a temporary image
// and run the raster later, as often as it likes. The packing call supplies the properties
// pointer, which may be null.
WENDRO_ImageRasterWithProperties rasterOf(std::optional<Image> layout, std::optional<ColorSpace> cs = std::nullopt) {
  return [=](WENDRO_RasterProperties* p) { return WENDRO_imageRasterWithProperties(layout, cs, p); };
}

// The index counts samples, not bytes: with two bytes per sample, i = 5 reads bytes 10 and 11, in
// the machine's own byte order. Any width other than 2 is read as single bytes.
unsigned word(const Data& d, size_t i, size_t bytes) {
  if (bytes == 2) return reinterpret_cast<const uint16_t*>(d.data())[i];
  return d[i];
}

// Three by two pixels, each with its own values.
const std::vector<uint8_t> kPixels = {255, 0,   0,  10, 20, 30,  0,   0,  255,
                                      0,   255, 0,  200, 100, 50, 255, 255, 255};

}  // namespace

// PNG is lossless, so the samples can be compared exactly, without a tolerance.
TEST(RasterFormats, EveryLayoutPacksTheTinyPicture) {
  TempDir dir;
  std::string path = dir.file("tiny.png");
  pixelsImage(3, 2, 3, kPixels).pngsave(path.c_str());
  auto raster = rasterOf(loadImage(path).value());

  // Bits and the two flags restate what each layout means, so the expected bytes come from this
  // table and not from the code under test.
  struct Row {
    WENDRO_RasterLayout layout;
    size_t bits;
    bool planar, cmy;
  };
  const Row rows[] = {
      {WENDRO_RasterLayout::rgb_8_chunky, 8, false, false},  {WENDRO_RasterLayout::rgb_8_planar, 8, true, false},
      {WENDRO_RasterLayout::cmy_8_chunky, 8, false, true},   {WENDRO_RasterLayout::cmy_8_planar, 8, true, true},
      {WENDRO_RasterLayout::rgb_16_chunky, 16, false, false}, {WENDRO_RasterLayout::cmy_16_chunky, 16, false, true},
      {WENDRO_RasterLayout::rgb_16_planar, 16, true, false}, {WENDRO_RasterLayout::cmy_16_planar, 16, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(int(row.layout));
    // Fresh properties for every row, so nothing left by the previous layout can satisfy the
    // checks below.
    WENDRO_RasterProperties props;
    Value out = WENDRO_rasterInLayout(row.layout, raster, &props);
    size_t bytes = row.bits / 8;
    // The maximum also gives the widening factor: 65535 / 255 = 257, so an 8-bit 10 becomes 2570
    // and 255 becomes exactly 65535. For 8 bits the factor is 1.
    unsigned max = row.bits == 16 ? 65535 : 255;
    // Component k (R, G, B) of pixel i as it is stored, or its inversion in Y, M, C order.
    auto want = [&](size_t i, size_t k) {
      // For the inverted layouts, 2 - k reads the components backwards, so k = 0 is blue and gives
      // yellow. The second pixel (10, 20, 30) gives 255 - 30 = 225 first in 8 bits, and 65535 -
      // 7710 = 57825 in 16 bits.
      unsigned v = kPixels[i * 3 + (row.cmy ? 2 - k : k)] * (max / 255);
      return row.cmy ? max - v : v;
    };
    // Planar output is an array of three separate buffers, each with one sample per pixel. The
    // size is asserted before the samples are read, since a short buffer would be read past its
    // end.
    if (row.planar) {
      ASSERT_TRUE(out.isArray());
      ASSERT_EQ(out.size(), 3u);
      for (size_t k = 0; k < 3; ++k) {
        const Data& plane = *(*out.asArray())[k].asData();
        ASSERT_EQ(plane.size(), 6 * bytes);
        for (size_t i = 0; i < 6; ++i) EXPECT_EQ(word(plane, i, bytes), want(i, k)) << i << "/" << k;
      }
    } else {
      // Chunky output is one buffer with the three components of a pixel side by side and no
      // padding between rows: 6 pixels × 3 = 18 samples.
      ASSERT_TRUE(out.isData());
      const Data& d = *out.asData();
      ASSERT_EQ(d.size(), 18 * bytes);
      for (size_t i = 0; i < 6; ++i)
        for (size_t k = 0; k < 3; ++k) EXPECT_EQ(word(d, i * 3 + k, bytes), want(i, k)) << i << "/" << k;
    }
    Value dict(props.values);
    EXPECT_EQ(dict.unsignedInteger(kRasterWidth), 3u);
    EXPECT_EQ(dict.unsignedInteger(kRasterHeight), 2u);
    EXPECT_EQ(dict.integer(kRasterNumberOfComponents), 3);
    // The row length counts four samples per pixel although three components are reported: 12
    // bytes here in 8 bits, while a packed row has 9. It cannot be used to step through the packed
    // data.
    EXPECT_EQ(dict.unsignedInteger(kRasterBytesPerRow), 3 * 4 * bytes);
    EXPECT_EQ(dict.unsignedInteger(kRasterBitsPerComponent), row.bits);
    EXPECT_EQ(dict.integer(kRasterAlphaInfo), 5);
    ASSERT_TRUE(props.colorSpace);
    EXPECT_TRUE(props.colorSpace->isBuiltInSRGB());
    EXPECT_FALSE(props.error);
  }
}

// The two preset entries meet different fates. The planar yes beats the chunky layout, so an array
// comes back, while the 16 bits give way to the layout's 8.
TEST(RasterFormats, AYesTheCallerPassedStaysInForce) {
  TempDir dir;
  std::string path = dir.file("tiny.png");
  pixelsImage(3, 2, 3, kPixels).pngsave(path.c_str());
  auto raster = rasterOf(loadImage(path).value());
  WENDRO_RasterProperties props;
  props.values[kRasterPlanar] = Value(true);
  props.values[kRasterBitsPerComponent] = Value(16);
  Value out = WENDRO_rasterInLayout(WENDRO_RasterLayout::rgb_8_chunky, raster, &props);
  ASSERT_TRUE(out.isArray());
  EXPECT_EQ((*out.asArray())[0].asData()->size(), 6u);  // 8 bits, as the operation says
  // Without a dictionary the raster is made all the same.
  EXPECT_TRUE(WENDRO_rasterInLayout(WENDRO_RasterLayout::cmy_8_chunky, raster, nullptr).isData());
}

TEST(RasterFormats, ARedPrintInsideAWhiteCanvas) {
  TempDir dir;
  // A square on a 6 × 4 page: red in the middle, white canvas at the sides.
  auto layout = WENDRO_layoutImage(printPage(writeSolid(dir, "red.png", 200, 200, {255, 0, 0}), kCAGravityResizeAspect), nullptr);
  ASSERT_TRUE(layout);
  auto raster = rasterOf(layout);
  // Pixel indexes, row × width + column, both in row 600. The 200-pixel square grows to 1240 and
  // covers columns 302 to 1541, so column 900 is red and column 10 is canvas. Chunky data needs
  // the index times three, a plane takes it as it is.
  const size_t w = 1844, h = 1240, red = 600 * w + 900, white = 600 * w + 10;

  WENDRO_RasterProperties props;
  Value ymc = WENDRO_rasterInLayout(WENDRO_RasterLayout::cmy_8_chunky, raster, &props);
  ASSERT_TRUE(ymc.isData());
  const Data& d = *ymc.asData();
  ASSERT_EQ(d.size(), w * h * 3);
  // Yellow, magenta and cyan are the inverted blue, green and red, so red (255, 0, 0) becomes
  // (255, 255, 0) and white becomes no ink at all.
  EXPECT_RGB_NEAR((RGB{d[red * 3], d[red * 3 + 1], d[red * 3 + 2]}), (RGB{255, 255, 0}), 1);
  EXPECT_RGB_NEAR((RGB{d[white * 3], d[white * 3 + 1], d[white * 3 + 2]}), (RGB{0, 0, 0}), 1);

  Value planes = WENDRO_rasterInLayout(WENDRO_RasterLayout::cmy_8_planar, raster, &props);
  ASSERT_TRUE(planes.isArray());
  const Value::Array& p = *planes.asArray();
  EXPECT_NEAR((*p[0].asData())[red], 255, 1);
  EXPECT_NEAR((*p[1].asData())[red], 255, 1);
  EXPECT_NEAR((*p[2].asData())[red], 0, 1);

  // The same properties come back after a planar call, yet one buffer is expected. A planar
  // request must therefore not linger in the dictionary once a raster has succeeded, or this call
  // would give an array.
  Value rgb = WENDRO_rasterInLayout(WENDRO_RasterLayout::rgb_8_chunky, raster, &props);
  EXPECT_EQ(rgb.asData()->size(), w * h * 3);
  Value dict(props.values);
  EXPECT_EQ(dict.unsignedInteger(kRasterWidth), w);
  EXPECT_EQ(dict.unsignedInteger(kRasterHeight), h);
  // 1844 pixels × 4 samples × 1 byte; the 16-bit raster below doubles it to 14752.
  EXPECT_EQ(dict.unsignedInteger(kRasterBytesPerRow), 7376u);
  EXPECT_EQ(dict.unsignedInteger(kRasterBitsPerComponent), 8u);
  EXPECT_EQ(dict.integer(kRasterAlphaInfo), 5);

  Value rgb16 = WENDRO_rasterInLayout(WENDRO_RasterLayout::rgb_16_chunky, raster, &props);
  EXPECT_EQ(rgb16.asData()->size(), w * h * 6);
  EXPECT_EQ(Value(props.values).unsignedInteger(kRasterBytesPerRow), 14752u);
  // The tolerance of 257 is one 8-bit step on the 16-bit scale, matching the tolerance of 1 used
  // above.
  EXPECT_NEAR(word(*rgb16.asData(), red * 3, 2), 65535, 257);
}

// Grey rendering would make the components of a pixel equal, so 255 followed by 0 shows that
// colour survived the monochrome profile.
TEST(RasterFormats, AMonochromeProfileIsPackedInSRGB) {
  TempDir dir;
  auto raster = rasterOf(loadImage(writeSolid(dir, "red.png", 2, 2, {255, 0, 0})).value(), space(greyProfile()));
  WENDRO_RasterProperties props;
  Value out = WENDRO_rasterInLayout(WENDRO_RasterLayout::rgb_8_chunky, raster, &props);
  ASSERT_TRUE(out.isData());
  EXPECT_EQ((*out.asData())[0], 255);
  EXPECT_EQ((*out.asData())[1], 0);
  ASSERT_TRUE(props.colorSpace);
  EXPECT_TRUE(props.colorSpace->isBuiltInSRGB());
}

TEST(RasterFormats, FailuresGiveNothing) {
  // No layout: nothing, and the dictionary holds what the operation put in.
  WENDRO_RasterProperties props;
  props.values["caller"] = Value(1);
  // The bits and the planar flag are entered before the raster is asked for, so they remain beside
  // the caller's own entry when no layout exists. A missing layout is not reported as an error.
  EXPECT_TRUE(WENDRO_rasterInLayout(WENDRO_RasterLayout::rgb_16_planar, rasterOf(std::nullopt), &props).isNull());
  EXPECT_EQ(Value(props.values), Value(Value::Dict{{"caller", 1}, {kRasterBitsPerComponent, 16}, {kRasterPlanar, true}}));
  EXPECT_FALSE(props.error);

  // A bitmap that cannot be made: the error dictionary alone.
  Image huge = Image::constantColor(Color::white(), Rect::make(0, 0, 40000, 40000));
  // The properties still hold the entries of the first case, so this also checks that a failure
  // clears them. At four bytes a pixel the bitmap would need 6.4 GB.
  Value out = WENDRO_rasterInLayout(WENDRO_RasterLayout::rgb_8_chunky, rasterOf(huge), &props);
  EXPECT_TRUE(out.isNull());
  ASSERT_TRUE(props.error);
  EXPECT_TRUE(props.values.empty());
  EXPECT_FALSE(props.colorSpace);
  EXPECT_EQ(props.error->domain, kCocoaErrorDomain);
  EXPECT_EQ(props.error->code, -1);
  // Searching backwards from position 0 can match only at the start, so this tests the prefix. The
  // rest of the text lists the properties, among them the width that failed.
  EXPECT_EQ(props.error->localizedDescription.rfind("FAILED to get a context for properties:", 0), 0u);
  EXPECT_NE(props.error->localizedDescription.find("width = 40000"), std::string::npos)
      << props.error->localizedDescription;
  // Without a dictionary the failure is silent.
  EXPECT_TRUE(WENDRO_imageRasterWithProperties(huge, std::nullopt, nullptr).isNull());
}

TEST(RasterData, DescribesTheBitmapAndHandsOverItsBytes) {
  TempDir dir;
  auto bitmap = WENDRO_renderBitmap(loadImage(writeSolid(dir, "blue.png", 5, 3, {0, 0, 255})).value(), std::nullopt);
  ASSERT_TRUE(bitmap);
  // The counter proves that the callback ran, and ran before the call returned; without it the
  // expectations inside could be skipped unnoticed.
  int calls = 0;
  WENDRO_rasterData(bitmap, [&](size_t w, size_t h, size_t bpr, size_t bpc, size_t comps, uint32_t alpha, bool planar,
                                const Data& data) {
    ++calls;
    EXPECT_EQ(w, 5u);
    EXPECT_EQ(h, 3u);
    // Five pixels × 4 bytes = 20 a row, and three rows make 60. Byte 56 begins the last pixel,
    // number 14, so the check reaches the end of the data.
    EXPECT_EQ(bpr, 20u);
    EXPECT_EQ(bpc, 8u);
    EXPECT_EQ(comps, 4u);
    EXPECT_EQ(alpha, 1u);
    EXPECT_FALSE(planar);
    ASSERT_EQ(data.size(), 60u);
    EXPECT_EQ((RGB{data[56], data[57], data[58]}), (RGB{0, 0, 255}));
  });
  EXPECT_EQ(calls, 1);
  WENDRO_rasterData(std::nullopt, [&](auto...) { ++calls; });
  EXPECT_EQ(calls, 1);
  // An empty callback must be accepted even when there is a bitmap to describe.
  WENDRO_rasterData(bitmap, {});

  // The alpha kind gives the component count.
  Bitmap b = *bitmap;
  size_t seen = 0;
  for (auto [kind, comps] : {std::pair{AlphaInfo::None, 3u}, {AlphaInfo::Only, 1u}, {AlphaInfo::NoneSkipFirst, 4u}}) {
    // Only the alpha kind changes; the copied bitmap keeps its four-component pixels. The count
    // handed over must thus follow the kind and not the stored data.
    b.alphaInfo = kind;
    WENDRO_rasterData(b, [&](size_t, size_t, size_t, size_t, size_t c, uint32_t, bool, const Data&) { seen = c; });
    EXPECT_EQ(seen, comps);
  }
}
