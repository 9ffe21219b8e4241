// The CP-D70DW/CP-D80DW conversion entry.
#include "Pixavon/Pixavon.h"

#include "Pixavon/ColorConv3D.h"
#include "Pixavon/CpdImageUtil.h"
#include "Pixavon/ImageEffect70.h"
#include "Pixavon/ImageFilter.h"
#include "Pixavon/ImgUtil.h"
#include "Pixavon/LineKernels.h"
#include "Pixavon/Pixavon80.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

constexpr int16_t kModeReverseSkip = 260;
constexpr int16_t kModeFine = 261;
constexpr int16_t kOvercoatNoJudgement = 259;

bool isFullCard(const tagCPDBandImageParamsWin& band16)
{
    return EqualPoint(Point{int16_t(bandHeight(band16)), int16_t(bandWidth(band16))},
                      Point{kPaperSize[0].height, kPaperSize[0].width});
}

// A page's work band is tens of megabytes written once: large pages spare most of its first-touch faults.
void adviseHugePages(uint8_t* p, size_t bytes)
{
    constexpr uintptr_t kHuge = uintptr_t(2) << 20;
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(kHuge - 1);
    if (end > begin)
        (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

bool readParams(const std::string& directory, const char* name, tagImageEffectParam70* record)
{
    return CImageEffect70::ReadParamFile(PixavonDataFilePath(directory, name).c_str(), record);
}

} // namespace

int16_t DoConv8to16_D80(const tagCPDBandImageParamsWin* band8, tagCPDBandImageParamsWin* band16,
                        const tagCPAImageEffectParams* params, const tagInkEffectParams* ink,
                        tagImageEffectParam70* record, const tagCPDGammaTable* userGamma)
{
    if (params->gamma == 261 && userGamma != nullptr)
        CImageEffect70::SetUserGammaTable(record, userGamma);
    if (ink != nullptr)
        CImageEffect70::CreateInkCorrectGammaTable(record, ink);
    (void)CImageEffect70::DoGamma(band8, band16, record);
    return 0;
}

int16_t DoImageEffect80(tagCPDBandImageParamsWin* band8, tagCPDBandImageParamsWin* band16,
                        const tagCPAImageEffectParams* params, const tagInkEffectParams* ink, int16_t* printMode,
                        uint8_t* ribbonFlag)
{
    *printMode = params->printMode;
    const std::string directory = PixavonDataDirectory();

    std::vector<uint8_t> colorTable;
    if (params->DLLColorTable >= 0 && !directory.empty()) {
        colorTable.resize(CColorConv3D::kTableBytes);
        if (!CColorConv3D::Get3DColorTable(colorTable.data(), PixavonDataFilePath(directory, "CP80D_COL.lut").c_str()))
            colorTable.clear();
    }
    if (!colorTable.empty() || params->pContTbl != nullptr) {
        int32_t code = CImageFilter::DoConvert(band8, colorTable.empty() ? nullptr : colorTable.data(),
                                               params->pContTbl, nullptr, 0);
        if (code != kFilterSuccess)
            return GetDLLError_CImageFilter(code);
    }

    const bool fullCard = isFullCard(*band16);
    auto effect = std::make_unique<CImageEffect70>();
    auto record = std::make_unique<tagImageEffectParam70>();
    record->flags = ribbonFlag != nullptr ? uint64_t(kIE70ReadRibbonLevel) : uint64_t(0);

    const char* file = "CP80D_01.csv";
    const tagCPDGammaTable* userGamma = params->pGammaTbl1;
    bool judge = false;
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
    DoConv8to16_D80(band8, band16, params, ink, record.get(), userGamma);

    if (judge && (record->flags & kIE70ReadRibbonLevel)) {
        bool ribbon = false;
        if (fullCard && ribbonFlag != nullptr) {
            ribbon = effect->JudgeReverseSkipRibbon(band16, record.get(), 1, 1, true);
            *ribbonFlag = ribbon ? 1 : 0;
        }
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

namespace {

void setSpeed(int16_t printMode, uint8_t* speed)
{
    *speed = printMode == kModeReverseSkip ? 3 : printMode == kModeFine ? 4 : 0;
}

// The caller's rows lie in out: the conversion must read them all before out is written.
bool overlaps(const tagCPDBandImageParamsWin& caller, const uint8_t* out, size_t bytes)
{
    const auto first = reinterpret_cast<uintptr_t>(bandRow(caller, caller.rect.top));
    const auto last = reinterpret_cast<uintptr_t>(bandRow(caller, caller.rect.bottom - 1));
    const uintptr_t low = std::min(first, last), high = std::max(first, last) + uintptr_t(bandWidth(caller)) * 3;
    const auto begin = reinterpret_cast<uintptr_t>(out);
    return low < begin + bytes && begin < high;
}

// The 8-bit work band: the caller's pixels where they cover the print, 0xFF elsewhere.
void fillBand8(const tagCPDBandImageParamsWin& band8, const tagCPDBandImageParamsWin& caller)
{
    tagRECT covered{0, 0, 0, 0};
    IntersectRECT(&covered, &band8.rect, &caller.rect);
    const int64_t rowBytes = bandWidth(band8) * 3;
    for (int64_t y = band8.rect.top; y < band8.rect.bottom; ++y) {
        uint8_t* row = bandRow(band8, y);
        if (y < covered.top || y >= covered.bottom) {
            std::memset(row, 0xFF, size_t(rowBytes));
            continue;
        }
        std::memset(row, 0xFF, size_t(covered.left * 3));
        std::memset(row + covered.right * 3, 0xFF, size_t(rowBytes - covered.right * 3));
    }
    CImageUtility::CopyImage8(&band8, &caller);
}

// The first layout: the 8-bit band in a fresh buffer filled with 0xFF, the 16-bit band in out, the print
// data packed into the fresh buffer and copied back. Kept for the reference path and for a caller whose
// image lies in out.
int16_t convertThroughCopy(const tagCPDBandImageParamsWin& caller, tagCPAImageEffectParams* params, Point size,
                           uint8_t* out, uint8_t* speed, size_t bytes)
{
    std::unique_ptr<uint8_t[]> temporary;
    try {
        // A zero print size still runs the pipeline; it just has no pixels.
        temporary.reset(new uint8_t[bytes == 0 ? 1 : bytes]);
    } catch (const std::bad_alloc&) {
        return kPixavonOutOfMemory;
    }

    try {
        std::memset(temporary.get(), 0xFF, bytes);
        const tagRECT rect{0, 0, size.h, size.v};
        tagCPDBandImageParamsWin band8{temporary.get(), int64_t(size.h) * 3, rect};
        if (caller.stride < 0)
            band8.stride = -band8.stride;
        CImageUtility::CopyImage8(&band8, &caller);
        tagCPDBandImageParamsWin band16{out, int64_t(size.h) * 6, rect};
        if (band8.stride < 0)
            band16.stride = -band16.stride;

        int16_t printMode = params->printMode;
        uint8_t ribbonFlag = 1;
        int16_t result = DoImageEffect80(&band8, &band16, params, nullptr, &printMode, &ribbonFlag);
        setSpeed(printMode, speed);

        if (result != kPixavonSuccess) {
            std::memset(out, 0, bytes);
        } else if (bytes != 0) {
            CImageUtility::ConvertToPrintData70(temporary.get(), &band16);
            std::memcpy(out, temporary.get(), bytes);
        }
        return result;
    } catch (const std::bad_alloc&) {
        std::memset(out, 0, bytes);
        return kPixavonOutOfMemory;
    }
}

// The same conversion with each page touched once: the 8-bit band in out (dead once the 16-bit band
// exists), the 16-bit band in a fresh buffer, the print data packed straight into out.
int16_t convertInPlace(const tagCPDBandImageParamsWin& caller, tagCPAImageEffectParams* params, Point size,
                       uint8_t* out, uint8_t* speed, size_t bytes)
{
    std::unique_ptr<uint8_t[]> work;
    try {
        work.reset(new uint8_t[bytes == 0 ? 1 : bytes]);
    } catch (const std::bad_alloc&) {
        return kPixavonOutOfMemory;
    }
    adviseHugePages(work.get(), bytes);

    try {
        const tagRECT rect{0, 0, size.h, size.v};
        tagCPDBandImageParamsWin band8{out, int64_t(size.h) * 3, rect};
        if (caller.stride < 0)
            band8.stride = -band8.stride;
        fillBand8(band8, caller);
        tagCPDBandImageParamsWin band16{work.get(), int64_t(size.h) * 6, rect};
        if (band8.stride < 0)
            band16.stride = -band16.stride;

        int16_t printMode = params->printMode;
        uint8_t ribbonFlag = 1;
        int16_t result = DoImageEffect80(&band8, &band16, params, nullptr, &printMode, &ribbonFlag);
        setSpeed(printMode, speed);

        if (result != kPixavonSuccess)
            std::memset(out, 0, bytes);
        else if (bytes != 0)
            CImageUtility::ConvertToPrintData70(out, &band16);
        return result;
    } catch (const std::bad_alloc&) {
        std::memset(out, 0, bytes);
        return kPixavonOutOfMemory;
    }
}

} // namespace

extern "C" int16_t CP80ChangeImage(tagCPDBandImageParams* band, tagCPAImageEffectParams* params, Point size,
                                   uint8_t* out, uint8_t* speed)
{
    if (band == nullptr || !CheckBandImageParams(band) || out == nullptr || speed == nullptr)
        return kPixavonBadParameter;
    if (params == nullptr || !CheckCPAImageEffectParams(params) || params->sharpness0 == 9 || params->ver < 104)
        return kPixavonBadParameter;
    // A negative dimension has no print; it would also make the buffer size negative.
    if (size.h < 0 || size.v < 0)
        return kPixavonBadParameter;

    tagCPDBandImageParamsWin caller;
    CopyBipToBipWin(&caller, band);
    const size_t bytes = size_t(PlaneSize70(size.h, size.v)) * 3;
    if (pixavon_kernels::selectedKernels() == nullptr || overlaps(caller, out, bytes))
        return convertThroughCopy(caller, params, size, out, speed, bytes);
    return convertInPlace(caller, params, size, out, speed, bytes);
}
