// The DNP page: its fields in the archive, the old-format value maps, its geometry and texts, paper
// names; and the ink planes' BMP bytes from small bitmaps.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/WENDRO_Rendering.h"
#include "dnp/WENDRO_PrintPageDNP.h"
#include "emulators/PngFile.h"
#include "platform/plist/PlistCodec.h"
#include "platform/settings/Settings.h"
#include "tests/support/Photo.h"
#include "tests/support/TestClock.h"

namespace fs = std::filesystem;
using zelo::Data;
using zelo::Url;
using zelo::Value;

namespace {

struct DnpPage : ManualClockTest {
  fs::path dir;
  void SetUp() override {
    ManualClockTest::SetUp();
    char tmpl[] = "/tmp/zelo-dnppage-XXXXXX";
    dir = mkdtemp(tmpl);
    zelo::Settings::standard().pointAt((dir / "config").string());
    WENDRO_PrintPage_DNP::registerClass();
  }
  void TearDown() override {
    fs::remove_all(dir);
    ManualClockTest::TearDown();
  }

  // An old-format job with one small image beside it.
  Url job(const Value::Dict& entries) {
    std::string error;
    EXPECT_TRUE(emu::writeRgbPng((dir / "one.png").string(), 2, 2, Data(12, 128), &error)) << error;
    Value d = Value(entries);
    d.set("inputImages", Value(Value::Array{Value("one.png")}));
    fs::path file = dir / "job.plist";
    EXPECT_TRUE(zelo::writePlistFile(d, file.string(), zelo::PlistFormat::XML));
    return Url::fileURLWithPath(file.string());
  }
};

uint32_t le32(const Data& d, size_t at) {
  return d[at] | d[at + 1] << 8 | d[at + 2] << 16 | static_cast<uint32_t>(d[at + 3]) << 24;
}

}  // namespace

TEST_F(DnpPage, NewPageDefaultsAndTexts) {
  auto p = WENDRO_PrintPage_DNP::make();
  EXPECT_EQ(p->mediaSize(), 0);
  EXPECT_EQ(p->multicut(), 0);
  EXPECT_EQ(p->cutMode(), 0);
  EXPECT_FALSE(p->overcoatBackside());
  EXPECT_EQ(p->outputSize(), (zelo::Size{0, 0}));
  EXPECT_EQ(p->headWidth(), 1408u);
  EXPECT_EQ(p->outputResolution(), (zelo::Size{300, 300}));
  EXPECT_EQ(p->reason(), "Missing printer with missing media");
  EXPECT_EQ(p->description(), "Any Printer , High Speed, Glossy\n( missing media )");
  EXPECT_EQ(p->mediaName(), "( missing media )");
  // A stored reason wins, the empty one too.
  p->setReason(std::string());
  EXPECT_EQ(p->reason(), "");
  // A page without a multicut renders only as a preview.
  EXPECT_FALSE(p->imagePreProcessWithOptions(nullptr));
}

TEST_F(DnpPage, ArchiveRoundTripKeepsEveryFieldAndReadsEitherCutModeKey) {
  auto p = WENDRO_PrintPage_DNP::make();
  p->setMediaSize(31);
  p->setMulticut(12);
  p->setOvercoat(1);
  p->setCutMode(120);
  p->setQuality(10);
  p->setSheetFed(true);
  p->setOvercoatBackside(true);
  p->setDecurl(true);
  p->setCopies(3);
  p->setInputImages(std::vector<Url>{Url::fileURLWithPath("/jobs/x/one.jpg")});
  auto data = p->archivedData();
  ASSERT_TRUE(data);

  auto back = std::dynamic_pointer_cast<WENDRO_PrintPage_DNP>(WENDRO_PrintPage::printPageWithArchiveData(*data));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->mediaSize(), 31);
  EXPECT_EQ(back->multicut(), 12);
  EXPECT_EQ(back->overcoat(), 1);
  EXPECT_EQ(back->cutMode(), 120);  // archived cut jobs keep their cut
  EXPECT_EQ(back->quality(), 10);
  EXPECT_TRUE(back->sheetFed());
  EXPECT_TRUE(back->overcoatBackside());
  EXPECT_TRUE(back->decurl());
  EXPECT_EQ(back->copies(), 3);

  // The copy carries all eight fields.
  auto copy = std::dynamic_pointer_cast<WENDRO_PrintPage_DNP>(back->copy());
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->cutMode(), 120);
  EXPECT_EQ(copy->multicut(), 12);
  EXPECT_TRUE(copy->decurl());

  // A record holding the lower-case key (and the written one) is read from the lower-case key.
  auto tree = zelo::readPlist(*data);
  ASSERT_TRUE(tree);
  Value::Array& objects = *(*tree)["$objects"].asArray();
  for (auto& o : objects)
    if (o.find("self.cutMode")) o.set("self.cutmode", Value(int64_t{1000}));
  std::string err;
  auto edited = zelo::plist::writeBinary(*tree, err);
  ASSERT_TRUE(edited) << err;
  auto lower = std::dynamic_pointer_cast<WENDRO_PrintPage_DNP>(WENDRO_PrintPage::printPageWithArchiveData(*edited));
  ASSERT_TRUE(lower);
  EXPECT_EQ(lower->cutMode(), 1000);
}

