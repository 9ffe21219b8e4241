/*
 * Runs CP70ChangeImage and CP60ChangeImage end to end against parameter files in a temporary
 * directory. Entries70 lays down neutral files for both printers, a test overwrites or removes
 * some of them, and run70 or run60 then converts a small Page and returns the code, the flags and
 * the print data together. Because the files hold identities or constant levels, expected samples
 * can be worked out by hand, and the level in the output tells which file was read. A file must
 * therefore be changed before the run that is to see it. The PrintSpeed test needs no files, as it
 * hands its thresholds straight to CImageEffect70.
 */
#include "PixavonTestSupport.h"

#include "Pixavon/ImgUtil.h"
#include "Pixavon/Pixavon.h"

#include <gtest/gtest.h>

using namespace pixavon_test;

namespace {

tagCPAImageEffectParams params(int16_t printMode = 257)
{
    return effectParams(103, printMode);
}

// The buffer is sized from the byte count of one plane, which PlaneSize70 gives for the print
// size. Both flags start at 0x77, so a 0 or 1 found later shows that the call wrote the flag, even
// when the call failed.
struct Result : PrintData {
    explicit Result(Point size) : PrintData(size_t(PlaneSize70(size.h, size.v))) {}
    int16_t code = 0;
    uint8_t flag = 0x77;     // speed flag (CP-D70) or CSV flag (CP-K60)
    uint8_t reverse = 0x77;  // reverse-skip flag (CP-K60)
};

// The record comes in by value, so the entry works on a copy and the caller's record can serve the
// next case. CP70ChangeImage has no reverse-skip argument, so r.reverse keeps 0x77 here.
Result run70(Page& page, tagCPAImageEffectParams p, Point size)
{
    Result r(size);
    r.code = CP70ChangeImage(&page.band, &p, size, r.out.data(), &r.flag);
    return r;
}

Result run60(Page& page, tagCPAImageEffectParams p, Point size)
{
    Result r(size);
    r.code = CP60ChangeImage(&page.band, &p, size, r.out.data(), &r.flag, &r.reverse);
    return r;
}

// A fatal failure in SetUp keeps the test body from running, so no test starts on an incomplete
// set of files. dir must stand before data, because data is built from its path; destruction runs
// the other way round, so data ends while the directory object still exists.
class Entries70 : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(pixavon_data::writeNeutralCP70Files(dir.path(), nullptr));
        ASSERT_TRUE(pixavon_data::writeNeutralCP60Files(dir.path(), nullptr));
    }
    TempDir dir;
    ScopedDataDir data{dir.path()};
};

// Neutral lines whose gamma tables give level everywhere and whose speed thresholds are t0, t1, t2.
std::vector<std::string> speedLines(int level, int t0, int t1, int t2)
{
    std::vector<std::string> lines = constantGammaLines(level);
    // The tokens before the threshold add up to 1 + 3 + 3 + 1 + 4 + 2 + 1 = 15, and counting
    // starts at 0, so the threshold of channel r is token 15 of data row r.
    const int thresholds[3] = {t0, t1, t2};
    // Row r's tokens: label, 3 offsets, 3 gammas, level, 4 state, 2 line, htd, then the speed threshold.
    for (int row = 0; row < 3; ++row)
        setToken(lines[dataLine(row)], 15, std::to_string(thresholds[row]));
    return lines;
}

} // namespace

