// The family's tables, each checked whole against a fixture transcribed here from the printers'
// description (not from the code that holds them): one table-driven test a table.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <tuple>

#include "MitsuFixture.h"
#include "emulators/PngFile.h"

namespace {

// Makes a printer on IOKit object 0, the null object, so there is no device behind it. That is
// enough for tests that ask for texts worked out from codes they pass in or set.
std::shared_ptr<WENDRO_USBPrinterMitsu1> barePrinter() {
  return WENDRO_USBPrinter::makeWithIOKitObject<WENDRO_USBPrinterMitsu1>(0);
}

}  // namespace

// All 256 codes are tried, so the gaps are checked as well as the entries. A code without a text
// gives its number in unpadded hexadecimal: 36 becomes "Unknown Error: 24". The free function and
// the printer's method must agree on each.
TEST(MitsuTableCheck, CPD70DWAndCPD80DWErrorTexts) {
  const std::map<int, const char*> texts = {
      {0, "Idle"},
      {1, "Scrap Box Missing"},
      {2, "Ribbon Missing"},
      {3, "Paper Missing"},
      {4, "Paper/Ribbon Missing"},
      {5, "Ribbon End"},
      {6, "Ribbon Error"},
      {7, "ImageData/Media MisMatch"},
      {8, "Paper End"},
      {9, "Ribbon End"},
      {10, "Cover Open"},
      {11, "Cover Open During Printing"},
      {12, "Lost Power During Printing"},
      {13, "Ribbon Mark Not Detected"},
      {14, "Ribbon Skipped (1)"},
      {15, "Ribbon Skipped (2)"},
      {16, "Ribbon Stuck to Paper"},
      {32, "Paper Jam (110)"},
      {33, "Paper Jam (111)"},
      {34, "Paper Jam (115)"},
      {35, "Paper Jam (120)"},
      {37, "Paper Jam (210)"},
      {38, "Paper Jam (310)"},
      {39, "Paper Jam (311)"},
      {40, "Paper Jam (315)"},
      {41, "Paper Jam (320)"},
      {48, "Mechanical Error (200)"},
      {49, "Mechanical Error (210)"},
      {50, "Mechanical Error (213)"},
      {51, "Mechanical Error (400)"},
      {52, "Mechanical Error (410)"},
      {54, "Mechanical Error (425)"},
      {55, "Mechanical Error (205)"},
      {58, "RFID Read Error"},
      {59, "FLASH Read Error"},
      {60, "EEPROM Read Error"},
      {61, "Preheat Timeout Error"},
      {62, "MDA State Error"},
      {63, "Power Fan Locked Error"},
  };
  // A std::map silently drops a repeated key, so the count catches a code typed twice in the list.
  ASSERT_EQ(texts.size(), 39u);
  auto printer = barePrinter();
  // The counter is an int because a uint8_t would wrap from 255 to 0 and never end the loop.
  for (int code = 0; code < 256; ++code) {
    auto it = texts.find(code);
    const std::string expected = it != texts.end() ? it->second : zelo::Format("Unknown Error: %x", unsigned(code));
    EXPECT_EQ(mitsu1_stringForErrorCode(uint8_t(code)), expected) << code;
    EXPECT_EQ(printer->stringForErrorCode(uint8_t(code)), expected) << code;
  }
}