TEST_F(DnpPage, OldFormatValueMaps) {
  struct Case {
    Value::Dict job;
    std::optional<std::string> model;
    int32_t media, multicut, cutMode, overcoat, quality;
    bool unsupported;
  };
  const Value::Dict cut2{{"cutInHalf", 2}, {"mediaType", 4}};
  const Case cases[] = {
      {{{"printer", 45}, {"mediaType", 4}, {"mediaSettings", Value(Value::Dict{{"cutInHalf", 2}})}},
       "DNP DS40", 31, 12, 0, 0, 0, false},
      {{{"printer", 45}, {"mediaType", 4}, {"mediaSettings", Value(Value::Dict{{"cutInHalf", 3}})}},
       "DNP DS40", 31, 4, 120, 0, 0, false},
      {{{"printer", 58},
        {"mediaType", 2},
        {"cutInHalf", 3},
        {"lamination", 0},
        {"mitsubishiSettings", Value(Value::Dict{{"lamination", 2}})}},
       "DNP QW410", 16, 52, 0, 1, 0, false},
      {{{"printer", 54}, {"mediaSettings", Value(cut2)}, {"printingMode", 2}}, "DNP DS620", 31, 12, 0, 0, 10, false},
      // A QW410 has no High Quality: its old jobs print at its own, as they always did.
      {{{"printer", 58}, {"mediaType", 2}, {"printingMode", 2}}, "DNP QW410", 16, 50, 0, 0, 0, false},
      {{{"printer", 55}, {"mediaType", 1}, {"printingMode", 2}}, "DNP DS820", 50, 6, 0, 0, 10, false},
      {{{"printer", 54}, {"mediaType", 2}, {"cutInHalf", 2}}, "DNP DS620", 30, 2, 120, 0, 0, false},
      {{{"printer", 55}, {"mediaType", 2}, {"cutInHalf", 12}}, "DNP DS820", 51, 21, 0, 0, 0, false},
      {{{"printer", 46}, {"mediaType", 1}, {"cutInHalf", 9}}, "DNP DS80", 50, 6, 0, 0, 0, false},
      {{{"mediaType", 1}}, "DNP DP-DS80D", 0, 0, 0, 0, 0, true},
      {{{"printer", -3}, {"mediaType", 1}}, std::nullopt, 0, 0, 0, 0, 0, true},
      {{{"printer", 58}, {"mediaType", 3}, {"lamination", 2}}, "DNP QW410", 0, 0, 0, 0, 0, true},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(i++);
    auto page = std::dynamic_pointer_cast<WENDRO_PrintPage_DNP>(WENDRO_PrintPage::printPageForOldZelo(job(c.job)));
    ASSERT_TRUE(page);
    EXPECT_EQ(page->requiredModel(), c.model);
    EXPECT_EQ(page->mediaSize(), c.media);
    EXPECT_EQ(page->multicut(), c.multicut);
    EXPECT_EQ(page->cutMode(), c.cutMode);
    EXPECT_EQ(page->overcoat(), c.overcoat);
    EXPECT_EQ(page->quality(), c.quality);
    if (c.unsupported) {
      EXPECT_EQ(page->reason(), "Unsupported Printer/Media");
      // Nothing any printer could print: it fails at once, in the words it was read with.
      EXPECT_EQ(page->reasonNoPrinterCanEverPrint(), "Unsupported Printer/Media");
    } else {
      // A stored job the maps take asks nothing its model cannot give.
      EXPECT_EQ(page->reasonNoPrinterCanEverPrint(), std::nullopt);
    }
  }
}

