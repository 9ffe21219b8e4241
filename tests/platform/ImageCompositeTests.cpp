// Geometry, compositing and drawing into bitmaps of every layout.
#include <cmath>
#include <thread>

#include "tests/platform/ImageTestSupport.h"

using namespace zelo;
using namespace imagetest;

namespace {

const RGB kWhite{255, 255, 255}, kRed{255, 0, 0};

Image redImage(TempDir& dir, int w, int h, const std::string& name = "red.png") {
  std::vector<uint8_t> v;
  for (int i = 0; i < w * h; ++i) v.insert(v.end(), {255, 0, 0});
  std::string path = dir.file(name);
  pixelsImage(w, h, 3, v).pngsave(path.c_str());
  return loadImage(path).value();
}

// An output profile of lookup tables (slow to prepare, as printer profiles are): device values are
// the sRGB ones with a tone curve and some cross-talk.
Data tablePrinterProfile() {
  struct Links {
    cmsHTRANSFORM toRGB, toLab;
  };
  cmsHPROFILE lab = cmsCreateLab4Profile(nullptr), srgb = cmsCreate_sRGBProfile();
  Links l{cmsCreateTransform(lab, TYPE_Lab_16, srgb, TYPE_RGB_16, INTENT_RELATIVE_COLORIMETRIC, 0),
          cmsCreateTransform(srgb, TYPE_RGB_16, lab, TYPE_Lab_16, INTENT_RELATIVE_COLORIMETRIC, 0)};
  auto toDevice = [](const cmsUInt16Number in[], cmsUInt16Number out[], void* cargo) -> int {
    cmsUInt16Number rgb[3];
    cmsDoTransform(static_cast<Links*>(cargo)->toRGB, in, rgb, 1);
    for (int i = 0; i < 3; ++i) {
      double v = std::pow(rgb[i] / 65535.0, 1.1) * 0.92 + rgb[(i + 1) % 3] / 65535.0 * 0.08;
      out[i] = cmsUInt16Number(std::clamp(v, 0.0, 1.0) * 65535 + 0.5);
    }
    return 1;
  };
  auto toLab = [](const cmsUInt16Number in[], cmsUInt16Number out[], void* cargo) -> int {
    cmsDoTransform(static_cast<Links*>(cargo)->toLab, in, out, 1);
    return 1;
  };
  cmsHPROFILE p = cmsCreateProfilePlaceholder(nullptr);
  cmsSetProfileVersion(p, 2.1);
  cmsSetDeviceClass(p, cmsSigOutputClass);
  cmsSetColorSpace(p, cmsSigRgbData);
  cmsSetPCS(p, cmsSigLabData);
  cmsWriteTag(p, cmsSigMediaWhitePointTag, cmsD50_XYZ());
  for (auto [tag, grid, fn] : {std::tuple{cmsSigBToA0Tag, 33u, +toDevice}, std::tuple{cmsSigAToB0Tag, 17u, +toLab}}) {
    cmsPipeline* lut = cmsPipelineAlloc(nullptr, 3, 3);
    cmsStage* clut = cmsStageAllocCLut16bit(nullptr, grid, 3, 3, nullptr);
    cmsStageSampleCLut16bit(clut, fn, &l, 0);
    cmsPipelineInsertStage(lut, cmsAT_BEGIN, clut);
    cmsWriteTag(p, tag, lut);
    cmsPipelineFree(lut);
  }
  cmsDeleteTransform(l.toRGB);
  cmsDeleteTransform(l.toLab);
  cmsCloseProfile(lab);
  cmsCloseProfile(srgb);
  return profileData(p);
}

}  // namespace

TEST(ImageGeometry, ScaleCropAndMoveKeepTheirExtents) {
  TempDir dir;
  Image img = redImage(dir, 300, 200);
  // 300 × 200 filled into 184 × 124: scaled by 0.62 to 186 × 124, then one pixel cut on each side.
  Image scaled = img.lanczosScaled(0.62);
  EXPECT_EQ(scaled.extent(), Rect::make(0, 0, 186, 124));
  Image cut = scaled.cropped(Rect::make(1, 0, 184, 124));
  EXPECT_EQ(cut.extent(), Rect::make(1, 0, 184, 124));
  EXPECT_EQ(cut.translated(-1, 0).extent(), Rect::make(0, 0, 184, 124));
  EXPECT_TRUE(img.cropped(Rect::make(400, 0, 10, 10)).isEmpty());
  EXPECT_TRUE(img.lanczosScaled(0).isEmpty());
  EXPECT_TRUE(img.lanczosScaled(std::nan("")).isEmpty());
  // Halving the width only, as for a printer with twice the vertical resolution.
  EXPECT_EQ(img.transformed(AffineTransform::scale(0.5, 1)).extent(), Rect::make(0, 0, 150, 200));
  // A quarter turn about the origin: (x, y) -> (-y, x).
  EXPECT_EQ(img.transformed({0, 1, -1, 0, 0, 0}).extent(), Rect::make(-200, 0, 200, 300));
}