// Codes 0 to 16 read as in the CP-D70DW and CP-D80DW table; from 32 on many texts differ, so the
// two tables can't be merged. Code 33, for one, is a paper jam there and a ribbon message here.
TEST(MitsuTableCheck, CPD90DWErrorTexts) {
  std::map<int, std::string> texts = {
      {0, "Idle"},
      {1, "Scrap Box Missing"},
      {2, "Ribbon Missing"},
      {3, "Paper Missing"},
      {4, "Paper/Ribbon Missing"},
      {5, "Ribbon End"},
      {6, "Ribbon Error"},
      {7, "ImageData/Media MisMatch"},
      {8, "Paper End"},
      {9, "Ribbon End"},
      {10, "Cover Open"},
      {11, "Cover Open During Printing"},
      {12, "Lost Power During Printing"},
      {13, "Ribbon Mark Not Detected"},
      {14, "Ribbon Skipped (1)"},
      {15, "Ribbon Skipped (2)"},
      {16, "Ribbon Stuck to Paper"},
      {32, "Paper Jam (110)"},
      {33, "End or Unknown Ribbon..."},
      {34, "End of Paper..."},
      {35, "Mismatch between ribbon and image size..."},
      {37, "Paper Jam (210)"},
      {38, "Illegal/MisMatch Ribbon ???"},
      {39, "Paper Jam (311)"},
      {40, "Missing paper scrap bin ???"},
      {41, "Door Open???"},
  };
  // These 13 codes share one text that differs only in the number, so they are filled in by a
  // loop, which is why the map is not const.
  for (int code : {48, 49, 50, 51, 52, 54, 55, 58, 59, 60, 61, 62, 63})
    texts[code] = zelo::Format("Load Paper (0x0%02x) !!!", unsigned(code));
  // Pins the format by hand: 50 is hexadecimal 32, and the zero in the format itself makes it
  // "0x032". Without this, a slip in the format above could go unnoticed.
  EXPECT_EQ(texts[50], "Load Paper (0x032) !!!");
  for (int code = 0; code < 256; ++code) {
    auto it = texts.find(code);
    const std::string expected = it != texts.end() ? it->second : zelo::Format("Unknown Error: %x", unsigned(code));
    EXPECT_EQ(mitsu90_stringForErrorCode(uint8_t(code)), expected) << code;
  }
}

// Status codes come in one-byte and two-byte forms that must not be confused: 0x50 is "Cutting",
// while 0x5000 has no text and gives "code=5000;err=0;sleep=0".
TEST(MitsuTableCheck, StateTexts) {
  const std::map<unsigned, const char*> texts = {
      {0x00, "Idle"},
      {0x20, "Printing"},
      {0x30, "Loading Media"},
      {0x50, "Cutting"},
      {0x80, "Initializing"},
      {0x5010, "Initializing"},
      {0x5021, "Initializing Yellow"},
      {0x5022, "Printing Yellow"},
      {0x5023, "Initializing Magenta"},
      {0x5024, "Printing Magenta"},
      {0x5025, "Initializing Cyan"},
      {0x5026, "Printing Cyan"},
      {0x5027, "Initializing Overcoat"},
      {0x5028, "Printing Overcoat"},
      {0x502F, "Ejecting Print"},
      {0x5030, "Rewinding Ink Ribbon"},
      {0x5038, "Return to Standby"},
      {0x8000, "Initializing"},
      {0x8010, "Feeding for Cut"},
      {0x8015, "Initializing Ribbon"},
      {0x8020, "Printer starting up"},
  };
  ASSERT_EQ(texts.size(), 21u);
  auto printer = barePrinter();
  // The fallback text includes the error code and the sleep value, so both are fixed at 0 to make
  // it predictable.
  printer->setLowPower(0);
  printer->setErrorCode(0);
  std::vector<unsigned> codes;
  // Zero is left out here and checked on its own at the end. With the two ranges of 256 below, 767
  // codes are tried.
  for (unsigned c = 1; c < 0x100; ++c) codes.push_back(c);
  for (unsigned base : {0x5000u, 0x8000u})
    for (unsigned c = base; c < base + 0x100; ++c) codes.push_back(c);
  for (unsigned code : codes) {
    printer->setStatusCode(uint16_t(code));
    auto it = texts.find(code);
    const std::string expected = it != texts.end() ? it->second : zelo::Format("code=%x;err=0;sleep=0", code);
    // Stops at the first mismatch, with the code in hexadecimal, because one wrong rule would
    // otherwise fail hundreds of times.
    if (printer->statusString() != expected) {
      ADD_FAILURE() << std::hex << code << ": " << printer->statusString() << " != " << expected;
      break;
    }
  }
  printer->setStatusCode(0);
  EXPECT_EQ(printer->statusString(), "Idle");
  // Lets anything the setters queued run while the printer still exists.
  dispatch::settle(0.05);
}