TEST_F(DnpPage, GeometryOfTheSheets) {
  struct Case {
    int32_t multicut;
    zelo::Size size;
    uint32_t head;
  };
  // Without a printer no page is high resolution, whatever its quality.
  // The sheets of the multicut table, at 300 dpi.
  for (const Case& c : {Case{2, {1844, 1240}, 1920}, Case{4, {1844, 2436}, 1920}, Case{12, {1844, 2498}, 1920},
                        Case{1, {1548, 1088}, 1920}, Case{20, {2448, 3768}, 2560}, Case{28, {2448, 3702}, 2560},
                        Case{47, {1266, 1236}, 1408}, Case{52, {1408, 2436}, 1408}, Case{41, {2528, 3544}, 2560},
                        Case{66, {1844, 1240}, 1920}, Case{96, {1844, 2436}, 1920}}) {
    SCOPED_TRACE(c.multicut);
    auto p = WENDRO_PrintPage_DNP::make();
    p->setQuality(10);
    p->setMulticut(c.multicut);
    EXPECT_FALSE(p->hiRes());
    EXPECT_EQ(p->outputSize(), c.size);
    EXPECT_EQ(p->headWidth(), c.head);
  }
}

TEST_F(DnpPage, NamedPaperSetsLayoutAndMediaAndDropsTheReason) {
  for (const char* name : {"6x8", "dnp6x8"}) {
    auto p = WENDRO_PrintPage_DNP::make();
    p->setReason(std::string("old reason"));
    p->configureNamedPaper(name);
    EXPECT_EQ(p->multicut(), 4) << name;
    EXPECT_EQ(p->mediaSize(), 31) << name;
    EXPECT_EQ(p->propertyForKey("paperName"), Value(name));
    EXPECT_EQ(p->reason(), "Missing printer with 6x8 media");
  }
  auto p = WENDRO_PrintPage_DNP::make();
  p->configureNamedPaper("no such paper");
  EXPECT_EQ(p->multicut(), 0);
  EXPECT_EQ(p->mediaSize(), 0);
}

TEST_F(DnpPage, SelectionsOverTheMediaList) {
  // Without a printer the layouts of the page's media are offered; qualities and overcoats are none.
  auto p = WENDRO_PrintPage_DNP::make();
  p->setMediaSize(31);
  p->setMulticut(4);
  auto modes = p->availableMulticutModes();
  ASSERT_TRUE(modes);
  EXPECT_EQ(*modes, dnp_multicutModesForMedia(31));
  auto pos = std::distance(modes->begin(), modes->find(4));
  EXPECT_EQ(p->selectedPaperIndex().asUInt(), static_cast<uint64_t>(pos));
  p->setSelectedPaperIndex(Value(uint64_t{0}));
  EXPECT_EQ(p->multicut(), static_cast<int32_t>(*modes->begin()));
  p->setSelectedPaperIndex(Value(uint64_t{modes->size()}));
  EXPECT_EQ(p->multicut(), static_cast<int32_t>(*modes->begin()));
  EXPECT_FALSE(p->availablePrintQualities());
  EXPECT_TRUE(p->printQualityNames().empty());
  EXPECT_EQ(p->selectedOvercoatIndex().asUInt(), static_cast<uint64_t>(INT64_MAX));
  p->setSelectedOvercoatIndex(Value(uint64_t{0}));
  EXPECT_EQ(p->overcoat(), 0);
}

// ---------------------------------------------------------------------------------------------------
// Ink planes

