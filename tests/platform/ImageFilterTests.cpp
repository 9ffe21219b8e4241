// The colour filters against their formulas, in linear light, and the platform's defaults.
#include <functional>

#include "platform/image/ImageFilters.h"
#include "tests/platform/ImageTestSupport.h"

using namespace zelo;
using namespace imagetest;

namespace {

using Lin = std::array<double, 3>;

// Colours that a turn of the hue by half a radian keeps inside the gamut.
const std::vector<RGB> kInputs = {{200, 120, 90}, {60, 170, 200}, {128, 128, 128}, {230, 210, 70}};

// Takes 8-bit sRGB values, so the divisor is 255; 16-bit readings from a bitmap need 65535
// instead. For example 128 becomes about 0.216 in linear light.
Lin linearOf(const RGB& c) { return {srgbToLinear(c[0] / 255.0), srgbToLinear(c[1] / 255.0), srgbToLinear(c[2] / 255.0)}; }

// Holds a one-row picture with one pixel per entry of kInputs, so the pixel at column x can be
// checked against kInputs[x]. Tests either give expectFormula a reference function or call run and
// measure the pixels themselves.
struct FilterFixture : ::testing::Test {
  TempDir dir;
  Image input;
  // Rendering into a linear space keeps the sRGB tone curve out of the bitmap, so its values
  // compare directly with the formulas.
  ColorSpace linear = space(linearSRGBProfile());

  void SetUp() override {
    std::vector<uint8_t> v;
    for (const RGB& c : kInputs)
      for (int k : c) v.push_back(uint8_t(k));
    // PNG is lossless, so the filters start from exactly the values in kInputs.
    std::string path = dir.file("in.png");
    pixelsImage(int(kInputs.size()), 1, 3, v).pngsave(path.c_str());
    input = loadImage(path).value();
  }

  // The filtered pixels in linear light, 0…1 (clamped there by the 16-bit bitmap).
  std::vector<Lin> run(const ImageFilter& f) {
    auto out = applyImageFilter(f, input);
    EXPECT_TRUE(out);
    // A fatal assertion cannot be used in a function that returns a value. The empty list makes
    // the caller's size check fail instead of letting it index missing pixels.
    if (!out) return {};
    EXPECT_TRUE(out->isLinear());
    // Sixteen bits are needed here: an 8-bit step in linear light is 1/255, about 0.0039, which
    // would use up nearly the whole tolerance of 0.004.
    Bitmap b = render(*out, linear, BitmapFormat::rgbx16());
    std::vector<Lin> px;
    for (size_t x = 0; x < b.width; ++x) {
      RGB c = rgbAt(b, x, 0);
      px.push_back({c[0] / 65535.0, c[1] / 65535.0, c[2] / 65535.0});
    }
    return px;
  }

  void expectFormula(const ImageFilter& f, const std::function<Lin(const Lin&)>& formula) {
    std::vector<Lin> got = run(f);
    ASSERT_EQ(got.size(), kInputs.size());
    for (size_t i = 0; i < kInputs.size(); ++i) {
      // The formula itself may leave 0…1; the comparison clamps it as the bitmap does. Red 230 is
      // about 0.791 in linear light, and the default exposure takes it to about 1.119, which is
      // expected as 1.
      Lin want = formula(linearOf(kInputs[i]));
      for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(got[i][k], std::clamp(want[k], 0.0, 1.0), 0.004) << f.name() << " pixel " << i << " component " << k;
    }
  }
};

// Starts from the defaults and overrides only the listed keys. The name must be a known one, since
// makeImageFilter yields nothing for others.
ImageFilter filter(const char* name, std::initializer_list<std::pair<const char*, Value>> params) {
  ImageFilter f = makeImageFilter(name).value();
  for (auto& [k, v] : params) f.setValueForKey(k, v);
  return f;
}

// Expects linear components. The weights add up to 1, so the luma of a grey is the grey itself and
// a change of saturation leaves it where it is.
double luma(const Lin& c) { return 0.2125 * c[0] + 0.7154 * c[1] + 0.0721 * c[2]; }

}  // namespace