// The three lookups are not inverses of each other. Layout 1024 needs media 5, but the default
// layout of media 5 is 2048; layout 5 can be cut from media 2, yet its media code is 15.
TEST(MitsuTableCheck, MediaOfLayoutsDefaultLayoutsAndLayoutsOfMedia) {
  const std::map<int, const char*> names = {{1, "5 x 3.5"}, {2, "6 x 4"}, {4, "5 x 7"}, {5, "6 x 9"}, {15, "6 x 8"}};
  const std::map<uint64_t, int> mediaOfLayout = {{16, 1}, {32, 4}, {64, 4}, {128, 2}, {1024, 5}, {2048, 5}};
  const std::map<int, uint64_t> defaultLayout = {{1, 16}, {2, 128}, {4, 64}, {5, 2048}};
  // The layouts of the 6 x 8 roll, which also serve for codes 0 and 255. Other unlisted codes have
  // no set at all, which is not the same as an empty one.
  const mitsu::IndexSet roll = {5, 128, 1, 256, 512, 4232, 6036};
  const std::map<int, mitsu::IndexSet> layoutsOfMedia = {{0, roll}, {15, roll}, {255, roll}, {1, {16}}, {2, {128, 5}},
                                                         {4, {16, 32, 64}}, {5, {5, 128, 1, 256, 512, 1024, 2048}}};
  for (int code = 0; code < 256; ++code) {
    SCOPED_TRACE(code);
    // The two name lookups treat an unlisted code differently: this one answers "unknown media",
    // the page's one answers with no value.
    EXPECT_EQ(mitsu1_nameForMediaCode(uint8_t(code)), names.contains(code) ? names.at(code) : "unknown media");
    EXPECT_EQ(WENDRO_PrintPageMitsu1::mediaNameForCode(uint8_t(code)),
              names.contains(code) ? std::optional<std::string>(names.at(code)) : std::nullopt);
    // Any code without a default of its own gets 512, and that includes 15.
    EXPECT_EQ(mitsu_defaultMulticutForMedia(uint8_t(code)), defaultLayout.contains(code) ? defaultLayout.at(code) : 512);
    EXPECT_EQ(mitsu_multicutModesForMedia(uint8_t(code)),
              layoutsOfMedia.contains(code) ? std::optional<mitsu::IndexSet>(layoutsOfMedia.at(code)) : std::nullopt);
  }
  // Takes in the known layouts plus 0 and 7, which are in no table; these fall back to media 15
  // like the layouts that have no entry.
  for (uint64_t m : {0, 1, 5, 16, 32, 64, 128, 256, 512, 1024, 2048, 4232, 6036, 7})
    EXPECT_EQ(mitsu_mediaCodeForMultiCut(m), mediaOfLayout.contains(m) ? mediaOfLayout.at(m) : 15) << m;
}

