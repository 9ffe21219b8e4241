// The Mitsubishi page: print sizes by layout and model, names, paper names, archive, old-format jobs.
#include <gtest/gtest.h>

#include <fstream>

#include "MitsuFixture.h"
#include "emulators/PngFile.h"
#include "tests/support/Photo.h"

using zelo::Value;

// Each row sets a layout and an old printer code, then reads the print size back. Code 57 has its
// own narrower widths, 1852 for 6-inch layouts and 1550 for 5-inch ones; the other codes here,
// WENDRO_PrinterModelAny included, share 1864 and 1568. Layout 16 breaks the pattern, since code
// 47 prints it 1864 wide. Layouts 0 and 3 are unknown: they keep the 6-inch width but have height
// 0, which is how an unprintable layout shows.
TEST(MitsuPage, PrintSizeFollowsTheLayoutAndTheOldPrinterCode) {
  struct Case {
    uint64_t multicut, code, width, height;
  } cases[] = {
      {64, 57, 1550, 2128},   {64, 56, 1568, 2128},   {64, WENDRO_PrinterModelAny, 1568, 2128},
      {16, 47, 1864, 1076},   {16, 57, 1550, 1076},   {32, 56, 1568, 1524},   {32, 57, 1550, 1527},
      {1, 56, 1864, 2730},    {1, 57, 1852, 2488},    {5, 47, 1864, 1228},    {128, 56, 1864, 1228},
      {128, 57, 1852, 1226},  {256, 56, 1864, 1820},  {256, 57, 1852, 1827},  {512, 56, 1864, 2422},
      {512, 57, 1852, 2428},  {1024, 47, 1864, 2568}, {2048, 57, 1852, 2729}, {4232, 57, 1852, 4232},
      {6036, 56, 1864, 6036}, {0, 56, 1864, 0},       {3, 57, 1852, 0},
  };
  for (const Case& c : cases) {
    auto p = WENDRO_PrintPageMitsu1::make();
    p->setMulticut(c.multicut);
    p->setPrinterModel(c.code);
    EXPECT_EQ(p->pixelsWide(), c.width) << c.multicut << " " << c.code;
    EXPECT_EQ(p->pixelsHigh(), c.height) << c.multicut << " " << c.code;
    // outputSize is in pixels, not points or inches: at 300 to the inch, 1864 pixels come to about
    // 6.2 inches.
    EXPECT_EQ(p->outputSize().width, static_cast<double>(c.width));
    EXPECT_EQ(p->outputResolution().width, 300);
  }
}

// The name is matched by its cut part for the layout and by its "Media" part for the media code,
// with 15 when no media is named. Near matches are the risk: "Cut6x8.5" must give 1024 and not the
// 512 of 6x8, and "PrinterCut2-4x6" must give 1 and not the 128 of 4x6.
TEST(MitsuPage, NamedPaperSetsLayoutAndMediaAndClearsTheReason) {
  // In "Cut4x6Cut6x8" the 6x8 decides, giving 512. "Letter" matches no layout and gives 0, yet
  // still gets media 15.
  struct Case {
    const char* name;
    uint64_t multicut;
    uint8_t media;
  } cases[] = {
      {"PrinterCut2-4x6", 1, 15},     {"Media35x5Cut35x5", 16, 1}, {"Cut6x8.5", 1024, 15}, {"Media6x9Cut6x9", 2048, 5},
      {"Media4x6Cut4x6", 128, 2},     {"Cut6x4", 128, 15},         {"Cut5x5", 32, 15},     {"Media5x7Cut5x7", 64, 4},
      {"Cut2-2x6", 5, 15},            {"6x20", 6036, 15},          {"Cut6x14", 4232, 15},  {"Cut6x6", 256, 15},
      {"Cut4x6Cut6x8", 512, 15},      {"Letter", 0, 15},
  };
  for (const Case& c : cases) {
    auto p = WENDRO_PrintPageMitsu1::make();
    // An old reason is planted first, so that its absence afterwards proves configureNamedPaper
    // removed it.
    p->setReason(std::string("old"));
    p->configureNamedPaper(c.name);
    EXPECT_EQ(p->multicut(), c.multicut) << c.name;
    EXPECT_EQ(p->mediaSize(), c.media) << c.name;
    // The key itself must be gone. An empty string left in its place would count as a stored
    // reason and hide the one the page works out for itself.
    EXPECT_EQ(p->properties().count("reason"), 0u) << c.name;
    // The name is kept exactly as given, even when no layout was found in it.
    EXPECT_EQ(p->propertyForKey("paperName"), Value(c.name));
  }
}