TEST(ImageFilterDefaults, AreThePlatformsAndLeavePixelsAlone) {
  struct Case { const char* name; const char* key; Value value; };
  const Case cases[] = {
      {kCIColorControls, "inputSaturation", 1.0},       {kCIColorControls, "inputBrightness", 0.0},
      {kCIColorControls, "inputContrast", 1.0},         {kCIExposureAdjust, "inputEV", 0.5},
      {kCIHueAdjust, "inputAngle", 0.0},                {kCIGammaAdjust, "inputPower", 0.75},
      {kCIColorMatrix, "inputRVector", vectorValue({1, 0, 0, 0})},
      {kCIColorMatrix, "inputGVector", vectorValue({0, 1, 0, 0})},
      {kCIColorMatrix, "inputBVector", vectorValue({0, 0, 1, 0})},
      {kCIColorMatrix, "inputAVector", vectorValue({0, 0, 0, 1})},
      {kCIColorMatrix, "inputBiasVector", vectorValue({0, 0, 0, 0})},
      {kCISharpenLuminance, "inputSharpness", 0.4},     {kCISharpenLuminance, "inputRadius", 1.69},
      {kCILanczosScaleTransform, "inputScale", 1.0},    {kCILanczosScaleTransform, "inputAspectRatio", 1.0},
      {kCIAffineTransform, "inputTransform", vectorValue({1, 0, 0, 1, 0, 0})},
      {kCIConstantColorGenerator, "inputColor", vectorValue({1, 0, 0, 1})},
  };
  for (const Case& c : cases) {
    auto f = makeImageFilter(c.name);
    ASSERT_TRUE(f) << c.name;
    EXPECT_EQ(f->name(), c.name);
    const Value* v = f->valueForKey(c.key);
    ASSERT_TRUE(v) << c.name << " " << c.key;
    EXPECT_EQ(*v, c.value) << c.name << " " << c.key;
  }
  EXPECT_TRUE(isKnownImageFilter(kCISourceOverCompositing));
  EXPECT_FALSE(makeImageFilter("CIPixellate"));
  // Constructing the filter directly skips the name check in makeImageFilter, so applying it has
  // to refuse the unknown name as well.
  EXPECT_FALSE(applyImageFilter(ImageFilter("CIPixellate"), Image::constantColor(Color::white(), Rect::make(0, 0, 2, 2))));
}

TEST_F(FilterFixture, DefaultParametersApply) {
  for (const char* name : {kCIColorControls, kCIHueAdjust, kCIColorMatrix})
    expectFormula(makeImageFilter(name).value(), [](const Lin& c) { return c; });
  // Exposure and gamma are not the identity by default; a missing parameter takes the default too.
  expectFormula(makeImageFilter(kCIExposureAdjust).value(), [](const Lin& c) {
    // The default EV of 0.5 multiplies by 2^0.5.
    return Lin{c[0] * std::sqrt(2.0), c[1] * std::sqrt(2.0), c[2] * std::sqrt(2.0)};
  });
  // Built without makeImageFilter and given no power, so 0.75 has to come from the filter's
  // application.
  expectFormula(ImageFilter(kCIGammaAdjust), [](const Lin& c) {
    return Lin{std::pow(c[0], 0.75), std::pow(c[1], 0.75), std::pow(c[2], 0.75)};
  });
}

TEST_F(FilterFixture, ColorControls) {
  double s = 0.6, b = 0.02, k = 1.1;
  expectFormula(filter(kCIColorControls, {{"inputSaturation", s}, {"inputBrightness", b}, {"inputContrast", k}}),
                [&](const Lin& c) {
                  Lin o;
                  double l = luma(c);
                  // The order is saturation about the luma, then brightness, then contrast about
                  // 0.5. Grey 128 is 0.216: saturation leaves it, brightness makes it 0.236, and
                  // contrast gives (0.236 - 0.5) * 1.1 + 0.5, about 0.209.
                  for (int i = 0; i < 3; ++i) o[i] = ((l + s * (c[i] - l)) + b - 0.5) * k + 0.5;
                  return o;
                });
  // Numbers given as integers or booleans are numbers too; a text is no number and leaves the default.
  expectFormula(filter(kCIColorControls, {{"inputSaturation", 0}, {"inputContrast", "2"}}), [&](const Lin& c) {
    // Saturation 0 leaves just the luma. Had the text "2" counted as a contrast, the result would
    // be 2 * l - 0.5 instead.
    double l = luma(c);
    return Lin{l, l, l};
  });
}

