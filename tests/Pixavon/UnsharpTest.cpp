#include "PixavonTestSupport.h"

#include "Pixavon/Pixavon.h"
#include "Pixavon/unsharp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

using namespace pixavon_test;

namespace {

// A band of one channel of interest (byte 0) over a constant ground in bytes 1 and 2.
struct Line {
    Line(std::vector<uint8_t> values, bool vertical, int64_t padding = 0)
    {
        const int64_t n = int64_t(values.size());
        const int64_t width = vertical ? 1 : n, height = vertical ? n : 1;
        rowBytes = width * 3 + padding;
        bytes.assign(size_t(rowBytes * height), 0xEE);
        for (int64_t i = 0; i < n; ++i) {
            uint8_t* p = &bytes[size_t(vertical ? i * rowBytes : i * 3)];
            p[0] = values[size_t(i)], p[1] = 50, p[2] = 200;
        }
        band = {bytes.data(), rowBytes, {0, 0, int16_t(height), int16_t(width)}};
    }
    std::vector<uint8_t> channel0() const
    {
        std::vector<uint8_t> v;
        const bool vertical = band.rect.right == 1;
        const int64_t n = vertical ? band.rect.bottom : band.rect.right;
        for (int64_t i = 0; i < n; ++i)
            v.push_back(bytes[size_t(vertical ? i * rowBytes : i * 3)]);
        return v;
    }
    int64_t rowBytes;
    std::vector<uint8_t> bytes;
    tagCPDBandImageParams band;
};

std::vector<uint8_t> impulse()
{
    std::vector<uint8_t> v(9, 50);
    v[4] = 150;
    return v;
}

} // namespace

TEST(Unsharp, KernelLengthAndWeights)
{
    std::unique_ptr<double[]> k;
    ASSERT_EQ(gen_convolve_matrix_2a(0.1, &k), 7);
    EXPECT_NEAR(std::accumulate(k.get(), k.get() + 7, 0.0), 1.0, 1e-12);
    std::unique_ptr<int64_t[]> w = get_matrix_long(k.get(), 7);
    EXPECT_EQ(std::vector<int64_t>(w.get(), w.get() + 7), (std::vector<int64_t>{9, 71, 246, 372, 246, 71, 9}));
    EXPECT_EQ(gen_convolve_matrix_2a(120.0, &k), 727);
    EXPECT_EQ(gen_convolve_matrix_2a(-0.1, &k), 7);
}

TEST(Unsharp, BlurRulesAtTheEndsAndInTheMiddle)
{
    std::unique_ptr<double[]> k;
    const int L = gen_convolve_matrix_2a(0.1, &k);
    auto w = get_matrix_long(k.get(), L);
    auto t = gen_lookup_table_long(k.get(), L);
    auto blur = [&](std::vector<uint8_t> src) {
        std::vector<uint8_t> dst(src.size());
        blur_line_long(t.get(), w.get(), L, src.data(), dst.data(), int64_t(src.size()), 1);
        return dst;
    };
    // Head and tail divide by the weights on the line (100 x 71 / 1015 = 6); the middle rounds the table
    // sum (T[4][100] = 24,592 -> 24; T[3][100] = 37,175 -> 36).
    EXPECT_EQ(blur({0, 0, 0, 0, 100, 0, 0, 0, 0}), (std::vector<uint8_t>{0, 0, 6, 24, 36, 24, 6, 0, 0}));
    // Shorter than the kernel: every pixel by the cut rule (100 x 246 / 689 = 35, 100 x 372 / 864 = 43).
    EXPECT_EQ(blur({0, 100, 0}), (std::vector<uint8_t>{35, 43, 35}));
    EXPECT_EQ(blur({77}), (std::vector<uint8_t>{77}));
}

TEST(Unsharp, MergeByAmountAndThreshold)
{
    // Blurred: 50 50 56 74 86 74 56 50 50; value = S + trunc(A x (S - B) / 100), A = 100 x amount.
    struct Case {
        double amount;
        int16_t threshold;
        std::vector<uint8_t> expected;
    } cases[] = {
        {1.0, 0, {50, 50, 44, 26, 214, 26, 44, 50, 50}},
        {0.5, 0, {50, 50, 47, 38, 182, 38, 47, 50, 50}},
        {5.0, 0, {50, 50, 20, 0, 255, 0, 20, 50, 50}},
        {1.0, 12, {50, 50, 44, 26, 214, 26, 44, 50, 50}},  // |2 x -6| reaches 12
        {1.0, 13, {50, 50, 50, 26, 214, 26, 50, 50, 50}},
        {1.0, 255, {50, 50, 50, 50, 150, 50, 50, 50, 50}},
        {0.0, 0, impulse()},
    };
    for (const Case& c : cases)
        for (bool vertical : {false, true}) {
            Line line(impulse(), vertical);
            ASSERT_EQ(CP95ChangeImage(&line.band, nullptr, 0.1, c.amount, c.threshold), kPixavonSuccess);
            EXPECT_EQ(line.channel0(), c.expected) << c.amount << " " << c.threshold << (vertical ? " column" : " row");
            // The flat channels stay as they are.
            EXPECT_EQ(line.bytes[1], 50);
            EXPECT_EQ(line.bytes[2], 200);
        }
}

