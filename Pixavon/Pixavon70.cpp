// The CP-D70 and CP-K60 conversion entries. They share the CP-D80's records, work bands, gamma stage,
// line pipeline and packer; what is theirs is the choice of the parameter file and the two judgements.
#include "Pixavon/Pixavon70.h"

#include "Pixavon/ColorConv3D.h"
#include "Pixavon/CpdImageUtil.h"
#include "Pixavon/ImageFilter.h"
#include "Pixavon/Pixavon.h"
#include "Pixavon/WorkBands.h"

#include <cstdlib>
#include <memory>
#include <vector>

namespace {

// Compared with printMode in the CP-K60 path; the CP-D70 path does not look at the print mode.
constexpr int16_t kModeFine = 261;

bool readParams(const std::string& directory, const char* name, tagImageEffectParam70* record)
{
    return CImageEffect70::ReadParamFile(PixavonDataFilePath(directory, name).c_str(), record);
}

// Ink correction, gamma stage and line pipeline; their answers do not change the result.
void convert(CImageEffect70& effect, const tagCPDBandImageParamsWin* band8, tagCPDBandImageParamsWin* band16,
             const tagCPAImageEffectParams* params, const tagInkEffectParams* ink, tagImageEffectParam70* record)
{
    // The correction changes the record's tables, so it has to come before DoGamma applies them.
    // DoConv then reads and writes the same band16, which DoGamma must have filled.
    if (ink != nullptr)
        CImageEffect70::CreateInkCorrectGammaTable(record, ink);
    (void)CImageEffect70::DoGamma(band8, band16, record);
    (void)effect.DoConv(band16, band16, record, params->sharpness0, true);
}

// threshold x pixels, held at the ends of the 64-bit range rather than wrapped.
int64_t limit(int64_t threshold, int64_t pixels)
{
    // pixels must be positive, as the sign of an overflowing product is taken from threshold
    // alone. A threshold of INT64_MAX with 2 pixels gives INT64_MAX, a limit no real sum reaches,
    // where a wrapped product would be -2 and be reached at once.
    int64_t product;
    if (__builtin_mul_overflow(threshold, pixels, &product))
        return threshold < 0 ? INT64_MIN : INT64_MAX;
    return product;
}

} // namespace

// Returns 1 as soon as one channel's sum reaches its limit. Samples are never negative, so a sum
// cannot fall back and the remaining rows need not be read. With 2 x 2 pixels and a threshold of
// 100 the limit is 400: a first row of 200 and 200 settles it, even if the second row is all 0.
int CImageEffect70::JudgePrintSpeed(const tagCPDBandImageParamsWin* band8, const int64_t threshold[3])
{
    const int64_t width = bandWidth(*band8), height = bandHeight(*band8);
    // The stride is cut to 32 bits and widened again before its sign is dropped. Rows lie at
    // rising addresses from baseAddr for either sign, and a sum does not depend on their order.
    const int64_t step = std::llabs(int64_t(int32_t(band8->stride)));
    // An empty band answers 0, which makes DoImageEffect70 go on to the second parameter file.
    if (width < 1 || height < 1 || step == 0)
        return 0;
    // Sum_c >= threshold_c x N exactly when the mean of channel c reaches its threshold.
    const int64_t n = width * height;
    const int64_t l0 = limit(threshold[0], n), l1 = limit(threshold[1], n), l2 = limit(threshold[2], n);
    int64_t s0 = 0, s1 = 0, s2 = 0;
    const uint8_t* row = band8->baseAddr;
    for (int64_t y = 0; y < height; ++y, row += step) {
        const uint8_t* p = row;
        for (int64_t x = 0; x < width; ++x, p += 3) {
            s0 += p[0];
            s1 += p[1];
            s2 += p[2];
        }
        // Tested once a row, after all three sums are up to date. One channel is enough, and a
        // threshold of 0 or less is met by the first row.
        if (s2 >= l2 || s1 >= l1 || s0 >= l0)
            return 1;
    }
    return 0;
}

// Applies the lookup table and the contrast table to band8 in a single DoConvert call, with null
// for whichever is absent.
int16_t DoColorStage70(tagCPDBandImageParamsWin* band8, const tagCPDContrastTable* contrast,
                       const std::string& directory, const char* lutName)
{
    std::vector<uint8_t> colorTable;
    // A table that cannot be read is no error: the vector is emptied again and the stage carries
    // on as if no name had been given.
    if (lutName != nullptr && !directory.empty()) {
        colorTable.resize(CColorConv3D::kTableBytes);
        if (!CColorConv3D::Get3DColorTable(colorTable.data(), PixavonDataFilePath(directory, lutName).c_str()))
            colorTable.clear();
    }
    // With neither table the band is left untouched and the stage counts as done.
    if (colorTable.empty() && contrast == nullptr)
        return kPixavonSuccess;
    const int32_t code =
        CImageFilter::DoConvert(band8, colorTable.empty() ? nullptr : colorTable.data(), contrast, nullptr, 0);
    return GetDLLError_CImageFilter(code);
}

