// Decoding: orientation, properties, shrink-on-load and unreadable files.
#include <fstream>

#include "tests/platform/ImageTestSupport.h"

using namespace zelo;
using namespace imagetest;

namespace {

void expectQuadrants(const Bitmap& b, int tol) {
  int w = int(b.width), h = int(b.height);
  for (auto [r, c] : {std::pair{h / 4, w / 4}, {h / 4, 3 * w / 4}, {3 * h / 4, w / 4}, {3 * h / 4, 3 * w / 4}}) {
    SCOPED_TRACE("at row " + std::to_string(r) + " col " + std::to_string(c));
    EXPECT_RGB_NEAR(rgbAt(b, size_t(c), size_t(r)), quadrantColour(r, c, w, h), tol);
  }
}

}  // namespace

TEST(ImageDecode, EveryOrientationComesOutUpright) {
  TempDir dir;
  for (int n = 1; n <= 8; ++n) {
    SCOPED_TRACE("orientation " + std::to_string(n));
    std::string path = dir.file(std::to_string(n) + ".jpg");
    writeQuadrantJpeg(path, n, 48, 32);
    auto src = ImageSource::open(path);
    ASSERT_TRUE(src);
    EXPECT_EQ(src->properties().orientation, n);
    EXPECT_EQ(src->properties().format, "jpeg");
    EXPECT_EQ(src->orientedSize(), (Size{48, 32}));
    bool swap = n >= 5;
    EXPECT_EQ(src->properties().pixelWidth, swap ? 32u : 48u);

    Image upright = src->image(true);
    EXPECT_EQ(upright.extent(), Rect::make(0, 0, 48, 32));
    expectQuadrants(render(upright), 10);

    // Without the orientation the stored picture comes back; applying it afterwards is the same.
    Image stored = src->image(false);
    EXPECT_EQ(stored.pixelWidth(), swap ? 32u : 48u);
    expectQuadrants(render(stored.oriented(n)), 10);
  }
}

TEST(ImageDecode, ReductionOfAnOrientedFileDecodesSmallerAndStaysUpright) {
  TempDir dir;
  std::string path = dir.file("big.jpg");
  writeQuadrantJpeg(path, 6, 400, 240);  // stored 240 × 400
  Image img = loadImage(path).value();
  // 0.1 leaves a factor of 10: the decoder shrinks by 4, Lanczos does the rest.
  Image small = img.lanczosScaled(0.1);
  EXPECT_EQ(small.extent(), Rect::make(0, 0, 40, 24));
  expectQuadrants(render(small), 12);
  // A further quarter turn after the reduction, and a reduction after a turn, agree.
  Bitmap a = render(small.oriented(6));
  Bitmap b = render(img.oriented(6).lanczosScaled(0.1));
  ASSERT_EQ(a.width, 24u);
  ASSERT_EQ(b.width, 24u);
  ASSERT_EQ(a.height, 40u);
  for (size_t y = 0; y < a.height; y += 5)
    for (size_t x = 0; x < a.width; x += 5) EXPECT_RGB_NEAR(rgbAt(a, x, y), rgbAt(b, x, y), 3);
}

TEST(ImageDecode, ReportsResolutionProfileAndAlpha) {
  TempDir dir;
  Data adobe = adobeRGBProfile();
  vips::VImage img = pixelsImage(4, 2, 3, std::vector<uint8_t>(24, 128)).copy(
      vips::VImage::option()->set("xres", 300 / 25.4)->set("yres", 600 / 25.4));
  attachProfile(img, adobe);
  std::string jpg = dir.file("res.jpg");
  img.jpegsave(jpg.c_str());
  auto src = ImageSource::open(jpg);
  ASSERT_TRUE(src);
  EXPECT_NEAR(src->properties().dpiWidth, 300, 0.5);
  EXPECT_NEAR(src->properties().dpiHeight, 600, 0.5);
  EXPECT_EQ(src->properties().iccProfile, adobe);
  EXPECT_EQ(src->properties().colorComponents, 3u);
  EXPECT_FALSE(src->properties().hasAlpha);

  std::string png = dir.file("alpha.png");
  pixelsImage(2, 2, 4, std::vector<uint8_t>(16, 200)).pngsave(png.c_str());
  auto p = ImageSource::open(png);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->properties().hasAlpha);
  EXPECT_EQ(p->properties().format, "png");
  EXPECT_EQ(p->properties().orientation, 1);
  EXPECT_TRUE(p->image().hasAlpha());
}