TEST_F(FilterFixture, ExposureGammaAndMatrix) {
  // One stop down is a factor of 2^-1, a half.
  expectFormula(filter(kCIExposureAdjust, {{"inputEV", -1}}), [](const Lin& c) { return Lin{c[0] / 2, c[1] / 2, c[2] / 2}; });
  expectFormula(filter(kCIGammaAdjust, {{"inputPower", 0.7}}), [](const Lin& c) {
    return Lin{std::pow(c[0], 0.7), std::pow(c[1], 0.7), std::pow(c[2], 0.7)};
  });
  // Each vector is the row that produces one output component from (r, g, b, a), and the bias is
  // added afterwards. The blue vector has only three numbers; its absent alpha weight counts as 0.
  expectFormula(filter(kCIColorMatrix, {{"inputRVector", vectorValue({0.9, 0.1, 0, 0})},
                                        {"inputGVector", vectorValue({0, 0.8, 0.1, 0.05})},
                                        {"inputBVector", vectorValue({0.05, 0, 1.1})},
                                        {"inputBiasVector", vectorValue({0.02, 0, -0.01, 0})}}),
                [](const Lin& c) {
                  // The alpha of an opaque image is 1, so the fourth column adds.
                  return Lin{0.9 * c[0] + 0.1 * c[1] + 0.02, 0.8 * c[1] + 0.1 * c[2] + 0.05,
                             0.05 * c[0] + 1.1 * c[2] - 0.01};
                });
}

// Checks what defines a rotation about (1, 1, 1) rather than a particular matrix: the mean, the
// distance from grey, the angle and the direction. This works only while no component is clamped,
// hence the choice of input colours.
TEST_F(FilterFixture, HueTurnsAboutTheGreyAxis) {
  const double angle = 0.5;
  std::vector<Lin> got = run(filter(kCIHueAdjust, {{"inputAngle", angle}}));
  ASSERT_EQ(got.size(), kInputs.size());
  for (size_t i = 0; i < kInputs.size(); ++i) {
    Lin in = linearOf(kInputs[i]), out = got[i];
    double mi = (in[0] + in[1] + in[2]) / 3, mo = (out[0] + out[1] + out[2]) / 3;
    EXPECT_NEAR(mi, mo, 0.003) << "the grey part stays, pixel " << i;
    // Subtracting the mean leaves the part perpendicular to the grey axis, which is the part that
    // turns.
    Lin ci{in[0] - mi, in[1] - mi, in[2] - mi}, co{out[0] - mo, out[1] - mo, out[2] - mo};
    double ni = std::hypot(ci[0], ci[1], ci[2]), no = std::hypot(co[0], co[1], co[2]);
    EXPECT_NEAR(ni, no, 0.004) << "so does the distance from grey, pixel " << i;
    // It also avoids dividing by a zero length in the next step.
    if (ni < 0.05) continue;  // grey: no direction to measure
    double dot = (ci[0] * co[0] + ci[1] * co[1] + ci[2] * co[2]) / (ni * no);
    // The cross product points along (1, 1, 1) for a turn from red towards green.
    double cross = (ci[1] * co[2] - ci[2] * co[1]) + (ci[2] * co[0] - ci[0] * co[2]) + (ci[0] * co[1] - ci[1] * co[0]);
    // Rounding can push the cosine just past 1, where acos gives NaN. The angle comes out
    // unsigned, so the sign of the cross product has to confirm the direction.
    EXPECT_NEAR(std::acos(std::clamp(dot, -1.0, 1.0)), angle, 0.02) << "pixel " << i;
    EXPECT_GT(cross, 0) << "pixel " << i;
  }
}

