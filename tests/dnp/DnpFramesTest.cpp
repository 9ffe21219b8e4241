/*
 * Pins down where each print of a multicut code lies on its sheet, as pixel rectangles listed from
 * the driver's layout functions. Codes are checked with the flag off against literal numbers, then
 * with it on against the same numbers doubled vertically. The last test covers the stacking
 * function directly, with its own gap and a list of codes.
 */
#include <gtest/gtest.h>

#include <vector>

#include "dnp/dnp-photo.h"
#include "tests/dnp/DnpPrinting.h"

using dnp::Rect;
using Frames = std::vector<Rect>;

namespace {
// Takes the frames by value, so the caller's table stays as it was for the next comparison. Only y
// and height change; x and width are the same in both resolutions.
Frames doubledVertically(Frames frames) {
  for (auto& f : frames) {
    f.y *= 2;
    f.height *= 2;
  }
  return frames;
}
}  // namespace

TEST(DnpFrames, CompositeLayouts) {
  const std::pair<int32_t, Frames> cases[] = {
      {12, {{0, 0, 1844, 1240}, {0, 1258, 1844, 1240}}},
      {13, {{0, 0, 2448, 1236}, {0, 1266, 2448, 1236}}},
      {14, {{0, 0, 2448, 1536}, {0, 1566, 2448, 1536}}},
      {15, {{0, 0, 2448, 1836}, {0, 1866, 2448, 1836}}},
      {16, {{0, 0, 2448, 1236}, {0, 1266, 2448, 1536}}},
      {17, {{0, 0, 2448, 1236}, {0, 1266, 2448, 1836}}},
      {18, {{0, 0, 2448, 1536}, {0, 1566, 2448, 1836}}},
      {19, {{0, 0, 2448, 1236}, {0, 1266, 2448, 2436}}},
      {20, {{0, 0, 2448, 1236}, {0, 1266, 2448, 1236}, {0, 2532, 2448, 1236}}},
      {22, {{0, 0, 1548, 1088}, {0, 1088, 1548, 1088}}},
      {28, {{0, 0, 2448, 1236}, {0, 1234, 2448, 1236}, {0, 2468, 2448, 1236}}},
      {31, {{0, 0, 1844, 1386}, {0, 1416, 1844, 1386}}},
      {35, {{0, 0, 2528, 1784}, {0, 1814, 2528, 1784}}},
      {43, {{0, 0, 2528, 1536}, {0, 1566, 2528, 1536}}},
      {66, {{0, 0, 1844, 609}, {0, 627, 1844, 609}}},
      {68, {{0, 0, 1844, 609}, {0, 609, 1844, 609}, {0, 1218, 1844, 609}, {0, 1827, 1844, 609}}},
      {91, {{0, 0, 1844, 609}, {0, 639, 1844, 1836}}},
      {93, {{0, 0, 1548, 598}, {0, 628, 1548, 1540}}},
  };
  // The distance between prints differs by code: 13 leaves 30 rows (1236 + 30 = 1266), 22 leaves
  // none, and 28 overlaps by 2 (1236 - 2 = 1234).
  for (const auto& [code, frames] : cases) {
    SCOPED_TRACE(code);
    EXPECT_EQ(dnp_framesForMulticut(code, false), frames);
    EXPECT_EQ(dnp_framesForMulticut(code, true), doubledVertically(frames));
  }
  // Written out in full as a check on the helper: the gap of 18 doubles with the print, so the
  // second frame starts at 2480 + 36 = 2516.
  EXPECT_EQ(dnp_framesForMulticut(12, true), (Frames{{0, 0, 1844, 2480}, {0, 2516, 1844, 2480}}));
}

TEST(DnpFrames, SinglePrintsAndUnknownCodes) {
  const std::pair<int32_t, Rect> cases[] = {
      {4, {0, 0, 1844, 2436}},  {1, {0, 0, 1548, 1088}},  {41, {0, 0, 2528, 3544}}, {64, {0, 0, 1844, 609}},
      {65, {0, 0, 1548, 598}},  {0, {}},                  {23, {}},                 {-4, {}},
  };
  for (const auto& [code, frame] : cases) {
    SCOPED_TRACE(code);
    // An unknown code yields one zero rectangle, not an empty list, so a caller may still take the
    // first frame.
    EXPECT_EQ(dnp_framesForMulticut(code, false), Frames{frame});
    EXPECT_EQ(dnp_framesForMulticut(code, true), doubledVertically({frame}));
  }
  EXPECT_EQ(dnp_framesForMulticut(4, true), (Frames{Rect{0, 0, 1844, 4872}}));
}

TEST(DnpFrames, CustomLayouts) {
  const Frames custom1 = {{26, 923, 1504, 1504}, {26, 22, 900, 900},     {927, 22, 900, 900},
                          {1531, 923, 296, 501}, {1531, 1424, 296, 501}, {1531, 1925, 296, 502}};
  const Frames custom2 = {{26, 22, 750, 1050},  {26, 1073, 750, 1050}, {26, 2124, 750, 300},
                          {777, 22, 1050, 750}, {777, 773, 1050, 750}, {777, 1524, 1050, 750},
                          {777, 2275, 1050, 152}};
  EXPECT_EQ(dnp_framesForMulticut(95, false), custom1);
  EXPECT_EQ(dnp_framesForMulticut(96, false), custom2);
  EXPECT_EQ(dnp_framesForMulticut(95, true), doubledVertically(custom1));
  EXPECT_EQ(dnp_framesForMulticut(96, true), doubledVertically(custom2));
  // The large print goes from y 923 to 1846 and from height 1504 to 3008, while x stays 26.
  EXPECT_EQ(framesForCustom1(true).front(), (Rect{26, 1846, 1504, 3008}));
  EXPECT_EQ(framesForCustom2(false), custom2);
  // every print lies on its sheet
  for (int32_t code : {95, 96}) {
    dnp::Size sheet = dnp_pixelsForMulticut(code);
    for (const Rect& f : dnp_framesForMulticut(code, false)) {
      EXPECT_LE(f.x + f.width, sheet.width) << code;
      EXPECT_LE(f.y + f.height, sheet.height) << code;
    }
  }
}

TEST(DnpFrames, StackingWithAGap) {
  EXPECT_EQ(framesForMuticutsAndGap({}, false, 30), Frames{});
  // An unknown code has no height but still takes its gap: 1240 - 10 = 1230, then 1230 + 0 - 10 =
  // 1220. A negative gap makes neighbours overlap.
  EXPECT_EQ(framesForMuticutsAndGap({2, 23, 2}, false, -10),
            (Frames{{0, 0, 1844, 1240}, {0, 1230, 0, 0}, {0, 1220, 1844, 1240}}));
  // The gap is doubled before it is added, so a fraction survives: 1236 * 2 + 2.5 * 2 = 2477.
  // Rounding 2.5 first would move the second print.
  EXPECT_EQ(framesForMuticutsAndGap({8, 9}, true, 2.5), (Frames{{0, 0, 2448, 2472}, {0, 2477, 2448, 3072}}));
}
