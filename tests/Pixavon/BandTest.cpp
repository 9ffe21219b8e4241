/*
 * Checks which bands and effect parameters are accepted, how a caller's band is copied into a work
 * band, and how 16-bit pixels are packed into print bytes. A caller's band has a signed row
 * length, negative for bottom-up storage; it is first turned into the window form that CopyImage8
 * reads. The packing tests fill 16-bit bands directly and compare the bytes that come out. Each
 * test builds its own buffers, so they can run in any order.
 */
#include "PixavonTestSupport.h"

#include "Pixavon/ImgUtil.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>

using namespace pixavon_test;

namespace {

// The accepted baseline. Each refused case below departs from it in the fields it names, so a
// refusal points at those fields.
tagCPAImageEffectParams validParams()
{
    tagCPAImageEffectParams p{};
    p.ver = 104;
    p.DLLColorTable = -1;
    p.sharpness0 = 4;
    p.gamma = -1;
    p.printMode = 257;
    return p;
}

// Copies the caller's pixels over what work already holds; the fill the test chose stays visible
// wherever the band does not reach.
void copyInto(Band8& work, uint8_t* pixels, int64_t rowBytes, Rect rect)
{
    tagCPDBandImageParams caller{pixels, rowBytes, rect};
    tagCPDBandImageParamsWin win;
    CopyBipToBipWin(&win, &caller);
    EXPECT_EQ(CImageUtility::CopyImage8(&work.band, &win), 1);
}

} // namespace

// Ten pixels need 30 bytes a row in either direction, so 30 and -30 pass while 29 and -29 fail.
// INT64_MIN has no positive counterpart in 64 bits, so its length cannot be found by negating it.
TEST(BandChecks, RefusesBandsThatCannotBeRead)
{
    uint8_t pixels[30];
    struct Case {
        const char* what;
        uint8_t* base;
        int64_t rowBytes;
        Rect rect;
        bool ok;
    } cases[] = {
        {"valid", pixels, 30, {0, 0, 1, 10}, true},
        {"bottom-up", pixels, -30, {0, 0, 1, 10}, true},
        {"null base", nullptr, 30, {0, 0, 1, 10}, false},
        {"rowBytes 0", pixels, 0, {0, 0, 1, 10}, false},
        {"top = bottom", pixels, 30, {5, 0, 5, 10}, false},
        {"right = left", pixels, 30, {0, 4, 1, 4}, false},
        {"rows shorter than the width", pixels, 29, {0, 0, 1, 10}, false},
        {"bottom-up rows shorter than the width", pixels, -29, {0, 0, 1, 10}, false},
        {"rowBytes beyond negation", pixels, INT64_MIN, {0, 0, 1, 10}, false},
    };
    for (const Case& c : cases) {
        tagCPDBandImageParams band{c.base, c.rowBytes, c.rect};
        EXPECT_EQ(CheckBandImageParams(&band), c.ok) << c.what;
    }
    EXPECT_FALSE(CheckBandImageParams(nullptr));
}

// Several cases sit on the two sides of a limit: gamma 261 passes and 262 fails, and print mode 0
// passes at ver 102 but fails at ver 103.
TEST(BandChecks, EffectParameters)
{
    struct Case {
        const char* what;
        void (*change)(tagCPAImageEffectParams&);
        bool ok;
    } cases[] = {
        {"valid", [](tagCPAImageEffectParams&) {}, true},
        {"gamma 256", [](tagCPAImageEffectParams& p) { p.gamma = 256; }, false},
        {"gamma 262", [](tagCPAImageEffectParams& p) { p.gamma = 262; }, false},
        {"gamma 261", [](tagCPAImageEffectParams& p) { p.gamma = 261; }, true},
        {"colour table 1", [](tagCPAImageEffectParams& p) { p.DLLColorTable = 1; }, false},
        {"colour table 0", [](tagCPAImageEffectParams& p) { p.DLLColorTable = 0; }, true},
        {"sharpness 10", [](tagCPAImageEffectParams& p) { p.sharpness0 = 10; }, false},
        {"sharpness -2", [](tagCPAImageEffectParams& p) { p.sharpness0 = -2; }, false},
        {"ver 101", [](tagCPAImageEffectParams& p) { p.ver = 101; }, false},
        {"print mode 0 at ver 102", [](tagCPAImageEffectParams& p) { p.ver = 102, p.printMode = 0; }, true},
        {"print mode 0 at ver 103", [](tagCPAImageEffectParams& p) { p.ver = 103, p.printMode = 0; }, false},
    };
    for (const Case& c : cases) {
        tagCPAImageEffectParams p = validParams();
        c.change(p);
        EXPECT_EQ(CheckCPAImageEffectParams(&p), c.ok) << c.what;
    }
}

