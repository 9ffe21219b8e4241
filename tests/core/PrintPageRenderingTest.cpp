// A print page's own rendering: its layout, colour space, bitmap and raster formats, and the
// thumbnail and preview rendered on the rendering queues.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/WENDRO_ApplicationServices.h"
#include "core/WENDRO_PrintPage.h"
#include "platform/image/ImageFilters.h"
#include "support/Logger.h"
#include "tests/core/PrinterFixture.h"
#include "tests/core/RenderingFixture.h"

using namespace zelo;
using namespace imagetest;
using namespace rendertest;

namespace {

struct PageRendering : PrinterFixture {
  TempDir dir;
  std::string red = writeSolid(dir, "red.png", 300, 200, {255, 0, 0});

  // A 6 × 4 page of the picture.
  std::shared_ptr<WENDRO_PrintPage> page(const std::string& image) {
    auto p = WENDRO_PrintPage::make();
    p->setInputImages(std::vector<Url>{fileURL(image)});
    p->setOutputSize({1844, 1240});
    p->setOutputResolution({300, 300});
    return p;
  }
};

}  // namespace

TEST_F(PageRendering, LaysOutItsFirstImageAndPacksItsRaster) {
  std::string grey = writeSolid(dir, "grey.png", 300, 200, {100, 100, 100});
  auto p = page(grey);
  p->setInputImages(std::vector<Url>{fileURL(grey), fileURL(red)});
  auto layout = p->imagePreProcessWithOptions(nullptr);
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->extent(), Rect::make(0, 0, 1844, 1240));
  // The options name another image and size.
  WENDRO_ImageOptions o{{kImageURLImage, fileURL(red)}, {kImageOutputSize, "{30, 20}"}};
  auto small = p->imagePreProcessWithOptions(&o);
  ASSERT_TRUE(small);
  EXPECT_EQ(rgbAt(render(*small), 15, 10), (RGB{255, 0, 0}));

  // The first image's filters: a page with filters applies them unless told not to.
  auto brighter = makeImageFilter(kCIColorControls).value();
  brighter.setValueForKey("inputBrightness", 0.25);
  p->setImageFilters(WENDRO_FilterLists{{brighter}, {}});
  WENDRO_ImageOptions tiny{{kImageOutputSize, "{30, 20}"}};
  EXPECT_GT(rgbAt(render(*p->imagePreProcessWithOptions(&tiny)), 15, 10)[0], 130);
  p->setApplyImageFilters(false);
  EXPECT_NEAR(rgbAt(render(*p->imagePreProcessWithOptions(&tiny)), 15, 10)[0], 100, 1);

  int calls = 0;
  p->rasterData([&](size_t w, size_t h, size_t bpr, size_t bpc, size_t comps, uint32_t alpha, bool planar,
                    const Data& data) {
    ++calls;
    EXPECT_EQ(w, 1844u);
    EXPECT_EQ(h, 1240u);
    EXPECT_EQ(bpr, 1844u * 4);
    EXPECT_EQ(bpc, 8u);
    EXPECT_EQ(comps, 4u);
    EXPECT_EQ(alpha, 1u);
    EXPECT_FALSE(planar);
    EXPECT_EQ(data.size(), bpr * h);
  });
  EXPECT_EQ(calls, 1);

  WENDRO_RasterProperties props;
  Value rgb = p->rgb_8_chunky(&props);
  ASSERT_TRUE(rgb.isData());
  EXPECT_EQ(rgb.asData()->size(), 1844u * 1240 * 3);
  EXPECT_EQ(Value(props.values).unsignedInteger(kRasterBytesPerRow), 7376u);
  EXPECT_EQ(p->cmy_16_planar(&props).size(), 3u);
  EXPECT_EQ(Value(props.values).unsignedInteger(kRasterBytesPerRow), 14752u);
  // The other layouts, on a smaller print.
  p->setOutputSize({30, 20});
  for (auto op : {&WENDRO_PrintPage::rgb_8_planar, &WENDRO_PrintPage::cmy_8_planar, &WENDRO_PrintPage::rgb_16_planar})
    EXPECT_TRUE(((*p).*op)(nullptr).isArray());
  for (auto op : {&WENDRO_PrintPage::cmy_8_chunky, &WENDRO_PrintPage::rgb_16_chunky, &WENDRO_PrintPage::cmy_16_chunky})
    EXPECT_TRUE(((*p).*op)(nullptr).isData());
}

