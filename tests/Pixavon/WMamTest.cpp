#include "PixavonTestSupport.h"

#include "Pixavon/W_MAM.h"

#include <gtest/gtest.h>

using namespace pixavon_test;

namespace {

// Band of width 6 whose rows are each one value, given from the top.
Band16 rows(std::vector<uint16_t> values, bool topDown = true)
{
    Band16 band(6, int64_t(values.size()), topDown);
    for (size_t y = 0; y < values.size(); ++y)
        std::fill(band.px(0, int64_t(y)), band.px(0, int64_t(y)) + 18, values[y]);
    return band;
}

std::vector<uint16_t> firstSamples(Band16& band)
{
    std::vector<uint16_t> v;
    for (int64_t y = 0; y < bandHeight(band.band); ++y)
        v.push_back(band.px(0, y)[0]);
    return v;
}

} // namespace

TEST(WMam, TablePositions)
{
    struct Case {
        double value;
        int32_t pos, undershoot, overshoot;  // undershoot for -|value|, overshoot for |value|
    } cases[] = {
        {1, 0, 255, 0},        {15, 0, 255, 0},        {16, 1, 254, 1},
        {4047, 126, 129, 126}, {4048, 127, 128, 127},  {4079, 127, 128, 127},
        {4080, 127, 128, 127}, {1e12, 127, 128, 127},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CWMam::GetTablePos(c.value), c.pos) << c.value;
        EXPECT_EQ(CWMam::GetTablePos_NSm(-c.value), c.undershoot) << c.value;
        EXPECT_EQ(CWMam::GetTablePos_NSp(c.value), c.overshoot) << c.value;
    }
    EXPECT_EQ(CWMam::GetTablePos(0), 0);
    EXPECT_EQ(CWMam::GetTablePos(-1), 0);
    EXPECT_EQ(CWMam::GetTablePos(-16), -1);
    EXPECT_EQ(CWMam::GetTablePos(-4079), -127);
    EXPECT_EQ(CWMam::GetTablePos(-4080), -128);
    EXPECT_EQ(CWMam::GetTablePos(-1e12), -128);
}

TEST(WMam, ZeroTablesPassSamplesThroughAndCarryOvershoots)
{
    tagWMamParams p{};
    p.rangeTable[0] = 64;  // a whole overshoot of up to 15 goes to the row above
    CWMam filter;
    filter.SetWMamParams(&p);
    // 4105 overshoots by 10: the row above rises by 10 x 1.0; the value itself is bounded; the last row
    // gets no carry.
    Band16 band = rows({1000, 4105, 4200, 7});
    ASSERT_EQ(filter.DoWMam(&band.band, 1), 1);
    EXPECT_EQ(firstSamples(band), (std::vector<uint16_t>{1010, 4095, 4095, 7}));
    // Visited from the bottom up, the row "above" is the one below in the image.
    Band16 up = rows({7, 4200, 4105, 1000});
    ASSERT_EQ(filter.DoWMam(&up.band, 0), 1);
    EXPECT_EQ(firstSamples(up), (std::vector<uint16_t>{7, 4095, 4095, 1010}));
}

TEST(WMam, HistoryAndUndershootByHand)
{
    // Only the entries these values reach are set: gain 1 and output 0.02 at position 31 of table 1,
    // smoothing 1 of the centre alone, half of an undershoot carried up.
    tagWMamParams p{};
    p.gainTable1[128 + 31] = 256;
    p.outputTable1[128 + 31] = 0.02 * 255;
    p.smoothing1[0] = 500;
    p.rangeTable[255] = 32;
    CWMam filter;
    filter.SetWMamParams(&p);
    // Row 0 (1000) meets a zero prediction: difference -1000 at position -31, gain 0, so y = 1000 and the
    // history is 1000. Row 1 (0): difference 1000, scaled by 1.0 to 1000, output 1000 x 0.02 = 20,
    // y = (0 - 20 + 0) / 2 = -10, which lowers row 0 by 10 x 0.5 and is itself bounded to 0.
    Band16 band = rows({1000, 0});
    ASSERT_EQ(filter.DoWMam(&band.band, 1), 1);
    EXPECT_EQ(firstSamples(band), (std::vector<uint16_t>{995, 0}));
    // Bottom-up storage with the rows visited from the top gives the same.
    Band16 stored = rows({1000, 0}, false);
    ASSERT_EQ(filter.DoWMam(&stored.band, 1), 1);
    EXPECT_EQ(firstSamples(stored), (std::vector<uint16_t>{995, 0}));
}

TEST(WMam, RefusedBandsStayUntouched)
{
    tagWMamParams p{};
    CWMam filter;
    filter.SetWMamParams(&p);
    Band16 narrow(5, 2);
    std::fill(narrow.samples.begin(), narrow.samples.end(), 5000);
    EXPECT_EQ(filter.DoWMam(&narrow.band, 1), 0);
    EXPECT_TRUE(std::all_of(narrow.samples.begin(), narrow.samples.end(), [](uint16_t v) { return v == 5000; }));
    Band16 band = rows({5000, 5000});
    tagCPDBandImageParamsWin flat = band.band;
    flat.stride = 0;
    EXPECT_EQ(filter.DoWMam(&flat, 1), 0);
    tagCPDBandImageParamsWin empty = band.band;
    empty.rect.bottom = empty.rect.top;
    EXPECT_EQ(filter.DoWMam(&empty, 1), 0);
    EXPECT_EQ(firstSamples(band), (std::vector<uint16_t>{5000, 5000}));
    // A band of one row is written once, bounded.
    Band16 one = rows({5000});
    EXPECT_EQ(filter.DoWMam(&one.band, 1), 1);
    EXPECT_EQ(firstSamples(one), (std::vector<uint16_t>{4095}));
}