TEST(BandChecks, IntersectRect)
{
    // The sevens tell the two zero results apart: a null input leaves out as it was, an empty
    // intersection clears it.
    tagRECT out{7, 7, 7, 7};
    // This type runs left, top, right, bottom, unlike Rect, which starts with top. a and b meet in
    // the larger left and top (5, 2) and the smaller right and bottom (10, 8). touching begins at
    // column 10, where a ends; right edges are exclusive, so nothing is shared.
    tagRECT a{0, 0, 10, 10}, b{5, 2, 20, 8}, touching{10, 0, 20, 10};
    EXPECT_EQ(IntersectRECT(&out, nullptr, &b), 0);
    EXPECT_EQ(out.left, 7);
    EXPECT_EQ(IntersectRECT(&out, &a, &b), 1);
    EXPECT_EQ(out.left, 5);
    EXPECT_EQ(out.top, 2);
    EXPECT_EQ(out.right, 10);
    EXPECT_EQ(out.bottom, 8);
    EXPECT_EQ(IntersectRECT(&out, &a, &touching), 0);
    // The OR is 0 only when all four sides are 0.
    EXPECT_EQ(out.left | out.top | out.right | out.bottom, 0);
}

TEST(BandCopy, SmallImageLiesAtItsRectangleOnWhite)
{
    Band8 work(1864, 1228, 0xFF);
    std::vector<uint8_t> image(100 * 50 * 3);
    // The values stop at 250, so no image byte can pass for the white 0xFF around it. A row of 300
    // bytes is no multiple of 251, so neighbouring rows differ and a slip by one row is noticed.
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = uint8_t(i % 251);
    copyInto(work, image.data(), 300, {0, 0, 50, 100});

    for (int y = 0; y < 1228; ++y)
        for (int x = 0; x < 1864; ++x) {
            const uint8_t* p = work.px(x, y);
            if (x < 100 && y < 50) {
                ASSERT_EQ(std::memcmp(p, &image[size_t(y * 300 + x * 3)], 3), 0) << x << "," << y;
            } else {
                ASSERT_TRUE(p[0] == 0xFF && p[1] == 0xFF && p[2] == 0xFF) << x << "," << y;
            }
        }
}

TEST(BandCopy, PixelsKeepTheirImageCoordinates)
{
    // A 2 x 2 band at columns 2-3, rows 1-2, partly outside a 3 x 2 work band.
    uint8_t pixels[12] = {1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4};
    // The work band ends at column 2 and row 1, so only the band's first pixel falls inside; 2, 3
    // and 4 are dropped, not shifted into view.
    Band8 work(3, 2, 0xFF);
    copyInto(work, pixels, 6, {1, 2, 3, 4});
    EXPECT_EQ(work.px(2, 1)[0], 1);
    EXPECT_EQ(work.px(1, 1)[0], 0xFF);
    EXPECT_EQ(work.px(2, 0)[0], 0xFF);
}

TEST(BandCopy, BottomUpStorageCopiesTheSameRows)
{
    // Rows 0, 1, 2 hold 10, 20, 30; stored bottom-up the bottom row comes first in memory.
    uint8_t bottomUp[9] = {30, 30, 30, 20, 20, 20, 10, 10, 10};
    Band8 work(1, 3, 0xFF);
    // The base is the lowest address even with a negative row length: row 0 comes from bytes 6 to
    // 8.
    copyInto(work, bottomUp, -3, {0, 0, 3, 1});
    EXPECT_EQ(work.px(0, 0)[0], 10);
    EXPECT_EQ(work.px(0, 1)[0], 20);
    EXPECT_EQ(work.px(0, 2)[0], 30);
}

