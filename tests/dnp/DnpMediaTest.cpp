/*
 * Checks the DNP lookup functions against fixed tables of expected answers, with no printer and no
 * state shared between tests. The lookups form a chain: a printer's text answer gives a media
 * code, the media code gives a set of multicut codes, and those give sheet sizes and display
 * names. Model names enter the same chain one step earlier, through the set of media they take.
 * The last test runs it backwards, from a wanted sheet size to a multicut code. Unknown input has
 * a fixed answer too, such as 0, an empty name or an empty set, and the tests pin that as firmly
 * as the good answers.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "dnp/dnp-photo.h"
#include "tests/dnp/DnpPrinting.h"

using dnp::IndexSet;
using dnp::Size;
using Names = std::vector<std::string>;

TEST(DnpMulticut, SheetsNamesAndMedia) {
  struct Case {
    int32_t code;
    const char* name;
    Size size;
    int32_t media;
  };
  // Codes 64 and 65 have a sheet size but no name and no media, so an empty name alone does not
  // mean that a code is undefined. Layouts may share a size: 2 and 66 are both 1844 x 1240 on
  // media 30 and differ here only in name.
  const Case cases[] = {
      {1, "5 x 3.5", {1548, 1088}, 20},
      {2, "6 x 4", {1844, 1240}, 30},
      {5, "6 x 9", {1844, 2740}, 40},
      {7, "8 x 12", {2448, 3636}, 51},
      {12, "6 x 4 (x2)", {1844, 2498}, 31},
      {19, "(8 x 8) + (8 x 4)", {2448, 3702}, 51},
      {20, "8 x 4 (x3)", {2448, 3768}, 51},
      {28, "8 x 4 (x3)", {2448, 3702}, 51},
      {21, "8 x A4Length", {2448, 3544}, 51},
      {25, "8 x 10.5", {2448, 3186}, 51},
      {26, "8 x 10.75", {2448, 3186}, 51},
      {34, "A4 x 5", {2528, 1784}, 60},
      {37, "A4 x 5", {2528, 1536}, 60},
      {43, "A4 x 5 (x2)", {2528, 3102}, 60},
      {49, "4 x 8", {1266, 2436}, 15},
      {52, "4.5 x 8", {1408, 2436}, 16},
      {64, "", {1844, 609}, 0},
      {65, "", {1548, 598}, 0},
      {66, "6 x 2 (x2)", {1844, 1240}, 30},
      {93, "(5 x 5) + (5 x 2)", {1548, 2138}, 21},
      {95, "(5 x 5) + (3 x 3)x2 + (5 x 1)", {1844, 2436}, 31},
      {96, "(3 x 2.5) x 5 + (extras)", {1844, 2436}, 31},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(dnp_paperNameForMulticut(c.code), c.name);
    EXPECT_EQ(dnp_pixelsForMulticut(c.code), c.size);
    // High resolution doubles the height alone; the width stays. The extra parentheses keep the
    // comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(dnp_pixelsForMulticutHiRes(c.code), (Size{c.size.width, c.size.height * 2}));
    // One layout can fit several media, yet one code is expected: layout 2 is offered on media 30,
    // 31 and 40, and the answer is 30.
    EXPECT_EQ(dnp_mediaCodeForMultiCut(c.code), c.media);
  }
  EXPECT_EQ(dnp_pixelsForMulticutHiRes(5), (Size{1844, 5480}));
}

TEST(DnpMulticut, UnknownCodesHaveNothing) {
  // These are the gaps between the defined codes, the values just past both ends, and the int32_t
  // limits.
  std::vector<int32_t> unknown = {0, 23, 24, 36, 42, 44, 45, 46, 67, 92, 94, 97, -1, -2,
                                  std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()};
  for (int32_t c = 53; c <= 63; ++c) unknown.push_back(c);
  for (int32_t c = 69; c <= 90; ++c) unknown.push_back(c);
  for (int32_t code : unknown) {
    SCOPED_TRACE(code);
    EXPECT_EQ(dnp_paperNameForMulticut(code), "");
    EXPECT_EQ(dnp_pixelsForMulticut(code), Size{});
    EXPECT_EQ(dnp_pixelsForMulticutHiRes(code), Size{});
    EXPECT_EQ(dnp_mediaCodeForMultiCut(code), 0);
  }
  // A positive width marks a code as defined, since 64 and 65 have no name to go by. Of the codes
  // 1 to 96, the list above rules out 43, which leaves 53. A layout added or dropped anywhere from
  // -10 to 200 changes this count.
  int defined = 0;
  for (int32_t code = -10; code <= 200; ++code) defined += dnp_pixelsForMulticut(code).width > 0;
  EXPECT_EQ(defined, 53);
}

TEST(DnpMedia, NamesSetsAndDefaults) {
  struct Case {
    int32_t media;
    const char* name;
    IndexSet multicuts;
    int32_t defaultMulticut;
  };
  const Case cases[] = {
      {15, "4x6", {47, 48}, 48},
      {16, "4.5x8", {50, 51, 52}, 52},
      {20, "5x3.5", {1}, 1},
      {21, "5x7", {1, 3, 22, 29, 93}, 3},
      {30, "6x4", {2, 66}, 2},
      {31, "6x8", {2, 4, 12, 27, 30, 66, 68, 91, 95, 96}, 4},
      {40, "6x9", {2, 4, 5, 12, 27, 30, 31, 91}, 5},
      {50, "8x10", {6, 8, 9, 10, 11, 13, 14, 16, 17, 32, 33}, 6},
      {51, "8x12", {6, 7, 8, 9, 10, 11, 13, 14, 15, 16, 17, 18, 19, 20, 21, 25, 26, 28, 32, 33}, 7},
      {60, "A4", {34, 35, 37, 38, 39, 40, 41, 43}, 41},
      {0, "missing", {}, 0},
      {17, "missing", {}, 0},
      {-30, "missing", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.media);
    EXPECT_EQ(dnp_mediaNameForSize(c.media), c.name);
    EXPECT_EQ(dnp_multicutModesForMedia(c.media), c.multicuts);
    // the media-type forms read the code out of the printer's answer
    std::string type = "MT" + std::to_string(c.media) + "0";
    // Zero and negative codes have no such text form: -30 would become "MT-300", which reads as
    // -3. A bare "MT" reads as 0, which is missing as well.
    if (c.media <= 0) type = "MT";
    EXPECT_EQ(dnp_mediaNameForType(type), c.name);
    EXPECT_EQ(dnp_multicutModesForMediaType(type), c.multicuts);
    EXPECT_EQ(dnp_defaultMulticutForMedia(type), c.defaultMulticut);
    // A default of 0 means there is none. Any other default has to be a layout that the same media
    // offers.
    if (c.defaultMulticut) {
      EXPECT_TRUE(c.multicuts.count(c.defaultMulticut));
    }
  }
}

TEST(DnpMedia, MediaTypeTextToCode) {
  // The rows fit one reading: drop "MT", keep the last three characters, then take the first two
  // of those. So "ABC501" goes through "501" to "50", and "MT31" stays "31". The text need not be
  // a number: "xy" is kept as text and gives code 0. In the last row the literal is split because
  // a hex escape would otherwise swallow the digits 160.
  const std::tuple<const char*, const char*, int32_t> cases[] = {
      {"MT", "", 0},        {"", "", 0},          {"MT31", "31", 31},   {"31", "31", 31},
      {"310", "31", 31},    {"MT310", "31", 31},  {"MT600", "60", 60},  {"MTMT150", "15", 15},
      {"ABC501", "50", 50}, {"MT5", "5", 5},      {"MTxy", "xy", 0},    {"mt310", "31", 31},
      {"MT 310", "31", 31}, {"MT3 0", "3 ", 3},   {"MT-10", "-1", -1},  {"MT\xc3\xa9" "160", "16", 16},
  };
  for (const auto& [type, normalized, code] : cases) {
    SCOPED_TRACE(type);
    EXPECT_EQ(dnpNormalizedMediaType(type), normalized);
    EXPECT_EQ(dnp_mediaCodeForType(type), code);
  }
}

TEST(DnpMedia, MediaClasses) {
  // The number at the start of the text decides, after any spaces or leading zeros, and what
  // follows it is ignored. A class name by itself is not accepted as input.
  const std::pair<const char*, const char*> cases[] = {
      {"1", "SD"},       {"2", "PD"},      {"3", "PP"},     {"01", "SD"},   {" 2 PD", "PD"},
      {"0", "unknown"},  {"4", "unknown"}, {"", "unknown"}, {"SD", "unknown"},
      {"4294967297", "unknown"},  // must not wrap onto 1
  };
  for (const auto& [text, name] : cases) EXPECT_EQ(dnp_mediaClassForCode(text), name) << text;
}

TEST(DnpMedia, RemainingPrints) {
  // Only one "MQTY" is dropped, so a doubled prefix gives 0, unlike the doubled "MT" of a media
  // type. A negative count is passed through, and one too large for int64_t stops at its maximum.
  const std::pair<const char*, int64_t> cases[] = {
      {"MQTY123", 123}, {"123", 123}, {"MQTY 0042", 42}, {"MQTY", 0}, {"", 0}, {"abc", 0},
      {"MQTYMQTY5", 0}, {"-7", -7},   {"99999999999999999999", std::numeric_limits<int64_t>::max()},
  };
  for (const auto& [answer, prints] : cases) EXPECT_EQ(dnp_mediaRemainingForMQTY(answer), prints) << answer;
}

TEST(DnpMulticut, NamedPapers) {
  const std::pair<const char*, int32_t> named[] = {
      {"6x8", 4},   {"8x10", 6},  {"8x12", 7},  {"6x4", 2},    {"6x9", 5},    {"6x4.5", 30},   {"5x3.5", 1},
      {"5x7", 3},   {"6x6", 27},  {"5x5", 29},  {"8x4", 8},    {"8x5", 9},    {"8x6", 10},     {"8x8", 11},
      {"4x6", 48},  {"4x4", 47},  {"4x8", 49},  {"4.5x8", 52}, {"4.5x6", 51}, {"4.5x4.5", 50},
  };
  for (const auto& [name, code] : named) {
    EXPECT_EQ(dnp_multicutForNamedPaperSize(name), code) << name;
    EXPECT_EQ(dnp_multicutForNamedPaperSize(std::string("dnp") + name), code) << name;
  }
  // Names match exactly, including case and spaces, with at most one lower-case "dnp" in front.
  // The display form "6 x 8" is not a paper name here.
  for (const char* name : {"6X8", "DNP6x8", "dnpdnp6x8", "6x8 ", "", "dnp", "6 x 8", "A4"})
    EXPECT_EQ(dnp_multicutForNamedPaperSize(name), 0) << name;
}

TEST(DnpNames, QualitiesAndOvercoats) {
  const std::tuple<int32_t, const char*, const char*> qualities[] = {
      {0, "High Speed", "High Speed"},     {10, "High Quality", "High Quality"}, {20, "Low Speed", "Low Speed"},
      {30, "High Density", "High Density"}, {1, "Unknown", ""},                  {-10, "Unknown", ""},
  };
  for (const auto& [code, single, listed] : qualities) {
    EXPECT_EQ(dnp_nameForQuality(code), single) << code;
    // The list form takes unsigned values, so a negative code cannot be put to it.
    if (code >= 0) {
      EXPECT_EQ(dnp_printQualityNamesForValues({static_cast<uint64_t>(code)}), Names{listed}) << code;
    }
  }
  // The two lookups do not know the same codes: 15 and 31 have names only in a list, while 101,
  // 121 and 122 have names only when asked singly. Their answers for an unknown code differ too,
  // "unknown" against an empty string.
  const std::tuple<int32_t, const char*, const char*> overcoats[] = {
      {0, "Glossy", "Glossy"},
      {1, "Matte", "Matte"},
      {15, "unknown", "Watermark"},
      {21, "Fine Matte", "Fine Matte"},
      {22, "Luster", "Luster"},
      {31, "unknown", "Light Matte"},
      {101, "Partial Matte", ""},
      {121, "Partial Fine Matte", ""},
      {122, "Partial Luster", ""},
      {2, "unknown", ""},
  };
  for (const auto& [code, single, listed] : overcoats) {
    EXPECT_EQ(dnp_nameForOvercoat(code), single) << code;
    EXPECT_EQ(dnp_overcoatNamesForValues({static_cast<uint64_t>(code)}), Names{listed}) << code;
  }
  EXPECT_EQ(dnp_overcoatNamesForValues({21, 1, 0}), (Names{"Glossy", "Matte", "Fine Matte"}));
  // Names come in ascending order of code, whatever order the set was written in. The unknown 5
  // keeps its place as an empty name between 0 and 30, so positions still match the set's members.
  EXPECT_EQ(dnp_printQualityNamesForValues({30, 0, 5}), (Names{"High Speed", "", "High Density"}));
  EXPECT_EQ(dnp_printQualityNamesForValues({}), Names{});
}

TEST(DnpNames, PaperNameLists) {
  EXPECT_EQ(dnp_paperNamesForMulticutModes({64, 2}), (Names{"6 x 4", ""}));
  EXPECT_EQ(dnp_paperNamesForMulticutModes({}), Names{});
  // set members beyond the codes must not wrap onto one
  EXPECT_EQ(dnp_paperNamesForMulticutModes({(1ull << 32) + 2, ~0ull}), (Names{"", ""}));
  // Cut to 32 bits, this value would be 1 and come back as "Matte".
  EXPECT_EQ(dnp_overcoatNamesForValues({(1ull << 32) + 1}), Names{""});
  EXPECT_EQ(dnp_paperNamesForMedia(21), (Names{"5 x 3.5", "5 x 7", "5 x 3.5 (x2)", "5 x 5", "(5 x 5) + (5 x 2)"}));
  // Unknown media has no layouts, so the list is empty rather than holding one empty name.
  EXPECT_EQ(dnp_paperNamesForMedia(99), Names{});
}

TEST(DnpModels, MediaPapersAndProductNames) {
  // Model names match whole and by case: "DNP DS8" gets nothing although "DNP DS80" begins with
  // it.
  const std::pair<const char*, IndexSet> models[] = {
      {"DNP DS40", {30, 31, 40}}, {"DNP DS620", {30, 31, 40}}, {"DNP RX1", {20, 21, 30, 31}},
      {"DNP QW410", {15, 16}},    {"DNP DS820", {50, 51, 60}}, {"DNP DS80", {50, 51}},
      {"DNP DP-DS80D", {50, 51}}, {"DNP DS8", {}},             {"dnp ds40", {}},
      {"", {}},
  };
  for (const auto& [model, media] : models) EXPECT_EQ(dnp_mediaForModel(model), media) << model;
  EXPECT_EQ(dnp_supportedPrinterModels(), (Names{"DNP DS40", "DNP DS80", "DNP DP-DS80D", "DNP DS620", "DNP DS820",
                                                 "DNP QW410", "DNP RX1"}));
  for (const auto& model : dnp_supportedPrinterModels()) EXPECT_FALSE(dnp_mediaForModel(model).empty()) << model;

  // media in ascending order, duplicates kept
  EXPECT_EQ(dnp_paperNamesForModel("DNP QW410"), (Names{"4 x 4", "4 x 6", "4.5 x 4.5", "4.5 x 6", "4.5 x 8"}));
  // Media 20 gives the first name, 21 the next five and 30 the last two; those of 31 are added
  // below. "5 x 3.5" stands twice because 20 and 21 both offer layout 1.
  Names rx1 = {"5 x 3.5", "5 x 3.5", "5 x 7", "5 x 3.5 (x2)", "5 x 5", "(5 x 5) + (5 x 2)", "6 x 4", "6 x 2 (x2)"};
  auto six8 = dnp_paperNamesForMedia(31);
  rx1.insert(rx1.end(), six8.begin(), six8.end());
  EXPECT_EQ(dnp_paperNamesForModel("DNP RX1"), rx1);
  EXPECT_EQ(dnp_paperNamesForModel("Other"), Names{});

  const std::pair<uint32_t, const char*> products[] = {
      {3, "DS-40"},      {4, "DS-80"},      {5, "DS-RX1"}, {8, "DS-80DX"},        {0x8B01, "DS620"},
      {0x9001, "DS820"}, {0x9201, "QW410"}, {6, "unknown model"}, {0, "unknown model"},
  };
  for (const auto& [product, name] : products) EXPECT_EQ(dnp_printerNameForProductID(product), name) << product;
}

TEST(DnpMulticut, LayoutForASheetSize) {
  // The search settles on the narrowest sheet width that is enough, then on the lowest height at
  // that width: 1844 x 2450 gives layout 12, which is 2498 high. It does not go on to wider paper,
  // so 1266 x 2437 gives 0 although layout 12 would hold it. The flag chooses between layouts of
  // one size: 2448 x 3702 gives 15 when it is set and 19 when it is not.
  const std::tuple<int64_t, int64_t, bool, int32_t> cases[] = {
      {1844, 2450, false, 12}, {1844, 2700, true, 5},   {2448, 3102, true, 14},  {2448, 3102, false, 17},
      {2448, 3103, true, 25},  {2448, 3702, true, 15},  {2448, 3702, false, 19}, {2448, 3769, false, 0},
      {2600, 1000, false, 0},  {2529, 10, false, 0},    {1267, 100, false, 50},  {1266, 2437, false, 0},
      {0, 0, false, 47},       {-5, -5, true, 47},      {1548, 2139, false, 22}, {2528, 3545, true, 0},
      {1844, 2803, false, 0},  {1000, 1500, false, 48},
  };
  for (const auto& [w, h, equal, code] : cases)
    EXPECT_EQ(dnp_multicutForWidthHeight(w, h, equal), code) << w << " x " << h << (equal ? " equal" : "");

  // Every layout that the search can give is found again from its own sheet size.
  const std::pair<int32_t, bool> reachable[] = {
      {47, false}, {48, false}, {49, false}, {50, false}, {51, false}, {52, false}, {1, false},  {29, false},
      {3, false},  {22, false}, {2, false},  {30, false}, {27, false}, {4, false},  {12, false}, {5, false},
      {31, false}, {8, false},  {9, false},  {10, false}, {32, false}, {11, false}, {13, false}, {33, false},
      {16, false}, {6, false},  {14, true},  {17, false}, {25, false}, {18, false}, {21, false}, {7, false},
      {15, true},  {19, false}, {20, false}, {37, false}, {34, false}, {38, false}, {39, false}, {40, false},
      {41, false},
  };
  // Layouts hidden behind another of the same size are left out of the table: 26 measures 2448 x
  // 3186 like 25, and the search answers 25.
  for (auto [code, equal] : reachable) {
    Size s = dnp_pixelsForMulticut(code);
    EXPECT_EQ(dnp_multicutForWidthHeight(static_cast<int64_t>(s.width), static_cast<int64_t>(s.height), equal), code)
        << code;
  }
}
