/*
 * Checks colour conversion through a table of 17 x 17 x 17 nodes, the reading of such a table from
 * a file, and the per-channel contrast tables. The conversion tests build a table in memory and
 * send single pixels through a fresh converter, so no table carries over between calls. The
 * contrast test sends whole bands through the filter and through the caller's-band function, and
 * expects the same effect from both.
 */
#include "PixavonTestSupport.h"

#include "Pixavon/ColorConv3D.h"
#include "Pixavon/ImageFilter.h"

#include <gtest/gtest.h>

using namespace pixavon_test;

namespace {

// The three bytes in memory order; equality and the stream operator below let a failed expectation
// print both pixels.
struct Rgb {
    uint8_t c0, c1, c2;
    bool operator==(const Rgb&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Rgb& p)
{
    return os << '(' << int(p.c0) << ',' << int(p.c1) << ',' << int(p.c2) << ')';
}

Rgb convert(const std::vector<uint8_t>& table, Rgb in, int order = 0)
{
    auto conv = std::make_unique<CColorConv3D>();
    conv->Load3DColorTable(table.data());
    uint8_t px[3] = {in.c0, in.c1, in.c2};
    // A one-pixel image with rows of 3 bytes, converted in place.
    conv->DoColorConv(px, tagPOINT{1, 1}, 3, order);
    return {px[0], px[1], px[2]};
}

} // namespace

TEST(ColorTable, NodeOrderAndChannelOrder)
{
    // Only node (a2 1, a1 2, a0 3) is non-zero; its bytes are the outputs of channels 2, 1, 0.
    std::vector<uint8_t> table(CColorConv3D::kTableBytes, 0);
    // (1 x 17 + 2) x 17 + 3 = 326, so the node's bytes start at 978. Nodes lie 16 apart, so
    // channel values 48, 32 and 16 hit node 3, 2, 1 exactly.
    const size_t node = ((1 * 17 + 2) * 17 + 3) * 3;
    table[node] = 10, table[node + 1] = 20, table[node + 2] = 30;

    EXPECT_EQ(convert(table, {48, 32, 16}), (Rgb{30, 20, 10}));
    EXPECT_EQ(convert(table, {16, 32, 48}), (Rgb{0, 0, 0}));
    EXPECT_EQ(convert(table, {0, 0, 0}), (Rgb{0, 0, 0}));
    // Half-way along channel 0 only: the node's outputs weigh one half.
    EXPECT_EQ(convert(table, {40, 32, 16}), (Rgb{15, 10, 5}));
    // Order 1 takes the pixel's bytes as channels 2, 1, 0.
    EXPECT_EQ(convert(table, {16, 32, 48}, 1), (Rgb{10, 20, 30}));
}

TEST(ColorTable, IdentityTableNearTheTop)
{
    // From 240 to 256 the table rises by 15 instead of 16: 250 gives 240 + 15 x 10/16 = 249.4,
    // stored as 249, and 255 gives 254.
    const std::vector<uint8_t> identity = pixavon_data::identityColorTable();
    ASSERT_EQ(identity.size(), CColorConv3D::kTableBytes);
    // Index 16 stands for 256 but holds 255, so values above 240 come out a little lower.
    EXPECT_EQ(convert(identity, {239, 250, 255}), (Rgb{239, 249, 254}));
    EXPECT_EQ(convert(identity, {16, 32, 48}), (Rgb{16, 32, 48}));
    EXPECT_EQ(convert(identity, {0, 128, 240}), (Rgb{0, 128, 240}));
}

TEST(ColorTable, FileReader)
{
    TempDir dir;
    std::vector<uint8_t> buffer(CColorConv3D::kTableBytes, 0xAB);
    EXPECT_EQ(CColorConv3D::Get3DColorTable(buffer.data(), dir.file("missing.lut").c_str()), 0);
    EXPECT_EQ(CColorConv3D::Get3DColorTable(buffer.data(), ""), 0);
    EXPECT_EQ(CColorConv3D::Get3DColorTable(buffer.data(), nullptr), 0);

    // One byte short is refused, and the 0xAB checked below shows that the buffer was not touched.
    pixavon_data::writeFile(dir.file("short.lut"), std::string(CColorConv3D::kTableBytes - 1, '\x01'));
    EXPECT_EQ(CColorConv3D::Get3DColorTable(buffer.data(), dir.file("short.lut").c_str()), 0);
    EXPECT_EQ(buffer[0], 0xAB);

    std::string longer(20000, '\x02');
    // Marks the last byte a table needs, so the check below proves the read went all the way; the
    // rest of the longer file is ignored.
    longer[CColorConv3D::kTableBytes - 1] = '\x03';
    pixavon_data::writeFile(dir.file("long.lut"), longer);
    EXPECT_EQ(CColorConv3D::Get3DColorTable(buffer.data(), dir.file("long.lut").c_str()), 1);
    EXPECT_EQ(buffer[0], 2);
    EXPECT_EQ(buffer[CColorConv3D::kTableBytes - 1], 3);
}

TEST(ColorTable, ContrastTables)
{
    tagCPDContrastTable contrast;
    // Each value maps to itself, so the first conversion must change nothing.
    for (int k = 0; k < 3; ++k)
        for (int v = 0; v < 256; ++v)
            contrast.table[k][v] = uint8_t(v);
    Band8 band(3, 2);
    for (size_t i = 0; i < band.bytes.size(); ++i)
        band.bytes[i] = uint8_t(40 + i);
    const std::vector<uint8_t> before = band.bytes;

    EXPECT_EQ(CImageFilter::DoConvert(&band.band, nullptr, &contrast, nullptr, 0), kFilterSuccess);
    EXPECT_EQ(band.bytes, before);

    // With one table zeroed, exactly the bytes at i % 3 == 1 may change.
    for (int v = 0; v < 256; ++v)
        contrast.table[1][v] = 0;
    EXPECT_EQ(CImageFilter::DoConvert(&band.band, nullptr, &contrast, nullptr, 0), kFilterSuccess);
    for (size_t i = 0; i < band.bytes.size(); ++i)
        EXPECT_EQ(band.bytes[i], i % 3 == 1 ? 0 : before[i]) << i;

    // The caller's-band form walks bottom-up storage by the row length as well.
    std::vector<uint8_t> pixels(2 * 9, 7);
    tagCPDBandImageParams caller{pixels.data(), -9, {0, 0, 2, 3}};
    EXPECT_EQ(DoContrast(&caller, &contrast), 1);
    for (size_t i = 0; i < pixels.size(); ++i)
        EXPECT_EQ(pixels[i], i % 3 == 1 ? 0 : 7) << i;
    // A row length of 0 is refused with result 0.
    caller.rowBytes = 0;
    EXPECT_EQ(DoContrast(&caller, &contrast), 0);
}