// The speed judgement needs the thresholds of the first file and the pixels after the colour
// stage, so both must come before it. It reads the 8-bit band, which lets the file be settled
// before the one conversion to 16 bits.
int16_t DoImageEffect70(tagCPDBandImageParamsWin* band8, tagCPDBandImageParamsWin* band16,
                        const tagCPAImageEffectParams* params, const tagInkEffectParams* ink, bool* keepFirst)
{
    // Stays true when the colour stage or the first file fails, so the caller then reports flag 0.
    bool first = true;
    const std::string directory = PixavonDataDirectory();
    // The CP-D70 uses its table whenever the file is there, whatever DLLColorTable says.
    int16_t result = DoColorStage70(band8, params->pContTbl, directory, "CP70D_COL.lut");
    if (result == kPixavonSuccess) {
        auto effect = std::make_unique<CImageEffect70>();
        auto record = std::make_unique<tagImageEffectParam70>();
        record->flags = 0;
        if (!readParams(directory, "CP70_01.csv", record.get())) {
            result = kPixavonFailure;
        } else {
            // 1 means some channel's mean reached its threshold, and the first file is kept.
            // Otherwise the second is read into the same record; if that fails, first is already
            // false and the flag reads 1 beside the failure.
            first = effect->JudgePrintSpeed(band8, record->speedThreshold) == 1;
            if (!first && !readParams(directory, "CP70_02.csv", record.get()))
                result = kPixavonFailure;
            else
                convert(*effect, band8, band16, params, ink, record.get());
        }
    }
    *keepFirst = first;
    return result;
}

// Unlike the CP-D80 path, the ribbon is judged after the line pipeline has finished, and a refusal
// is only reported: band16 is not converted again.
int16_t DoImageEffectK60(tagCPDBandImageParamsWin* band8, tagCPDBandImageParamsWin* band16,
                         const tagCPAImageEffectParams* params, const tagInkEffectParams* ink, bool* firstFile,
                         bool* ribbon)
{
    bool first = true;
    const std::string directory = PixavonDataDirectory();
    int16_t result =
        DoColorStage70(band8, params->pContTbl, directory, params->DLLColorTable >= 0 ? "CP60D_COL.lut" : nullptr);
    if (result == kPixavonSuccess) {
        auto effect = std::make_unique<CImageEffect70>();
        auto record = std::make_unique<tagImageEffectParam70>();
        record->flags = ribbon != nullptr ? uint64_t(kIE70ReadRibbonLevel) : uint64_t(0);
        const char* file = "CP60_01.csv";
        // first is cleared before the file is read, so *firstFile tells which file was chosen even
        // when reading it fails.
        if (params->printMode == kModeFine) {
            file = "CP60_03.csv";
            first = false;
        }
        if (!readParams(directory, file, record.get())) {
            result = kPixavonFailure;
        } else {
            // One user table serves both files here. It must be in the record before convert,
            // which applies the tables.
            if (params->ver >= 102 && params->gamma == 261 && params->pGammaTbl != nullptr)
                CImageEffect70::SetUserGammaTable(record.get(), params->pGammaTbl);
            convert(*effect, band8, band16, params, ink, record.get());
            if (record->flags & kIE70ReadRibbonLevel) {
                // bottom and right stand for rows and columns, which holds for a rectangle
                // starting at 0, 0.
                const Point size{int16_t(band16->rect.bottom), int16_t(band16->rect.right)};
                // 0 means neither of the two sizes matched. The judgement is then left out and
                // *ribbon keeps the value the caller put there.
                int paper = 0;
                if (EqualPoint(size, Point{kPaperSize[6].height, kPaperSize[6].width}))
                    paper = 1;
                else if (EqualPoint(size, Point{kPaperSize[2].height, kPaperSize[2].width}))
                    paper = 2;
                if (paper != 0 && ribbon != nullptr)
                    *ribbon = effect->JudgeReverseSkipRibbon(band16, record.get(), 1, paper, true);
            }
        }
    }
    *firstFile = first;
    return result;
}

extern "C" int16_t CP70ChangeImage(tagCPDBandImageParams* band, tagCPAImageEffectParams* params, Point size,
                                   uint8_t* out, uint8_t* speedFlag)
{
    if (band == nullptr || !CheckBandImageParams(band) || out == nullptr || speedFlag == nullptr)
        return kPixavonBadParameter;
    if (params == nullptr || !CheckCPAImageEffectParams(params) || params->sharpness0 == 9)
        return kPixavonBadParameter;
    return RunPaddedPlaneEntry(band, size, out, [&](tagCPDBandImageParamsWin* band8, tagCPDBandImageParamsWin* band16) {
        // The starting value is a fallback only: DoImageEffect70 sets keepFirst on every path, and
        // the flag is its inverse.
        bool keepFirst = true;
        const int16_t result = DoImageEffect70(band8, band16, params, nullptr, &keepFirst);
        *speedFlag = keepFirst ? 0 : 1;
        return result;
    });
}

extern "C" int16_t CP60ChangeImage(tagCPDBandImageParams* band, tagCPAImageEffectParams* params, Point size,
                                   uint8_t* out, uint8_t* csvFlag, uint8_t* reverseSkipFlag)
{
    if (band == nullptr || !CheckBandImageParams(band) || out == nullptr || csvFlag == nullptr ||
        reverseSkipFlag == nullptr)
        return kPixavonBadParameter;
    if (params == nullptr || !CheckCPAImageEffectParams(params) || params->sharpness0 == 9)
        return kPixavonBadParameter;
    return RunPaddedPlaneEntry(band, size, out, [&](tagCPDBandImageParamsWin* band8, tagCPDBandImageParamsWin* band16) {
        // ribbon must start true, because DoImageEffectK60 writes it only when it judges. An
        // unjudged print, such as one of another size, therefore gives *reverseSkipFlag 0, and
        // only a refusal gives 1.
        bool firstFile = true, ribbon = true;
        const int16_t result = DoImageEffectK60(band8, band16, params, nullptr, &firstFile, &ribbon);
        *csvFlag = firstFile ? 0 : 1;
        *reverseSkipFlag = ribbon ? 0 : 1;
        // Both flags have been stored by now whatever the result, so a failure returns with them
        // set as well.
        return result;
    });
}
