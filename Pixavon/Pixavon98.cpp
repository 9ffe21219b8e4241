// The CP-9800-class conversion entry: built-in colour table, contrast and aperture sharpening on the
// 8-bit band, then the corrected gamma conversion to 12 bits and the W-MAM filter, packed as three
// unpadded planes. It reads no data files and writes no more than the 6 x W x H bytes of the print.
#include "Pixavon/GammaConv.h"
#include "Pixavon/ImageFilter.h"
#include "Pixavon/ImgUtil.h"
#include "Pixavon/Pixavon.h"
#include "Pixavon/W_MAM.h"
#include "Pixavon/WMAMUtil.h"

#include <cstring>
#include <memory>
#include <new>
#include <vector>

int32_t CImageFilter::DoWMAM(const tagCPDBandImageParamsWin* band8, tagCPDBandImageParamsWin* band16,
                             const tagWMAMEffectParams* params, tagSIZE size)
{
    tagGammaParams gamma = params->gamma;
    CGammaConv conv;
    (void)conv.DoCorrectGammaTbl(&gamma, &params->kh, band8, size, 1);
    conv.SetGammaParams(&gamma);
    if (!conv.DoGammaConv(band8, band16, size, 1))
        return 1;
    CWMam wmam;
    wmam.SetWMamParams(&params->wmam);
    return wmam.DoWMam(band16, 1) ? 0 : 1;
}

extern "C" int16_t CP98ChangeImage(tagCPDBandImageParams* band, tagCPAImageEffectParams* params, Point size,
                                   uint8_t* out)
{
    if (band == nullptr || !CheckBandImageParams(band) || out == nullptr)
        return kPixavonBadParameter;
    if (params == nullptr || !CheckCPAImageEffectParams(params) || size.h <= 5 || size.v < 1)
        return kPixavonBadParameter;

    tagCPDBandImageParamsWin caller;
    CopyBipToBipWin(&caller, band);
    const int64_t w = size.h, h = size.v;
    // 64-bit: 3 x W x H of the largest prints does not fit in 32 bits.
    const size_t bytes = size_t(w * h * 3 * 2);
    std::unique_ptr<uint8_t[]> temporary;
    try {
        temporary.reset(new uint8_t[bytes]);
    } catch (const std::bad_alloc&) {
        return kPixavonOutOfMemory;
    }

    try {
        std::memset(temporary.get(), 0xFF, bytes);
        const tagRECT rect{0, 0, w, h};
        tagCPDBandImageParamsWin band8{temporary.get(), w * 3, rect};
        if (caller.stride < 0)
            band8.stride = -band8.stride;
        CImageUtility::CopyImage8(&band8, &caller);

        const int16_t sharpness = params->sharpness0;
        const int16_t gammaType = CImgEffectPrmsUtility::GetDLLGamma(params->gamma);
        std::vector<uint8_t> colorTable;
        if (params->DLLColorTable > -1) {
            colorTable.resize(COLTBL3D_98.size());
            CImgEffectPrmsUtility::Get3DColorTable(colorTable.data(), params->DLLColorTable, 1);
        }
        auto effect = std::make_unique<tagWMAMEffectParams>();
        if (params->ver < 103)
            CImgEffectPrmsUtility::GetParams_WMAMEffect(effect.get(), gammaType, nullptr, sharpness);
        else
            CImgEffectPrmsUtility::GetParams_WMAMEffect(effect.get(), gammaType, nullptr, sharpness, params->printMode);

        if (!colorTable.empty() || params->pContTbl != nullptr || sharpness >= 0) {
            const int32_t code = CImageFilter::DoConvert(&band8, colorTable.empty() ? nullptr : colorTable.data(),
                                                         params->pContTbl, sharpness >= 0 ? &effect->aperture : nullptr, 0);
            if (code != kFilterSuccess)
                return GetDLLError_CImageFilter(code);
        }

        tagCPDBandImageParamsWin band16{out, w * 6, rect};
        if (band8.stride < 0)
            band16.stride = -band16.stride;
        const int16_t result = GetDLLError_CImageFilter(CImageFilter::DoWMAM(&band8, &band16, effect.get(), tagSIZE{w, h}));
        if (result == kPixavonSuccess) {
            CImageUtility::ConvertToPrintData(temporary.get(), &band16);
            std::memcpy(out, temporary.get(), bytes);
        } else {
            std::memset(out, 0, bytes);
        }
        return result;
    } catch (const std::bad_alloc&) {
        // Everything that can fail to allocate runs before the output is written.
        return kPixavonOutOfMemory;
    }
}
