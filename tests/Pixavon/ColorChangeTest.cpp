#include "PixavonTestSupport.h"

#include "Pixavon/ColorTblConv.h"
#include "Pixavon/Pixavon.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace pixavon_test;

namespace {

using Rgb = std::array<uint8_t, 3>;

Rgb change(int16_t mode, Rgb in)
{
    tagCPDBandImageParams band{in.data(), 3, {0, 0, 1, 1}};
    EXPECT_EQ(CPColorChange(mode, &band), kPixavonSuccess);
    return in;
}

} // namespace

TEST(ColorChange, TellingColours)
{
    struct Case {
        Rgb in, mode0, mode1;
    } cases[] = {
        {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}},
        {{128, 128, 128}, {128, 128, 128}, {128, 128, 128}},
        {{255, 255, 255}, {255, 255, 255}, {255, 255, 255}},
        {{255, 0, 0}, {252, 20, 22}, {252, 6, 18}},
        {{0, 255, 0}, {64, 255, 0}, {28, 255, 12}},
        {{0, 0, 255}, {0, 84, 254}, {29, 87, 254}},  // Cb 256, used as 255
    };
    for (const Case& c : cases) {
        EXPECT_EQ(change(0, c.in), c.mode0) << int(c.in[0]) << "," << int(c.in[1]) << "," << int(c.in[2]);
        EXPECT_EQ(change(1, c.in), c.mode1) << int(c.in[0]) << "," << int(c.in[1]) << "," << int(c.in[2]);
    }
    // Every grey comes back as it went in.
    for (int16_t mode : {0, 1}) {
        Page greys(256, 1, [](int x, int, uint8_t* p) { std::fill(p, p + 3, uint8_t(x)); });
        const std::vector<uint8_t> before = greys.rgb;
        ASSERT_EQ(CPColorChange(mode, &greys.band), kPixavonSuccess);
        EXPECT_EQ(greys.rgb, before) << "mode " << mode;
    }
}

TEST(ColorChange, BuiltInColourTable)
{
    // Mode 2: trilinear through COLTBL3D_3020DA; black, white and the grey node (8, 8, 8) map to themselves.
    EXPECT_EQ(change(2, {0, 0, 0}), (Rgb{0, 0, 0}));
    EXPECT_EQ(change(2, {128, 128, 128}), (Rgb{128, 128, 128}));
    // Pure blue lies 15/16 of the way from node (15, 0, 0), whose byte 1 is 85 x 15/16 -> 80 in our table,
    // to node (16, 0, 0) with 85: (80 + 85 x 15) / 16 -> 85.
    EXPECT_EQ(change(2, {0, 0, 255}), (Rgb{0, 85, 254}));
}

TEST(ColorChange, RowsPaddingAndRefusals)
{
    // Two rows of two pixels stored bottom-up with two bytes of padding a row: pixels change, padding stays.
    std::vector<uint8_t> bytes(16, 0xEE);
    const Rgb red{255, 0, 0};
    for (int row = 0; row < 2; ++row)
        for (int x = 0; x < 2; ++x)
            std::copy(red.begin(), red.end(), bytes.begin() + row * 8 + x * 3);
    tagCPDBandImageParams band{bytes.data(), -8, {0, 0, 2, 2}};
    ASSERT_EQ(CPColorChange(0, &band), kPixavonSuccess);
    for (int row = 0; row < 2; ++row) {
        for (int x = 0; x < 2; ++x)
            EXPECT_TRUE(std::equal(bytes.begin() + row * 8 + x * 3, bytes.begin() + row * 8 + x * 3 + 3,
                                   Rgb{252, 20, 22}.begin()));
        EXPECT_EQ(bytes[size_t(row * 8 + 6)], 0xEE);
        EXPECT_EQ(bytes[size_t(row * 8 + 7)], 0xEE);
    }

    // A band wider than 32,767 pixels is converted to its last pixel (its width does not wrap in 16 bits).
    std::vector<uint8_t> wide(size_t(32800) * 3, 0);
    for (size_t i = 0; i < wide.size(); i += 3)
        wide[i] = 255;
    tagCPDBandImageParams wideBand{wide.data(), 32800 * 3, {0, -100, 1, 32700}};
    ASSERT_EQ(CPColorChange(0, &wideBand), kPixavonSuccess);
    EXPECT_TRUE(std::equal(wide.end() - 3, wide.end(), Rgb{252, 20, 22}.begin()));

    Rgb pixel{10, 20, 30};
    tagCPDBandImageParams one{pixel.data(), 3, {0, 0, 1, 1}};
    EXPECT_EQ(CPColorChange(3, &one), kPixavonBadParameter);
    EXPECT_EQ(CPColorChange(-1, &one), kPixavonBadParameter);
    EXPECT_EQ(CPColorChange(0, nullptr), kPixavonBadParameter);
    tagCPDBandImageParams empty{pixel.data(), 3, {0, 0, 0, 1}};
    EXPECT_EQ(CPColorChange(0, &empty), kPixavonBadParameter);
    EXPECT_EQ(pixel, (Rgb{10, 20, 30}));
    EXPECT_EQ(copyColorTable(12), nullptr);
    EXPECT_EQ(copyColorTable(-1), nullptr);
    auto copy = copyColorTable(11);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(0, std::memcmp(copy.get(), ColorTable2DAt(11).data(), 65536));
}
