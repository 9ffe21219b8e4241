/*
 * Tests CP80ChangeImage with parameter files in a temporary directory, and the reverse-skip
 * judgement of CImageEffect70 on its own. ConversionEntry writes neutral files before each test;
 * run then converts a Page and returns code, speed and print data. Tests give the files constant
 * levels to see which one was read, since print mode, print size, overcoat and the ribbon
 * judgement all take part in that choice. The last test feeds the judgement a hand-painted band
 * and hand-set levels, which pins the counting rules that the file choice depends on.
 */
#include "PixavonTestSupport.h"

#include "Pixavon/ImgUtil.h"
#include "Pixavon/Pixavon.h"

#include <gtest/gtest.h>

#include <functional>

using namespace pixavon_test;

namespace {

// Version 104 is needed here: the refusal cases show that this entry turns down 103.
tagCPAImageEffectParams serviceParams(int16_t printMode = 257)
{
    return effectParams(104, printMode);
}

// The speed starts at 0x77, which is not among the speeds expected below, so a call that leaves it
// unwritten is noticed.
struct Result : PrintData {
    Result(Point size) : PrintData(size_t(PlaneSize70(size.h, size.v))) {}
    int16_t code = 0;
    uint8_t speed = 0x77;
};

Result run(tagCPDBandImageParams& band, tagCPAImageEffectParams& params, Point size)
{
    Result r(size);
    r.code = CP80ChangeImage(&band, &params, size, r.out.data(), &r.speed);
    return r;
}

// data takes its path from dir, so the order of these two members must stay. Tests may freely
// remove or overwrite files, because the fixture is built anew for each of them.
class ConversionEntry : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(pixavon_data::writeNeutralCP80Files(dir.path(), nullptr)); }
    TempDir dir;
    ScopedDataDir data{dir.path()};
};

} // namespace

TEST_F(ConversionEntry, RefusedArgumentsTouchNothing)
{
    using Change = std::function<void(tagCPDBandImageParams*&, tagCPAImageEffectParams*&, Point&, uint8_t*&, uint8_t*&)>;
    struct Case {
        const char* what;
        Change change;
    } cases[] = {
        {"no band", [](auto& b, auto&, auto&, auto&, auto&) { b = nullptr; }},
        {"no pixels", [](auto& b, auto&, auto&, auto&, auto&) { b->baseAddr = nullptr; }},
        {"rows shorter than the width", [](auto& b, auto&, auto&, auto&, auto&) { b->rowBytes = 8 * 3 - 1; }},
        {"empty rectangle", [](auto& b, auto&, auto&, auto&, auto&) { b->rect.bottom = b->rect.top; }},
        {"no output", [](auto&, auto&, auto&, auto& o, auto&) { o = nullptr; }},
        {"no speed", [](auto&, auto&, auto&, auto&, auto& s) { s = nullptr; }},
        {"no params", [](auto&, auto& p, auto&, auto&, auto&) { p = nullptr; }},
        {"ver 103", [](auto&, auto& p, auto&, auto&, auto&) { p->ver = 103; }},
        {"sharpness 9", [](auto&, auto& p, auto&, auto&, auto&) { p->sharpness0 = 9; }},
        {"gamma 300", [](auto&, auto& p, auto&, auto&, auto&) { p->gamma = 300; }},
        {"print mode 262", [](auto&, auto& p, auto&, auto&, auto&) { p->printMode = 262; }},
        {"negative print width", [](auto&, auto&, auto& s, auto&, auto&) { s.h = -8; }},
        {"negative print height", [](auto&, auto&, auto& s, auto&, auto&) { s.v = -1000; }},
    };
    for (const Case& c : cases) {
        // Page and parameters are made anew for each case because several changes reach into them.
        Page page(8, 4);
        tagCPAImageEffectParams params = serviceParams();
        // The 8 x 4 print needs 64 bytes a plane, padded to 512. Any byte other than 0xAA
        // afterwards would mean that output began before the checks were complete.
        std::vector<uint8_t> out(3 * 512, 0xAA);
        uint8_t speed = 0x77;
        tagCPDBandImageParams* b = &page.band;
        tagCPAImageEffectParams* p = &params;
        Point size{4, 8};
        uint8_t* o = out.data();
        uint8_t* s = &speed;
        c.change(b, p, size, o, s);
        EXPECT_EQ(CP80ChangeImage(b, p, size, o, s), kPixavonBadParameter) << c.what;
        EXPECT_EQ(speed, 0x77) << c.what;
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t v) { return v == 0xAA; })) << c.what;
    }
}