TEST_F(PageRendering, APageWithoutALayoutGivesNothing) {
  // The base page has no output size of its own.
  auto p = WENDRO_PrintPage::make();
  p->setInputImages(std::vector<Url>{fileURL(red)});
  EXPECT_FALSE(p->imagePreProcessWithOptions(nullptr));
  EXPECT_FALSE(p->imageRaster());
  bool called = false;
  p->rasterData([&](auto...) { called = true; });
  EXPECT_FALSE(called);
  WENDRO_RasterProperties props;
  EXPECT_TRUE(p->rgb_8_chunky(&props).isNull());
  EXPECT_EQ(Value(props.values), Value(Value::Dict{{kRasterBitsPerComponent, 8}}));
  EXPECT_FALSE(page(dir.file("missing.png"))->imageRaster());
}

TEST_F(PageRendering, ARefusedProfileFileSendsThePageBackToItsPrintersProfile) {
  auto p = page(red);
  p->setColorManagement(2);
  p->setPrinterProfileICC(fileURL(writeFile(dir, "lab.icc", labProfile())));
  std::vector<std::string> seen;
  auto token = observe(*p, "", [&](const Change& c) { seen.push_back(c.key); });
  Logger::QuietScope quiet;
  auto cs = p->outputColorSpace();
  ASSERT_TRUE(cs);
  EXPECT_TRUE(cs->isBuiltInSRGB());
  EXPECT_EQ(p->colorManagement(), 1);
  EXPECT_EQ(p->printerProfileICC(), std::nullopt);
  EXPECT_NE(std::find(seen.begin(), seen.end(), "colorManagement"), seen.end());

  // A valid file is used as it is.
  p->setColorManagement(2);
  p->setPrinterProfileICC(fileURL(writeFile(dir, "adobe.icc", adobeRGBProfile())));
  EXPECT_TRUE(*p->outputColorSpace() == space(adobeRGBProfile()));
  EXPECT_EQ(p->colorManagement(), 2);
}

