// The layout of a page's image for its print: exact geometry from the print sizes the printers use,
// orientation, canvas, previews and filters.
#include "tests/core/RenderingFixture.h"

#include "platform/image/ImageFilters.h"

using namespace zelo;
using namespace imagetest;
using namespace rendertest;

namespace {

struct LayoutTest : ::testing::Test {
  static TempDir& dir() {
    static TempDir d;
    return d;
  }
  // A 3000 × 2000 photograph: only its header is read while it is laid out.
  static const std::string& photo() {
    static std::string p = writeSolid(dir(), "photo.jpg", 3000, 2000, {128, 128, 128});
    return p;
  }
  static const std::string& smallRed() {
    static std::string p = writeSolid(dir(), "red.png", 300, 200, {255, 0, 0});
    return p;
  }
};

WENDRO_ImageOptions options(std::initializer_list<std::pair<const char*, archive::Object>> entries) {
  WENDRO_ImageOptions o;
  for (auto& [k, v] : entries) o[k] = v;
  return o;
}

std::optional<Image> layout(const WENDRO_LayoutPage& page, const WENDRO_ImageOptions& o,
                           WENDRO_LayoutTrace* t = nullptr) {
  return WENDRO_layoutImage(page, &o, t);
}

}  // namespace

TEST_F(LayoutTest, FillScalesByTheLargerRatioAndCutsEightPixelsAtEachSide) {
  WENDRO_LayoutTrace t;
  auto img = WENDRO_layoutImage(printPage(photo()), nullptr, &t);
  ASSERT_TRUE(img);
  EXPECT_DOUBLE_EQ(t.scale, 0.62);
  EXPECT_FALSE(t.turned);
  EXPECT_EQ(t.scaled, Rect::make(0, 0, 1860, 1240));
  EXPECT_EQ(t.crop, Rect::make(8, 0, 1844, 1240));
  EXPECT_FALSE(t.canvas);
  EXPECT_EQ(img->extent(), Rect::make(0, 0, 1844, 1240));
}

TEST_F(LayoutTest, FitScalesByTheSmallerRatioOntoAWhiteCanvas) {
  WENDRO_LayoutTrace t;
  auto img = WENDRO_layoutImage(printPage(photo(), kCAGravityResizeAspect), nullptr, &t);
  ASSERT_TRUE(img);
  EXPECT_DOUBLE_EQ(t.scale, 1844.0 / 3000);
  EXPECT_EQ(t.scaled, Rect::make(0, 0, 1844, 1229));
  EXPECT_TRUE(t.canvas);
  EXPECT_EQ(img->extent(), Rect::make(0, 0, 1844, 1240));

  // Without the canvas the result is only the photograph, centred in the target's coordinates.
  auto bare = layout(printPage(photo(), kCAGravityResizeAspect), options({{kImageDrawsCanvas, Value(false)}}), &t);
  ASSERT_TRUE(bare);
  EXPECT_FALSE(t.canvas);
  EXPECT_EQ(bare->extent(), Rect::make(0, 5.5, 1844, 1229));

  // Plain resize behaves as fit.
  WENDRO_layoutImage(printPage(photo(), kCAGravityResize), nullptr, &t);
  EXPECT_DOUBLE_EQ(t.scale, 1844.0 / 3000);
}