TEST(ImageDecode, EmbeddedProfileIsHonoured) {
  // sRGB red stored as its Adobe RGB values comes back as sRGB red.
  TempDir dir;
  Data adobe = adobeRGBProfile();
  vips::VImage img = pixelsImage(2, 2, 3, {219, 0, 0, 219, 0, 0, 219, 0, 0, 219, 0, 0}).copy();
  attachProfile(img, adobe);
  std::string png = dir.file("adobe.png");
  img.pngsave(png.c_str());
  Image loaded = loadImage(png).value();
  EXPECT_RGB_NEAR(rgbAt(render(loaded), 0, 0), (RGB{255, 0, 0}), 3);
  // And the same through the working space.
  EXPECT_RGB_NEAR(rgbAt(render(loaded.linear()), 1, 1), (RGB{255, 0, 0}), 3);
}

TEST(ImageDecode, GreyFilesBecomeRGB) {
  TempDir dir;
  std::string png = dir.file("grey.png");
  pixelsImage(3, 1, 1, {0, 128, 255}).pngsave(png.c_str());
  auto src = ImageSource::open(png);
  ASSERT_TRUE(src);
  EXPECT_EQ(src->properties().colorComponents, 1u);
  Bitmap b = render(src->image());
  EXPECT_EQ(rgbAt(b, 1, 0), (RGB{128, 128, 128}));
  EXPECT_EQ(rgbAt(b, 2, 0), (RGB{255, 255, 255}));
}

TEST(ImageDecode, UnreadableFilesFailCleanly) {
  TempDir dir;
  Error e;
  EXPECT_FALSE(loadImage(dir.file("missing.jpg"), true, &e));
  EXPECT_EQ(e.code, 260);
  EXPECT_FALSE(loadImage(dir.path.string(), true, &e));
  EXPECT_EQ(e.code, 259);

  std::string text = dir.file("note.jpg");
  std::ofstream(text) << "not a picture at all";
  EXPECT_FALSE(loadImage(text, true, &e));
  EXPECT_EQ(e.code, 259);

  // A file cut off in the middle of its pixels opens, but does not render as if it were whole.
  std::string whole = dir.file("whole.jpg");
  writeQuadrantJpeg(whole, 1, 256, 256);
  std::ifstream in(whole, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string cut = dir.file("cut.jpg");
  std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
  auto img = loadImage(cut, true, &e);
  ASSERT_TRUE(img) << e.localizedDescription;
  EXPECT_FALSE(renderImage(*img, img->extent(), BitmapFormat::rgbx8(), ColorSpace::sRGB(), &e));
  EXPECT_FALSE(e.localizedDescription.empty());

  // Formats meant for trusted input only are not decoded.
  std::string ppm = dir.file("p.ppm");
  std::ofstream(ppm) << "P3\n1 1\n255\n1 2 3\n";
  EXPECT_FALSE(loadImage(ppm, true, &e));
}

TEST(ImageDecode, HeifPhotosAreRead) {
  // Its loader is not loaded with the rest of the decoders but when such a file is first met.
  auto src = ImageSource::open(std::string(ZELO_TEST_FIXTURES) + "/two-colours.heic");
  ASSERT_TRUE(src);
  EXPECT_EQ(src->properties().format, "heif");
  EXPECT_EQ(src->orientedSize(), (Size{32, 16}));
  Bitmap b = render(src->image());
  EXPECT_RGB_NEAR(rgbAt(b, 4, 8), (RGB{220, 30, 30}), 6);
  EXPECT_RGB_NEAR(rgbAt(b, 28, 8), (RGB{30, 40, 210}), 6);
}

TEST(ImageDecode, FileNamesAreNotParsedForOptions) {
  // The decoder library reads "name.jpg[shrink=8]" as options; a file really named so must load as is.
  TempDir dir;
  std::string path = dir.file("job.jpg[shrink=8]");
  writeQuadrantJpeg(path, 1, 32, 16);
  auto img = loadImage(path);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->pixelWidth(), 32u);
}

TEST(ImageDecode, AFileReplacedAfterTheLayoutIsNotDrawnOutOfPlace) {
  TempDir dir;
  std::string path = dir.file("swap.jpg");
  writeQuadrantJpeg(path, 1, 32, 16);
  Image img = loadImage(path).value();
  auto bitmap = Bitmap::make(32, 16, BitmapFormat::rgbx8(), ColorSpace::sRGB()).value();
  writeQuadrantJpeg(path, 1, 64, 48);
  Error e;
  EXPECT_FALSE(drawImage(bitmap, img, &e));
  EXPECT_FALSE(e.localizedDescription.empty());
}