TEST(ImageGeometry, MirrorsAndTurnsMovePixels) {
  // A 2 × 1 picture: red on the left, white on the right.
  TempDir dir;
  std::string path = dir.file("rw.png");
  pixelsImage(2, 1, 3, {255, 0, 0, 255, 255, 255}).pngsave(path.c_str());
  Image img = loadImage(path).value();
  Bitmap mirrored = render(img.transformed({-1, 0, 0, 1, 0, 0}));
  EXPECT_EQ(rgbAt(mirrored, 0, 0), kWhite);
  EXPECT_EQ(rgbAt(mirrored, 1, 0), kRed);
  // A quarter turn clockwise puts the left end at the top.
  Bitmap turned = render(img.oriented(6));
  ASSERT_EQ(turned.height, 2u);
  EXPECT_EQ(rgbAt(turned, 0, 0), kRed);
  EXPECT_EQ(rgbAt(turned, 0, 1), kWhite);
  // The same turn as a transform: (x, y) -> (y, -x).
  Bitmap turned2 = render(img.transformed({0, -1, 1, 0, 0, 0}));
  EXPECT_EQ(rgbAt(turned2, 0, 0), kRed);
  EXPECT_EQ(rgbAt(turned2, 0, 1), kWhite);
}

TEST(ImageGeometry, ArbitraryTransformIsInterpolatedIntoItsBoundingBox) {
  Image white = Image::constantColor(Color::white(), Rect::make(0, 0, 20, 20));
  const double c = std::cos(M_PI / 4), s = std::sin(M_PI / 4);
  Image turned = white.transformed({c, s, -s, c, 0, 0});
  EXPECT_NEAR(turned.extent().size.width, 20 * std::sqrt(2.0), 0.5);
  EXPECT_TRUE(turned.hasAlpha());
  Bitmap b = render(turned, ColorSpace::sRGB(), BitmapFormat::rgba8());
  EXPECT_EQ(component(b, b.width / 2, b.height / 2, 3), 255u) << "the middle is covered";
  EXPECT_EQ(component(b, 0, 0, 3), 0u) << "the corners are not";
}

TEST(ImageCompositing, OverAWhiteCanvasCoversTheTarget) {
  TempDir dir;
  // A 40 × 26 picture centred on a 40 × 31 target: the crop rectangle lies 2.5 pixels below it.
  Image img = redImage(dir, 40, 26);
  Rect target = Rect::make(0, -2.5, 40, 31);
  Image onCanvas = img.sourceOver(Image::constantColor(Color::white(), target)).translated(0, 2.5);
  EXPECT_EQ(onCanvas.extent(), Rect::make(0, 0, 40, 31));
  EXPECT_FALSE(onCanvas.hasAlpha());
  EXPECT_FALSE(onCanvas.isLinear()) << "pasting an opaque picture needs no conversion";
  Bitmap b = render(onCanvas);
  int white = 0, red = 0;
  for (size_t y = 0; y < b.height; ++y) {
    RGB c = rgbAt(b, 20, y);
    if (c == kWhite) ++white;
    else if (c == kRed) ++red;
    else ADD_FAILURE() << "row " << y << " is neither";
  }
  EXPECT_EQ(red, 26);
  EXPECT_EQ(white, 5);
  EXPECT_EQ(rgbAt(b, 20, 0), kWhite);
  EXPECT_EQ(rgbAt(b, 20, 30), kWhite);
  EXPECT_EQ(rgbAt(b, 0, 15), kRed);
}

TEST(ImageCompositing, TranslucencyBlendsInLinearLight) {
  TempDir dir;
  std::string path = dir.file("half.png");
  pixelsImage(2, 2, 4, {255, 0, 0, 128, 255, 0, 0, 128, 255, 0, 0, 128, 255, 0, 0, 128}).pngsave(path.c_str());
  Image half = loadImage(path).value();
  Image over = half.sourceOver(Image::constantColor(Color::white(), half.extent()));
  ASSERT_EQ(over.extent(), half.extent());
  EXPECT_FALSE(over.hasAlpha());
  // Half of white's linear 1 is 0.5, which sRGB encodes as 188 (not 128, as blending the coded values gives).
  double a = 128 / 255.0;
  int gb = int(std::lround(255 * linearToSRGB(1 - a)));
  EXPECT_RGB_NEAR(rgbAt(render(over), 1, 1), (RGB{255, gb, gb}), 2);
}

