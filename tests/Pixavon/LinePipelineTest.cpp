#include "PixavonTestSupport.h"

#include <gtest/gtest.h>

#include <random>

using namespace pixavon_test;

namespace {

// Runs the pipeline out of place and returns the destination's samples, top row first.
std::vector<uint16_t> convert(Band16& source, const tagImageEffectParam70& record, int sharpness, bool topDown = true)
{
    Band16 destination(bandWidth(source.band), bandHeight(source.band));
    CImageEffect70 effect;
    EXPECT_EQ(effect.DoConv(&source.band, &destination.band, &record, sharpness, topDown), 1);
    return destination.topDownSamples();
}

void fillRandom(Band16& band, unsigned seed)
{
    std::mt19937 rng(seed);
    for (uint16_t& s : band.samples)
        s = uint16_t(rng() & 0xFFFF);
}

} // namespace

TEST(LinePipeline, PassThroughCoefficientsKeepEverySample)
{
    auto r = passThroughRecord();
    for (auto [w, h] : {std::pair{1, 1}, {3, 2}, {2, 13}}) {
        Band16 band(w, h);
        fillRandom(band, unsigned(w * 100 + h));
        EXPECT_EQ(convert(band, *r, -1), band.topDownSamples()) << w << "x" << h;
    }
}

TEST(LinePipeline, OneSharpeningCoefficient)
{
    // sharpCoef[s][1] weighs the pixel above; the row above row 0 is row 0 itself.
    auto r = passThroughRecord();
    r->sharpCoef[3][1] = 0.5;
    r->sharpCoef[8][6] = 0.25;  // the pixel below
    Band16 band(2, 3);
    const uint16_t rows[3] = {1000, 2000, 1600};
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 2; ++x)
            for (int k = 0; k < 3; ++k)
                band.px(x, y)[k] = uint16_t(rows[y] + 10 * k);

    auto sample = [](const std::vector<uint16_t>& out, int y, int k) { return out[size_t(y * 6 + k)]; };
    std::vector<uint16_t> up = convert(band, *r, 3);
    EXPECT_EQ(sample(up, 0, 0), 1000);
    EXPECT_EQ(sample(up, 1, 2), 2020 + 500);
    EXPECT_EQ(sample(up, 2, 1), 1610 - 200);

    // Sharpness 9 and above use row 8; -1 switches sharpening off.
    std::vector<uint16_t> down = convert(band, *r, 9);
    EXPECT_EQ(sample(down, 0, 0), 1000 - 250);
    EXPECT_EQ(sample(down, 1, 0), 2000 + 100);
    EXPECT_EQ(sample(down, 2, 0), 1600);
    EXPECT_EQ(convert(band, *r, -1), band.topDownSamples());
}

TEST(LinePipeline, RowOffsetAndClamping)
{
    auto r = passThroughRecord();
    r->lineOffset[1][2] = 100;
    r->lineOffset[0][1] = 70000;
    r->lineOffset[2][1] = -70000;
    Band16 band(1, 4);
    for (uint16_t& s : band.samples)
        s = 30000;
    std::vector<uint16_t> out = convert(band, *r, -1);
    EXPECT_EQ(out[2 * 3 + 1], 30100);
    EXPECT_EQ(out[2 * 3 + 0], 30000);
    EXPECT_EQ(out[1 * 3 + 0], 65535);
    EXPECT_EQ(out[1 * 3 + 2], 0);
    EXPECT_EQ(out[3 * 3 + 1], 30000);
}

