/*
 * Checks the parameter file loader, the CSV splitters and the gamma steps that work on the loaded
 * tables. The file tests mostly start from the lines of a complete neutral file, change a few,
 * write them to a temporary folder through load, then look at the result code and the record.
 * Flags stored in the record before the read decide which optional columns are wanted. The gamma
 * tests use no file: they fill the tables of a pass-through record directly and compare single
 * entries.
 */
#include "PixavonTestSupport.h"

#include "Pixavon/CsvUtil.h"

#include <gtest/gtest.h>

#include <functional>

using namespace pixavon_test;

namespace {

// The loader takes its flags from the record, so they are set before the call. Nothing else in the
// record is cleared, which lets a test see the fields a load leaves alone. The temporary file is
// needed only during the call.
int load(const std::vector<std::string>& lines, tagImageEffectParam70* record, uint64_t flags = kIE70ReadRibbonLevel)
{
    TempDir dir;
    writeLines(dir.file("p.csv"), lines);
    record->flags = flags;
    return LoadFile_IE70Params(dir.file("p.csv").c_str(), record);
}

} // namespace

TEST(ParamFile, NeutralFileFillsEveryGroup)
{
    auto r = std::make_unique<tagImageEffectParam70>();
    ASSERT_EQ(load(pixavon_data::neutralParamLines(), r.get()), kIE70LoadOk);
    // Neutral gamma is (255 - i) x 257: 65,535 at 0, 254 x 257 = 65,278 at 1 and 0 at 255.
    EXPECT_EQ(r->gammaTbl[0][0], 65535);
    EXPECT_EQ(r->gammaTbl[2][255], 0);
    EXPECT_EQ(r->gammaTbl[1][1], 65278);
    EXPECT_EQ(r->fccLevelTbl[255], 1.0);
    EXPECT_EQ(r->htdCoef[0], 0.5);
    EXPECT_EQ(r->fccCoef[0], 1.0);
    EXPECT_EQ(r->fccCoef[2], 0.0);
    EXPECT_EQ(r->endFactor[100], 1.0);
    EXPECT_EQ(r->ribbonLevel[1], 1243);
    EXPECT_EQ(r->ribbonLevel[19 + 3], 65536);
    EXPECT_EQ(r->ribbonLevel[75], 1);
    // Row 0 feeds every group: its label and 20 values. Later rows get shorter as the groups fill
    // up.
    EXPECT_EQ(tokenCount(pixavon_data::neutralParamLines()[dataLine(0)]), 21u);
}