namespace {

// A bitmap of w x h pixels, 8 bits, with `components` bytes per pixel and `pad` spare bytes per row;
// pixel (x, y) has red x + 10y, green 100 + x, blue 200 + y, at offset `o` within the pixel.
Data bitmap(size_t w, size_t h, size_t components, size_t o, size_t pad) {
  size_t bpr = w * components + pad;
  Data d(bpr * h, 0xEE);
  for (size_t y = 0; y < h; ++y)
    for (size_t x = 0; x < w; ++x) {
      uint8_t* p = d.data() + y * bpr + x * components + o;
      p[0] = static_cast<uint8_t>(x + 10 * y);
      p[1] = static_cast<uint8_t>(100 + x);
      p[2] = static_cast<uint8_t>(200 + y);
    }
  return d;
}

}  // namespace

TEST(YMCDataPlanes, HeaderAndPaletteBytes) {
  YMCDataPlanes::Geometry g{1920, 4872, 1844, {300, 600}};
  Data t = YMCDataPlanes::planeTemplate(g);
  ASSERT_EQ(t.size(), 1088u + 1920u * 4872u);
  EXPECT_EQ(t[0], 'B');
  EXPECT_EQ(t[1], 'M');
  EXPECT_EQ(le32(t, 2), t.size());
  EXPECT_EQ(le32(t, 6), 0u);
  EXPECT_EQ(le32(t, 10), 1088u);
  EXPECT_EQ(le32(t, 14), 40u);
  EXPECT_EQ(le32(t, 18), 1920u);
  EXPECT_EQ(le32(t, 22), 4872u);
  EXPECT_EQ(t[26] | t[27] << 8, 1);
  EXPECT_EQ(t[28] | t[29] << 8, 8);
  EXPECT_EQ(le32(t, 30), 0u);
  EXPECT_EQ(le32(t, 34), 1920u * 4872u);
  EXPECT_EQ(le32(t, 38), 11811u);
  EXPECT_EQ(le32(t, 42), 23622u);
  EXPECT_EQ(le32(t, 46), 256u);
  EXPECT_EQ(le32(t, 50), 0u);
  for (int k = 0; k < 256; ++k) {
    const uint8_t v = k == 255 ? 0 : static_cast<uint8_t>(255 - k);
    ASSERT_EQ(t[54 + 4 * k], v) << k;
    ASSERT_EQ(t[55 + 4 * k], v) << k;
    ASSERT_EQ(t[56 + 4 * k], v) << k;
    ASSERT_EQ(t[57 + 4 * k], 0) << k;
  }
  for (size_t i = 1078; i < 1088; ++i) EXPECT_EQ(t[i], 0) << i;
  EXPECT_TRUE(std::all_of(t.begin() + 1088, t.end(), [](uint8_t b) { return b == 255; }));
}

TEST(YMCDataPlanes, PixelsCentredBottomRowFirstForEveryLayout) {
  const size_t W = 12, H = 6, w = 8;
  struct Case {
    size_t components, offset, pad, height;
    uint32_t alpha;
  };
  // RGB; RGBX (filler last); XRGB (alpha first, never copied); padded rows; a bitmap three rows short
  // of the sheet; a bitmap taller than the sheet.
  for (const Case& c : {Case{3, 0, 0, H, 0}, Case{4, 0, 0, H, 5}, Case{4, 1, 0, H, 4}, Case{4, 1, 8, H, 2},
                        Case{3, 0, 4, H - 3, 0}, Case{4, 0, 0, H + 2, 1}}) {
    SCOPED_TRACE(testing::Message() << c.components << " components, alpha " << c.alpha << ", " << c.height << " rows");
    Data px = bitmap(w, c.height, c.components, c.offset, c.pad);
    YMCDataPlanes::Raster r{w, c.height, w * c.components + c.pad, 8, c.components, c.alpha, &px};
    auto planes = YMCDataPlanes::build({W, H, 8, {300, 300}}, r, 0);
    ASSERT_TRUE(planes);
    ASSERT_EQ(planes->size(), 3u);
    const size_t rows = std::min(c.height, H);
    int wrong = 0;
    for (size_t d = 0; d < H; ++d)
      for (size_t x = 0; x < W; ++x) {
        const size_t i = 1088 + d * W + x;
        const bool inside = d < rows && x >= 2 && x < 2 + w;
        const size_t bx = x - 2, by = rows - 1 - d;  // the bitmap's column and row (top row 0)
        const uint8_t cy = inside ? static_cast<uint8_t>(bx + 10 * by) : 255;
        const uint8_t mg = inside ? static_cast<uint8_t>(100 + bx) : 255;
        const uint8_t ye = inside ? static_cast<uint8_t>(200 + by) : 255;
        wrong += (*planes)[0][i] != ye || (*planes)[1][i] != mg || (*planes)[2][i] != cy;
      }
    EXPECT_EQ(wrong, 0);
  }
}