TEST(ImageFilterSharpen, SharpensLuminanceOnlyAndInProportion) {
  // A grey edge with a colour cast: dark left half, light right half.
  TempDir dir;
  const int w = 24, h = 4;
  std::vector<uint8_t> v;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int k : x < w / 2 ? RGB{110, 130, 150} : RGB{170, 190, 210}) v.push_back(uint8_t(k));
  std::string path = dir.file("edge.png");
  pixelsImage(w, h, 3, v).pngsave(path.c_str());
  Image in = loadImage(path).value();
  ColorSpace linear = space(linearSRGBProfile());
  auto values = [&](double sharpness) {
    Image out = applyImageFilter(filter(kCISharpenLuminance, {{"inputSharpness", sharpness}}), in).value();
    return render(out, linear, BitmapFormat::rgbx16());
  };
  // The unfiltered picture goes through the same rendering, so subtracting it leaves only what the
  // sharpening added.
  Bitmap base = render(in, linear, BitmapFormat::rgbx16()), s1 = values(0.4), s2 = values(0.8);
  auto at = [](const Bitmap& b, int x, int k) { return int(component(b, size_t(x), 1, size_t(k))) / 65535.0; };
  for (int x = 0; x < w; ++x) {
    double d1[3], d2[3];
    for (int k = 0; k < 3; ++k) d1[k] = at(s1, x, k) - at(base, x, k), d2[k] = at(s2, x, k) - at(base, x, k);
    // The same amount on every component: chroma stays.
    EXPECT_NEAR(d1[0], d1[1], 0.002) << x;
    EXPECT_NEAR(d1[1], d1[2], 0.002) << x;
    // The amount is proportional to the sharpness.
    EXPECT_NEAR(d2[1], 2 * d1[1], 0.003) << x;
    // The edge lies between columns 11 and 12, so columns 0 to 4 and 19 to 23 are at least seven
    // pixels from it. They include the picture's own borders, which must not gain a halo.
    if (x <= 4 || x >= w - 5) {
      EXPECT_NEAR(d1[1], 0, 0.002) << "flat parts stay, " << x;
    }
  }
  // A filter that changed nothing would pass every check in the loop; these two demand a visible
  // effect with the right sign.
  EXPECT_LT(at(s1, w / 2 - 1, 1), at(base, w / 2 - 1, 1) - 0.005) << "the dark side of the edge darkens";
  EXPECT_GT(at(s1, w / 2, 1), at(base, w / 2, 1) + 0.005) << "the light side lightens";
}

TEST(ImageFilterGeometry, ScaleAndAffineByName) {
  Image white = Image::constantColor(Color::white(), Rect::make(0, 0, 40, 20));
  // The aspect ratio applies to the width only: 40 * 0.5 * 2 is 40, while the height is 20 * 0.5,
  // or 10.
  Image scaled = applyImageFilter(filter(kCILanczosScaleTransform, {{"inputScale", 0.5}, {"inputAspectRatio", 2.0}}), white).value();
  EXPECT_EQ(scaled.extent(), Rect::make(0, 0, 40, 10));
  // Here x becomes 2x + 10 and y becomes y + 5, so 0…40 maps to 10…90 and 0…20 to 5…25.
  Image moved = applyImageFilter(filter(kCIAffineTransform, {{"inputTransform", vectorValue({2, 0, 0, 1, 10, 5})}}), white).value();
  EXPECT_EQ(moved.extent(), Rect::make(10, 5, 80, 20));
  // The generator has no input image to take an extent from, so the rectangle is passed in. The
  // colour is given without an alpha.
  Image canvas = constantColorGenerator(filter(kCIConstantColorGenerator, {{"inputColor", vectorValue({0, 0, 1})}}),
                                        Rect::make(0, 0, 3, 3));
  EXPECT_EQ(rgbAt(render(canvas), 1, 1), (RGB{0, 0, 255}));
}