TEST_F(LayoutTest, FitLeavesWhiteBandsAboveAndBelow) {
  auto img = WENDRO_layoutImage(printPage(smallRed(), kCAGravityResizeAspect), nullptr);
  ASSERT_TRUE(img);
  auto b = WENDRO_renderBitmap(*img, std::nullopt);
  ASSERT_TRUE(b);
  ASSERT_EQ(b->width, 1844u);
  ASSERT_EQ(b->height, 1240u);
  // 1229 rows of picture: white bands of five and six rows above and below.
  for (size_t y : {0, 4, 1235, 1239}) {
    SCOPED_TRACE(y);
    EXPECT_RGB_NEAR(rgbAt(*b, 900, y), (RGB{255, 255, 255}), 1);
  }
  EXPECT_EQ(rgbAt(*b, 900, 5)[1] + rgbAt(*b, 900, 1234)[1], 255);  // one of the two is white
  for (size_t y : {6, 620, 1233}) {
    SCOPED_TRACE(y);
    EXPECT_RGB_NEAR(rgbAt(*b, 900, y), (RGB{255, 0, 0}), 1);
  }
  EXPECT_RGB_NEAR(rgbAt(*b, 0, 620), (RGB{255, 0, 0}), 1);
  EXPECT_RGB_NEAR(rgbAt(*b, 1843, 620), (RGB{255, 0, 0}), 1);
}

TEST_F(LayoutTest, ASmallerImageIsEnlargedOntoAWhiteCanvas) {
  std::string square = writeSolid(dir(), "square.png", 200, 200, {255, 0, 0});
  WENDRO_LayoutTrace t;
  auto img = WENDRO_layoutImage(printPage(square, kCAGravityResizeAspect), nullptr, &t);
  ASSERT_TRUE(img);
  EXPECT_DOUBLE_EQ(t.scale, 6.2);
  EXPECT_EQ(t.scaled, Rect::make(0, 0, 1240, 1240));
  EXPECT_TRUE(t.canvas);
  auto b = WENDRO_renderBitmap(*img, std::nullopt);
  ASSERT_TRUE(b);
  for (size_t x : {0, 301, 1542, 1843}) {
    SCOPED_TRACE(x);
    EXPECT_RGB_NEAR(rgbAt(*b, x, 600), (RGB{255, 255, 255}), 1);
  }
  for (size_t x : {302, 900, 1541}) {
    SCOPED_TRACE(x);
    EXPECT_RGB_NEAR(rgbAt(*b, x, 600), (RGB{255, 0, 0}), 1);
  }
}

TEST_F(LayoutTest, APortraitIsTurnedClockwiseForALandscapePageOnlyWithAutoRotate) {
  // Stored 300 × 200 with orientation 6: upright it is a 200 × 300 portrait.
  std::string path = dir().file("portrait.jpg");
  writeQuadrantJpeg(path, 6, 200, 300);
  WENDRO_LayoutPage page = printPage(path);
  page.outputSize = {300, 200};

  WENDRO_LayoutTrace t;
  auto turned = WENDRO_layoutImage(page, nullptr, &t);
  ASSERT_TRUE(turned);
  EXPECT_TRUE(t.turned);
  EXPECT_DOUBLE_EQ(t.scale, 1);
  EXPECT_FALSE(t.cropped);
  Bitmap b = render(*turned);
  // Red top left of the upright picture is now top right; blue bottom left is now top left.
  EXPECT_RGB_NEAR(rgbAt(b, 75, 50), (RGB{0, 0, 255}), 8);
  EXPECT_RGB_NEAR(rgbAt(b, 225, 50), (RGB{255, 0, 0}), 8);
  EXPECT_RGB_NEAR(rgbAt(b, 75, 150), (RGB{255, 255, 255}), 8);
  EXPECT_RGB_NEAR(rgbAt(b, 225, 150), (RGB{0, 255, 0}), 8);

  // Upright and filled: the middle band of the portrait.
  page.autoRotate = false;
  auto upright = WENDRO_layoutImage(page, nullptr, &t);
  ASSERT_TRUE(upright);
  EXPECT_FALSE(t.turned);
  EXPECT_DOUBLE_EQ(t.scale, 1.5);
  EXPECT_EQ(t.crop, Rect::make(0, 125, 300, 200));
  b = render(*upright);
  EXPECT_RGB_NEAR(rgbAt(b, 75, 50), (RGB{255, 0, 0}), 8);
  EXPECT_RGB_NEAR(rgbAt(b, 225, 50), (RGB{0, 255, 0}), 8);
  EXPECT_RGB_NEAR(rgbAt(b, 75, 150), (RGB{0, 0, 255}), 8);
  EXPECT_RGB_NEAR(rgbAt(b, 225, 150), (RGB{255, 255, 255}), 8);

  // Square pages are never turned.
  page.autoRotate = true;
  page.outputSize = {300, 300};
  WENDRO_layoutImage(page, nullptr, &t);
  EXPECT_FALSE(t.turned);
}

