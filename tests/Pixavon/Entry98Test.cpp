/*
 * Checks CP98ChangeImage and the built-in tables behind it, which need no parameter files. The
 * first tests follow pixels through colour table, contrast, gamma with edge correction and the
 * W-MAM filter, and compare samples worked out by hand. The later ones go beneath the entry to
 * CImgEffectPrmsUtility, which picks a gamma table and a W-MAM record from version, gamma and
 * print mode and assembles them into one tagWMAMEffectParams. The last test pins values of the
 * stored tables, on which the hand-worked samples depend, so a changed table shows up there as
 * well as in the conversions.
 */
#include "PixavonTestSupport.h"

#include "Pixavon/ColorConv3D.h"
#include "Pixavon/Pixavon.h"
#include "Pixavon/WMAMUtil.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace pixavon_test;

namespace {

// Sharpness -1 selects the factor 0, which leaves the aperture empty and output table 2 at zero. A
// test that wants sharpening, a colour table or contrast has to switch it on in the returned
// record.
tagCPAImageEffectParams params98(uint64_t ver = 103, int16_t gamma = -1, int16_t printMode = 257)
{
    tagCPAImageEffectParams p = effectParams(ver, printMode);
    p.sharpness0 = -1;
    p.gamma = gamma;
    return p;
}

// Node (a2, a1, a0) of a colour table in file layout: outputs for bytes 2, 1, 0.
std::vector<int> node(const std::array<uint8_t, 14739>& t, int a2, int a1, int a0)
{
    // The index for byte 2 varies slowest. Node (8, 0, 0) is entry (8 x 17 + 0) x 17 + 0 = 2312,
    // so its outputs begin at byte 6936. Indices run from 0 to 16, and 17 x 17 x 17 x 3 gives the
    // 14739 bytes.
    const size_t at = size_t(((a2 * 17 + a1) * 17 + a0) * 3);
    return {t[at], t[at + 1], t[at + 2]};
}

} // namespace

TEST(Entry98, TwoRowsThroughTheWholeRoad)
{
    // No colour table, contrast or sharpening: the 8-bit step is skipped. The zone of the edge correction
    // (columns 12 to 60) lies beyond a 6-pixel print, so the straight table of GAMMAPARAM_CP9800D_NONE
    // stays: 128 -> trunc(800 + 3295 x 127 / 255 + 0.5) = 2441, 127 -> 2454.
    // W-MAM: row 0 is 2441 away from the zero history, beyond the reach of the gain tables, so it stays.
    // Row 1 differs from its prediction (2441) by -13: gain 0.75 gives -9.75, output 0.2 of it gives
    // e1 = -1.95; output table 2 is scaled by the factor of sharpness -1, 0. y = (2455.95 + 2454) / 2,
    // written as 2455.
    Page page(6, 2, [](int, int y, uint8_t* p) { std::fill(p, p + 3, uint8_t(128 - y)); });
    tagCPAImageEffectParams p = params98();
    // A plane here is exactly width x height x 2 = 24 bytes, without the 512-byte padding of the
    // other entries. The 8 extra bytes lie directly behind the third plane and catch an overrun.
    PrintData data(6 * 2 * 2);
    data.out.resize(data.out.size() + 8, 0xAA);
    ASSERT_EQ(CP98ChangeImage(&page.band, &p, Point{2, 6}, data.out.data()), kPixavonSuccess);
    for (int k = 0; k < 3; ++k)
        for (size_t i = 0; i < 12; ++i)
            EXPECT_EQ(data.sample(k, i), i < 6 ? 2441 : 2455) << "plane " << k << " pixel " << i;
    EXPECT_TRUE(std::all_of(data.out.end() - 8, data.out.end(), [](uint8_t v) { return v == 0xAA; }));

    // The same image stored bottom-up gives the same print data.
    std::vector<uint8_t> flipped(page.rgb.size());
    // A row is 6 x 3 = 18 bytes. The two copies swap the rows, so the buffer begins with the
    // bottom row of the image.
    std::copy(page.rgb.begin() + 18, page.rgb.end(), flipped.begin());
    std::copy(page.rgb.begin(), page.rgb.begin() + 18, flipped.begin() + 18);
    // With a negative stride the base address is still the lowest address of the buffer, not the
    // address of the top row. The top row is therefore found at offset 18, the last row stored.
    tagCPDBandImageParams bottomUp{flipped.data(), -18, page.band.rect};
    PrintData again(24);
    ASSERT_EQ(CP98ChangeImage(&bottomUp, &p, Point{2, 6}, again.out.data()), kPixavonSuccess);
    // The range ends with again.out, so the guard bytes at the end of data.out stay out of the
    // comparison.
    EXPECT_TRUE(std::equal(again.out.begin(), again.out.end(), data.out.begin()));
}

