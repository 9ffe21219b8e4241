// The CP-D70DW/CP-D80DW conversion entry.
#include "Pixavon/Pixavon.h"

#include "Pixavon/CpdImageUtil.h"
#include "Pixavon/ImageEffect70.h"
#include "Pixavon/ImgUtil.h"
#include "Pixavon/Pixavon70.h"
#include "Pixavon/Pixavon80.h"
#include "Pixavon/WorkBands.h"

#include <memory>
#include <string>

namespace {

// printMode values that single out a parameter file in runEffect80; with every other value it
// takes CP80D_01.csv and speed code 0.
constexpr int16_t kModeReverseSkip = 260;
constexpr int16_t kModeFine = 261;
constexpr int16_t kOvercoatNoJudgement = 259;

// Height is matched with height and width with width, so a band with the two sides exchanged does
// not count as a full card.
bool isFullCard(const tagCPDBandImageParamsWin& band16)
{
    return EqualPoint(Point{int16_t(bandHeight(band16)), int16_t(bandWidth(band16))},
                      Point{kPaperSize[0].height, kPaperSize[0].width});
}

bool readParams(const std::string& directory, const char* name, tagImageEffectParam70* record)
{
    return CImageEffect70::ReadParamFile(PixavonDataFilePath(directory, name).c_str(), record);
}

} // namespace

// Edits the tables in record, then fills band16 from band8. The user's table has to go in before
// the ink correction, which is handed the record as it then stands, and both have to precede
// DoGamma. DoGamma's answer is dropped, so the result is 0 on every path.
int16_t DoConv8to16_D80(const tagCPDBandImageParamsWin* band8, tagCPDBandImageParamsWin* band16,
                        const tagCPAImageEffectParams* params, const tagInkEffectParams* ink,
                        tagImageEffectParam70* record, const tagCPDGammaTable* userGamma)
{
    // 261 is a value of the gamma field here, not the print mode of the same number. Without it,
    // or with a null userGamma, the tables read from the parameter file stay.
    if (params->gamma == 261 && userGamma != nullptr)
        CImageEffect70::SetUserGammaTable(record, userGamma);
    if (ink != nullptr)
        CImageEffect70::CreateInkCorrectGammaTable(record, ink);
    (void)CImageEffect70::DoGamma(band8, band16, record);
    return 0;
}

namespace {

// Where the fused road puts the print data: three planes of planeSize bytes from planes.
struct PackedPlanes {
    uint8_t* planes;
    int64_t planeSize;
};

// DoImageEffect80; with packed set (and no judgement possible) band16 is not made: the line pipeline
// reads the 8-bit band through the gamma tables and packs its rows into the planes.
int16_t runEffect80(tagCPDBandImageParamsWin* band8, tagCPDBandImageParamsWin* band16, const PackedPlanes* packed,
                    const tagCPAImageEffectParams* params, const tagInkEffectParams* ink, int16_t* printMode,
                    uint8_t* ribbonFlag)
{
    *printMode = params->printMode;
    const std::string directory = PixavonDataDirectory();

    // Runs ahead of both roads and works on the 8-bit band, so a second gamma conversion further
    // down starts from the same coloured pixels. DLLColorTable 0 or more names the lookup table;
    // -1 passes null and leaves just the contrast table, if there is one.
    const int16_t colour =
        DoColorStage70(band8, params->pContTbl, directory, params->DLLColorTable >= 0 ? "CP80D_COL.lut" : nullptr);
    if (colour != kPixavonSuccess)
        return colour;

    // On the packed road band16 is null, so the size has to come from band8.
    const bool fullCard = packed == nullptr ? isFullCard(*band16) : isFullCard(*band8);
    auto effect = std::make_unique<CImageEffect70>();
    auto record = std::make_unique<tagImageEffectParam70>();
    // The ribbon level is asked for only when the caller gave a place for the answer; the
    // judgement below tests this flag again.
    record->flags = ribbonFlag != nullptr ? uint64_t(kIE70ReadRibbonLevel) : uint64_t(0);

    const char* file = "CP80D_01.csv";
    const tagCPDGammaTable* userGamma = params->pGammaTbl1;
    bool judge = false;
    // File and user table are chosen as a pair: mode 260 takes CP80D_02.csv with pGammaTbl2, mode
    // 261 CP80D_03.csv with pGammaTbl3. A change to one needs the other.
    if (params->printMode == kModeReverseSkip) {
        file = "CP80D_02.csv";
        userGamma = params->pGammaTbl2;
        judge = fullCard && params->overcoatMode != kOvercoatNoJudgement;
    } else if (params->printMode == kModeFine) {
        file = "CP80D_03.csv";
        userGamma = params->pGammaTbl3;
    }
    if (!readParams(directory, file, record.get()))
        return kPixavonFailure;
    // judge is not looked at on this road, so the caller must have ruled the judgement out
    // beforehand. The table edits repeat those of DoConv8to16_D80 in the same order, and the two
    // places must stay in step.
    if (packed != nullptr) {
        // Only the tables of the gamma stage; the pipeline applies them as it reads.
        if (params->gamma == 261 && userGamma != nullptr)
            CImageEffect70::SetUserGammaTable(record.get(), userGamma);
        if (ink != nullptr)
            CImageEffect70::CreateInkCorrectGammaTable(record.get(), ink);
        (void)effect->DoConvPacked(band8, record.get(), params->sharpness0, packed->planes, packed->planeSize);
        return kPixavonSuccess;
    }
    DoConv8to16_D80(band8, band16, params, ink, record.get(), userGamma);

    if (judge && (record->flags & kIE70ReadRibbonLevel)) {
        bool ribbon = false;
        // When no judgement can be made here, ribbon stays false and the fallback below is taken,
        // just as after a refusal.
        if (fullCard && ribbonFlag != nullptr) {
            ribbon = effect->JudgeReverseSkipRibbon(band16, record.get(), 1, 1, true);
            *ribbonFlag = ribbon ? 1 : 0;
        }
        // After a refusal the job goes on as mode 261, which turns the speed code from 3 into 4.
        // band16 is filled afresh from band8 with the tables of CP80D_04.csv and pGammaTbl4. This
        // must happen before DoConv, which works in place on band16.
        if (!ribbon) {
            *printMode = kModeFine;
            if (!readParams(directory, "CP80D_04.csv", record.get()))
                return kPixavonFailure;
            DoConv8to16_D80(band8, band16, params, ink, record.get(), params->pGammaTbl4);
        }
    }

    (void)effect->DoConv(band16, band16, record.get(), params->sharpness0, true);
    return kPixavonSuccess;
}

// Expects the mode runEffect80 hands back, not the one requested: a request for 260 gives 3 when
// the ribbon is accepted and 4 when it is refused.
uint8_t speedCode(int16_t printMode)
{
    return printMode == kModeReverseSkip ? 3 : printMode == kModeFine ? 4 : 0;
}

} // namespace