TEST(Packers, PlaneSizes)
{
    // 1864 x 1228 pixels of two bytes are 4,577,984 bytes, or 8,941.4 blocks of 512; rounded up,
    // 8,942 x 512 = 4,578,304.
    EXPECT_EQ(PlaneSize70(1864, 1228), 4578304);
    EXPECT_EQ(PlaneSize70(1864, 1228) * 3, 13734912);
    EXPECT_EQ(PlaneSize70(1, 1), 512);
    // An empty plane stays at 0 and is not rounded up to one block.
    EXPECT_EQ(PlaneSize70(0, 1228), 0);
}

TEST(Packers, OnePixelPlanesArePaddedTo512)
{
    Band16 band(1, 1);
    uint16_t* p = band.px(0, 0);
    p[0] = 0x0102, p[1] = 0x0304, p[2] = 0x0506;
    // Filled with 0xAA so that zeros in the padding must have been written by the packer.
    std::vector<uint8_t> out(3 * 512, 0xAA);
    CImageUtility::ConvertToPrintData70(out.data(), &band.band);
    const uint8_t heads[3][2] = {{1, 2}, {3, 4}, {5, 6}};
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(out[size_t(k) * 512], heads[k][0]);
        EXPECT_EQ(out[size_t(k) * 512 + 1], heads[k][1]);
        for (size_t i = 2; i < 512; ++i)
            ASSERT_EQ(out[size_t(k) * 512 + i], 0) << k << " " << i;
    }
}

TEST(Packers, InterleavedAndUnpaddedLayouts)
{
    Band16 band(1, 1);
    uint16_t* p = band.px(0, 0);
    p[0] = 0x0102, p[1] = 0x0304, p[2] = 0x0506;
    // The seventh byte is a guard: this layout must write exactly six bytes for one pixel, without
    // padding.
    uint8_t out90[7] = {0, 0, 0, 0, 0, 0, 0xEE};
    CImageUtility::ConvertToPrintData90(out90, &band.band);
    // Channels come out in the order 2, 1, 0, each still high byte first; the other packer below
    // keeps 0, 1, 2.
    const uint8_t want90[7] = {5, 6, 3, 4, 1, 2, 0xEE};
    EXPECT_EQ(std::memcmp(out90, want90, 7), 0);

    uint8_t out98[7] = {0, 0, 0, 0, 0, 0, 0xEE};
    CImageUtility::ConvertToPrintData(out98, &band.band);
    const uint8_t want98[7] = {1, 2, 3, 4, 5, 6, 0xEE};
    EXPECT_EQ(std::memcmp(out98, want98, 7), 0);
}

TEST(Packers, PrintDataRunsFromTheTopRowWhateverTheStorage)
{
    for (bool topDown : {true, false}) {
        Band16 band(2, 3, topDown);
        // Each value spells out its place: channel 1, row 2, column 1 holds 0x221, so a mismatch
        // shows which index went wrong.
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 2; ++x)
                for (int k = 0; k < 3; ++k)
                    band.px(x, y)[k] = uint16_t(0x100 * (k + 1) + 0x10 * y + x);
        std::vector<uint8_t> out(3 * 512);
        CImageUtility::ConvertToPrintData70(out.data(), &band.band);
        for (int k = 0; k < 3; ++k)
            for (int i = 0; i < 6; ++i) {
                // i counts the samples of one plane, two a row: i = 5 is row 2, column 1, read
                // from bytes 10 and 11 of the plane.
                const int y = i / 2, x = i % 2;
                const uint16_t v = uint16_t(out[size_t(k * 512 + 2 * i)] << 8 | out[size_t(k * 512 + 2 * i + 1)]);
                ASSERT_EQ(v, 0x100 * (k + 1) + 0x10 * y + x) << "topDown " << topDown;
            }
    }
}