TEST(YMCDataPlanes, WideBitmapsBlankPlanesAndRefusedLayouts) {
  // Wider than the head: its middle W pixels.
  Data px = bitmap(16, 2, 3, 0, 0);
  auto planes = YMCDataPlanes::build({12, 2, 12, {300, 300}}, {16, 2, 48, 8, 3, 0, &px}, 3);
  ASSERT_TRUE(planes);
  ASSERT_EQ(planes->size(), 6u);
  EXPECT_EQ((*planes)[2][1088 + 12], 2);       // stored row 1 is the top row; its column 2 first
  EXPECT_EQ((*planes)[2][1088 + 12 + 11], 13);
  const Data blank = YMCDataPlanes::planeTemplate({12, 2, 12, {300, 300}});
  for (size_t i = 3; i < 6; ++i) EXPECT_EQ((*planes)[i], blank);

  // Layouts it cannot read are refused, not read past their rows.
  Data rgb = bitmap(4, 2, 3, 0, 0), rgba = bitmap(4, 2, 4, 0, 0);
  for (const YMCDataPlanes::Raster& r : {
           YMCDataPlanes::Raster{4, 2, 12, 16, 3, 0, &rgb},  // 16 bits
           YMCDataPlanes::Raster{4, 2, 16, 8, 4, 7, &rgba},  // alpha only
           YMCDataPlanes::Raster{4, 2, 16, 8, 4, 9, &rgba},  // unknown alpha kind
           YMCDataPlanes::Raster{4, 2, 12, 8, 3, 5, &rgb},   // a filler in three components
           YMCDataPlanes::Raster{4, 2, 8, 8, 4, 5, &rgba},   // rows shorter than their pixels
           YMCDataPlanes::Raster{4, 3, 12, 8, 3, 0, &rgb},   // fewer bytes than rows
           YMCDataPlanes::Raster{4, 2, 12, 8, 3, 0, nullptr},
       })
    EXPECT_FALSE(YMCDataPlanes::build({8, 4, 4, {300, 300}}, r, 0));
  Data none;
  EXPECT_FALSE(YMCDataPlanes::build({8, 2, 4, {300, 300}}, {4, 2, 12, 8, 3, 0, &none}, 0));
}

// ---------------------------------------------------------------------------------------------------
// On a printer

#include "DnpDriverFixture.h"

using DnpPageOnPrinter = DnpDriverFixture;

TEST_F(DnpPageOnPrinter, ResolutionListsAndSelectionsFollowThePrinter) {
  auto ds620 = attachModel("DS620", "SN620");
  auto qw410 = attachModel("QW410", "SN410");
  ASSERT_TRUE(ds620.printer && qw410.printer);
  readIdentity(ds620.printer);

  auto p = WENDRO_PrintPage_DNP::make();
  ds620.printer->configurePrintPage(p);  // the loaded 6x8 media and its default layout
  EXPECT_EQ(p->mediaSize(), 31);
  p->setMulticut(4);
  p->setQuality(10);
  p->setPrinter(ds620.printer);
  EXPECT_TRUE(p->hiRes());
  EXPECT_EQ(p->outputSize(), (zelo::Size{1844, 4872}));
  EXPECT_EQ(p->outputResolution(), (zelo::Size{300, 600}));
  EXPECT_EQ(p->headWidth(), 1920u);
  EXPECT_FALSE(p->supportsDecurl());

  ds620.printer->setMulticutModes(WENDRO_USBPrinter::IndexSet{2, 4, 12});
  EXPECT_EQ(p->selectedPaperIndex().asUInt(), 1u);
  int announced = 0;
  auto token = zelo::observe(*p, "selectedPaperIndex", [&](const zelo::Change&) { ++announced; });
  p->setSelectedPaperIndex(Value(uint64_t{2}));
  EXPECT_EQ(p->multicut(), 12);
  EXPECT_EQ(announced, 1);
  p->setSelectedPaperIndex(Value(uint64_t{3}));
  EXPECT_EQ(p->multicut(), 12);
  EXPECT_EQ(p->printQualityNames(), (std::vector<std::string>{"High Speed", "High Quality"}));
  p->setSelectedPrintQualityIndex(Value(uint64_t{0}));
  EXPECT_EQ(p->quality(), 0);

  // A QW410 has no 600 dpi; a page of the old QW410 code decurls on any printer.
  p->setQuality(30);
  p->setPrinter(qw410.printer);
  EXPECT_FALSE(p->hiRes());
  EXPECT_EQ(p->outputResolution(), (zelo::Size{300, 300}));
  EXPECT_TRUE(p->supportsDecurl());
  p->setPrinter(nullptr);
  EXPECT_FALSE(p->supportsDecurl());
  p->setPrinterModel(58);
  EXPECT_TRUE(p->supportsDecurl());
}