TEST_F(Entries70, RefusedArgumentsTouchNothing)
{
    struct Case {
        const char* what;
        // The pointers are passed by reference, so a case can either null the pointer itself or
        // change the object behind it.
        std::function<void(tagCPDBandImageParams*&, tagCPAImageEffectParams*&, uint8_t*&, uint8_t*&, uint8_t*&)> change;
    } cases[] = {
        {"no band", [](auto& b, auto&, auto&, auto&, auto&) { b = nullptr; }},
        {"empty rectangle", [](auto& b, auto&, auto&, auto&, auto&) { b->rect.right = b->rect.left; }},
        {"no output", [](auto&, auto&, auto& o, auto&, auto&) { o = nullptr; }},
        {"no first flag", [](auto&, auto&, auto&, auto& f, auto&) { f = nullptr; }},
        {"no params", [](auto&, auto& p, auto&, auto&, auto&) { p = nullptr; }},
        {"ver 101", [](auto&, auto& p, auto&, auto&, auto&) { p->ver = 101; }},
        {"DLLColorTable 1", [](auto&, auto& p, auto&, auto&, auto&) { p->DLLColorTable = 1; }},
        {"sharpness 9", [](auto&, auto& p, auto&, auto&, auto&) { p->sharpness0 = 9; }},
        {"print mode 0 from ver 103", [](auto&, auto& p, auto&, auto&, auto&) { p->printMode = 0; }},
    };
    for (bool k60 : {false, true})
        for (const Case& c : cases) {
            // Page, parameters and guards are rebuilt for each case, since "empty rectangle" and
            // others alter the objects themselves and would otherwise spoil the cases after them.
            Page page(4, 2);
            tagCPAImageEffectParams p0 = params();
            // Point lists the height first, so Point{2, 4} is 4 wide and 2 high. Its 16 bytes per
            // plane are padded to 512, hence three blocks; the 0xAA fill would show a write before
            // the refusal.
            std::vector<uint8_t> out(3 * 512, 0xAA);
            uint8_t flag = 0x77, reverse = 0x77;
            tagCPDBandImageParams* b = &page.band;
            tagCPAImageEffectParams* p = &p0;
            uint8_t* o = out.data();
            uint8_t* f = &flag;
            uint8_t* r = &reverse;
            c.change(b, p, o, f, r);
            const int16_t code = k60 ? CP60ChangeImage(b, p, Point{2, 4}, o, f, r) : CP70ChangeImage(b, p, Point{2, 4}, o, f);
            EXPECT_EQ(code, kPixavonBadParameter) << c.what << (k60 ? " (K60)" : "");
            EXPECT_EQ(flag, 0x77) << c.what;
            EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t v) { return v == 0xAA; })) << c.what;
        }
    // These arguments lie outside what the shared change function can reach: the reverse-skip
    // pointer, which only CP60ChangeImage has, and the print size.
    Page page(4, 2);
    tagCPAImageEffectParams p = params();
    std::vector<uint8_t> out(3 * 512, 0xAA);
    uint8_t flag = 0x77;
    EXPECT_EQ(CP60ChangeImage(&page.band, &p, Point{2, 4}, out.data(), &flag, nullptr), kPixavonBadParameter);
    EXPECT_EQ(CP70ChangeImage(&page.band, &p, Point{-2, 4}, out.data(), &flag), kPixavonBadParameter);
    EXPECT_EQ(flag, 0x77);
}

TEST_F(Entries70, OnePixelThroughTheWholeRoad)
{
    // The identity table lowers 250 to 249 and 255 to 254 (weights 15 and 1 of nodes 240 and 255);
    // the neutral gamma is (255 - v) x 257 and the line pipeline hands it through. The print is one
    // column wider than the image: white there, 254 after the table.
    Page page(1, 1, [](int, int, uint8_t* p) { p[0] = 250, p[1] = 239, p[2] = 255; });
    const Point size{1, 2};
    // Sample 0 comes from byte 2 and sample 2 from byte 0. Byte 2 is 255, lowered to 254, so
    // sample 0 is (255 - 254) x 257 = 257; byte 0 is 250, lowered to 249, giving 6 x 257. Byte 1,
    // 239, passes unchanged. Without the table the differences are 0, 16 and 5.
    const uint16_t tabled[3] = {257, 16 * 257, 6 * 257}, plain[3] = {0, 16 * 257, 5 * 257};
    struct Case {
        const char* what;
        bool k60;
        int16_t dllColorTable;
        const uint16_t* expected;
    } cases[] = {
        {"CP-D70 uses its table even with DLLColorTable -1", false, -1, tabled},
        {"CP-D70 with DLLColorTable 0", false, 0, tabled},
        {"CP-K60 leaves its table out with DLLColorTable -1", true, -1, plain},
        {"CP-K60 with DLLColorTable 0", true, 0, tabled},
    };
    for (const Case& c : cases) {
        tagCPAImageEffectParams p = params();
        p.DLLColorTable = c.dllColorTable;
        Result r = c.k60 ? run60(page, p, size) : run70(page, p, size);
        ASSERT_EQ(r.code, kPixavonSuccess) << c.what;
        EXPECT_EQ(r.flag, 0) << c.what;
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(r.sample(k, 0), c.expected[k]) << c.what << " sample " << k;
            // The array's address serves as the mark of a case with the table. The white column
            // then gives 255 - 254 = 1 step of 257, otherwise 0.
            EXPECT_EQ(r.sample(k, 1), c.expected == tabled ? 257 : 0) << c.what << " sample " << k;
        }
        // Two samples of two bytes fill the first 4 bytes of the plane; the rest of the 512-byte
        // block is padding and must be zero.
        EXPECT_TRUE(std::all_of(r.out.begin() + 4, r.out.begin() + 512, [](uint8_t v) { return v == 0; })) << c.what;
    }
    // Without the table file, the 8-bit band reaches the gamma step unconverted.
    std::filesystem::remove(dir.file("CP70D_COL.lut"));
    Result r = run70(page, params(), size);
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(r.sample(k, 0), plain[k]);
}

