// The choice of a page's output colour space and its fallbacks, the bitmap a page renders, the
// thumbnail size and the rendering queues.
#include "tests/core/RenderingFixture.h"

#include <set>

#include "core/WENDRO_ApplicationServices.h"
#include "platform/base/Format.h"
#include "platform/settings/Settings.h"
#include "support/Logger.h"

using namespace zelo;
using namespace imagetest;
using namespace rendertest;

namespace {

// Members are initialised in the order they are declared, so the folder must stay first: the files
// below are written into it. Each test gets its own fixture and so its own files.
struct ColorChoice : ::testing::Test {
  TempDir dir;
  Data printer = adobeRGBProfile();
  Url adobeFile = fileURL(writeFile(dir, "adobe.icc", adobeRGBProfile()));
  Url linearFile = fileURL(writeFile(dir, "linear.icc", linearSRGBProfile()));
  Url cmykFile = fileURL(writeFile(dir, "cmyk.icc", cmykProfile()));
  Url labFile = fileURL(writeFile(dir, "lab.icc", labProfile()));
  Url linkFile = fileURL(writeFile(dir, "link.icc", rgbDeviceLink()));
  // A readable file of 300 bytes that holds no profile, as opposed to the next path, where no file
  // is written. Both count as nothing to read, not as a refused profile.
  Url noProfile = fileURL(writeFile(dir, "text.icc", Data(300, 'x')));
  Url missing = fileURL(dir.file("missing.icc"));

  // The choice and what it wrote to the log.
  std::pair<WENDRO_ColorSpaceChoice, std::string> choose(int64_t cm, std::optional<Data> printerProfile,
                                                         std::optional<Url> file) {
    // Only one capture of stderr can be active at a time, so each call must start and end its own.
    // The flush has to come before the text is fetched, or messages still held by the logger would
    // be missed.
    testing::internal::CaptureStderr();
    WENDRO_ColorSpaceChoice c = WENDRO_chooseOutputColorSpace(cm, printerProfile, file);
    Logger::flush();
    return {c, testing::internal::GetCapturedStderr()};
  }
};

const std::string kModelMessage = "incompatible color space %d for color profile. must be RGB or monochrome!";
// Fills the colour model into the message, so model 2 gives "incompatible color space 2 for color
// profile." and the rest.
std::string modelMessage(int model) { return Format(kModelMessage.c_str(), model); }
const std::string kOutputMessage = "incompatible color profile does not produce output!";

}  // namespace

TEST_F(ColorChoice, ThePrintersProfileThenThePagesFile) {
  // The printer and the file carry different profiles, so comparing the result with one of them
  // shows which source won.
  auto [c, log] = choose(1, printer, linearFile);
  EXPECT_TRUE(c.colorSpace == space(printer));
  EXPECT_FALSE(c.resetPageChoice);
  EXPECT_EQ(log, "");

  // A printer without a profile: the page's file.
  std::tie(c, log) = choose(1, std::nullopt, linearFile);
  EXPECT_TRUE(c.colorSpace == space(linearSRGBProfile()));
  // Choice 2 takes the page's file whatever the printer has.
  std::tie(c, log) = choose(2, printer, linearFile);
  EXPECT_TRUE(c.colorSpace == space(linearSRGBProfile()));
  // Any other choice, or nothing to read: sRGB, silently.
  for (auto [cm, pp, file] : {std::tuple{0, std::optional(printer), std::optional(adobeFile)},
                              std::tuple{3, std::optional(printer), std::optional(adobeFile)},
                              std::tuple{1, std::optional<Data>(), std::optional(missing)},
                              std::tuple{1, std::optional<Data>(), std::optional(noProfile)},
                              std::tuple{2, std::optional(printer), std::optional(missing)},
                              std::tuple{2, std::optional(printer), std::optional<Url>()}}) {
    std::tie(c, log) = choose(cm, pp, file);
    EXPECT_TRUE(c.colorSpace.isBuiltInSRGB()) << cm;
    EXPECT_FALSE(c.resetPageChoice) << cm;
    EXPECT_EQ(log, "") << cm;
  }
}

TEST_F(ColorChoice, ARefusedFileIsLoggedAndThePageGoesBackToThePrintersProfile) {
  auto [c, log] = choose(2, printer, cmykFile);
  // The log is searched, not compared whole, so other text around the message does not matter.
  EXPECT_NE(log.find(modelMessage(2)), std::string::npos) << log;
  EXPECT_TRUE(c.resetPageChoice);
  // Rendered in the printer's profile now, as it will be once the page's choice is reset.
  EXPECT_TRUE(c.colorSpace == space(printer));

  std::tie(c, log) = choose(2, std::nullopt, labFile);
  EXPECT_NE(log.find(modelMessage(3)), std::string::npos) << log;
  EXPECT_TRUE(c.resetPageChoice);
  EXPECT_TRUE(c.colorSpace.isBuiltInSRGB());

  // The device link is RGB and so passes the test of the colour model; it is refused because it
  // cannot produce output, hence the other message. The reset is also asked for under choice 1,
  // when the page's file was tried for want of a printer profile.
  std::tie(c, log) = choose(1, std::nullopt, linkFile);
  EXPECT_NE(log.find(kOutputMessage), std::string::npos) << log;
  EXPECT_TRUE(c.resetPageChoice);
  EXPECT_TRUE(c.colorSpace.isBuiltInSRGB());
}