TEST(LinePipeline, EndFactorOnTheLastRows)
{
    auto r = passThroughRecord();
    r->endFactor[0] = 0.5;
    r->endFactor[1] = 0.25;
    r->endFactor[100] = 2.0;
    Band16 band(1, 103);
    for (uint16_t& s : band.samples)
        s = 1000;
    std::vector<uint16_t> out = convert(band, *r, -1);
    EXPECT_EQ(out[102 * 3], 500);
    EXPECT_EQ(out[101 * 3], 250);
    EXPECT_EQ(out[100 * 3], 1000);
    EXPECT_EQ(out[2 * 3], 2000);
    EXPECT_EQ(out[0], 2000);
    EXPECT_EQ(out[3 * 3], 1000);

    // Walking bottom-up, the top row is the last one.
    out = convert(band, *r, -1, false);
    EXPECT_EQ(out[0], 500);
    EXPECT_EQ(out[102 * 3], 2000);

    // A band of one row: that row is the bottom row.
    Band16 one(2, 1);
    for (uint16_t& s : one.samples)
        s = 1000;
    EXPECT_EQ(convert(one, *r, -1)[4], 500);
}

TEST(LinePipeline, GainFollowsTheChangeOfTheMeanLevel)
{
    // w2 = 1, w3 = -1: v = M_r - M_r-1 in bins of 512; divisors 2 (rising) and 4 (falling).
    auto r = passThroughRecord();
    r->fccCoef[0] = 2.0;
    r->fccCoef[1] = 4.0;
    r->fccCoef[2] = 1.0;
    Band16 band(1, 3);
    const uint16_t rows[3][3] = {{0, 1024, 1024}, {1024, 512, 1024}, {1024, 1024, 1024}};
    for (int y = 0; y < 3; ++y)
        for (int k = 0; k < 3; ++k)
            band.px(0, y)[k] = rows[y][k];
    std::vector<uint16_t> out = convert(band, *r, -1);
    // The first row has gain 1.
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 1024);
    // Ink 0 rose by 2 bins: gain 2; ink 1 fell by 1 bin: gain 0.75; ink 2 stayed.
    EXPECT_EQ(out[3], 2048);
    EXPECT_EQ(out[4], 384);
    EXPECT_EQ(out[5], 1024);
    // Row 2: ink 0 unchanged, ink 1 rose by 1 bin.
    EXPECT_EQ(out[6], 1024);
    EXPECT_EQ(out[7], 1536);
}

TEST(LinePipeline, LevelTableIsScaledToTheFixedPrintWidth)
{
    // Half of 1,864 samples in every bin up to the sample's gives index 127 of the level table.
    auto r = passThroughRecord();
    r->fccLevelTbl[127] = 0.5;
    Band16 band(932, 1);
    for (uint16_t& s : band.samples)
        s = 4000;
    std::vector<uint16_t> out = convert(band, *r, -1);
    EXPECT_EQ(out[0], 2000);
    EXPECT_EQ(out[931 * 3 + 2], 2000);
}

TEST(LinePipeline, StateCompensationAgainstTheRowAbove)
{
    // The state starts at the value of input 255 (1000): d = -2000, gain 0.5 gives e = -1000, corrected by 0.25.
    auto r = passThroughRecord();
    r->gammaTbl[0][255] = 1000;
    r->ttdStateGainNeg[3] = 0.5;
    r->ttdCorrNeg[1] = 0.25;
    Band16 band(1, 1);
    band.px(0, 0)[0] = 3000;
    band.px(0, 0)[1] = 3000;
    std::vector<uint16_t> out = convert(band, *r, -1);
    EXPECT_EQ(out[0], 3250);
    // Ink 1 starts from 0: d = -3000 falls in bin 5, whose gain is 0.
    EXPECT_EQ(out[1], 3000);
}

TEST(LinePipeline, CarriedStateIsSmoothedAcrossTheRow)
{
    // Row 0 carries its samples (4096, 8192) on; smoothing with (0.25, 0.25) makes the state (5120, 7168),
    // the margins repeating the edge pixels. Row 1 is 1024 above that: gain 0.5, correction 0.5, so +256.
    auto r = passThroughRecord();
    r->htdCoef[0] = 0.25;
    r->htdCoef[1] = 0.25;
    r->ttdStateGainNeg[2] = 0.5;
    r->ttdCorrNeg[1] = 0.5;
    Band16 band(2, 2);
    band.px(0, 0)[0] = 4096, band.px(1, 0)[0] = 8192;
    band.px(0, 1)[0] = 6144, band.px(1, 1)[0] = 8192;
    std::vector<uint16_t> out = convert(band, *r, -1);
    EXPECT_EQ(out[0], 4096);
    EXPECT_EQ(out[3], 8192);
    EXPECT_EQ(out[6], 6400);
    EXPECT_EQ(out[9], 8448);
}