TEST_F(PageRendering, AProfileChosenWhileARefusedOneWasReadStays) {
  auto p = page(red);
  p->setColorManagement(2);
  p->setPrinterProfileICC(fileURL(writeFile(dir, "cmyk.icc", cmykProfile())));
  Url adobe = fileURL(writeFile(dir, "adobe.icc", adobeRGBProfile()));
  std::atomic<bool> done{false};
  std::thread renderer([&] {
    Logger::QuietScope quiet;
    p->outputColorSpace();
    done = true;
  });
  // The renderer waits for the main queue to reset the page; the operator chooses another file first.
  for (int i = 0; i < 10000 && dispatch::Queue::main()->pending() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_GT(dispatch::Queue::main()->pending(), 0u);
  p->setPrinterProfileICC(adobe);
  EXPECT_TRUE(dispatch::runMainQueueUntil([&] { return done.load(); }));
  renderer.join();
  EXPECT_EQ(p->printerProfileICC(), adobe);
  EXPECT_EQ(p->colorManagement(), 2);
}

TEST_F(PageRendering, AMonochromeProfileStillGivesThreeComponents) {
  auto p = page(red);
  p->setColorManagement(2);
  p->setPrinterProfileICC(fileURL(writeFile(dir, "grey.icc", greyProfile())));
  EXPECT_TRUE(p->outputColorSpace()->isMonochrome());
  auto bitmap = p->imageRaster();
  ASSERT_TRUE(bitmap);
  EXPECT_EQ(bitmap->colorComponents(), 3u);
  EXPECT_TRUE(bitmap->colorSpace.isBuiltInSRGB());
  EXPECT_RGB_NEAR(rgbAt(*bitmap, 900, 600), (RGB{255, 0, 0}), 1);
  size_t components = 0;
  p->rasterData([&](size_t, size_t, size_t, size_t, size_t c, uint32_t, bool, const Data&) { components = c; });
  EXPECT_EQ(components, 4u);
}

TEST_F(PageRendering, ThumbnailsRenderOnceOnARenderingQueue) {
  auto p = page(red);
  EXPECT_EQ(p->imageThumbnail(), nullptr);
  EXPECT_TRUE(p->didUpdateImageThumbnail());
  EXPECT_EQ(p->imageThumbnail(), nullptr);  // no second rendering while one runs
  ASSERT_TRUE(dispatch::runMainQueueUntil([&] { return !p->didUpdateImageThumbnail(); }));
  auto thumb = p->imageThumbnail();
  ASSERT_TRUE(thumb);
  EXPECT_EQ(thumb->width, 64u);
  EXPECT_EQ(thumb->height, 43u);
  EXPECT_EQ(p->imageThumbnail(), thumb);

  Settings::standard().setValue(Value("{120, 80}"), kThumbnailSizeCustom);
  auto other = page(red);
  other->imageThumbnail();
  ASSERT_TRUE(dispatch::runMainQueueUntil([&] { return other->imageThumbnail() != nullptr; }));
  EXPECT_LE(other->imageThumbnail()->width, 120u);
  EXPECT_EQ(other->imageThumbnail()->height, 80u);

  // A page whose image cannot be read keeps no thumbnail and is not tried again.
  auto broken = page(dir.file("missing.png"));
  broken->imageThumbnail();
  dispatch::settle();
  dispatch::pumpMainQueue();
  EXPECT_EQ(broken->imageThumbnail(), nullptr);
  EXPECT_TRUE(broken->didUpdateImageThumbnail());
}

TEST_F(PageRendering, ThePreviewIsTheFullRasterAndFollowsThePagesSettings) {
  auto p = page(red);
  p->imageThumbnail();
  ASSERT_TRUE(dispatch::runMainQueueUntil([&] { return p->imageThumbnail() != nullptr; }));

  // A window bound to the preview reads it again whenever it is told of a change.
  int renders = 0;
  auto token = observe(*p, "imagePreview", [&](const Change&) {
    if (!p->didUpdateImagePreview()) ++renders;
    p->imagePreview();
  });
  EXPECT_EQ(p->imagePreview(), nullptr);
  EXPECT_TRUE(p->didUpdateImagePreview());
  ASSERT_TRUE(dispatch::runMainQueueUntil([&] { return !p->didUpdateImagePreview(); }));
  auto preview = p->imagePreview();
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->width, 1844u);
  EXPECT_EQ(preview->height, 1240u);
  EXPECT_EQ(renders, 0);  // storing the preview starts nothing
  EXPECT_RGB_NEAR(rgbAt(*preview, 900, 600), (RGB{255, 0, 0}), 1);
  // The preview read dropped the thumbnail, so that it is rendered anew.
  EXPECT_FALSE(p->didUpdateImageThumbnail());
  EXPECT_EQ(p->imageThumbnail(), nullptr);

  token.invalidate();

  // The family pages' keys, announced by their setters, and the base page's.
  for (std::string key : {"multicut", "quality", "printer", "outputSize", "outputResolution"}) {
    std::vector<std::string> keys;
    auto all = observe(*p, "", [&](const Change& c) { keys.push_back(c.key); });
    p->willChangeValueForKey(key);
    p->didChangeValueForKey(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"imagePreview", key})) << key;
  }
  int told = 0;
  auto counter = observe(*p, "imagePreview", [&](const Change&) { ++told; });
  p->setInputImages(std::vector<Url>{fileURL(red)});
  p->setImageFilters(std::nullopt);
  p->setPrinterProfileICC(std::nullopt);
  p->setColorManagement(0);
  p->setAutoRotate(false);
  p->setApplyImageFilters(true);
  EXPECT_EQ(told, 6);
  p->setCopies(2);
  p->setReason(std::string("no media"));
  EXPECT_EQ(told, 6);
}