TEST(Entry98, ColourTableAndContrastBeforeTheGamma)
{
    // (0, 0, 128) meets node (8, 0, 0) of COLTBL3D_98 exactly, which our table pulls half-way towards the
    // full-byte-2 node: (4, 15, 128). One row is too far from the zero history for the W-MAM filter, so
    // the samples are the straight gamma of bytes 2, 1, 0: 128 -> 2441, 15 -> 3901, 4 -> 4043.
    struct Case {
        const char* what;
        int16_t dllColorTable;
        bool zeroByte1;
        // Samples run from byte 2 to byte 0, so {2441, 3901, 4043} stands for the bytes 128, 15
        // and 4. For 15 the gamma gives trunc(800 + 3295 x 240 / 255 + 0.5) = 3901.
        uint16_t expected[3];
    } cases[] = {
        {"no colour table", -1, false, {2441, 4095, 4095}},
        {"built-in colour table", 0, false, {2441, 3901, 4043}},
        {"colour table, then contrast", 0, true, {2441, 4095, 4043}},
    };
    tagCPDContrastTable contrast;
    // Channels 0 and 2 pass unchanged while channel 1 becomes 0. This reveals the order of the
    // steps: byte 1 is 0 on input, so contrast applied first would change nothing and the colour
    // table would still raise it to 15, giving 3901. Contrast applied second gives 0 and thus
    // 4095.
    for (int k = 0; k < 3; ++k)
        for (int v = 0; v < 256; ++v)
            contrast.table[k][v] = k == 1 ? 0 : uint8_t(v);
    for (const Case& c : cases) {
        Page page(6, 1, [](int, int, uint8_t* p) { p[0] = 0, p[1] = 0, p[2] = 128; });
        tagCPAImageEffectParams p = params98();
        p.DLLColorTable = c.dllColorTable;
        p.pContTbl = c.zeroByte1 ? &contrast : nullptr;
        PrintData data(12);
        ASSERT_EQ(CP98ChangeImage(&page.band, &p, Point{1, 6}, data.out.data()), kPixavonSuccess) << c.what;
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ(data.sample(k, 5), c.expected[k]) << c.what << " sample " << k;
    }
}

TEST(Entry98, EdgeCorrectionOfAWidePrint)
{
    // 64 pixels wide: the edge zones (columns 12 to 60 and their mirror) fit. A black print of one whole
    // block (128 rows) has edge level 0, coefficient 0.93: 4095 -> trunc(3295 x 0.93 + 0.5) + 800 = 3864.
    // One row short of a block, the level is 255 and the coefficient 1.0 keeps 4095. A flat print meets
    // its own history from the second row on, so the W-MAM filter leaves it.
    for (const auto& [rows, level] : {std::pair{128, 3864}, std::pair{127, 4095}}) {
        Page page(64, rows, [](int, int, uint8_t* p) { std::fill(p, p + 3, uint8_t(0)); });
        tagCPAImageEffectParams p = params98();
        PrintData data(size_t(64 * rows * 2));
        ASSERT_EQ(CP98ChangeImage(&page.band, &p, Point{int16_t(rows), 64}, data.out.data()), kPixavonSuccess);
        // A step of 97 leaves remainder 1 on division by 3 and shares no factor with 64, so
        // successive checks move on to another plane and another column. The print is flat, so one
        // level is expected at all of them.
        for (size_t i = 0; i < size_t(64 * rows); i += 97)
            ASSERT_EQ(data.sample(int(i % 3), i), level) << rows << " rows, pixel " << i;
    }
}