int16_t DoImageEffect80(tagCPDBandImageParamsWin* band8, tagCPDBandImageParamsWin* band16,
                        const tagCPAImageEffectParams* params, const tagInkEffectParams* ink, int16_t* printMode,
                        uint8_t* ribbonFlag)
{
    return runEffect80(band8, band16, nullptr, params, ink, printMode, ribbonFlag);
}

extern "C" int16_t CP80ChangeImage(tagCPDBandImageParams* band, tagCPAImageEffectParams* params, Point size,
                                   uint8_t* out, uint8_t* speed)
{
    // All checks come before the first write, so a bad parameter leaves out and *speed as they
    // were.
    if (band == nullptr || !CheckBandImageParams(band) || out == nullptr || speed == nullptr)
        return kPixavonBadParameter;
    if (params == nullptr || !CheckCPAImageEffectParams(params) || params->sharpness0 == 9 || params->ver < 104)
        return kPixavonBadParameter;
    // The fused road needs a print with pixels, a caller's image apart from out, and no reverse-skip-ribbon
    // judgement (which counts the 16-bit band before the pipeline and may convert it twice).
    tagCPDBandImageParamsWin caller;
    CopyBipToBipWin(&caller, band);
    // Mirrors the condition for judge in runEffect80, taken from the print size because no work
    // band exists yet. If that condition is widened, this one must follow, or the packed road
    // would skip a judgement that is due.
    const bool mayJudge = params->printMode == kModeReverseSkip && size.h == kPaperSize[0].width &&
                          size.v == kPaperSize[0].height && params->overcoatMode != kOvercoatNoJudgement;
    if (size.h > 0 && size.v > 0 && !mayJudge && PixavonFastKernels() &&
        !BandOverlaps(caller, out, size_t(PlaneSize70(size.h, size.v)) * 3)) {
        // Without a colour table or a contrast table nothing writes the 8-bit band.
        const bool readOnly = params->DLLColorTable < 0 && params->pContTbl == nullptr;
        return RunPackedPlaneEntry(band, size, out, readOnly,
                                   [&](tagCPDBandImageParamsWin* band8, uint8_t* planes, int64_t planeSize) {
            // A local copy receives the mode change, so the caller's record keeps the mode it
            // asked for.
            int16_t printMode = params->printMode;
            uint8_t ribbonFlag = 1;
            const PackedPlanes packed{planes, planeSize};
            // The null band16 is allowed because packed is set. The speed code is stored whatever
            // the result, so it is also written when a parameter file cannot be read.
            const int16_t result = runEffect80(band8, nullptr, &packed, params, nullptr, &printMode, &ribbonFlag);
            *speed = speedCode(printMode);
            return result;
        });
    }
    // Every other case takes this road, with a 16-bit band on which the judgement can count before
    // the pipeline runs.
    return RunPaddedPlaneEntry(band, size, out, [&](tagCPDBandImageParamsWin* band8, tagCPDBandImageParamsWin* band16) {
        int16_t printMode = params->printMode;
        uint8_t ribbonFlag = 1;
        const int16_t result = DoImageEffect80(band8, band16, params, nullptr, &printMode, &ribbonFlag);
        *speed = speedCode(printMode);
        return result;
    });
}