TEST(ParamFile, FormatRules)
{
    using Lines = std::vector<std::string>;
    // Each case edits a fresh neutral file. check is null where the result code alone matters.
    struct Case {
        const char* what;
        std::function<void(Lines&)> change;
        int result;
        std::function<void(const tagImageEffectParam70&)> check;
    } cases[] = {
        {"2,729 data rows", [](Lines& l) { l.pop_back(); }, kIE70LoadMalformed, nullptr},
        {"2,731 data rows, the last ignored", [](Lines& l) { l.push_back("2730,junk"); }, kIE70LoadOk, nullptr},
        {"one header line only", [](Lines& l) { l.resize(1); }, kIE70LoadMalformed, nullptr},
        {"empty file", [](Lines& l) { l.clear(); }, kIE70LoadMalformed, nullptr},
        {"row 300 with three values", [](Lines& l) { l[dataLine(300)] = "300,1,-2,3"; }, kIE70LoadOk,
         [](const tagImageEffectParam70& r) {
             // Row 300 lies past the 256 gamma entries and the other short groups, so a label and
             // the three line offsets are enough.
             EXPECT_EQ(r.lineOffset[0][300], 1);
             EXPECT_EQ(r.lineOffset[1][300], -2);
             EXPECT_EQ(r.lineOffset[2][300], 3);
         }},
        {"empty fields vanish", [](Lines& l) { l[dataLine(300)] = "300,,4,, \t5,,6,,"; }, kIE70LoadOk,
         [](const tagImageEffectParam70& r) {
             // A run of commas, spaces and tabs counts as one separator. The line therefore reads
             // as 300, 4, 5, 6, and an empty field moves the later values left instead of giving a
             // zero.
             EXPECT_EQ(r.lineOffset[0][300], 4);
             EXPECT_EQ(r.lineOffset[2][300], 6);
         }},
        {"row 300 with two values", [](Lines& l) { l[dataLine(300)] = "300,1,2"; }, kIE70LoadMalformed, nullptr},
        {"row without its label", [](Lines& l) { l[dataLine(2000)] = " , ,"; }, kIE70LoadMalformed, nullptr},
        {"columns of a row go to their groups in order",
         [](Lines& l) {
             // Token 0 is the label. Tokens 8 to 15 become 1 to 8, so each value names the column
             // it came from.
             for (size_t t = 8; t <= 15; ++t)
                 setToken(l[dataLine(5)], t, std::to_string(t - 7));
         },
         kIE70LoadOk,
         [](const tagImageEffectParam70& r) {
             // Which group a column feeds depends on the row, because a full group takes no more
             // columns. Token 14 is sharpCoef here in row 5, but htdCoef in row 3, as the junk
             // case below shows.
             EXPECT_EQ(r.ttdStateGainPos[5], 1.0);
             EXPECT_EQ(r.ttdStateGainNeg[5], 2.0);
             EXPECT_EQ(r.ttdCorrPos[5], 3.0);
             EXPECT_EQ(r.ttdCorrNeg[5], 4.0);
             EXPECT_EQ(r.ttdLineCoefPos[5], 5.0);
             EXPECT_EQ(r.ttdLineCoefNeg[5], 6.0);
             EXPECT_EQ(r.sharpCoef[0][5], 7.0);
             EXPECT_EQ(r.endFactor[5], 8.0);
         }},
        {"gamma above 16 bits", [](Lines& l) { setToken(l[dataLine(7)], 4, "70000"); }, kIE70LoadOk,
         [](const tagImageEffectParam70& r) { EXPECT_EQ(r.gammaTbl[0][7], 65535); }},
        {"gamma below 0", [](Lines& l) { setToken(l[dataLine(7)], 5, "-5"); }, kIE70LoadOk,
         [](const tagImageEffectParam70& r) { EXPECT_EQ(r.gammaTbl[1][7], 0); }},
        {"junk after numbers",
         [](Lines& l) {
             setToken(l[dataLine(3)], 1, "12abc");
             setToken(l[dataLine(3)], 2, "abc");
             setToken(l[dataLine(3)], 7, "1.5e1x");
             setToken(l[dataLine(3)], 14, "  +0.25;");
         },
         kIE70LoadOk,
         [](const tagImageEffectParam70& r) {
             // A number is read as far as it makes sense and the rest of the token is dropped:
             // 12abc gives 12 and 1.5e1x gives 15. A token with no number at all gives 0 and does
             // not fail the file.
             EXPECT_EQ(r.lineOffset[0][3], 12);
             EXPECT_EQ(r.lineOffset[1][3], 0);
             EXPECT_EQ(r.fccLevelTbl[3], 15.0);
             EXPECT_EQ(r.htdCoef[3], 0.25);
         }},
        {"fccCoef[0] 0.99", [](Lines& l) { setToken(l[dataLine(0)], 16, "0.99"); }, kIE70LoadMalformed, nullptr},
        {"fccCoef[1] 1.0", [](Lines& l) { setToken(l[dataLine(1)], 16, "1.0"); }, kIE70LoadOk, nullptr},
        {"fccCoef[1] not a number", [](Lines& l) { setToken(l[dataLine(1)], 16, "nan"); }, kIE70LoadMalformed,
         nullptr},
        {"ribbon column missing", [](Lines& l) { l[dataLine(75)].erase(l[dataLine(75)].rfind(',')); },
         kIE70LoadMalformed, nullptr},
        {"roller-mark column missing",
         [](Lines& l) {
             // Cuts the last two columns of the row, the ribbon level and the roller mark before
             // it.
             std::string& line = l[dataLine(12)];
             line.erase(line.rfind(','));
             line.erase(line.rfind(','));
         },
         kIE70LoadMalformed, nullptr},
        {"a long header line goes on as the second header",
         [](Lines& l) {
             // The 5,000 characters do not fit in one read of a line. What is left over counts as
             // the next line and takes the place of the erased second header, so the data rows
             // still start where they should.
             l[0] = std::string(5000, '#');
             l.erase(l.begin() + 1);
         },
         kIE70LoadOk, nullptr},
        {"a long data row goes on as the next row", [](Lines& l) { l[dataLine(500)] += std::string(4100, ' ') + "9"; },
         kIE70LoadMalformed, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // New lines and a new zeroed record for each case, so no case can pass on values left by
        // another.
        Lines lines = pixavon_data::neutralParamLines();
        c.change(lines);
        auto r = std::make_unique<tagImageEffectParam70>();
        EXPECT_EQ(load(lines, r.get()), c.result);
        if (c.check)
            c.check(*r);
    }
}

TEST(ParamFile, OptionalColumnsFollowTheFlags)
{
    // Without the flags the optional columns are ignored, and fields the file does not supply keep their contents.
    auto r = std::make_unique<tagImageEffectParam70>();
    // 77 and 88 mark fields that must survive a load which does not ask for them.
    r->rollerMark[0] = 77;
    r->ribbonLevel[0] = 88;
    EXPECT_EQ(load(pixavon_data::neutralParamLines(), r.get(), 0), kIE70LoadOk);
    EXPECT_EQ(r->rollerMark[0], 77);
    EXPECT_EQ(r->ribbonLevel[0], 88);

    // Roller marks only: the ribbon column may be absent.
    std::vector<std::string> lines = pixavon_data::neutralParamLines();
    // Rows 0 to 75 are the ones with a ribbon level, always as their last column, so cutting at
    // the last comma removes just that.
    for (int row = 0; row < 76; ++row)
        lines[dataLine(row)].erase(lines[dataLine(row)].rfind(','));
    // The roller mark now comes from the file, 77 becoming 0, while the ribbon mark of 88 stays.
    // The same lines fail once the ribbon level is asked for.
    EXPECT_EQ(load(lines, r.get(), kIE70ReadRollerMark), kIE70LoadOk);
    EXPECT_EQ(r->rollerMark[0], 0);
    EXPECT_EQ(r->ribbonLevel[0], 88);
    EXPECT_EQ(load(lines, r.get(), kIE70ReadRibbonLevel), kIE70LoadMalformed);
}

TEST(ParamFile, MissingArguments)
{
    auto r = std::make_unique<tagImageEffectParam70>();
    TempDir dir;
    EXPECT_EQ(LoadFile_IE70Params(nullptr, r.get()), kIE70LoadMissingArgument);
    // The file does not exist either, so this also shows that missing arguments are reported
    // before the file is opened.
    EXPECT_EQ(LoadFile_IE70Params(dir.file("x").c_str(), nullptr), kIE70LoadMissingArgument);
    EXPECT_EQ(LoadFile_IE70Params("", r.get()), kIE70LoadNotOpenable);
    EXPECT_EQ(LoadFile_IE70Params(dir.file("missing.csv").c_str(), r.get()), kIE70LoadNotOpenable);
    EXPECT_FALSE(CImageEffect70::ReadParamFile(dir.file("missing.csv").c_str(), r.get()));
}

TEST(ParamFile, AnalyzeCsv)
{
    int64_t ints[3] = {};
    // Follows the rules of the file rows: the empty field is skipped and 3x reads as 3. Fewer
    // values than asked for is a failure, while asking for none succeeds even on an empty string.
    EXPECT_TRUE(AnalyzeCSV("1,,-2 3x", 3, ints));
    EXPECT_EQ(ints[1], -2);
    EXPECT_EQ(ints[2], 3);
    EXPECT_FALSE(AnalyzeCSV("1,2", 3, ints));
    EXPECT_TRUE(AnalyzeCSV("", 0, ints));
    double reals[2] = {};
    EXPECT_TRUE(AnalyzeCSV_dbl("0.5\t1e-1", 2, reals));
    EXPECT_EQ(reals[0], 0.5);
    EXPECT_EQ(reals[1], 1e-1);
}

TEST(GammaStage, ChannelsReverseIntoSamples)
{
    auto r = passThroughRecord();
    for (int k = 0; k < 3; ++k)
        for (int i = 0; i < 256; ++i)
            r->gammaTbl[k][i] = uint16_t(1000 * (k + 1) + i);
    Band8 band8(1, 1);
    // Sample 0 comes from byte 2 through table 0, 1,000 + 30 = 1,030, and sample 2 from byte 0
    // through table 2, 3,000 + 10 = 3,010.
    band8.px(0, 0)[0] = 10, band8.px(0, 0)[1] = 20, band8.px(0, 0)[2] = 30;
    Band16 band16(1, 1);
    EXPECT_TRUE(CImageEffect70::DoGamma(&band8.band, &band16.band, r.get()));
    EXPECT_EQ(band16.px(0, 0)[0], 1030);
    EXPECT_EQ(band16.px(0, 0)[1], 2020);
    EXPECT_EQ(band16.px(0, 0)[2], 3010);

    // A band without width is refused, not treated as finished work.
    Band8 empty(0, 1);
    EXPECT_FALSE(CImageEffect70::DoGamma(&empty.band, &band16.band, r.get()));
}

TEST(GammaStage, CallersTableScalesFromTheValueAtInputZero)
{
    auto r = passThroughRecord();
    for (int i = 0; i < 256; ++i) {
        r->gammaTbl[0][i] = uint16_t(60000 - i);
        r->gammaTbl[1][i] = uint16_t(40000 - i);
        r->gammaTbl[2][i] = uint16_t(20000 - i);
    }
    // The caller's tables run from 0 to 4,095 and are indexed in the reverse order of the samples.
    tagCPDGammaTable user;
    for (int i = 0; i < 256; ++i) {
        user.table[2][i] = 5000;  // for sample 0, clamped to 4,095
        user.table[1][i] = 0;     // for sample 1
        user.table[0][i] = uint16_t(i == 255 ? 2048 : 4095);  // for sample 2
    }
    CImageEffect70::SetUserGammaTable(r.get(), &user);
    EXPECT_EQ(r->gammaTbl[0][0], 60000);
    // The old curve is dropped; only its entry 0 counts, as the value that 4,095 stands for. Entry
    // 0 is itself overwritten, so its old value has to be taken first.
    EXPECT_EQ(r->gammaTbl[0][200], 60000);
    EXPECT_EQ(r->gammaTbl[1][0], 0);
    EXPECT_EQ(r->gammaTbl[2][17], 20000);
    EXPECT_EQ(r->gammaTbl[2][255], 10002);  // 2048 x 20000 / 4095 + 0.5 = 10002.94
}

TEST(GammaStage, InkCorrectionMovesTheEndOfTheCurve)
{
    auto r = passThroughRecord();
    for (int k = 0; k < 3; ++k)
        for (int i = 0; i < 256; ++i)
            r->gammaTbl[k][i] = uint16_t(60000 - 200 * i);
    // Entry 255 starts at 60,000 - 200 x 255 = 9,000. A setting of 1 lowers it by 20, -1 raises it
    // by 20 and 0 leaves it, while the start of the first curve stays at 60,000.
    tagInkEffectParams ink{{1, 0, -1}};
    CImageEffect70::CreateInkCorrectGammaTable(r.get(), &ink);
    EXPECT_EQ(r->gammaTbl[0][0], 60000);
    EXPECT_EQ(r->gammaTbl[0][255], 8980);
    EXPECT_EQ(r->gammaTbl[1][255], 9000);
    EXPECT_EQ(r->gammaTbl[2][255], 9020);
}