TEST(Entry98, ChecksAndResultCodes)
{
    struct Case {
        const char* what;
        // The print size is a reference here too, since its limits are among the checks: a width
        // of 6 is accepted and 5 is refused.
        std::function<void(tagCPDBandImageParams*&, tagCPAImageEffectParams*&, Point&, uint8_t*&)> change;
        int16_t code;
    } cases[] = {
        {"valid", [](auto&, auto&, auto&, auto&) {}, kPixavonSuccess},
        {"no band", [](auto& b, auto&, auto&, auto&) { b = nullptr; }, kPixavonBadParameter},
        {"band with no pixels", [](auto& b, auto&, auto&, auto&) { b->baseAddr = nullptr; }, kPixavonBadParameter},
        {"no output", [](auto&, auto&, auto&, auto& o) { o = nullptr; }, kPixavonBadParameter},
        {"no params", [](auto&, auto& p, auto&, auto&) { p = nullptr; }, kPixavonBadParameter},
        {"gamma 256", [](auto&, auto& p, auto&, auto&) { p->gamma = 256; }, kPixavonBadParameter},
        {"print width 5", [](auto&, auto&, auto& s, auto&) { s.h = 5; }, kPixavonBadParameter},
        {"print height 0", [](auto&, auto&, auto& s, auto&) { s.v = 0; }, kPixavonBadParameter},
        {"sharpness 9", [](auto&, auto& p, auto&, auto&) { p->sharpness0 = 9; }, kPixavonSuccess},
        {"version 102 with any print mode", [](auto&, auto& p, auto&, auto&) { p->ver = 102, p->printMode = 7; },
         kPixavonSuccess},
        {"colour table, contrast and sharpening", [](auto&, auto& p, auto&, auto&) {
             // The record keeps a pointer to this table and the conversion reads it after the
             // lambda has returned, so the table must outlive the lambda; hence static.
             static tagCPDContrastTable contrast{};
             p->DLLColorTable = 0, p->pContTbl = &contrast, p->sharpness0 = 4;
         }, kPixavonSuccess},
    };
    for (const Case& c : cases) {
        Page page(8, 5);
        tagCPAImageEffectParams p0 = params98();
        // Three planes of 6 x 4 samples with two bytes each make 144 bytes, followed by 8 guard
        // bytes. The page is 8 x 5, so the valid cases also cover an image larger than the print
        // in both directions.
        std::vector<uint8_t> out(6 * 6 * 4 + 8, 0xAA);
        tagCPDBandImageParams* b = &page.band;
        tagCPAImageEffectParams* p = &p0;
        // Height comes first: the print is 6 wide and 4 high.
        Point size{4, 6};
        uint8_t* o = out.data();
        c.change(b, p, size, o);
        EXPECT_EQ(CP98ChangeImage(b, p, size, o), c.code) << c.what;
        // Exactly 6 x W x H bytes are written, and nothing on a refusal.
        const size_t written = c.code == kPixavonSuccess ? 6 * 6 * 4 : 0;
        EXPECT_TRUE(std::all_of(out.begin() + long(written), out.end(), [](uint8_t v) { return v == 0xAA; })) << c.what;
    }
}