TEST(Unsharp, ContrastFirstAndStorageDirection)
{
    // A contrast table that lifts channel 0 by 10 turns the ground into 60 and the peak into 160.
    uint8_t contrast[3 * 256];
    for (int k = 0; k < 3; ++k)
        for (int v = 0; v < 256; ++v)
            contrast[k * 256 + v] = uint8_t(k == 0 ? std::min(v + 10, 255) : v);
    Line lifted(impulse(), false);
    ASSERT_EQ(CP95ChangeImage(&lifted.band, contrast, 0.1, 0.0, 0), kPixavonSuccess);
    EXPECT_EQ(lifted.channel0(), (std::vector<uint8_t>{60, 60, 60, 60, 160, 60, 60, 60, 60}));

    // A 2 x 3 image stored top-down and bottom-up gives the same rows; bytes of a row beyond its pixels
    // come back as zero.
    std::vector<uint8_t> topDown(3 * 8, 0xEE), bottomUp(3 * 8, 0xEE);
    for (int y = 0; y < 3; ++y)
        for (int i = 0; i < 6; ++i) {
            const uint8_t v = uint8_t(40 * y + 30 * i);
            topDown[size_t(y * 8 + i)] = v;
            bottomUp[size_t((2 - y) * 8 + i)] = v;
        }
    tagCPDBandImageParams a{topDown.data(), 8, {0, 0, 3, 2}}, b{bottomUp.data(), -8, {0, 0, 3, 2}};
    ASSERT_EQ(CP95ChangeImage(&a, nullptr, 2.0, 2.0, 0), kPixavonSuccess);
    ASSERT_EQ(CP95ChangeImage(&b, nullptr, 2.0, 2.0, 0), kPixavonSuccess);
    for (int y = 0; y < 3; ++y) {
        EXPECT_TRUE(std::equal(topDown.begin() + y * 8, topDown.begin() + y * 8 + 6, bottomUp.begin() + (2 - y) * 8)) << y;
        EXPECT_EQ(topDown[size_t(y * 8 + 6)], 0);
        EXPECT_EQ(topDown[size_t(y * 8 + 7)], 0);
    }
}

TEST(Unsharp, RefusedArgumentsLeaveTheBand)
{
    struct Case {
        const char* what;
        double radius, amount;
        int16_t threshold;
        bool badBand;
    } cases[] = {
        {"radius 0.09", 0.09, 1.0, 0, false}, {"radius 120.1", 120.1, 1.0, 0, false},
        {"radius NaN", NAN, 1.0, 0, false},   {"amount -0.1", 1.0, -0.1, 0, false},
        {"amount 5.1", 1.0, 5.1, 0, false},   {"threshold -1", 1.0, 1.0, -1, false},
        {"threshold 256", 1.0, 1.0, 256, false}, {"empty band", 1.0, 1.0, 0, true},
    };
    for (const Case& c : cases) {
        Line line(impulse(), false);
        if (c.badBand)
            line.band.rect.right = 0;
        const std::vector<uint8_t> before = line.bytes;
        EXPECT_EQ(CP95ChangeImage(&line.band, nullptr, c.radius, c.amount, c.threshold), kPixavonBadParameter) << c.what;
        EXPECT_EQ(line.bytes, before) << c.what;
    }
    EXPECT_EQ(CP95ChangeImage(nullptr, nullptr, 1.0, 1.0, 0), kPixavonBadParameter);
    // A row step whose size for the band leaves 64 bits cannot be had; it must not wrap into a small copy.
    Line huge(impulse(), false);
    huge.band.rect.bottom = 4;
    huge.band.rowBytes = INT64_MAX / 2;
    EXPECT_EQ(CP95ChangeImage(&huge.band, nullptr, 1.0, 1.0, 0), kPixavonOutOfMemory);
    // The ends of the ranges are accepted, the widest kernel on a band far smaller than it.
    Line line(impulse(), false);
    EXPECT_EQ(CP95ChangeImage(&line.band, nullptr, 120.0, 5.0, 255), kPixavonSuccess);
    EXPECT_EQ(DoUnsharpMask(nullptr, line.bytes.data(), 1.0, 1.0, 0), kUnsharpBadArgument);
}

TEST(Unsharp, RowAndColumnRunsStayInsideTheBand)
{
    Band8 band(4, 3, 9);
    uint8_t buffer[3 * 5] = {};
    EXPECT_EQ(cpd_GetRowData(&band.band, buffer, 0, 2, 4), 1);
    EXPECT_EQ(cpd_GetRowData(&band.band, buffer, 1, 0, 4), 0);
    EXPECT_EQ(cpd_GetRowData(&band.band, buffer, 0, 3, 1), 0);
    EXPECT_EQ(cpd_GetColData(&band.band, buffer, 3, 0, 3), 1);
    EXPECT_EQ(cpd_GetColData(&band.band, buffer, 3, 1, 3), 0);
    EXPECT_EQ(cpd_SetColData(&band.band, buffer, 4, 0, 1), 0);
    EXPECT_EQ(cpd_SetRowData(&band.band, nullptr, 0, 0, 1), 0);
    // Rows count from the top in the inner convention: row 0 of a top-down band is its first row in memory.
    const uint8_t marked[3] = {1, 2, 3};
    EXPECT_EQ(cpd_SetRowData(&band.band, marked, 0, 0, 1), 1);
    EXPECT_EQ(band.bytes[0], 1);
    EXPECT_EQ(cpd_SetColData(&band.band, marked, 1, 1, 1), 1);
    EXPECT_EQ(band.px(1, 1)[2], 3);
}