// The description is built from the settings on each call. A value with no name prints as "(null)"
// instead of failing, and a required model takes the place of "Any Printer".
TEST(MitsuPage, TextsNameTheSettings) {
  auto p = WENDRO_PrintPageMitsu1::make();
  p->setMulticut(512);
  p->setQuality(4);
  p->setOvercoat(2);
  p->setMediaSize(15);
  EXPECT_EQ(p->description(), "Any Printer 6 x 8, Ultra Fine, Matte\n( 6 x 8 media )");
  // No reason has been stored yet, so this text is worked out from the media size.
  EXPECT_EQ(p->reason(), "Missing printer with 6 x 8 media");
  EXPECT_EQ(p->mediaName(), "( 6 x 8 media )");
  p->setReason(std::string());
  EXPECT_EQ(p->reason(), "");  // a stored reason, even an empty one, stands
  p->setRequiredModel(std::string("Mitsu CP-D80DW [BETA]"));
  // Layout 1024 has a print size and a paper name but no name for the description, so it prints
  // "(null)", as do overcoat 1 and media 3. Quality 0 is a real setting, "Fine".
  p->setMulticut(1024);
  p->setQuality(0);
  p->setOvercoat(1);
  p->setMediaSize(3);
  EXPECT_EQ(p->description(), "Mitsu CP-D80DW [BETA] (null), Fine, (null)\n( (null) media )");
}

// With no printer attached, the lists come from the page's media size, here 5. Selection works by
// position in the ascending list of layouts, so a change to that list moves what each index means.
TEST(MitsuPage, ListsForTheSettingsControlsWithoutAPrinter) {
  auto p = WENDRO_PrintPageMitsu1::make();
  p->setMediaSize(5);
  p->setMulticut(1024);
  EXPECT_EQ(p->availableMulticutModes(), (mitsu::IndexSet{1, 5, 128, 256, 512, 1024, 2048}));
  EXPECT_EQ(p->paperNames(), (std::vector<std::string>{"6 x 4 (x2)", "6 x 2 (x2)", "6 x 4", "6 x 6", "6 x 8",
                                                       "6 x 8.5", "6 x 9"}));
  // Layout 1024 is the sixth entry of {1, 5, 128, 256, 512, 1024, 2048}, hence index 5; index 0
  // below then picks layout 1.
  EXPECT_EQ(p->selectedPaperIndex(), Value(uint64_t{5}));
  p->setSelectedPaperIndex(Value(uint64_t{0}));
  EXPECT_EQ(p->multicut(), 1u);
  p->setSelectedPaperIndex(Value(uint64_t{7}));  // past the end: nothing
  EXPECT_EQ(p->multicut(), 1u);
  // Media 5 does not cut layout 16, so there is no index to give and INT64_MAX stands for "not
  // found". The layout itself stays as set.
  p->setMulticut(16);
  EXPECT_EQ(p->selectedPaperIndex(), Value(static_cast<uint64_t>(INT64_MAX)));
  EXPECT_TRUE(p->availableOvercoats().empty());
  EXPECT_EQ(p->printQualityNames(), (std::vector<std::string>{"Automatic", "Ultra Fine"}));
  // Index 1 is "Ultra Fine", stored as quality 4: the index and the stored value are different
  // numbers and must be translated both ways.
  p->setSelectedPrintQualityIndex(Value(uint64_t{1}));
  EXPECT_EQ(p->quality(), 4);
  EXPECT_EQ(p->selectedPrintQualityIndex(), Value(uint64_t{1}));
}

