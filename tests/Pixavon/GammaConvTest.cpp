#include "PixavonTestSupport.h"

#include "Pixavon/GammaConv.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace pixavon_test;

namespace {

// Tables whose value for every byte is base + byte, one base per table.
tagGammaParams rampParams(int base0, int base1, int base2)
{
    tagGammaParams p{};
    const int base[3] = {base0, base1, base2};
    for (int k = 0; k < 3; ++k)
        for (int v = 0; v < 256; ++v)
            p.table[k][v] = uint16_t(base[k] + v);
    return p;
}

std::vector<uint16_t> convert(const tagGammaParams& p, Band8& src, tagSIZE size)
{
    Band16 dst(bandWidth(src.band), bandHeight(src.band));
    CGammaConv conv;
    conv.SetGammaParams(&p);
    EXPECT_EQ(conv.DoGammaConv(&src.band, &dst.band, size, 1), 1);
    return dst.topDownSamples();
}

} // namespace

TEST(GammaConv, PlainLookupReversesTheChannelsWithoutBound)
{
    Band8 src(1, 1);
    src.px(0, 0)[0] = 10, src.px(0, 0)[1] = 20, src.px(0, 0)[2] = 30;
    tagGammaParams p = rampParams(5000, 100, 200);
    p.initialOffset = 0.49;  // below 0.5: no offset phase
    p.decayFactor = 4095;
    EXPECT_EQ(convert(p, src, {1, 1}), (std::vector<uint16_t>{5030, 120, 210}));
}

TEST(GammaConv, RowOffsetDecaysWithTheInk)
{
    // Offset 10, ink factor and decay factor half of 4095: a black row (mean ink 255) halves the offset
    // twice (10 -> 5 -> 2.5), a white row (mean ink 0) halves it once. Rows: black, then white.
    //   row 0: 2.5    -> trunc(t + 3.0)      row 1: 1.25  -> trunc(t + 1.75)
    //   row 2: 0.625  -> trunc(t + 1.125)    row 3: 0.3125 -> trunc(t + 0.8125)
    //   row 4: the offset is below 0.5 before its decay, so plain lookups (no bound).
    Band8 src(1, 5, 255);
    std::fill(src.px(0, 0), src.px(0, 0) + 3, 0);
    tagGammaParams p = rampParams(4093, 0, 4000);
    p.table[0][255] = 4095;  // white in table 0 at the top of the range
    p.table[2][255] = 5000;  // beyond 12 bits: bounded in the offset phase only
    p.initialOffset = 10;
    p.inkFactor = 4095 / 2.0;
    p.decayFactor = 4095 / 2.0;
    const std::vector<uint16_t> expected{
        4095, 3, 4003,  // 4093 + 3 bounded
        4095, 256, 4095, 4095, 256, 4095, 4095, 255, 4095, 4095, 255, 5000,
    };
    EXPECT_EQ(convert(p, src, {1, 5}), expected);

    // The mean ink is taken over the size's width: twice the band's width halves it (offset 3.75 on row 0).
    Band8 black(1, 1, 0);
    EXPECT_EQ(convert(p, black, {2, 1})[1], 4);
    // A decay factor of 4095 with no ink weight keeps the offset: every row gets trunc(t + 10.5).
    p.inkFactor = 0;
    p.decayFactor = 4095;
    Band8 rows(1, 3, 255);
    EXPECT_EQ(convert(p, rows, {1, 3}), (std::vector<uint16_t>{4095, 265, 4095, 4095, 265, 4095, 4095, 265, 4095}));
}

TEST(GammaConv, EmptyOrFlatSourceIsRefused)
{
    Band8 src(2, 2);
    Band16 dst(2, 2);
    std::fill(dst.samples.begin(), dst.samples.end(), 7);
    CGammaConv conv;
    tagCPDBandImageParamsWin flat = src.band;
    flat.stride = 0;
    EXPECT_EQ(conv.DoGammaConv(&flat, &dst.band, {2, 2}, 1), 0);
    tagCPDBandImageParamsWin empty = src.band;
    empty.rect.right = 0;
    EXPECT_EQ(conv.DoGammaConv(&empty, &dst.band, {2, 2}, 1), 0);
    EXPECT_TRUE(std::all_of(dst.samples.begin(), dst.samples.end(), [](uint16_t v) { return v == 7; }));
}

