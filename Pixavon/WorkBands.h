// The frame shared by the entries whose print data is three padded planes (CP-D70, CP-K60, CP-D80): the
// white 8-bit work band, the 16-bit work band, the packing. Two layouts with the same result: the first
// (8-bit band over a temporary, 16-bit band over out, packed into the temporary and copied back) on the
// reference path and for a caller whose image lies in out; otherwise the 8-bit band over out and the
// 16-bit band over the temporary, packed straight into out, so that each page is written once.
// It must never write more than the 3 x P bytes of the print size into out, nor leave anything there but
// the print data or zeros once it returns (out untouched when the temporary cannot be had).
#pragma once

#include "Pixavon/ImgEffectPrmsUtility.h"
#include "Pixavon/ImgUtil.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

// False on the reference path (PIXAVON_KERNELS=reference).
bool PixavonFastKernels();
// Whether the caller's rows lie in the bytes of out.
bool BandOverlaps(const tagCPDBandImageParamsWin& caller, const uint8_t* out, size_t bytes);
// Large pages for a buffer of tens of megabytes written once: they spare most of its first-touch faults.
void AdviseHugePages(uint8_t* p, size_t bytes);
// The 8-bit work band: the caller's pixels where they cover it, 0xFF elsewhere, each byte written once.
void FillWhiteBand8(const tagCPDBandImageParamsWin& band8, const tagCPDBandImageParamsWin& caller);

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
    const bool throughCopy = !PixavonFastKernels() || BandOverlaps(caller, out, bytes);
    if (!throughCopy)
        AdviseHugePages(temporary.get(), bytes);

    try {
        const tagRECT rect{0, 0, size.h, size.v};
        tagCPDBandImageParamsWin band8{throughCopy ? temporary.get() : out, int64_t(size.h) * 3, rect};
        if (caller.stride < 0)
            band8.stride = -band8.stride;
        if (throughCopy) {
            std::memset(temporary.get(), 0xFF, bytes);
            CImageUtility::CopyImage8(&band8, &caller);
        } else {
            FillWhiteBand8(band8, caller);
        }
        tagCPDBandImageParamsWin band16{throughCopy ? out : temporary.get(), int64_t(size.h) * 6, rect};
        if (band8.stride < 0)
            band16.stride = -band16.stride;

        const int16_t result = pipeline(&band8, &band16);
        if (result != kPixavonSuccess) {
            std::memset(out, 0, bytes);
        } else if (bytes != 0 && throughCopy) {
            CImageUtility::ConvertToPrintData70(temporary.get(), &band16);
            std::memcpy(out, temporary.get(), bytes);
        } else if (bytes != 0) {
            CImageUtility::ConvertToPrintData70(out, &band16);
        }
        return result;
    } catch (const std::bad_alloc&) {
        std::memset(out, 0, bytes);
        return kPixavonOutOfMemory;
    }
}