// Reading an archive and copying are two separate ways to duplicate a page, and both must drop the
// job number, since it belongs to the job of the first page. The printer model does survive the
// archive.
TEST(MitsuPage, ArchiveAndCopyKeepTheFourSettingsButNotTheJobNumber) {
  auto p = WENDRO_PrintPageMitsu1::make();
  p->setMediaSize(4);
  p->setMulticut(64);
  p->setOvercoat(2);
  p->setQuality(4);
  p->setJobID(77);
  p->setPrinterModel(56);
  auto data = p->archivedData();
  ASSERT_TRUE(data);
  // The archive is read through the base class, so the cast also checks that the page comes back
  // as the Mitsubishi class.
  auto back = std::dynamic_pointer_cast<WENDRO_PrintPageMitsu1>(WENDRO_PrintPage::printPageWithArchiveData(*data));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->mediaSize(), 4);
  EXPECT_EQ(back->multicut(), 64u);
  EXPECT_EQ(back->overcoat(), 2);
  EXPECT_EQ(back->quality(), 4);
  EXPECT_EQ(back->jobID(), 0);
  EXPECT_EQ(back->printerModel(), 56u);
  auto copy = std::dynamic_pointer_cast<WENDRO_PrintPageMitsu1>(p->copy());
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->multicut(), 64u);
  EXPECT_EQ(copy->quality(), 4);
  EXPECT_EQ(copy->jobID(), 0);
}

struct MitsuOldJob : MitsuFixture {
  // An old-format job with an image beside it; fields go in at the top level or in their family dictionary.
  zelo::Url job(Value dict) {
    const fs::path image = home / "jobs" / "photo.png";
    fs::create_directories(image.parent_path());
    // Two by two pixels at three bytes each make the 12 bytes, all of them mid-grey.
    EXPECT_TRUE(emu::writeRgbPng(image.string(), 2, 2, zelo::Data(12, 128)));
    // The image is given by bare name, so it has to be found beside the job file; that is why both
    // go into the same folder.
    dict.set("inputImages", Value(Value::Array{Value("photo.png")}));
    const fs::path file = home / "jobs" / "job.plist";
    EXPECT_TRUE(zelo::writePlistFile(dict, file.string(), zelo::PlistFormat::XML));
    return zelo::Url::fileURLWithPath(file.string());
  }
};

// The same four settings must be read from either place. Media type and cut are looked up by
// printer code: for 57, type 4 is media 15 and cut 5 is layout 4232, while for 56, type 1 is media
// 4 and cut 2 is layout 64. A cut outside the table, such as 9 for code 56, falls back to 256.
TEST_F(MitsuOldJob, SettingsComeFromTheFamilyDictionariesOrTheTopLevel) {
  // Lamination passes through unchanged as the overcoat. The printing mode does not: mode 2
  // becomes quality 10, while modes 0 and 1 both become 0.
  struct Case {
    int64_t printer;
    Value media, cut, lamination, mode;  // under mediaSettings / mitsubishiSettings unless top-level
    bool topLevel;
    uint8_t mediaSize;
    uint64_t multicut;
    uint8_t overcoat, quality;
    const char* model;
  } cases[] = {
      {57, Value(4), Value(5), Value(2), Value(2), false, 15, 4232, 2, 10, "Mitsubishi CP-D90DW"},
      {57, Value(4), Value(6), Value(0), Value(1), true, 15, 6036, 0, 0, "Mitsubishi CP-D90DW"},
      {56, Value(2), Value(3), Value(2), Value(0), false, 15, 128, 2, 0, "Mitsu CP-D80DW [BETA]"},
      {56, Value(1), Value(2), Value(0), Value(2), true, 4, 64, 0, 10, "Mitsu CP-D80DW [BETA]"},
      {56, Value(2), Value(9), Value(0), Value(0), false, 15, 256, 0, 0, "Mitsu CP-D80DW [BETA]"},
      {47, Value(3), Value(1), Value(0), Value(0), false, 4, 32, 0, 0, "Mitsu CP-D70DW [BETA-may not work]"},
  };
  for (const Case& c : cases) {
    Value d = Value::dict();
    d.set("printer", c.printer);
    if (c.topLevel) {
      d.set("mediaType", c.media);
      d.set("cutInHalf", c.cut);
      d.set("lamination", c.lamination);
      d.set("printingMode", c.mode);
    } else {
      // The cut sits with the media type in mediaSettings; lamination and mode have a dictionary
      // of their own.
      Value media = Value::dict(), mitsu = Value::dict();
      media.set("mediaType", c.media);
      media.set("cutInHalf", c.cut);
      mitsu.set("lamination", c.lamination);
      mitsu.set("printingMode", c.mode);
      d.set("mediaSettings", media);
      d.set("mitsubishiSettings", mitsu);
    }
    auto page = std::dynamic_pointer_cast<WENDRO_PrintPageMitsu1>(WENDRO_PrintPage::printPageForOldZelo(job(d)));
    ASSERT_TRUE(page) << c.printer;
    EXPECT_EQ(page->printerModel(), static_cast<uint64_t>(c.printer));
    EXPECT_EQ(page->requiredModel(), c.model);
    EXPECT_EQ(page->mediaSize(), c.mediaSize) << c.printer;
    EXPECT_EQ(page->multicut(), c.multicut) << c.printer;
    EXPECT_EQ(page->overcoat(), c.overcoat) << c.printer;
    EXPECT_EQ(page->quality(), c.quality) << c.printer;
  }
}

