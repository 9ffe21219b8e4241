// The frame shared by the entries whose print data is three padded planes (CP-D70, CP-K60, CP-D80): the
// white 8-bit work band, the 16-bit work band, the packing. Two layouts with the same result: the first
// (8-bit band over a temporary, 16-bit band over out, packed into the temporary and copied back) on the
// reference path and for a caller whose image lies in out; otherwise the 8-bit band over out and the
// 16-bit band over the temporary, packed straight into out, so that each page is written once.
// A third frame serves a pipeline that packs its own rows: the 8-bit band over a temporary of its size,
// no 16-bit band at all, out written once with the print data.
// It must never write more than the 3 x P bytes of the print size into out, nor leave anything there but
// the print data or zeros once it returns (out untouched when the temporary cannot be had).
#pragma once

#include "Pixavon/ImgEffectPrmsUtility.h"
#include "Pixavon/ImgUtil.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <optional>

// False on the reference path (PIXAVON_KERNELS=reference).
bool PixavonFastKernels();
// Whether the caller's rows lie in the bytes of out.
bool BandOverlaps(const tagCPDBandImageParamsWin& caller, const uint8_t* out, size_t bytes);
// A temporary of tens of megabytes written once, on large pages (which spare most of its first-touch
// faults): aligned to them, so that every one of its pages can be one. Empty when the memory cannot be had.
class PageBuffer {
public:
    explicit PageBuffer(size_t bytes);
    ~PageBuffer();
    PageBuffer(const PageBuffer&) = delete;
    PageBuffer& operator=(const PageBuffer&) = delete;
    uint8_t* data() const { return data_; }

private:
    uint8_t* raw_ = nullptr;
    uint8_t* data_ = nullptr;
};

// The 8-bit work band of the print size over storage, rows in the caller's direction, filled.
tagCPDBandImageParamsWin LayWhiteBand8(uint8_t* storage, Point size, const tagCPDBandImageParamsWin& caller);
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
    // A zero print size still runs the pipeline; it just has no pixels.
    PageBuffer temporary(bytes);
    if (temporary.data() == nullptr)
        return kPixavonOutOfMemory;
    const bool throughCopy = !PixavonFastKernels() || BandOverlaps(caller, out, bytes);

    try {
        const tagRECT rect{0, 0, size.h, size.v};
        tagCPDBandImageParamsWin band8{};
        if (throughCopy) {
            band8 = {temporary.data(), caller.stride < 0 ? -int64_t(size.h) * 3 : int64_t(size.h) * 3, rect};
            std::memset(temporary.data(), 0xFF, bytes);
            CImageUtility::CopyImage8(&band8, &caller);
        } else {
            band8 = LayWhiteBand8(out, size, caller);
        }
        tagCPDBandImageParamsWin band16{throughCopy ? out : temporary.data(), int64_t(size.h) * 6, rect};
        if (band8.stride < 0)
            band16.stride = -band16.stride;

        const int16_t result = pipeline(&band8, &band16);
        if (result != kPixavonSuccess) {
            std::memset(out, 0, bytes);
        } else if (bytes != 0 && throughCopy) {
            CImageUtility::ConvertToPrintData70(temporary.data(), &band16);
            std::memcpy(out, temporary.data(), bytes);
        } else if (bytes != 0) {
            CImageUtility::ConvertToPrintData70(out, &band16);
        }
        return result;
    } catch (const std::bad_alloc&) {
        std::memset(out, 0, bytes);
        return kPixavonOutOfMemory;
    }
}

// Runs pipeline(band8, planes, planeSize) on the white 8-bit work band of the print size (W x H at least
// 1 x 1), which must write the W x H x 2 bytes at the start of each of the three planes of out when it
// returns 0; the frame adds the padding, or clears out when the pipeline fails. 202 when the temporary
// cannot be had (out untouched) or a later allocation fails (out cleared). For a fast path, and a
// caller's image that does not lie in out. With readOnly (a pipeline that never writes its 8-bit band)
// and a caller's image of exactly the print's rectangle, the caller's band is the work band: no
// temporary, no copy.
template <typename Pipeline>
int16_t RunPackedPlaneEntry(const tagCPDBandImageParams* band, Point size, uint8_t* out, bool readOnly,
                            Pipeline&& pipeline)
{
    tagCPDBandImageParamsWin caller;
    CopyBipToBipWin(&caller, band);
    const int64_t planeSize = PlaneSize70(size.h, size.v);
    const size_t bytes = size_t(planeSize) * 3;
    const bool whole = caller.rect.left == 0 && caller.rect.top == 0 && caller.rect.right == size.h &&
                       caller.rect.bottom == size.v;
    const bool direct = readOnly && whole;
    std::optional<PageBuffer> temporary;
    if (!direct) {
        temporary.emplace(size_t(size.h) * size_t(size.v) * 3);
        if (temporary->data() == nullptr)
            return kPixavonOutOfMemory;
    }
    try {
        tagCPDBandImageParamsWin band8 = direct ? caller : LayWhiteBand8(temporary->data(), size, caller);
        const int16_t result = pipeline(&band8, out, planeSize);
        if (result != kPixavonSuccess) {
            std::memset(out, 0, bytes);
        } else {
            const int64_t samples = int64_t(size.h) * size.v * 2;
            for (int k = 0; k < 3; ++k)
                std::memset(out + k * planeSize + samples, 0, size_t(planeSize - samples));
        }
        return result;
    } catch (const std::bad_alloc&) {
        std::memset(out, 0, bytes);
        return kPixavonOutOfMemory;
    }
}