TEST_F(Entries70, PrintSpeedChoosesTheParameterFile)
{
    // 2 x 2 image: channel 0 mean 100, channel 1 mean 50, channel 2 mean 10.
    Page page(2, 2, [](int x, int, uint8_t* p) { p[0] = uint8_t(x ? 150 : 50), p[1] = 50, p[2] = 10; });
    // The two files differ only in level, 1000 against 2000, so one sample is enough to tell which
    // was used.
    writeLines(dir.file("CP70_02.csv"), constantGammaLines(2000));
    struct Case {
        const char* what;
        int t0, t1, t2;
        uint8_t flag;
        uint16_t level;
    } cases[] = {
        {"channel 0 mean reaches its threshold", 100, 51, 11, 0, 1000},
        {"channel 2 mean reaches its threshold", 101, 51, 10, 0, 1000},
        {"every mean below its threshold", 101, 51, 11, 1, 2000},
    };
    for (const Case& c : cases) {
        // The thresholds are read from the first file, so it is rewritten for each case. One mean
        // that reaches its threshold is enough to keep the first file and flag 0.
        writeLines(dir.file("CP70_01.csv"), speedLines(1000, c.t0, c.t1, c.t2));
        Result r = run70(page, params(), Point{2, 2});
        ASSERT_EQ(r.code, kPixavonSuccess) << c.what;
        EXPECT_EQ(r.flag, c.flag) << c.what;
        EXPECT_EQ(r.sample(1, 3), c.level) << c.what;
    }
    // A second file that cannot be read fails with the flag set; a first that cannot be read with it clear.
    std::filesystem::remove(dir.file("CP70_02.csv"));
    // The last case left thresholds in the first file that no mean reaches, so this run is judged
    // as flag 1 and goes for the missing second file. Reordering the cases would change what is
    // tested here.
    Result second = run70(page, params(), Point{2, 2});
    EXPECT_EQ(second.code, kPixavonFailure);
    EXPECT_EQ(second.flag, 1);
    EXPECT_TRUE(second.allZero());
    std::filesystem::remove(dir.file("CP70_01.csv"));
    // With the first file gone there are no thresholds to judge by, so the flag is 0 although the
    // same page gave 1 before.
    Result first = run70(page, params(), Point{2, 2});
    EXPECT_EQ(first.code, kPixavonFailure);
    EXPECT_EQ(first.flag, 0);
    EXPECT_TRUE(first.allZero());
}

TEST(PrintSpeed, LimitsAndEmptyBands)
{
    Band8 band(3, 2, 200);
    CImageEffect70 effect;
    // A byte cannot have a mean of 256, so channels 1 and 2 can't reach their thresholds and
    // channel 0 alone decides: its mean of 200 meets 200 but not 201.
    const int64_t reached[3] = {200, 256, 256}, missed[3] = {201, 256, 256}, huge[3] = {INT64_MAX / 2, 256, 256};
    EXPECT_EQ(effect.JudgePrintSpeed(&band.band, reached), 1);
    EXPECT_EQ(effect.JudgePrintSpeed(&band.band, missed), 0);
    // A threshold whose limit leaves the 64-bit range is held at its end rather than wrapped to a small value.
    EXPECT_EQ(effect.JudgePrintSpeed(&band.band, huge), 0);
    // The copies differ from the full band in one field each. The same thresholds gave 1 above, so
    // the 0 comes from the geometry.
    tagCPDBandImageParamsWin empty = band.band;
    empty.rect.bottom = empty.rect.top;
    EXPECT_EQ(effect.JudgePrintSpeed(&empty, reached), 0);
    tagCPDBandImageParamsWin flat = band.band;
    flat.stride = 0;
    EXPECT_EQ(effect.JudgePrintSpeed(&flat, reached), 0);
}