// Code 56 takes media types 1 and 2, so type 3 has no media. The job still yields a page, so the
// user can be shown why it won't print. Its overcoat stays 0 although the job asks for 2.
TEST_F(MitsuOldJob, AMediaTheModelDoesNotTakeGivesAPageThatSaysSo) {
  Value d = Value::dict();
  d.set("printer", 56);
  d.set("mediaType", 3);
  d.set("lamination", 2);
  auto page = std::dynamic_pointer_cast<WENDRO_PrintPageMitsu1>(WENDRO_PrintPage::printPageForOldZelo(job(d)));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->reason(), "Unsupported Printer/Media");
  EXPECT_EQ(page->multicut(), 0u);
  EXPECT_EQ(page->overcoat(), 0);
  EXPECT_EQ(page->pixelsHigh(), 0u);
}

// A page reports that it can never print through its result block, with its reason, once; a page
// some printer could print reports nothing.
TEST(MitsuPage, APageThatCanNeverPrintFailsAtOnceWithItsReason) {
  // A case without a reason is one that must wait. The required model and the old printer code are
  // checked separately: code 54 is no Mitsubishi code and fails even without a required model, and
  // "DNP DS620" fails although code 56 could print the layout.
  struct Case {
    uint64_t multicut, printerModel;
    std::optional<std::string> requiredModel, reason;
  } cases[] = {
      {0, WENDRO_PrinterModelAny, std::nullopt, "The layout 0 has no print size"},
      {3, 57, std::nullopt, "The layout 3 has no print size"},
      {16, 56, std::string(mitsu::kModelCPD80DW), "No Mitsu CP-D80DW [BETA] cuts the layout 5 x 3.5"},
      {2048, 56, std::string(mitsu::kModelCPD80DW), "No Mitsu CP-D80DW [BETA] cuts the layout 6 x 9"},
      {6036, 47, std::nullopt, "No printer of its model cuts the layout 6 x 20 Panorama"},
      {512, 56, std::string("DNP DS620"), "No Mitsubishi printer is a DNP DS620"},
      {512, 54, std::nullopt, "No compatible printer available"},
      // Printable by some model, though perhaps by none attached: they wait.
      {16, 47, std::nullopt, std::nullopt},
      {6036, WENDRO_PrinterModelAny, std::nullopt, std::nullopt},
      {2048, 57, std::string(mitsu::kModelCPD90DW), std::nullopt},
      {1024, 47, std::string(mitsu::kModelCPD70DW), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(zelo::Format("%llu for %llu", (unsigned long long)c.multicut, (unsigned long long)c.printerModel));
    auto p = WENDRO_PrintPageMitsu1::make();
    p->setMulticut(c.multicut);
    p->setMediaSize(15);
    p->setPrinterModel(c.printerModel);
    p->setRequiredModel(c.requiredModel);
    // The recorder is attached before the call, so the result block is in place when the page
    // reports.
    PageResults results;
    results.attach(*p);
    EXPECT_EQ(p->failIfNoPrinterCanEverPrint(), c.reason.has_value());
    // Time for queued work to run, so that a late or repeated report is counted, and so that an
    // empty list really means nothing was sent.
    dispatch::settle(0.05);
    auto all = results.all();
    if (!c.reason) {
      EXPECT_TRUE(all.empty());
      continue;
    }
    ASSERT_EQ(all.size(), 1u);
    EXPECT_FALSE(all[0].printed);
    ASSERT_TRUE(all[0].error);
    EXPECT_EQ(all[0].error->localizedDescription, *c.reason);
    // The reason sent with the error is also left on the page.
    EXPECT_EQ(p->reason(), c.reason);
  }
  // The base page knows of nothing that stops it.
  auto base = WENDRO_PrintPage::make();
  EXPECT_FALSE(base->failIfNoPrinterCanEverPrint());
}

TEST_F(MitsuFixture, TransparentPartsOfAPicturePrintAsPaperWhateverTheGravity) {
  // A clear picture prints nothing; half-clear red is red over paper: full red, half green and blue.
  const fs::path folder = home / "photos";
  fs::create_directories(folder);
  struct Case {
    const char* what;
    zelo::Url image;
    int red, green, blue;
  };
  // Alpha 128 leaves about 0.498 of the paper's light in green and blue. Mixed in linear light
  // that encodes to about 187, close to the 188 expected; mixing the encoded bytes would give 127,
  // far outside the tolerance of 4.
  const Case cases[] = {
      {"clear", writeClearPhoto(folder, "clear.png", 600, 400, 0, 0, 0, 0), 255, 255, 255},
      {"half-clear red", writeClearPhoto(folder, "half.png", 600, 400, 255, 0, 0, 128), 255, 188, 188},
  };
  for (const Case& c : cases)
    for (const char* gravity : {kCAGravityResizeAspectFill, kCAGravityResizeAspect}) {
      SCOPED_TRACE(std::string(c.what) + ", " + gravity);
      auto p = WENDRO_PrintPageMitsu1::make();
      p->setMulticut(128);  // 6 x 4
      p->setPrinterModel(56);
      p->setImageGravity(std::string(gravity));
      p->setInputImages(std::vector<zelo::Url>{c.image});
      WENDRO_RasterProperties props;
      const Value raster = p->rgb_8_chunky(&props);
      ASSERT_TRUE(raster.asData());
      const zelo::Data& rgb = *raster.asData();
      // A missing width reads as 0, and the assertion that follows then stops the test before the
      // width is used as a divisor.
      const size_t w = size_t(Value(props.values).integer(kRasterWidth).value_or(0));
      ASSERT_EQ(w, 1864u);
      // The height comes from the byte count, at three bytes a pixel with no padding between rows.
      const size_t h = rgb.size() / (w * 3);
      int wrong = 0;
      // Fitted to 1228 rows, the 600 by 400 photo scales by 3.07 to 1842 columns, leaving about 11
      // white ones on each side. Starting 20 columns in keeps every sample inside the picture
      // under both gravities.
      for (size_t y = 10; y + 10 < h; y += 97)
        for (size_t x = 20; x + 20 < w; x += 7) {  // fit leaves white bands at the sides
          const uint8_t* px = rgb.data() + (y * w + x) * 3;
          // Channels are counted one by one, so a bad pixel can add up to three. A single check
          // after the loops then reports once instead of thousands of times.
          wrong += std::abs(px[0] - c.red) > 4;
          wrong += std::abs(px[1] - c.green) > 4;
          wrong += std::abs(px[2] - c.blue) > 4;
        }
      const uint8_t* mid = rgb.data() + (h / 2 * w + w / 2) * 3;
      EXPECT_EQ(wrong, 0) << "middle: " << int(mid[0]) << ", " << int(mid[1]) << ", " << int(mid[2]);
    }
}

TEST_F(MitsuFixture, ThePreviewFollowsThePrintSizeOfTheModelThePageIsFor) {
  const fs::path folder = home / "photos";
  fs::create_directories(folder);
  auto p = WENDRO_PrintPageMitsu1::make();
  p->setMulticut(128);  // 6 x 4
  p->setPrinterModel(56);
  p->setInputImages(std::vector<zelo::Url>{writePhoto(folder, "a.png", 600, 400)});
  // Stands in for a bound view, which asks for the preview again whenever it changes. The
  // observation is held in a variable so that it lasts through both checks.
  auto bound = zelo::observe(*p, "imagePreview", [&](const zelo::Change&) { p->imagePreview(); });
  // Asks for the preview, then runs the main queue until the update flag is down and there is an
  // image. Waiting for an image alone could be satisfied by the one from before a model change. If
  // none arrives, the wait records a failure and the width is 0.
  auto shownWidth = [&] {
    p->imagePreview();
    EXPECT_TRUE(dispatch::runMainQueueUntil([&] { return !p->didUpdateImagePreview() && p->imagePreview(); }));
    return p->imagePreview() ? p->imagePreview()->width : 0u;
  };
  EXPECT_EQ(shownWidth(), 1864u);
  p->setPrinterModel(57);  // the CP-D90DW prints 6 x 4 narrower
  EXPECT_EQ(shownWidth(), 1852u);
}