TEST_F(ConversionEntry, NeutralFilesConvertToTheComplement)
{
    // A 2 x 2 image on a 4 x 3 print: the rest is white, which needs no dye.
    Page page(2, 2, [](int x, int y, uint8_t* p) { p[0] = uint8_t(10 + x), p[1] = uint8_t(20 + y), p[2] = 30; });
    tagCPAImageEffectParams params = serviceParams();
    // Sharpness 8 is accepted where 9 is refused. With the neutral files it leaves the pixels as
    // they are, so the exact complement can still be expected.
    params.sharpness0 = 8;
    Result r = run(page.band, params, Point{3, 4});
    ASSERT_EQ(r.code, kPixavonSuccess);
    EXPECT_EQ(r.speed, 0);
    // Point{3, 4} is 3 high and 4 wide: 12 samples or 24 bytes a plane, rounded up to 512.
    ASSERT_EQ(r.out.size(), 3u * 512);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x) {
            const size_t i = size_t(y * 4 + x);
            const bool inside = x < 2 && y < 2;
            // Plane 0 comes from byte 2: 30 gives 225 x 257 = 57825. The white surround is 255 and
            // gives 0. Byte 0 varies with x and byte 1 with y, so swapped axes or channels would
            // show.
            EXPECT_EQ(r.sample(0, i), inside ? (255 - 30) * 257 : 0) << x << "," << y;
            EXPECT_EQ(r.sample(1, i), inside ? (255 - 20 - y) * 257 : 0) << x << "," << y;
            EXPECT_EQ(r.sample(2, i), inside ? (255 - 10 - x) * 257 : 0) << x << "," << y;
        }
    // The samples end at byte 24 of a plane; the padding behind them must be zero.
    for (size_t k = 0; k < 3; ++k)
        for (size_t i = 24; i < 512; ++i)
            ASSERT_EQ(r.out[k * 512 + i], 0);

    // The same image stored bottom-up gives the same print data.
    std::vector<uint8_t> bottomUp(page.rgb.size());
    std::copy(page.rgb.begin() + 6, page.rgb.end(), bottomUp.begin());
    std::copy(page.rgb.begin(), page.rgb.begin() + 6, bottomUp.begin() + 6);
    // The buffer holds the bottom row first, and its start is the base address in spite of the
    // negative stride of 2 x 3 = 6 bytes.
    tagCPDBandImageParams flipped{bottomUp.data(), -6, page.band.rect};
    EXPECT_EQ(run(flipped, params, Point{3, 4}).out, r.out);
}

TEST_F(ConversionEntry, ParameterFileByPrintMode)
{
    // Each file maps every input to its own level; the ribbon is refused when every pixel of area A counts.
    for (int n = 1; n <= 4; ++n)
        writeLines(dir.file("CP80D_0" + std::to_string(n) + ".csv"), constantGammaLines(1000 * n));
    // File 2 with the last column of rows 3 to 5 set to 0: area A then has threshold, watch count
    // and limit 0, so all its pixels count and the limit is met for any image.
    std::vector<std::string> refusing = constantGammaLines(2000);
    for (int row = 3; row <= 5; ++row)
        setToken(refusing[dataLine(row)], tokenCount(refusing[dataLine(row)]) - 1, "0");
    // Heights come first. The card size is the one on which the cases below see a judgement;
    // otherSize shares its width but not its height, which is enough to prevent one.
    const Point small{4, 8}, card{1228, 1864}, otherSize{2, 1864};

    struct Case {
        const char* what;
        int16_t printMode;
        Point size;
        int16_t overcoat;
        bool refuse;
        int remove;  // number of the parameter file taken away, or 0
        int16_t code;
        uint16_t level;
        uint8_t speed;
    } cases[] = {
        {"257", 257, small, 0, false, 0, 0, 1000, 0},
        {"-1", -1, small, 0, false, 0, 0, 1000, 0},
        {"261", 261, small, 0, false, 0, 0, 3000, 4},
        {"260 on another size: no judgement", 260, otherSize, 0, true, 0, 0, 2000, 3},
        {"260 with overcoat 259: no judgement", 260, card, 259, true, 0, 0, 2000, 3},
        {"260, ribbon refused", 260, card, 0, true, 0, 0, 4000, 4},
        {"260, ribbon refused, no fallback file", 260, card, 0, true, 4, 1, 0, 4},
        {"257 without its file", 257, small, 0, false, 1, 1, 0, 0},
        {"261 without its file", 261, small, 0, false, 3, 1, 0, 4},
    };
    for (const Case& c : cases) {
        // File 2 is written afresh for each case, so a refusing version does not carry over into
        // the next.
        writeLines(dir.file("CP80D_02.csv"), c.refuse ? refusing : constantGammaLines(2000));
        const std::string removed = "CP80D_0" + std::to_string(c.remove) + ".csv";
        if (c.remove)
            std::filesystem::remove(dir.file(removed));
        Page page(c.size.h, c.size.v);
        tagCPAImageEffectParams params = serviceParams(c.printMode);
        params.overcoatMode = c.overcoat;
        Result r = run(page.band, params, c.size);
        EXPECT_EQ(r.code, c.code) << c.what;
        // The speed is checked on failure too, as it is set before the file is found missing. With
        // the ribbon refused it has already gone from 3 to 4 when file 4 cannot be read.
        EXPECT_EQ(r.speed, c.speed) << c.what;
        if (c.code == 0)
            EXPECT_EQ(r.sample(1, size_t(c.size.h) * c.size.v - 1), c.level) << c.what;
        else
            EXPECT_TRUE(r.allZero()) << c.what;
        // The removed file is put back with its own level because the cases share one directory.
        if (c.remove)
            writeLines(dir.file(removed), constantGammaLines(1000 * c.remove));
    }
}

