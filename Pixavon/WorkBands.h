// The frame shared by the entries whose print data is three padded planes (CP-D70, CP-K60, CP-D80):
// the white 8-bit work band over a temporary, the 16-bit work band over the caller's output, the packing.
// It must never write into out before the pipeline runs, nor more than the 3 x P bytes of the print size.
#pragma once

#include "Pixavon/ImgEffectPrmsUtility.h"
#include "Pixavon/ImgUtil.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

// Runs pipeline(band8, band16) on the work bands of the print size and packs its 16-bit band into out
// (3 x P bytes), or clears out when it fails. 201 for a negative print size; 202 when the temporary cannot
// be had (out untouched) or a later allocation fails (out cleared). The pipeline allocates nothing itself
// before it runs, so a caller's lambda costs no allocation.
template <typename Pipeline>
int16_t RunPaddedPlaneEntry(const tagCPDBandImageParams* band, Point size, uint8_t* out, Pipeline&& pipeline)
{
    // A negative dimension has no print; it would also make the buffer size negative.
    if (size.h < 0 || size.v < 0)
        return kPixavonBadParameter;

    tagCPDBandImageParamsWin caller;
    CopyBipToBipWin(&caller, band);
    const size_t bytes = size_t(PlaneSize70(size.h, size.v)) * 3;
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

        const int16_t result = pipeline(&band8, &band16);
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