TEST(ImageCompositing, DisjointImagesLeaveTheGapTransparent) {
  Image left = Image::constantColor({1, 0, 0, 1}, Rect::make(0, 0, 2, 2));
  Image right = Image::constantColor({0, 0, 1, 1}, Rect::make(4, 0, 2, 2));
  Image both = right.sourceOver(left);
  EXPECT_EQ(both.extent(), Rect::make(0, 0, 6, 2));
  EXPECT_TRUE(both.hasAlpha());
  Bitmap b = render(both, ColorSpace::sRGB(), BitmapFormat::rgba8());
  EXPECT_EQ(rgbAt(b, 0, 0), kRed);
  EXPECT_EQ(rgbAt(b, 5, 1), (RGB{0, 0, 255}));
  EXPECT_EQ(component(b, 3, 0, 3), 0u);
  EXPECT_EQ(component(b, 0, 0, 3), 255u);
}

TEST(BitmapLayout, EveryKindPlacesItsComponents) {
  Image red = Image::constantColor({1, 0, 0, 1}, Rect::make(0, 0, 3, 2));
  struct Case { BitmapFormat f; size_t components, bytesPerRow; std::vector<unsigned> pixel; };
  const Case cases[] = {
      {{8, AlphaInfo::None}, 3, 9, {255, 0, 0}},
      {{8, AlphaInfo::NoneSkipLast}, 4, 12, {255, 0, 0, 0}},
      {{8, AlphaInfo::NoneSkipFirst}, 4, 12, {0, 255, 0, 0}},
      {{8, AlphaInfo::PremultipliedLast}, 4, 12, {255, 0, 0, 255}},
      {{8, AlphaInfo::PremultipliedFirst}, 4, 12, {255, 255, 0, 0}},
      {{16, AlphaInfo::NoneSkipLast}, 4, 24, {65535, 0, 0, 0}},
      {{16, AlphaInfo::PremultipliedLast}, 4, 24, {65535, 0, 0, 65535}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("alpha " + std::to_string(int(c.f.alphaInfo)) + ", " + std::to_string(c.f.bitsPerComponent) + " bits");
    Bitmap b = render(red, ColorSpace::sRGB(), c.f);
    EXPECT_EQ(b.width, 3u);
    EXPECT_EQ(b.height, 2u);
    EXPECT_EQ(b.components, c.components);
    EXPECT_EQ(b.bytesPerRow, c.bytesPerRow);
    EXPECT_EQ(b.bytes.size(), c.bytesPerRow * 2);
    // 16-bit values carry the profiles' fixed-point matrices: a few units in 65535.
    double tol = c.f.bitsPerComponent == 16 ? 16 : 0;
    for (size_t k = 0; k < c.pixel.size(); ++k) EXPECT_NEAR(component(b, 2, 1, k), c.pixel[k], tol) << k;
  }
}

TEST(BitmapLayout, DrawingClipsAndKeepsWhatIsAlreadyThere) {
  // Rows of padding stay untouched, and an image partly outside is clipped.
  auto b = Bitmap::make(4, 3, BitmapFormat::rgbx8(), ColorSpace::sRGB(), 20);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->bytes.size(), 60u);
  ASSERT_TRUE(drawImage(*b, Image::constantColor(Color::white(), Rect::make(-1, -1, 3, 2))));
  // The white covers x 0..1 of the bottom row only (y 0 is the bottom row, stored last).
  EXPECT_EQ(rgbAt(*b, 0, 2), kWhite);
  EXPECT_EQ(rgbAt(*b, 1, 2), kWhite);
  EXPECT_EQ(rgbAt(*b, 2, 2), (RGB{0, 0, 0}));
  EXPECT_EQ(rgbAt(*b, 0, 1), (RGB{0, 0, 0}));
  for (size_t y = 0; y < 3; ++y)
    for (size_t i = 16; i < 20; ++i) EXPECT_EQ(b->row(y)[i], 0) << "padding";
  // A translucent image over it mixes with what is there.
  ASSERT_TRUE(drawImage(*b, Image::constantColor({1, 0, 0, 0.5}, Rect::make(0, 0, 1, 1))));
  EXPECT_EQ(rgbAt(*b, 0, 2), (RGB{255, 128, 128}));
}