TEST(Entry98, ChoiceOfTheBuiltInTables)
{
    struct Case {
        const char* what;
        uint64_t ver;
        int16_t gamma, printMode;
        // The expected tables are held as addresses of the built-in objects, so a row of the list
        // names the choice directly. From version 103 on, print mode 259 outweighs gamma 257 and
        // 258; gamma 261 without a user table falls back to the NONE table.
        const tagWMAMParamRecord* wmam;
        const GammaTable98* table;
    } cases[] = {
        {"102, gamma 257", 102, 257, 259, &WMAMPARAM_CP9800D, &GAMMAPARAM_CP9800D_TABLE1},
        {"102, gamma 258", 102, 258, 259, &WMAMPARAM_CP9800D, &GAMMAPARAM_CP9800D_TABLE2},
        {"102, gamma -1", 102, -1, 257, &WMAMPARAM_CP9800D, &GAMMAPARAM_CP9800D_NONE},
        {"103, gamma 257", 103, 257, 257, &WMAMPARAM_CP9800D_STD_Fine_2, &GAMMAPARAM_CP9800D_STD_Fine_2},
        {"103, gamma 258", 103, 258, 257, &WMAMPARAM_CP9800D_HG_Fine, &GAMMAPARAM_CP9800D_HG_Fine},
        {"103, gamma 258, mode 259", 103, 258, 259, &WMAMPARAM_CP9800D_HG_and_STD_SuperFine,
         &GAMMAPARAM_CP9800D_HG_and_STD_SuperFine},
        {"103, gamma 257, mode 259", 103, 257, 259, &WMAMPARAM_CP9800D_HG_and_STD_SuperFine,
         &GAMMAPARAM_CP9800D_HG_and_STD_SuperFine},
        {"103, gamma 261", 103, 261, 259, &WMAMPARAM_CP9800D, &GAMMAPARAM_CP9800D_NONE},
        {"104, gamma -1", 104, -1, 259, &WMAMPARAM_CP9800D, &GAMMAPARAM_CP9800D_NONE},
    };
    for (const Case& c : cases) {
        const int16_t type = CImgEffectPrmsUtility::GetDLLGamma(c.gamma);
        auto record = std::make_unique<tagWMAMEffectParams>();
        // The factor is entry sharpness + 1 of the eleven stored factors, so 6 picks entry 7.
        const int16_t sharpness = 6;  // factor 1.0: gains as stored
        // Below version 103 the overload without a print mode is called, so gamma alone decides
        // and the 259 in those rows has no influence.
        const int ok = c.ver < 103 ? CImgEffectPrmsUtility::GetParams_WMAMEffect(record.get(), type, nullptr, sharpness)
                                   : CImgEffectPrmsUtility::GetParams_WMAMEffect(record.get(), type, nullptr, sharpness,
                                                                                 c.printMode);
        ASSERT_EQ(ok, 1) << c.what;
        // The record's table 0 (sample 0) is the stored table for byte 2.
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ(0, std::memcmp(record->gamma.table[k], c.table->table[2 - k], 512)) << c.what;
        EXPECT_EQ(record->aperture.settings[0].plusGain, c.wmam->plusGain[0]) << c.what;
        // The 40 bytes are the five doubles of smoothing2.
        EXPECT_EQ(0, std::memcmp(record->wmam.smoothing2, c.wmam->wmam.smoothing2, 40)) << c.what;
    }
    EXPECT_EQ(CImgEffectPrmsUtility::GetDLLGamma(261), 4);
    EXPECT_EQ(CImgEffectPrmsUtility::GetDLLGamma(-1), -1);
}