// Names, paper-name suffixes and print sizes of every layout, by the page's old printer code.
TEST(MitsuTableCheck, Layouts) {
  // A null name means the description prints "(null)". That is not the same as an unknown layout:
  // 1024 has no name but has a size and a suffix, while 0 and 3 have no name, no suffix and no
  // rows.
  struct Row {
    uint64_t multicut;
    const char* name;
    std::vector<const char*> suffixes;
    uint64_t width57, width, rows57, rows;
  };
  const Row rows[] = {
      {1, "6 x 4 (x2)", {"2-4x6"}, 1852, 1864, 2488, 2730},
      {5, "6 x 2 (x2)", {"2-2x6"}, 1852, 1864, 1226, 1228},
      {16, "5 x 3.5", {"35x5"}, 1550, 1864, 1076, 1076},
      {32, "5 x 5", {"5x5"}, 1550, 1568, 1527, 1524},
      {64, "5 x 7", {"5x7"}, 1550, 1568, 2128, 2128},
      {128, "6 x 4", {"4x6", "6x4"}, 1852, 1864, 1226, 1228},
      {256, "6 x 6", {"6x6"}, 1852, 1864, 1827, 1820},
      {512, "6 x 8", {"6x8"}, 1852, 1864, 2428, 2422},
      {1024, nullptr, {"6x8.5"}, 1852, 1864, 2568, 2568},
      {2048, "6 x 9", {"6x9"}, 1852, 1864, 2729, 2729},
      {4232, "6 x 14 Panorama", {"6x14"}, 1852, 1864, 4232, 4232},
      {6036, "6 x 20 Panorama", {"6x20"}, 1852, 1864, 6036, 6036},
      {0, nullptr, {}, 1852, 1864, 0, 0},
      {3, nullptr, {}, 1852, 1864, 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.multicut);
    auto page = WENDRO_PrintPageMitsu1::make();
    page->setMediaSize(15);
    page->setMulticut(r.multicut);
    // One page is used for all four codes, so this also shows that the size follows the current
    // code and is not fixed when the layout is set.
    for (uint64_t code : {uint64_t(57), uint64_t(47), uint64_t(56), WENDRO_PrinterModelAny}) {
      page->setPrinterModel(code);
      EXPECT_EQ(page->pixelsWide(), code == 57 ? r.width57 : r.width) << code;
      EXPECT_EQ(page->pixelsHigh(), code == 57 ? r.rows57 : r.rows) << code;
    }
    // No model is required, so the text opens with "Any Printer" whatever the old printer code
    // was. Quality and overcoat are left at their defaults, which read "Fine" and "Glossy".
    EXPECT_EQ(page->description(), zelo::Format("%@ %@, %@, %@\n( %@ media )", "Any Printer",
                                                r.name ? std::string(r.name) : std::string("(null)"), "Fine", "Glossy",
                                                "6 x 8"));
    // Layout 128 answers to both 4x6 and 6x4. The suffix "2-4x6" must win over the "4x6" inside
    // it.
    for (const char* suffix : r.suffixes) {
      auto named = WENDRO_PrintPageMitsu1::make();
      named->configureNamedPaper(std::string("PrinterCut") + suffix);
      EXPECT_EQ(named->multicut(), r.multicut) << suffix;
    }
  }
}

// Quality names fall back to "Automatic", as with 10, the value an old-format job's printing mode
// 2 gives; overcoats have no such fallback and print "(null)". All 24 pairs are tried, to show
// that neither setting affects the other's name.
TEST(MitsuTableCheck, QualityAndOvercoatNames) {
  const std::pair<uint8_t, const char*> qualities[] = {{0, "Fine"}, {3, "Super Fine"}, {4, "Ultra Fine"},
                                                       {1, "Automatic"}, {10, "Automatic"}, {255, "Automatic"}};
  const std::pair<uint8_t, const char*> overcoats[] = {{0, "Glossy"}, {2, "Matte"}, {1, "(null)"}, {255, "(null)"}};
  for (auto [q, qname] : qualities)
    for (auto [o, oname] : overcoats) {
      auto page = WENDRO_PrintPageMitsu1::make();
      page->setMediaSize(2);
      page->setMulticut(128);
      page->setQuality(q);
      page->setOvercoat(o);
      EXPECT_EQ(page->description(), zelo::Format("%@ %@, %@, %@\n( %@ media )", "Any Printer", "6 x 4", qname, oname, "6 x 4"))
          << int(q) << " " << int(o);
    }
}

