// Colour spaces from ICC data and the conversion of bitmaps between them.
#include "tests/platform/ImageTestSupport.h"

using namespace zelo;
using namespace imagetest;

TEST(ColorSpace, ModelsComponentsAndOutput) {
  ColorSpace srgb = ColorSpace::sRGB();
  EXPECT_EQ(srgb.model(), ColorSpaceModel::RGB);
  EXPECT_EQ(srgb.numberOfComponents(), 3u);
  EXPECT_TRUE(srgb.supportsOutput());
  EXPECT_EQ(srgb.name(), "kCGColorSpaceSRGB");
  EXPECT_TRUE(ColorSpace() == srgb);

  ColorSpace grey = space(greyProfile());
  EXPECT_TRUE(grey.isMonochrome());
  EXPECT_EQ(int(grey.model()), 0);
  EXPECT_EQ(grey.numberOfComponents(), 1u);
  EXPECT_TRUE(grey.supportsOutput());
  EXPECT_EQ(grey.name(), "");

  ColorSpace adobe = space(adobeRGBProfile());
  EXPECT_EQ(int(adobe.model()), 1);
  EXPECT_FALSE(adobe == srgb);
  EXPECT_TRUE(adobe == space(adobeRGBProfile()));

  ColorSpace lab = space(profileData(cmsCreateLab4Profile(nullptr)));
  EXPECT_EQ(lab.model(), ColorSpaceModel::Lab);
  EXPECT_EQ(lab.numberOfComponents(), 3u);

  // A device link converts between two devices and cannot be rendered into.
  ColorSpace link = space(profileData(cmsCreateInkLimitingDeviceLink(cmsSigCmykData, 300)));
  EXPECT_EQ(link.model(), ColorSpaceModel::CMYK);
  EXPECT_EQ(link.numberOfComponents(), 4u);
  EXPECT_FALSE(link.supportsOutput());

  Error e;
  EXPECT_FALSE(ColorSpace::fromICCData(Data(200, 7), &e));
  EXPECT_FALSE(ColorSpace::fromICCData(Data{}, &e));
  EXPECT_FALSE(ColorSpace::fromICCFile("/nonexistent/profile.icc", &e));
  EXPECT_EQ(e.code, 260);
}

TEST(ColorSpace, RedThroughSRGBIntoAnotherRGBProfile) {
  auto red = Bitmap::make(2, 1, BitmapFormat::rgbx8(), ColorSpace::sRGB());
  ASSERT_TRUE(red);
  for (size_t x = 0; x < 2; ++x) red->row(0)[x * 4] = 255;
  red->row(0)[3] = 77;  // a filler keeps its value
  ColorSpace adobe = space(adobeRGBProfile());
  auto out = convertBitmap(*red, adobe);
  ASSERT_TRUE(out);
  // sRGB red in XYZ (D65) is (0.4124, 0.2126, 0.0193); Adobe RGB's matrix from XYZ takes it to
  // linear (0.7152, 0, 0), which its 563/256 gamma encodes as 0.8586, so 219.
  const double xyz[3] = {0.4124, 0.2126, 0.0193};
  const double toAdobe[3][3] = {{2.0414, -0.5649, -0.3447}, {-0.9693, 1.8760, 0.0416}, {0.0134, -0.1184, 1.0154}};
  RGB want;
  for (int i = 0; i < 3; ++i) {
    double lin = toAdobe[i][0] * xyz[0] + toAdobe[i][1] * xyz[1] + toAdobe[i][2] * xyz[2];
    want[i] = int(std::lround(255 * std::pow(std::max(0.0, lin), 256.0 / 563.0)));
  }
  EXPECT_EQ(want, (RGB{219, 0, 0}));
  EXPECT_RGB_NEAR(rgbAt(*out, 0, 0), want, 2);
  EXPECT_EQ(out->row(0)[3], 77);
  EXPECT_TRUE(out->colorSpace == adobe);
  // And back.
  auto back = convertBitmap(*out, ColorSpace::sRGB());
  ASSERT_TRUE(back);
  EXPECT_RGB_NEAR(rgbAt(*back, 1, 0), (RGB{255, 0, 0}), 2);
  // Drawn straight into an Adobe RGB bitmap, the same.
  Bitmap drawn = render(Image::constantColor({1, 0, 0, 1}, Rect::make(0, 0, 1, 1)), adobe);
  EXPECT_RGB_NEAR(rgbAt(drawn, 0, 0), want, 2);
}

TEST(ColorSpace, MonochromeBitmapsHaveOneColourComponent) {
  ColorSpace grey = space(greyProfile());
  Bitmap b = render(Image::constantColor(Color::white(), Rect::make(0, 0, 2, 2)), grey, {8, AlphaInfo::None});
  EXPECT_EQ(b.components, 1u);
  EXPECT_EQ(b.bytesPerRow, 2u);
  EXPECT_NEAR(b.row(0)[0], 255, 1);
  Bitmap black = render(Image::constantColor({0, 0, 0, 1}, Rect::make(0, 0, 2, 2)), grey, {8, AlphaInfo::NoneSkipLast});
  EXPECT_EQ(black.components, 2u);
  EXPECT_NEAR(black.row(1)[2], 0, 1);
  // A space that is neither RGB nor monochrome has no bitmaps.
  EXPECT_FALSE(Bitmap::make(2, 2, BitmapFormat::rgbx8(), space(profileData(cmsCreateLab4Profile(nullptr)))));
}