TEST(Entry98, AssemblyOfTheEffectRecord)
{
    CWMAMUtility utility;
    auto record = std::make_unique<tagWMAMEffectParams>();
    // The utility has no type yet, so the assembly must report 0. SetType has to come first;
    // afterwards the same call returns 1, and the type stays set for the second assembly below.
    EXPECT_EQ(CImgEffectPrmsUtility::GetWMAMParams(utility, record.get(), 0, nullptr, 4), 0);
    ASSERT_EQ(utility.SetType(0), 1);

    // Sharpness 4: factor 0.75, gains trunc(3 x 0.75 + 0.5) = 2, tenths, neighbours at distance 1 in order.
    ASSERT_EQ(CImgEffectPrmsUtility::GetWMAMParams(utility, record.get(), 0, nullptr, 4), 1);
    EXPECT_EQ(record->sharpness, 4);
    EXPECT_EQ(record->aperture.tenths, 1u);
    EXPECT_EQ(record->aperture.inside, 0u);
    // Pairs are column offset, then row offset. They run through the 3 x 3 square row by row and
    // leave out the centre, so entry 3 is the left neighbour and entry 4 the right one.
    const int16_t offsets[8][2] = {{-1, -1}, {0, -1}, {1, -1}, {-1, 0}, {1, 0}, {-1, 1}, {0, 1}, {1, 1}};
    for (int k = 0; k < 8; ++k) {
        const tagAptSetting& s = record->aperture.settings[k];
        EXPECT_EQ(s.columnOffset, offsets[k][0]) << k;
        EXPECT_EQ(s.rowOffset, offsets[k][1]) << k;
        EXPECT_EQ(s.plusGain, 2);
        EXPECT_EQ(s.minusGain, 2);
        // Thresholds are copied as stored. Sharpness scales the gains and output table 2, but
        // neither the thresholds nor output table 1.
        EXPECT_EQ(s.plusThreshold, 2);
        EXPECT_EQ(s.minusThreshold, 2);
    }
    EXPECT_EQ(record->wmam.outputTable2[128], WMAMPARAM_CP9800D.wmam.outputTable2[128] * 0.75);
    EXPECT_EQ(record->wmam.outputTable1[128], WMAMPARAM_CP9800D.wmam.outputTable1[128]);
    EXPECT_EQ(record->kh.firstColumn, 12);
    EXPECT_EQ(record->kh.blockHeight, 128);

    // Sharpness -1: no aperture, output table 2 all zero. Gamma type 4 with a user table takes it, reversed.
    tagCPDGammaTable user;
    for (int k = 0; k < 3; ++k)
        std::fill(user.table[k], user.table[k] + 256, uint16_t(100 + k));
    // The aperture is filled with a pattern first, so the zeros checked below prove that the call
    // clears what an earlier assembly left in the record.
    std::memset(&record->aperture, 0x55, sizeof record->aperture);
    ASSERT_EQ(CImgEffectPrmsUtility::GetWMAMParams(utility, record.get(), 4, &user, -1), 1);
    EXPECT_EQ(record->aperture.settings[3].plusGain, 0);
    EXPECT_EQ(record->aperture.tenths, 0u);
    EXPECT_TRUE(std::all_of(std::begin(record->wmam.outputTable2), std::end(record->wmam.outputTable2),
                            [](double v) { return v == 0.0; }));
    // The user's channels hold 100, 101 and 102. Record table 0 takes channel 2, hence 102, and
    // record table 2 takes channel 0.
    EXPECT_EQ(record->gamma.table[0][7], 102);
    EXPECT_EQ(record->gamma.table[2][7], 100);
}