TEST(LinePipeline, RowsBeyondTheBandRepeatItsEdgeRows)
{
    // Window row 10 is row r + 5 and row 0 is row r - 5, each limited to the band.
    auto r = passThroughRecord();
    r->ttdLineCoefPos[10] = r->ttdLineCoefNeg[10] = 0.25;
    r->ttdLineCoefPos[0] = r->ttdLineCoefNeg[0] = 0.125;
    const int h = 8;
    Band16 band(1, h);
    auto x = [](int64_t row) { return 10000.0 + 1000.0 * double(row); };
    for (int y = 0; y < h; ++y)
        for (int k = 0; k < 3; ++k)
            band.px(0, y)[k] = uint16_t(x(y));
    std::vector<uint16_t> out = convert(band, *r, -1);
    for (int y = 0; y < h; ++y) {
        const double a = x(y) + 0.25 * (x(y) - x(std::min(y + 5, h - 1))) + 0.125 * (x(y) - x(std::max(y - 5, 0)));
        EXPECT_EQ(out[size_t(y) * 3], uint16_t(a)) << "row " << y;
    }
}

TEST(LinePipeline, InPlaceEqualsOutOfPlace)
{
    auto r = passThroughRecord();
    r->sharpCoef[4][0] = 0.125;
    r->sharpCoef[4][7] = -0.0625;
    for (int j = 0; j < 11; ++j) {
        r->ttdLineCoefPos[j] = 0.015625 * j;
        r->ttdLineCoefNeg[j] = -0.0078125 * j;
    }
    for (int i = 0; i < 128; ++i) {
        r->ttdStateGainPos[i] = 0.25;
        r->ttdStateGainNeg[i] = 0.125;
        r->ttdCorrPos[i] = 0.5;
        r->ttdCorrNeg[i] = 0.375;
    }
    r->htdCoef[0] = 0.25, r->htdCoef[1] = 0.125, r->htdCoef[2] = 0.0625, r->htdCoef[3] = 0.0625;
    r->fccCoef[2] = 0.5, r->fccCoef[3] = 0.25, r->fccCoef[4] = 0.125;
    for (bool topDown : {true, false}) {
        Band16 band(5, 9, topDown);
        fillRandom(band, 7);
        std::vector<uint16_t> separate = convert(band, *r, 4, topDown);
        CImageEffect70 effect;
        ASSERT_EQ(effect.DoConv(&band.band, &band.band, r.get(), 4, topDown), 1);
        EXPECT_EQ(band.topDownSamples(), separate) << "topDown " << topDown;
    }
}

TEST(LinePipeline, RefusedBandsLeaveTheDestination)
{
    auto r = passThroughRecord();
    Band16 band(2, 2), destination(2, 2);
    for (uint16_t& s : destination.samples)
        s = 7;
    CImageEffect70 effect;
    r->fccCoef[0] = 0.5;
    EXPECT_EQ(effect.DoConv(&band.band, &destination.band, r.get(), -1, true), 0);
    r->fccCoef[0] = 1.0;
    tagCPDBandImageParamsWin flat = band.band;
    flat.stride = 0;
    EXPECT_EQ(effect.DoConv(&flat, &destination.band, r.get(), -1, true), 0);
    flat = band.band;
    flat.rect.right = flat.rect.left;
    EXPECT_EQ(effect.DoConv(&flat, &destination.band, r.get(), -1, true), 0);
    for (uint16_t s : destination.samples)
        EXPECT_EQ(s, 7);
}