TEST_F(LayoutTest, UnequalResolutionsGiveOnePixelPerPrinterDotExceptInPreviews) {
  WENDRO_LayoutPage page = printPage(photo());
  page.outputResolution = {300, 600};
  page.outputSize = {1844, 2480};
  WENDRO_LayoutTrace t;
  auto img = WENDRO_layoutImage(page, nullptr, &t);
  ASSERT_TRUE(img);
  EXPECT_DOUBLE_EQ(t.scale, 1.24);  // for 600 dpi both ways ...
  EXPECT_EQ(t.scaled, Rect::make(0, 0, 1860, 2480));  // ... then halved in width
  EXPECT_EQ(img->extent(), Rect::make(0, 0, 1844, 2480));

  auto preview = layout(page, options({{kImageIsPreview, Value(true)}}), &t);
  ASSERT_TRUE(preview);
  EXPECT_EQ(t.scaled, Rect::make(0, 0, 3720, 2480));

  // The other way round: 600 × 300 dpi halves the height.
  page.outputResolution = {600, 300};
  page.outputSize = {3688, 1240};
  WENDRO_layoutImage(page, nullptr, &t);
  EXPECT_DOUBLE_EQ(t.scale, 1.24);
  EXPECT_EQ(t.scaled, Rect::make(0, 0, 3720, 1240));
}

TEST_F(LayoutTest, PreviewBoxes) {
  WENDRO_LayoutTrace t;
  // On a page without an output size the box is the target, fitted whatever the page's gravity.
  WENDRO_LayoutPage page = printPage(photo());
  page.outputSize = {};
  page.outputResolution = {};
  auto boxed = layout(page, options({{kImagePreviewSize, "{120, 120}"}}), &t);
  ASSERT_TRUE(boxed);
  EXPECT_FALSE(t.fill);
  EXPECT_EQ(boxed->extent(), Rect::make(0, 0, 120, 120));
  EXPECT_EQ(t.scaled, Rect::make(0, 0, 120, 80));
  EXPECT_TRUE(t.canvas);

  // A thumbnail box on a 6 × 4 page: 64 × 43.04, which the picture's 43 rows cover.
  auto thumb = layout(printPage(photo()), options({{kImagePreviewSize, "{64, 64}"}, {kImageIsPreview, Value(true)}}), &t);
  ASSERT_TRUE(thumb);
  EXPECT_FALSE(t.canvas);
  EXPECT_EQ(thumb->pixelWidth(), 64u);
  EXPECT_EQ(thumb->pixelHeight(), 43u);
  EXPECT_EQ(thumb->extent().minX(), 0);
  EXPECT_NEAR(thumb->extent().minY(), 0, 0.5);

  // On a 300 × 600 dpi page: square pixels at the lower resolution, then into the box.
  page = printPage(photo());
  page.outputResolution = {300, 600};
  page.outputSize = {1844, 2480};
  layout(page, options({{kImagePreviewSize, "{184.4, 200}"}}), &t);
  EXPECT_NEAR(t.target.width, 184.4, 1e-9);
  EXPECT_NEAR(t.target.height, 124, 1e-9);
  // A box of nine pixels or less on a side: the square-pixel print size.
  layout(page, options({{kImagePreviewSize, "{9, 200}"}}), &t);
  EXPECT_EQ(t.target, (Size{1844, 1240}));
}