TEST(Entry98, TellingValuesOfTheBuiltInTables)
{
    const tagWMAMParamRecord* records[4] = {&WMAMPARAM_CP9800D, &WMAMPARAM_CP9800D_HG_Fine,
                                            &WMAMPARAM_CP9800D_STD_Fine_2, &WMAMPARAM_CP9800D_HG_and_STD_SuperFine};
    // Same order as records; all eight neighbours share one gain in both directions.
    const int16_t gains[4] = {3, 11, 11, 2};
    // Entry 0 belongs to sharpness -1, entry 5 to sharpness 4 and entry 7 to sharpness 6, the
    // neutral factor.
    const double sharpness[11] = {0.0, 0.15, 0.3, 0.45, 0.6, 0.75, 0.9, 1.0, 1.1, 1.2, 1.3};
    for (int r = 0; r < 4; ++r) {
        const tagWMAMParamRecord& w = *records[r];
        EXPECT_EQ(w.rowDistance, 1);
        EXPECT_EQ(w.columnDistance, 1);
        EXPECT_EQ(w.plusThreshold, 2);
        EXPECT_EQ(w.minusThreshold, 2);
        for (int k = 0; k < 8; ++k)
            EXPECT_TRUE(w.plusGain[k] == gains[r] && w.minusGain[k] == gains[r]) << r;
        EXPECT_EQ(w.initialOffset, 0.0);
        EXPECT_EQ(w.inkFactor, 0.0);
        EXPECT_EQ(w.decayFactor, 0.0);
        const std::vector<double> s1(w.wmam.smoothing1, w.wmam.smoothing1 + 5), s2(w.wmam.smoothing2, w.wmam.smoothing2 + 5);
        // The weights of a set add up to 500: 350 + 100 + 30 + 15 + 5 here, and likewise 485 + 8 +
        // 4 + 2 + 1 and 490 + 5 + 3 + 1 + 1 for smoothing2.
        EXPECT_EQ(s1, (std::vector<double>{350, 100, 30, 15, 5}));
        EXPECT_EQ(s2, r == 3 ? (std::vector<double>{490, 5, 3, 1, 1}) : (std::vector<double>{485, 8, 4, 2, 1}));
        EXPECT_EQ(0, std::memcmp(w.sharpnessFactor, sharpness, sizeof sharpness));
        EXPECT_EQ(w.khFirstColumn, 12);
        EXPECT_EQ(w.khLastColumn, 60);
        EXPECT_EQ(w.khBlockHeight, 128);
        EXPECT_EQ(w.khCoefficients[0], 0.93);
        // 0.93 + 15 x 0.07 / 16 = 0.995625, the point before a straight rise from entry 0 arrives
        // at 1.0 in entry 16. The index is the edge level: a black edge takes 0.93, and white,
        // 255, leaves the gamma as it is.
        EXPECT_NEAR(w.khCoefficients[15], 0.995625, 1e-12);
        EXPECT_EQ(w.khCoefficients[16], 1.0);
        EXPECT_EQ(w.khCoefficients[255], 1.0);
    }
    struct Gamma {
        const GammaTable98* table;
        int top;
        int bottom;  // of every channel, or 0: a few hundred
    } gammas[] = {
        {&GAMMAPARAM_CP9800D_NONE, 4095, 800},       {&GAMMAPARAM_CP9800D_TABLE1, 4095, 0},
        {&GAMMAPARAM_CP9800D_TABLE2, 4095, 0},       {&GAMMAPARAM_CP9800D_HG_Fine, 4095, 0},
        {&GAMMAPARAM_CP9800D_STD_Fine_2, 4095, 0},   {&GAMMAPARAM_CP9800D_HG_and_STD_SuperFine, 4065, 406},
    };
    for (const Gamma& g : gammas)
        for (const auto& t : g.table->table) {
            EXPECT_EQ(t[0], g.top);
            // A bottom of 0 is a mark that no exact value is given, not an expected output; the
            // range check below covers those tables.
            if (g.bottom != 0) {
                EXPECT_EQ(t[255], g.bottom);
            }
            EXPECT_TRUE(t[255] >= 100 && t[255] < 1000);
            // The tables fall strictly, so a brighter byte gives a smaller value and no two bytes
            // share one.
            for (int v = 1; v < 256; ++v)
                ASSERT_LT(t[v], t[v - 1]) << v;
        }
    for (const auto* table : {&COLTBL3D_98, &COLTBL3D_3020DA}) {
        // Nodes stand 16 apart, with the last held at 255, so node 8 means 128. Black, middle grey
        // and white must come out unchanged.
        EXPECT_EQ(node(*table, 0, 0, 0), (std::vector<int>{0, 0, 0}));
        EXPECT_EQ(node(*table, 16, 16, 16), (std::vector<int>{255, 255, 255}));
        EXPECT_EQ(node(*table, 8, 8, 8), (std::vector<int>{128, 128, 128}));
    }
    // The example in ColourTableAndContrastBeforeTheGamma rests on this node: half of (255, 29,
    // 7), rounded up, is (128, 15, 4).
    EXPECT_EQ(node(COLTBL3D_98, 16, 0, 0), (std::vector<int>{255, 29, 7}));
    EXPECT_EQ(node(COLTBL3D_3020DA, 16, 0, 0), (std::vector<int>{255, 85, 0}));

    uint8_t copy[14739];
    std::memset(copy, 0xAA, sizeof copy);
    // The last argument chooses the table: 1 copies COLTBL3D_98, 0 copies COLTBL3D_3020DA, and 2
    // copies nothing. Both tables begin with 0, so a first byte of 0xAA shows that neither was
    // copied.
    CImgEffectPrmsUtility::Get3DColorTable(copy, 0, 2);
    EXPECT_EQ(copy[0], 0xAA);
    CImgEffectPrmsUtility::Get3DColorTable(copy, -1, 1);
    EXPECT_EQ(0, std::memcmp(copy, COLTBL3D_98.data(), sizeof copy));
    CImgEffectPrmsUtility::Get3DColorTable(copy, 0, 0);
    EXPECT_EQ(0, std::memcmp(copy, COLTBL3D_3020DA.data(), sizeof copy));
}