TEST(BitmapLayout, RefusesWhatCannotBeDrawnInto) {
  Error e;
  EXPECT_FALSE(Bitmap::make(0, 10, BitmapFormat::rgbx8(), ColorSpace::sRGB(), 0, &e));
  EXPECT_FALSE(e.localizedDescription.empty());
  EXPECT_FALSE(Bitmap::make(10, 10, {12, AlphaInfo::NoneSkipLast}, ColorSpace::sRGB()));
  EXPECT_FALSE(Bitmap::make(10, 10, {8, AlphaInfo::Last}, ColorSpace::sRGB()));
  EXPECT_FALSE(Bitmap::make(10, 10, {8, AlphaInfo::Only}, ColorSpace::sRGB()));
  EXPECT_FALSE(Bitmap::make(10, 10, BitmapFormat::rgbx8(), ColorSpace::sRGB(), 39));
  EXPECT_FALSE(Bitmap::make(SIZE_MAX / 2, 4, BitmapFormat::rgbx8(), ColorSpace::sRGB()));
  EXPECT_FALSE(Bitmap::make(100000, 100000, BitmapFormat::rgbx8(), ColorSpace::sRGB()));
  EXPECT_FALSE(renderImage(Image::constantColor(Color::white(), Rect::make(0, 0, 2, 2)), Rect::make(0, 0, 0, 2),
                           BitmapFormat::rgbx8(), ColorSpace::sRGB()));
}

TEST(BitmapLayout, ManyThreadsRenderOneImageAlike) {
  TempDir dir;
  writeQuadrantJpeg(dir.file("q.jpg"), 6, 120, 80);
  Image img = loadImage(dir.file("q.jpg")).value().lanczosScaled(0.5).sourceOver(
      Image::constantColor(Color::white(), Rect::make(-2, -2, 64, 44)));
  Bitmap first = render(img);
  std::vector<Bitmap> out(6);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < out.size(); ++i) threads.emplace_back([&, i] { out[i] = render(img, ColorSpace::sRGB(), BitmapFormat::rgbx8()); });
  for (auto& t : threads) t.join();
  for (const Bitmap& b : out) EXPECT_EQ(b.bytes, first.bytes);
}

// The printer profile's transform is prepared while the picture is decoded; rows that come first wait
// for it. The first drawing into a profile, a later one and the transform run over the picture's own
// pixels all agree to the byte; a profile that cannot be drawn into fails the drawing.
TEST(BitmapLayout, ColourIsMatchedWhileThePictureIsDecoded) {
  TempDir dir;
  std::vector<uint8_t> v;
  for (int y = 0; y < 300; ++y)
    for (int x = 0; x < 400; ++x) v.insert(v.end(), {uint8_t(x * 255 / 399), uint8_t(y * 255 / 299), uint8_t((x * 7 + y * 13) % 256)});
  pixelsImage(400, 300, 3, v).jpegsave(dir.file("p.jpg").c_str(), vips::VImage::option()->set("Q", 95));
  Image img = loadImage(dir.file("p.jpg")).value().lanczosScaled(0.8);
  Data icc = tablePrinterProfile();
  ColorSpace printer = space(icc);
  Bitmap first = render(img, printer), again = render(img, printer);
  EXPECT_TRUE(first.bytes == again.bytes);

  Bitmap source = render(img);
  std::vector<uint8_t> packed, expected(source.width * source.height * 3);
  for (size_t y = 0; y < source.height; ++y)
    for (size_t x = 0; x < source.width; ++x)
      for (size_t k = 0; k < 3; ++k) packed.push_back(uint8_t(component(source, x, y, k)));
  cmsHPROFILE from = cmsCreate_sRGBProfile(), to = cmsOpenProfileFromMem(icc.data(), cmsUInt32Number(icc.size()));
  cmsHTRANSFORM t = cmsCreateTransform(from, TYPE_RGB_8, to, TYPE_RGB_8, INTENT_PERCEPTUAL, cmsFLAGS_NOCACHE);
  cmsDoTransform(t, packed.data(), expected.data(), cmsUInt32Number(source.width * source.height));
  cmsDeleteTransform(t);
  cmsCloseProfile(from);
  cmsCloseProfile(to);
  size_t differing = 0;
  for (size_t y = 0; y < first.height; ++y)
    for (size_t x = 0; x < first.width; ++x)
      for (size_t k = 0; k < 3; ++k) differing += component(first, x, y, k) != expected[(y * first.width + x) * 3 + k];
  EXPECT_EQ(differing, 0u);

  // Lookup tables towards the connection space only: nothing can be drawn into it.
  cmsHPROFILE in = cmsOpenProfileFromMem(icc.data(), cmsUInt32Number(icc.size()));
  cmsSetDeviceClass(in, cmsSigInputClass);
  cmsWriteTag(in, cmsSigBToA0Tag, nullptr);
  auto inputOnly = ColorSpace::fromICCData(profileData(in));
  ASSERT_TRUE(inputOnly);
  Error e;
  EXPECT_FALSE(renderImage(img, img.extent(), BitmapFormat::rgbx8(), *inputOnly, &e));
  EXPECT_FALSE(e.localizedDescription.empty());
}