// ---------------------------------------------------------------------------------------------------
// Composition into the frames of a multicut sheet

namespace {

Url solid(const fs::path& dir, const std::string& name, uint8_t r, uint8_t g, uint8_t b) {
  Data rgb(300 * 200 * 3);
  for (size_t i = 0; i < rgb.size(); i += 3) {
    rgb[i] = r;
    rgb[i + 1] = g;
    rgb[i + 2] = b;
  }
  std::string error;
  EXPECT_TRUE(emu::writeRgbPng((dir / name).string(), 300, 200, rgb, &error)) << error;
  return Url::fileURLWithPath((dir / name).string());
}

// The colour of the bitmap's row (top row 0) in its middle column, within 2 of each component.
::testing::AssertionResult rowIs(const zelo::Bitmap& b, size_t row, std::array<int, 3> rgb) {
  const uint8_t* p = b.row(row) + (b.width / 2) * b.components;
  for (int i = 0; i < 3; ++i)
    if (std::abs(p[i] - rgb[i]) > 2)
      return ::testing::AssertionFailure() << "row " << row << ": " << int(p[0]) << ", " << int(p[1]) << ", " << int(p[2]);
  return ::testing::AssertionSuccess();
}

}  // namespace

TEST_F(DnpPage, ImagesFillTheFramesOfTheirSheet) {
  const Url red = solid(dir, "red.png", 255, 0, 0), blue = solid(dir, "blue.png", 0, 0, 255),
            green = solid(dir, "green.png", 0, 255, 0);
  auto p = WENDRO_PrintPage_DNP::make();
  p->setMediaSize(31);
  p->setMulticut(12);  // two 6x4 prints, 18 white rows between them
  for (const auto& images : {std::vector<Url>{red, blue}, std::vector<Url>{red, blue, green}}) {
    p->setInputImages(images);
    auto b = p->imageRaster();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->width, 1844u);
    EXPECT_EQ(b->height, 2498u);
    // The first frame lies at the bottom of the sheet.
    EXPECT_TRUE(rowIs(*b, 0, {0, 0, 255}));
    EXPECT_TRUE(rowIs(*b, 1239, {0, 0, 255}));
    EXPECT_TRUE(rowIs(*b, 1240, {255, 255, 255}));
    EXPECT_TRUE(rowIs(*b, 1257, {255, 255, 255}));
    EXPECT_TRUE(rowIs(*b, 1258, {255, 0, 0}));
    EXPECT_TRUE(rowIs(*b, 2497, {255, 0, 0}));
  }
  // One image fills the whole sheet, band included.
  p->setInputImages(std::vector<Url>{green});
  auto one = p->imageRaster();
  ASSERT_TRUE(one);
  EXPECT_EQ(one->height, 2498u);
  EXPECT_TRUE(rowIs(*one, 1248, {0, 255, 0}));
  // A frame whose image cannot be read fails the whole sheet; so does a sheet without images.
  p->setInputImages(std::vector<Url>{red, Url::fileURLWithPath((dir / "missing.png").string())});
  EXPECT_FALSE(p->imageRaster());
  p->setInputImages(std::vector<Url>{});
  EXPECT_FALSE(p->imageRaster());
  // A page without a layout is shown as a preview only.
  p->setMulticut(0);
  p->setInputImages(std::vector<Url>{green});
  WENDRO_ImageOptions preview{{kImageIsPreview, zelo::archive::Object(Value(true))},
                              {kImageOutputSize, zelo::archive::Object(std::string("{300, 200}"))}};
  EXPECT_TRUE(p->imagePreProcessWithOptions(&preview));
  EXPECT_FALSE(p->imagePreProcessWithOptions(nullptr));
}

