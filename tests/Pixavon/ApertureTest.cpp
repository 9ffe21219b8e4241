#include "PixavonTestSupport.h"

#include "Pixavon/ImageEffect.h"
#include "Pixavon/ImageFilter.h"

#include <gtest/gtest.h>

using namespace pixavon_test;

namespace {

// Eight settings at distance 1 in the default order, one gain and threshold for all.
tagAptParams uniform(int16_t gain, int16_t threshold, bool tenths, bool inside)
{
    static const int16_t offsets[8][2] = {{-1, -1}, {0, -1}, {1, -1}, {-1, 0}, {1, 0}, {-1, 1}, {0, 1}, {1, 1}};
    tagAptParams p{};
    for (int k = 0; k < 8; ++k)
        p.settings[k] = {offsets[k][0], offsets[k][1], gain, threshold, gain, threshold};
    p.tenths = tenths;
    p.inside = inside;
    return p;
}

// A vertical edge: columns 0 and 1 dark, 2 and 3 bright, on every row and channel.
Band8 edge(int rows, uint8_t dark = 50, uint8_t bright = 150)
{
    Band8 band(4, rows);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < 4; ++x)
            for (int c = 0; c < 3; ++c)
                band.px(x, y)[c] = x < 2 ? dark : bright;
    return band;
}

} // namespace

TEST(Aperture, EdgeInEveryMode)
{
    struct Case {
        const char* what;
        tagAptParams params;
        uint8_t dark, bright;
    } cases[] = {
        // Bright side: three neighbours 100 darker, half-difference 50; (50 - 2) x 3 = 144, in tenths 14.
        {"tenths, gains 3, thresholds 2", uniform(3, 2, true, false), 40, 161},
        {"plain, gains 1, thresholds 2", uniform(1, 2, false, false), 14, 186},
        {"plain, corrections bounded to 127", uniform(10, 2, false, false), 0, 245},
        {"inside the dead zone", uniform(10, 60, false, true), 13, 188},
        {"inside, the edge beyond the dead zone", uniform(10, 40, true, true), 50, 150},
        {"all gains 0", uniform(0, 2, false, false), 50, 150},
    };
    for (const Case& c : cases) {
        Band8 band = edge(5);
        CImageEffect effect;
        ASSERT_EQ(effect.DoAptMwithParams(&band.band, &c.params, 0), 1) << c.what;
        for (int y = 0; y < 5; ++y)
            for (int ch = 0; ch < 3; ++ch) {
                EXPECT_EQ(band.px(0, y)[ch], 50) << c.what;
                EXPECT_EQ(band.px(1, y)[ch], c.dark) << c.what << " row " << y;
                EXPECT_EQ(band.px(2, y)[ch], c.bright) << c.what << " row " << y;
                EXPECT_EQ(band.px(3, y)[ch], 150) << c.what;
            }
    }
}

TEST(Aperture, TenthsRoundHalfAwayFromZero)
{
    // A bright pixel among dark ones: (50 - 21) x 5 = 145 gives 15 for each of its eight neighbours.
    const tagAptParams p = uniform(5, 21, true, false);
    Band8 band(5, 5, 50);
    for (int c = 0; c < 3; ++c)
        band.px(2, 2)[c] = 150;
    CImageEffect effect;
    ASSERT_EQ(effect.DoAptMwithParams(&band.band, &p, 0), 1);
    EXPECT_EQ(band.px(2, 2)[0], 150 + 30);
    // Each dark neighbour has one bright neighbour: -15, v = floor(-26 / 8) = -4.
    EXPECT_EQ(band.px(1, 1)[1], 46);
    EXPECT_EQ(band.px(2, 3)[2], 46);
    EXPECT_EQ(band.px(0, 0)[0], 50);
}

TEST(Aperture, BandsBelowFourRowsAreLeftAlone)
{
    const tagAptParams p = uniform(3, 2, true, false);
    Band8 three = edge(3);
    const std::vector<uint8_t> before = three.bytes;
    CImageEffect effect;
    EXPECT_EQ(effect.DoAptMwithParams(&three.band, &p, 0), 1);
    EXPECT_EQ(three.bytes, before);

    Band8 four = edge(4);
    EXPECT_EQ(effect.DoAptMwithParams(&four.band, &p, 0), 1);
    EXPECT_EQ(four.px(1, 3)[0], 40);
    EXPECT_EQ(effect.DoAptMwithParams(&four.band, nullptr, 0), 0);
    EXPECT_EQ(effect.DoAptMwithParams(nullptr, &p, 0), 0);
}

TEST(Aperture, RotationTurnsTheNeighbours)
{
    // One neighbour only, to the right; rotation 1 looks to the left instead.
    tagAptParams p{};
    p.settings[0] = {1, 0, 8, 0, 8, 0};
    for (int k = 1; k < 8; ++k)
        p.settings[k] = {0, 0, 0, 0, 0, 0};
    Band8 right = edge(4);
    CImageEffect effect;
    effect.DoAptMwithParams(&right.band, &p, 0);
    // Column 1 sees 150 on its right: h = -50, (-50) x 8 bounded to -128; v = (-256 + 4) >> 3 = -32.
    EXPECT_EQ(right.px(1, 0)[0], 18);
    EXPECT_EQ(right.px(2, 0)[0], 150);

    Band8 left = edge(4);
    effect.DoAptMwithParams(&left.band, &p, 1);
    EXPECT_EQ(left.px(1, 0)[0], 50);
    EXPECT_EQ(left.px(2, 0)[0], 150 + 32);

    // Row offset 1 is the row below.
    p.settings[0] = {0, 1, 8, 0, 8, 0};
    Band8 rows(1, 4);
    for (int y = 0; y < 4; ++y)
        rows.px(0, y)[0] = y < 2 ? 50 : 150;
    effect.DoAptMwithParams(&rows.band, &p, 0);
    EXPECT_EQ(rows.px(0, 1)[0], 18);
    EXPECT_EQ(rows.px(0, 2)[0], 150);

    // Rotation 2 makes the column offset 7 a row offset of -7, which reads the window's outermost line.
    p.settings[0] = {7, 0, 8, 0, 8, 0};
    Band8 turned = edge(6);
    EXPECT_EQ(effect.DoAptMwithParams(&turned.band, &p, 2), 1);
    EXPECT_EQ(turned.px(1, 0)[0], 50);
}

TEST(Aperture, FailureOfTheFilterIsOutOfMemoryForTheColourStages)
{
    const tagAptParams p = uniform(3, 2, true, false);
    tagCPDBandImageParamsWin noPixels{nullptr, -12, {0, 0, 4, 4}};
    EXPECT_EQ(CImageFilter::DoConvert(&noPixels, nullptr, nullptr, &p, 0), kFilterOutOfMemory);
    EXPECT_EQ(GetDLLError_CImageFilter(kFilterOutOfMemory), kPixavonOutOfMemory);
    Band8 band = edge(4);
    EXPECT_EQ(CImageFilter::DoConvert(&band.band, nullptr, nullptr, &p, 0), kFilterSuccess);
    EXPECT_EQ(band.px(2, 0)[0], 161);
}