TEST_F(LayoutTest, AGravityThatIsNoResizeKeepsThePhotographsOwnSize) {
  WENDRO_LayoutTrace t;
  for (const char* g : {kCAGravityCenter, ""}) {
    auto img = WENDRO_layoutImage(printPage(photo(), g), nullptr, &t);
    ASSERT_TRUE(img);
    EXPECT_FALSE(t.resized);
    EXPECT_EQ(img->extent(), Rect::make(0, 0, 3000, 2000)) << g;
  }
  // The options' gravity wins over the page's.
  auto img = layout(printPage(photo()), options({{kImageImageGravity, kCAGravityCenter}}));
  ASSERT_TRUE(img);
  EXPECT_EQ(img->extent(), Rect::make(0, 0, 3000, 2000));
}

TEST_F(LayoutTest, OptionsNameTheImageAndTheSize) {
  WENDRO_LayoutPage page = printPage(photo());
  page.firstInputImage.reset();
  EXPECT_FALSE(WENDRO_layoutImage(page, nullptr));

  WENDRO_ImageOptions o = options({{kImageURLImage, fileURL(smallRed())}, {kImageOutputSize, "{600, 400}"}});
  WENDRO_LayoutTrace t;
  auto img = WENDRO_layoutImage(page, &o, &t);
  ASSERT_TRUE(img);
  EXPECT_DOUBLE_EQ(t.scale, 2);
  EXPECT_EQ(img->extent(), Rect::make(0, 0, 600, 400));

  // Nothing for a file that is no image, a missing file, or a page without a size.
  std::string text = writeFile(dir(), "note.jpg", Data{'h', 'i'});
  EXPECT_FALSE(WENDRO_layoutImage(printPage(text), nullptr));
  EXPECT_FALSE(WENDRO_layoutImage(printPage(dir().file("missing.jpg")), nullptr));
  page = printPage(photo());
  page.outputSize = {};
  EXPECT_FALSE(WENDRO_layoutImage(page, nullptr));
}

TEST_F(LayoutTest, FiltersRunAtTheSmallerSize) {
  auto brighter = makeImageFilter(kCIColorControls).value();
  brighter.setValueForKey("inputBrightness", 0.25);
  std::string grey = writeSolid(dir(), "grey.png", 300, 200, {100, 100, 100});

  WENDRO_LayoutPage page = printPage(grey);
  page.filters = {brighter, ImageFilter("CINoSuchFilter")};
  WENDRO_LayoutTrace t;
  RGB plain = rgbAt(render(WENDRO_layoutImage(page, nullptr, &t).value()), 900, 600);
  page.applyImageFilters = true;
  auto enlarged = WENDRO_layoutImage(page, nullptr, &t);
  ASSERT_TRUE(enlarged);
  EXPECT_TRUE(t.filtersBeforeScale);
  RGB filtered = rgbAt(render(*enlarged), 900, 600);
  EXPECT_GT(filtered[0], plain[0] + 30);  // the unknown filter is passed over

  // The options' filters replace the page's; after a reduction they run last.
  page.firstInputImage = fileURL(photo());
  WENDRO_ImageOptions o = options({{kImageImageFilters, archive::Object(archive::Object::Array{})}});
  WENDRO_layoutImage(page, &o, &t);
  EXPECT_FALSE(t.filtersBeforeScale);
  EXPECT_FALSE(WENDRO_layoutImage(page, &o)->isLinear());
  EXPECT_TRUE(WENDRO_layoutImage(page, nullptr)->isLinear());
}

TEST(SizeText, ReadsAndWritesThePlatformsNotation) {
  EXPECT_EQ(WENDRO_sizeFromString("{1844, 1240}"), (Size{1844, 1240}));
  EXPECT_EQ(WENDRO_sizeFromString("{120.5,80}"), (Size{120.5, 80}));
  EXPECT_EQ(WENDRO_sizeFromString("1844 x 1240"), (Size{}));
  EXPECT_EQ(WENDRO_sizeFromString("{1844}"), (Size{}));
  EXPECT_EQ(WENDRO_stringFromSize({1844, 1240}), "{1844, 1240}");
  EXPECT_EQ(WENDRO_stringFromSize({120.5, 80}), "{120.5, 80}");
}