TEST_F(Entries70, K60ParameterFileByPrintMode)
{
    writeLines(dir.file("CP60_01.csv"), constantGammaLines(1000));
    writeLines(dir.file("CP60_03.csv"), constantGammaLines(3000));
    Page page(2, 1);
    for (int16_t mode : {-1, 257, 258, 259, 260, 261}) {
        Result r = run60(page, params(mode), Point{1, 2});
        ASSERT_EQ(r.code, kPixavonSuccess) << mode;
        // Of these modes only 261 takes CP60_03.csv and sets the flag; -1 behaves like 257.
        EXPECT_EQ(r.flag, mode == 261 ? 1 : 0) << mode;
        EXPECT_EQ(r.reverse, 0) << mode;
        EXPECT_EQ(r.sample(2, 1), mode == 261 ? 3000 : 1000) << mode;
    }
    // Version 102 still reads printMode; the caller's table applies with gamma 261.
    tagCPDGammaTable full;
    std::fill(&full.table[0][0], &full.table[0][0] + 768, uint16_t(4095));
    tagCPAImageEffectParams p = params(261);
    p.ver = 102;
    p.gamma = 261;
    p.pGammaTbl = &full;
    Result user = run60(page, p, Point{1, 2});
    EXPECT_EQ(user.flag, 1);
    EXPECT_EQ(user.sample(0, 0), 3000);
    // A file of the CP-K60 must carry both optional columns.
    std::vector<std::string> lines = constantGammaLines(1000);
    // Emptying the last token leaves its separator at the end of the line; pop_back drops that
    // too, so the row is one column short rather than ending in an empty column.
    setToken(lines[dataLine(75)], tokenCount(lines[dataLine(75)]) - 1, "");
    lines[dataLine(75)].pop_back();
    writeLines(dir.file("CP60_03.csv"), lines);
    Result missing = run60(page, params(261), Point{1, 2});
    EXPECT_EQ(missing.code, kPixavonFailure);
    EXPECT_EQ(missing.flag, 1);
    EXPECT_EQ(missing.reverse, 0);
    EXPECT_TRUE(missing.allZero());
}

TEST_F(Entries70, K60ReverseSkipJudgementBySize)
{
    // The set for paper 1 refuses everything (area A's threshold, watch and limit 0); paper 2's allows all.
    // Any other print size is not judged.
    std::vector<std::string> lines = constantGammaLines(1000);
    // Zero as threshold makes every pixel count, and a limit of zero is then reached at once,
    // whatever the image holds.
    for (int row = 3; row <= 5; ++row)
        setToken(lines[dataLine(row)], tokenCount(lines[dataLine(row)]) - 1, "0");
    writeLines(dir.file("CP60_01.csv"), lines);
    struct Case {
        Point size;
        uint8_t reverse;
    } cases[] = {{{1218, 1864}, 1}, {{1076, 1568}, 0}, {{4, 4}, 0}};
    Page page(4, 4);
    tagCPAImageEffectParams p = params();
    p.sharpness0 = -1;
    for (const Case& c : cases) {
        Result r = run60(page, p, c.size);
        ASSERT_EQ(r.code, kPixavonSuccess) << c.size.h << "x" << c.size.v;
        // Unlike CP80ChangeImage, a refusal here changes just the reverse flag: the call still
        // succeeds, and the level stays that of CP60_01.csv.
        EXPECT_EQ(r.reverse, c.reverse) << c.size.h << "x" << c.size.v;
        EXPECT_EQ(r.flag, 0);
        EXPECT_EQ(r.sample(0, size_t(c.size.h) * c.size.v - 1), 1000);
    }
}