TEST_F(ConversionEntry, ColourTableAndContrast)
{
    Page page(1, 1, [](int, int, uint8_t* p) { p[0] = 250, p[1] = 239, p[2] = 255; });
    tagCPAImageEffectParams params = serviceParams();
    // The lambda captures by reference, so each call sees the current params and the files as they
    // stand at that moment.
    auto samples = [&] {
        Result r = run(page.band, params, Point{1, 1});
        EXPECT_EQ(r.code, 0);
        return std::vector<uint16_t>{r.sample(0, 0), r.sample(1, 0), r.sample(2, 0)};
    };
    // Bytes 2, 1 and 0 are 255, 239 and 250, so their complements are 0, 16 and 5, times 257.
    const std::vector<uint16_t> plain{0, 16 * 257, 5 * 257};
    EXPECT_EQ(samples(), plain);

    // The identity table lowers 250 to 249 and 255 to 254.
    params.DLLColorTable = 0;
    EXPECT_EQ(samples(), (std::vector<uint16_t>{257, 16 * 257, 6 * 257}));
    // DLLColorTable stays 0 after this. A missing table file is no failure; the conversion goes on
    // with the bytes unconverted.
    std::filesystem::remove(dir.file("CP80D_COL.lut"));
    EXPECT_EQ(samples(), plain);

    tagCPDContrastTable contrast;
    for (int k = 0; k < 3; ++k)
        for (int v = 0; v < 256; ++v)
            contrast.table[k][v] = k == 1 ? 0 : uint8_t(v);
    params.pContTbl = &contrast;
    // Contrast turns byte 1 into 0, whose complement is 255 x 257 = 65535. The other two channels
    // map to themselves.
    EXPECT_EQ(samples(), (std::vector<uint16_t>{0, 65535, 5 * 257}));
}

TEST_F(ConversionEntry, CallersGammaTableOnlyWithGamma261)
{
    tagCPDGammaTable full, half;
    for (int k = 0; k < 3; ++k)
        for (int i = 0; i < 256; ++i)
            full.table[k][i] = 4095, half.table[k][i] = 0;
    Page page(2, 1);
    tagCPAImageEffectParams params = serviceParams();
    params.pGammaTbl1 = &full;
    params.pGammaTbl2 = &half;
    // Both tables are set but gamma is not yet 261, so neither is used and the page's 128 gives
    // its plain complement.
    EXPECT_EQ(run(page.band, params, Point{1, 2}).sample(0, 0), (255 - 128) * 257);
    params.gamma = 261;
    EXPECT_EQ(run(page.band, params, Point{1, 2}).sample(0, 0), 65535);
    // Print mode 260 turns to the second table, while 257 took the first.
    params.printMode = 260;
    EXPECT_EQ(run(page.band, params, Point{1, 2}).sample(2, 1), 0);
}