TEST(GammaConv, EdgeZoneCorrection)
{
    // 4 x 4 band of 200 with byte 0 of column 0 at 30 (rows 0-1) and 21 (rows 2-3), of columns 1-3 at 22.
    struct Case {
        const char* what;
        int32_t a, b, c;
        tagSIZE size;
        int64_t rectLeft;
        bool darkRight;  // byte 2 of column 3 at 5
        int result;
        int level;  // -1: tables unchanged
    } cases[] = {
        {"block height 0: off", 0, 0, 0, {4, 4}, 0, false, 1, -1},
        {"last column before first: off", 1, 0, 2, {4, 4}, 0, false, 1, -1},
        {"negative first column", -1, 0, 2, {4, 4}, 0, false, 0, -1},
        {"zone beyond the width", 0, 4, 2, {4, 4}, 0, false, 0, -1},
        {"rectangle not at the origin", 0, 0, 2, {4, 4}, 1, false, 0, -1},
        {"rectangle not the size", 0, 0, 2, {4, 5}, 0, false, 0, -1},
        {"darkest block of the left zone", 0, 0, 2, {4, 4}, 0, false, 1, 21},  // trunc(42 / 2 + 0.5)
        {"the right zone mirrors the left", 0, 0, 2, {4, 4}, 0, true, 1, 5},
        {"fewer rows than a block", 0, 0, 5, {4, 4}, 0, false, 1, 255},
        {"both zones the whole width", 0, 3, 4, {4, 4}, 0, false, 1, 23},  // trunc(366 / 16 + 0.5)
    };
    for (const Case& c : cases) {
        Band8 src(4, 4, 200);
        for (int y = 0; y < 4; ++y) {
            src.px(0, y)[0] = uint8_t(y < 2 ? 30 : 21);
            src.px(1, y)[0] = src.px(2, y)[0] = src.px(3, y)[0] = 22;
            if (c.darkRight)
                src.px(3, y)[2] = 5;
        }
        src.band.rect.left += c.rectLeft;
        src.band.rect.right += c.rectLeft;
        tagKHParams kh{};
        for (double& d : kh.coefficients)
            d = 2.0;
        kh.coefficients[c.level < 0 ? 0 : c.level] = 0.5;
        kh.firstColumn = c.a, kh.lastColumn = c.b, kh.blockHeight = c.c;
        tagGammaParams p{};
        for (auto& t : p.table) {
            std::fill(std::begin(t), std::end(t), uint16_t(2000));
            t[255] = 1000;
        }
        CGammaConv conv;
        EXPECT_EQ(conv.DoCorrectGammaTbl(&p, &kh, &src.band, c.size, 1), c.result) << c.what;
        // (2000 - 1000) x 0.5 + 0.5 -> 500 above entry 255.
        EXPECT_EQ(p.table[1][0], c.level < 0 ? 2000 : 1500) << c.what;
        EXPECT_EQ(p.table[1][255], 1000) << c.what;
        if (c.level >= 0) {
            EXPECT_EQ(conv.edgeLevel(), c.level) << c.what;
        }
    }
}

TEST(GammaConv, CoefficientsZeroAndOne)
{
    tagGammaParams p{};
    for (int v = 0; v < 256; ++v)
        p.table[0][v] = p.table[1][v] = uint16_t(v < 128 ? 3000 : 500), p.table[2][v] = uint16_t(100 + v);
    Band8 src(2, 2, 0);
    tagKHParams kh{};
    kh.firstColumn = 0, kh.lastColumn = 0, kh.blockHeight = 1;
    kh.coefficients[0] = 1.0;
    tagGammaParams one = p;
    CGammaConv conv;
    ASSERT_EQ(conv.DoCorrectGammaTbl(&one, &kh, &src.band, {2, 2}, 1), 1);
    // At or above entry 255 the entries stay; below it a negative product plus 0.5 truncates one up.
    EXPECT_EQ(one.table[0][0], 3000);
    EXPECT_EQ(one.table[0][200], 500);
    EXPECT_EQ(one.table[2][0], 101);
    EXPECT_EQ(one.table[2][254], 355);
    EXPECT_EQ(one.table[2][255], 355);
    kh.coefficients[0] = 0.0;
    ASSERT_EQ(conv.DoCorrectGammaTbl(&p, &kh, &src.band, {2, 2}, 1), 1);
    for (auto& t : p.table)
        EXPECT_TRUE(std::all_of(std::begin(t), std::end(t), [&](uint16_t v) { return v == t[255]; }));
}

TEST(GammaConv, ContrastAboutEntryZero)
{
    tagGammaParams p{};
    for (auto& t : p.table)
        for (int v = 0; v < 256; ++v)
            t[v] = uint16_t(1000 - v * 3);
    tagGammaParams same = p;
    EXPECT_EQ(CGammaConv::DoColorCorrection(&same, 0, 0, 0), 1);
    EXPECT_EQ(0, std::memcmp(&same, &p, sizeof p));
    // c0 = 100 acts on table 2: (1000 x 1000 + 500 - 1100 x 300) / 1000 = 670 at entry 100.
    // c2 = 1000 on table 0 doubles every distance: entry 200 goes to -200, bounded to 0.
    ASSERT_EQ(CGammaConv::DoColorCorrection(&p, 100, 0, 1000), 1);
    EXPECT_EQ(p.table[2][100], 670);
    EXPECT_EQ(p.table[2][0], 1000);
    EXPECT_EQ(p.table[1][100], 700);
    EXPECT_EQ(p.table[0][100], 400);
    EXPECT_EQ(p.table[0][200], 0);
    // A contrast far beyond thousandths bounds instead of wrapping.
    ASSERT_EQ(CGammaConv::DoColorCorrection(&p, 0, 2000000000, 0), 1);
    EXPECT_TRUE(std::all_of(p.table[1] + 1, p.table[1] + 256, [](uint16_t v) { return v == 0; }));
}