// The media and layout an old-format job gets from its printer code, media type and cut, and whether
// its page can ever print: one that no model it may go to can print fails at once with its reason.
TEST_F(MitsuFixture, OldFormatMediaAndLayoutTables) {
  // Media code by printer code and media type 1 to 5 (0 for any other type).
  const std::map<int, std::vector<int>> media = {{47, {1, 2, 4, 15, 5}}, {57, {1, 2, 4, 15, 5}}, {56, {4, 15, 0, 0, 0}}};
  // Layout by printer code and media code, for cuts 1 to 6 and then any other cut.
  std::map<std::pair<int, int>, std::vector<uint64_t>> layouts = {
      {{56, 4}, {32, 64, 0, 0, 0, 0, 0}},
      {{56, 15}, {256, 512, 128, 1, 256, 256, 256}},
      {{57, 1}, {16, 16, 16, 16, 16, 16, 16}},
      {{57, 2}, {128, 1, 128, 128, 128, 128, 128}},
      {{57, 4}, {32, 64, 64, 64, 64, 64, 64}},
      {{57, 5}, {256, 512, 1024, 2048, 256, 256, 256}},
      {{57, 15}, {256, 512, 128, 1, 4232, 6036, 256}},
  };
  // Code 47's layouts are ours to choose: code 57's for the same media and cut.
  for (int m : {1, 2, 4, 5, 15}) layouts[{47, m}] = layouts.at({57, m});
  zelo::Data rgb(4 * 4 * 3, 200);
  ASSERT_TRUE(emu::writeRgbPng((home / "old.png").string(), 4, 4, rgb));
  // Counts the jobs that reach the end of the loop body, so that a page wrongly skipped can't pass
  // unseen.
  int checked = 0;
  for (int printer : {47, 56, 57, 54})
    for (int type : {1, 2, 3, 4, 5, 6})
      for (int cut : {1, 2, 3, 4, 5, 6, 7}) {
        SCOPED_TRACE(zelo::Format("printer %d, media type %d, cut %d", printer, type, cut));
        zelo::Value job = zelo::Value::dict();
        job.set("printer", printer);
        job.set("inputImages", zelo::Value(zelo::Value::Array{zelo::Value("old.png")}));
        zelo::Value settings = zelo::Value::dict();
        settings.set("mediaType", type);
        settings.set("cutInHalf", cut);
        job.set("mediaSettings", settings);
        // Each pass overwrites the same file, so a job must be read before the next one is
        // written. The image lies beside it under the bare name the job uses.
        const std::string path = (home / "old.plist").string();
        ASSERT_TRUE(zelo::writePlistFile(job, path, zelo::PlistFormat::XML));
        auto page = std::dynamic_pointer_cast<WENDRO_PrintPageMitsu1>(
            WENDRO_PrintPage::printPageForOldZelo(zelo::Url::fileURLWithPath(path)));
        // Code 54 is in no media table. Such a job must not produce a Mitsubishi page at all,
        // unlike a Mitsubishi job with a bad media type, which gives a page that carries a reason.
        if (!media.contains(printer)) {
          EXPECT_FALSE(page) << "not a Mitsubishi job";
          continue;
        }
        ASSERT_TRUE(page);
        // Media types start at 1 and the list at 0. Type 6 lies past its end and counts as media
        // 0.
        const int m = type <= 5 ? media.at(printer)[type - 1] : 0;
        EXPECT_EQ(page->mediaSize(), m);
        // A layout can be missing in two ways: no row for the media, or a 0 in the row. For code
        // 56, type 1 gives media 4, and cut 3 reads the third entry of {32, 64, 0, ...}, so the
        // layout is 0 although the media is valid.
        auto row = layouts.find({printer, m});
        const uint64_t multicut = row == layouts.end() ? 0 : row->second[cut - 1];
        EXPECT_EQ(page->multicut(), multicut);
        // The CP-D70DW cuts no panorama; each model cuts every other layout its code gives.
        std::optional<std::string> never;
        // The reason stored when the job was read is the one given, not the "has no print size"
        // text that a page set to layout 0 by hand gives.
        if (multicut == 0) never = "Unsupported Printer/Media";
        else if (printer == 47 && (multicut == 4232 || multicut == 6036))
          never = zelo::Format("No Mitsu CP-D70DW [BETA-may not work] cuts the layout %@",
                               multicut == 4232 ? "6 x 14 Panorama" : "6 x 20 Panorama");
        // No value here means that some model could print the page, so it may wait for a printer.
        EXPECT_EQ(page->reasonNoPrinterCanEverPrint(), never);
        if (multicut == 0) {
          EXPECT_EQ(page->reason(), "Unsupported Printer/Media");
          EXPECT_EQ(page->pixelsHigh(), 0u);
        }
        ++checked;
      }
  // Three Mitsubishi codes, six media types and seven cuts make 126 jobs; the 42 for code 54 leave
  // the loop before the count.
  EXPECT_EQ(checked, 3 * 6 * 7);
}