TEST_F(ConversionEntry, ZeroPrintSizeWritesNothing)
{
    Page page(8, 4);
    tagCPAImageEffectParams params = serviceParams(261);
    // A zero side counts as a valid, empty print and succeeds, whereas a negative side is refused.
    // The speed is still reported, 4 for mode 261.
    for (Point size : {Point{0, 1864}, Point{1228, 0}}) {
        uint8_t guard[16];
        std::fill(std::begin(guard), std::end(guard), 0xAA);
        uint8_t speed = 0x77;
        EXPECT_EQ(CP80ChangeImage(&page.band, &params, size, guard, &speed), kPixavonSuccess);
        EXPECT_EQ(speed, 4);
        EXPECT_TRUE(std::all_of(std::begin(guard), std::end(guard), [](uint8_t v) { return v == 0xAA; }));
    }
}

TEST(ReverseSkipRibbon, AreasAndRules)
{
    // 8 x 4 band: area A columns 0-1, B columns 6-7, D columns 2-5 of rows 0-1, C the same columns of rows 2-3.
    auto r = passThroughRecord();
    // The first three levels are the area borders: columns 2 and 6, row 2. Then A, B, C and D have
    // four each: sample threshold, watch count, limit and cross limit. For A these are entries 3
    // to 6, and entry 17 is the limit of D.
    const int64_t base[19] = {2, 6, 2, 1000, 2, 5, 9, 1000, 2, 5, 9, 1000, 2, 5, 9, 1000, 2, 5, 9};
    Band16 band(8, 4);
    // End coordinates are exclusive, so mark(0, 2, 0, 3) paints 2 x 3 = 6 pixels, which passes the
    // limit of 5 for A. Channel 1 is the one painted, with exactly the threshold value, which
    // counts.
    auto mark = [&](int x0, int x1, int y0, int y1) {
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x)
                band.px(x, y)[1] = 1000;
    };
    struct Case {
        const char* what;
        std::function<void()> paint;
        std::function<void(int64_t*)> levels;
        bool allowed;
    } cases[] = {
        {"nothing counts", [] {}, [](int64_t*) {}, true},
        {"A at its watch count, below its limit", [&] { mark(0, 2, 0, 1); }, [](int64_t*) {}, true},
        {"A at its limit", [&] { mark(0, 2, 0, 3); }, [](int64_t*) {}, false},
        {"A and B are not held against each other", [&] { mark(0, 2, 0, 2), mark(6, 8, 0, 2); },
         [](int64_t* L) { L[6] = 4, L[10] = 4; }, true},
        {"C watched, A over its cross limit", [&] { mark(2, 4, 2, 3), mark(0, 1, 0, 1); },
         [](int64_t* L) { L[6] = 1; }, false},
        {"D at its limit", [&] { mark(2, 6, 0, 2); }, [](int64_t* L) { L[17] = 8; }, false},
        {"D below its limit", [&] { mark(2, 6, 0, 2); }, [](int64_t* L) { L[17] = 9; }, true},
        {"a sample below the threshold", [&] { mark(0, 2, 0, 4); }, [](int64_t* L) { L[3] = 1001; }, true},
    };
    for (const Case& c : cases) {
        // Samples and levels are both reset, because the cases share one band and one record. The
        // levels are changed after the base is copied, or the copy would undo the change.
        std::fill(band.samples.begin(), band.samples.end(), 0);
        std::copy(std::begin(base), std::end(base), r->ribbonLevel);
        c.paint();
        c.levels(r->ribbonLevel);
        CImageEffect70 effect;
        EXPECT_EQ(effect.JudgeReverseSkipRibbon(&band.band, r.get(), 1, 1, true), c.allowed) << c.what;
    }
    // Sets in the order (1, 1), (1, 2), (2, 1), (2, 2); all-zero levels refuse everything. Other types and papers are refused.
    std::fill(band.samples.begin(), band.samples.end(), 0);
    std::fill(std::begin(r->ribbonLevel), std::end(r->ribbonLevel), 0);
    // A set has 19 levels, so offset 38 is the third, for type 2 and paper 1. The other sets stay
    // zero: a zero sample then meets the zero threshold, and the counts reach the zero limits.
    std::copy(std::begin(base), std::end(base), r->ribbonLevel + 38);
    CImageEffect70 effect;
    EXPECT_TRUE(effect.JudgeReverseSkipRibbon(&band.band, r.get(), 2, 1, true));
    EXPECT_FALSE(effect.JudgeReverseSkipRibbon(&band.band, r.get(), 1, 2, true));
    EXPECT_FALSE(effect.JudgeReverseSkipRibbon(&band.band, r.get(), 3, 1, true));
    EXPECT_FALSE(effect.JudgeReverseSkipRibbon(&band.band, r.get(), 1, 0, true));
}