namespace {

// A page whose layouts are counted and can be held at their start.
struct GatedPage : WENDRO_PrintPage {
  std::atomic<int> layouts{0};
  std::mutex m;
  std::condition_variable cv;
  bool open = true;
  std::optional<Image> imagePreProcessWithOptions(const WENDRO_ImageOptions* options) override {
    ++layouts;
    std::unique_lock l(m);
    cv.wait(l, [&] { return open; });
    l.unlock();
    return WENDRO_PrintPage::imagePreProcessWithOptions(options);
  }
  void hold(bool held) {
    {
      std::lock_guard g(m);
      open = !held;
    }
    cv.notify_all();
  }
};

}  // namespace

TEST_F(PageRendering, ThePreviewIsRenderedOncePerChangeOfWhatItShows) {
  auto p = WENDRO_PrintPage::make<GatedPage>();
  p->setInputImages(std::vector<Url>{fileURL(red)});
  p->setOutputSize({1844, 1240});
  p->setOutputResolution({300, 300});
  int renderings = 0;
  auto started = observe(*p, "didUpdateImagePreview", [&](const Change&) { renderings += p->didUpdateImagePreview(); });
  // A window bound to the preview reads it whenever it is told, and may read it any time besides.
  auto bound = observe(*p, "imagePreview", [&](const Change&) { p->imagePreview(); });
  auto readAWhile = [&](bool alsoUnasked = true) {
    for (int i = 0; i < 20; ++i) {
      dispatch::settle(0.05);
      dispatch::pumpMainQueue();
      if (alsoUnasked) p->imagePreview();
    }
  };
  struct Count {
    int renderings, layouts;
    bool operator==(const Count&) const = default;
  };
  auto count = [&] { return Count{renderings, p->layouts.load()}; };

  p->imagePreview();
  readAWhile();
  EXPECT_EQ(count(), (Count{1, 1})) << "storing the preview and reading it again start nothing";
  ASSERT_TRUE(p->imagePreview());
  EXPECT_FALSE(p->imagePreviewError());

  p->setImageGravity(std::string(kCAGravityResizeAspect));
  readAWhile();
  EXPECT_EQ(count(), (Count{2, 2}));
  // Settings changed together are drawn together.
  p->setPrinterProfileICC(fileURL(writeFile(dir, "page.icc", imagetest::profileData(cmsCreate_sRGBProfile()))));
  p->setColorManagement(2);
  readAWhile();
  EXPECT_EQ(count(), (Count{3, 3}));

  // Changes while a rendering runs: the picture it stores is already old, so one more follows,
  // also for a window that reads only when it is told.
  p->hold(true);
  p->setAutoRotate(false);
  ASSERT_TRUE(dispatch::runMainQueueUntil([&] { return p->layouts == 4; }));
  p->setColorManagement(0);
  p->setApplyImageFilters(true);
  p->hold(false);
  readAWhile(false);
  EXPECT_EQ(count(), (Count{5, 5}));

  // The printer, and the profile it is given, change what the page shows.
  auto printer = WENDRO_USBPrinter::makeWithIOKitObject<WENDRO_USBPrinter>(0);
  p->setColorManagement(1);
  readAWhile();
  p->setPrinter(printer);
  readAWhile();
  EXPECT_EQ(count(), (Count{7, 7}));
  std::string icc = writeFile(dir, "printer.icc", imagetest::profileData(cmsCreate_sRGBProfile()));
  printer->setUrlICCProfile(fileURL(icc).absoluteString());
  readAWhile();
  EXPECT_EQ(count(), (Count{8, 8}));
  // What does not change the picture renders nothing.
  p->setCopies(3);
  p->setStatus(std::string("Printing"));
  readAWhile();
  EXPECT_EQ(count(), (Count{8, 8}));

  // An image that cannot be read is tried once and says why.
  p->setInputImages(std::vector<Url>{fileURL(dir.file("missing.png"))});
  readAWhile();
  EXPECT_EQ(count(), (Count{9, 9}));
  EXPECT_EQ(p->imagePreview(), nullptr);
  EXPECT_EQ(p->imagePreviewError(), "\"missing.png\" cannot be read as an image.");
  p->setInputImages(std::vector<Url>{});
  readAWhile();
  EXPECT_EQ(p->imagePreviewError(), "The page has no image.");
}