TEST_F(ColorChoice, ARefusedPrinterProfileKeepsThePagesValidFile) {
  // Each of these is refused and logged, but the fault lies with the printer's data, so the page
  // keeps its choice and its file is used.
  for (const Data& bad : {cmykProfile(), labProfile(), rgbDeviceLink()}) {
    auto [c, log] = choose(1, bad, adobeFile);
    EXPECT_NE(log.find("incompatible color"), std::string::npos);
    EXPECT_FALSE(c.resetPageChoice);
    EXPECT_TRUE(c.colorSpace == space(adobeRGBProfile()));
  }
  // Printer data that is no profile at all: the file, silently.
  auto [c, log] = choose(1, Data(100, 1), adobeFile);
  EXPECT_TRUE(c.colorSpace == space(adobeRGBProfile()));
  EXPECT_EQ(log, "");
  // Both refused: sRGB, and only the page's own file is given up.
  std::tie(c, log) = choose(1, cmykProfile(), labFile);
  EXPECT_TRUE(c.colorSpace.isBuiltInSRGB());
  EXPECT_TRUE(c.resetPageChoice);
}

// Choosing and rendering are separate steps: the choice reports the grey profile as valid, and the
// rendering step then puts sRGB in its place. An RGB profile passes through unchanged, and no
// profile at all also gives sRGB.
TEST_F(ColorChoice, AMonochromeProfileIsChosenButPagesRenderInRGB) {
  Url greyFile = fileURL(writeFile(dir, "grey.icc", greyProfile()));
  auto [c, log] = choose(2, printer, greyFile);
  EXPECT_TRUE(c.colorSpace.isMonochrome());
  EXPECT_FALSE(c.resetPageChoice);
  EXPECT_TRUE(WENDRO_renderingColorSpace(c.colorSpace).isBuiltInSRGB());
  EXPECT_TRUE(WENDRO_renderingColorSpace(std::nullopt).isBuiltInSRGB());
  EXPECT_TRUE(WENDRO_renderingColorSpace(space(printer)) == space(printer));

  // Three colour components and an alpha, as the printers' formats read them.
  std::string red = writeSolid(dir, "red.png", 4, 2, {255, 0, 0});
  auto bitmap = WENDRO_renderBitmap(loadImage(red).value(), c.colorSpace);
  ASSERT_TRUE(bitmap);
  // Four stored components, of which three are colour. Index 3 is the alpha, and 255 there means
  // the pixel is opaque.
  EXPECT_EQ(bitmap->components, 4u);
  EXPECT_EQ(bitmap->colorComponents(), 3u);
  EXPECT_EQ(bitmap->alphaInfo, AlphaInfo::PremultipliedLast);
  EXPECT_RGB_NEAR(rgbAt(*bitmap, 3, 1), (RGB{255, 0, 0}), 1);
  EXPECT_EQ(component(*bitmap, 3, 1, 3), 255u);
}

TEST_F(ColorChoice, ThePageBitmapIsMatchedIntoTheProfile) {
  std::string red = writeSolid(dir, "red.png", 4, 2, {255, 0, 0});
  // The pixels must be converted, not just labelled with the new profile: an unconverted red would
  // still read 255 instead of about 219.
  auto inAdobe = WENDRO_renderBitmap(loadImage(red).value(), space(printer));
  ASSERT_TRUE(inAdobe);
  EXPECT_TRUE(inAdobe->colorSpace == space(printer));
  // sRGB red in Adobe RGB.
  EXPECT_RGB_NEAR(rgbAt(*inAdobe, 0, 0), (RGB{219, 0, 0}), 2);
  // An empty image gives no bitmap, so callers must check the result before using it.
  EXPECT_FALSE(WENDRO_renderBitmap(Image(), std::nullopt));
}

TEST(ThumbnailSize, FromTheSettingOr64) {
  TempDir home;
  // The shared settings are pointed at a new folder first, so the default is seen without any
  // stored value and the user's own settings stay untouched.
  Settings::standard().pointAt(home.file("config"));
  EXPECT_EQ(WENDRO_thumbnailSize(), (Size{64, 64}));
  // A stored size of zero counts as no setting and gives the default again.
  Settings::standard().setValue(Value("{0, 0}"), kThumbnailSizeCustom);
  EXPECT_EQ(WENDRO_thumbnailSize(), (Size{64, 64}));
  Settings::standard().setValue(Value("{120, 80}"), kThumbnailSizeCustom);
  EXPECT_EQ(WENDRO_thumbnailSize(), (Size{120, 80}));
  // The settings object outlives this test, so the key is removed for the tests that follow.
  Settings::standard().removeObjectForKey(kThumbnailSizeCustom);
}

TEST(RenderingQueues, AreHandedOutInTurn) {
  WENDRO_RenderingQueues eight(8);
  ASSERT_EQ(eight.count(), 8u);
  std::vector<dispatch::QueuePtr> got;
  // Nine requests to eight queues: the ninth must be the first queue again. The set then shows
  // that the eight before it were all different, which the wrap alone would not prove.
  for (int i = 0; i < 9; ++i) got.push_back(eight.next());
  EXPECT_EQ(got[8], got[0]);
  EXPECT_EQ(std::set<dispatch::QueuePtr>(got.begin(), got.end()).size(), 8u);
  // The labels are numbered from 0 in the order the queues are handed out, so a new object starts
  // with its first queue.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(got[size_t(i)]->label(), Format("printPage.rendering.%d", i));

  // A processor count that could not be read still gives a queue.
  for (int64_t n : {0, -1}) {
    WENDRO_RenderingQueues none(n);
    EXPECT_EQ(none.count(), 1u);
    EXPECT_EQ(none.next(), none.next());
  }
  // The shared count may differ between machines, so only the minimum of one can be checked.
  EXPECT_GE(WENDRO_RenderingQueues::shared().count(), 1u);
  EXPECT_EQ(WENDRO_RenderingQueues::atomicQueue()->label(), "shared.atomic.printPage");
}