TEST_F(DnpPage, InkPlanesOfARenderedSheet) {
  auto p = WENDRO_PrintPage_DNP::make();
  p->setMulticut(2);  // 1844 x 1240 on a 1920-pixel head
  p->setInputImages(std::vector<Url>{solid(dir, "red.png", 255, 0, 0)});
  p->setOvercoatBackside(true);
  auto planes = p->YMCDataPlanes();
  ASSERT_TRUE(planes);
  ASSERT_EQ(planes->size(), 6u);
  const Data blank = YMCDataPlanes::planeTemplate({1920, 1240, 1844, {300, 300}});
  for (size_t i = 0; i < 6; ++i) ASSERT_EQ((*planes)[i].size(), 1088u + 1920u * 1240u);
  for (size_t i = 3; i < 6; ++i) EXPECT_EQ((*planes)[i], blank);
  EXPECT_TRUE(std::equal(blank.begin(), blank.begin() + 1088, (*planes)[0].begin()));
  int wrong = 0;
  for (size_t row = 0; row < 1240; row += 61)
    for (size_t x = 0; x < 1920; ++x) {
      const size_t i = 1088 + row * 1920 + x;
      const bool inside = x >= 38 && x < 1882;
      wrong += (*planes)[2][i] != 255;                      // cyan: the red component
      wrong += (*planes)[1][i] != (inside ? 0 : 255);       // magenta: green
      wrong += (*planes)[0][i] != (inside ? 0 : 255);       // yellow: blue
    }
  EXPECT_EQ(wrong, 0);

  p->setInputImages(std::vector<Url>{Url::fileURLWithPath((dir / "missing.png").string())});
  EXPECT_FALSE(p->YMCDataPlanes());
}

TEST_F(DnpPage, TransparentPartsOfAPicturePrintAsPaperWhateverTheGravity) {
  // A clear picture prints nothing; half-clear red is red over paper: full red, half green and blue.
  struct Case {
    const char* what;
    Url image;
    int cyan, magenta, yellow;
  };
  const Case cases[] = {
      {"clear", writeClearPhoto(dir, "clear.png", 600, 400, 0, 0, 0, 0), 255, 255, 255},
      {"half-clear red", writeClearPhoto(dir, "half.png", 600, 400, 255, 0, 0, 128), 255, 188, 188},
  };
  for (const Case& c : cases)
    for (const char* gravity : {kCAGravityResizeAspectFill, kCAGravityResizeAspect}) {
      SCOPED_TRACE(std::string(c.what) + ", " + gravity);
      auto p = WENDRO_PrintPage_DNP::make();
      p->setMulticut(2);  // 1844 x 1240 on a 1920-pixel head
      p->setImageGravity(std::string(gravity));
      p->setInputImages(std::vector<Url>{c.image});
      auto planes = p->YMCDataPlanes();
      ASSERT_TRUE(planes);
      int wrong = 0;
      for (size_t row = 10; row < 1230; row += 97)
        for (size_t x = 38; x < 1882; x += 7) {
          const size_t i = 1088 + row * 1920 + x;
          wrong += std::abs((*planes)[2][i] - c.cyan) > 4;
          wrong += std::abs((*planes)[1][i] - c.magenta) > 4;
          wrong += std::abs((*planes)[0][i] - c.yellow) > 4;
        }
      EXPECT_EQ(wrong, 0) << "middle: " << int((*planes)[2][1088 + 620 * 1920 + 960]) << ", "
                          << int((*planes)[1][1088 + 620 * 1920 + 960]) << ", " << int((*planes)[0][1088 + 620 * 1920 + 960]);
    }
}
