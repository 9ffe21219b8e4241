/*
 * Lays out the white 8-bit work band, detects a caller's image that shares memory with the output,
 * and supplies large aligned temporaries. LayWhiteBand8 describes the band over given storage and
 * leaves the filling to FillWhiteBand8, which whitens what the caller's image does not cover
 * before copying the image in.
 */
#include "Pixavon/WorkBands.h"

#include "Pixavon/LineKernels.h"

#include <sys/mman.h>

#include <algorithm>
#include <new>

bool PixavonFastKernels()
{
    return pixavon_kernels::selectedKernels() != nullptr;
}

bool BandOverlaps(const tagCPDBandImageParamsWin& caller, const uint8_t* out, size_t bytes)
{
    // With a negative stride the top row has the higher address, so both end rows are compared.
    const auto first = reinterpret_cast<uintptr_t>(bandRow(caller, caller.rect.top));
    const auto last = reinterpret_cast<uintptr_t>(bandRow(caller, caller.rect.bottom - 1));
    const uintptr_t low = std::min(first, last), high = std::max(first, last) + uintptr_t(bandWidth(caller)) * 3;
    const auto begin = reinterpret_cast<uintptr_t>(out);
    return low < begin + bytes && begin < high;
}

namespace {
constexpr size_t kHugePage = size_t(2) << 20;
}

PageBuffer::PageBuffer(size_t bytes)
{
    if (bytes < kHugePage) {
        // At least one byte is requested, so that null means failure even for size 0.
        data_ = raw_ = new (std::nothrow) uint8_t[bytes == 0 ? 1 : bytes];
        return;
    }
    // Whole large pages from an aligned address: one more page of address space, never touched.
    const size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    // The extra page leaves room for alignment: 3 MiB rounds to 4 and allocates 6.
    raw_ = new (std::nothrow) uint8_t[rounded + kHugePage];
    if (raw_ == nullptr)
        return;
    data_ = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(raw_) + kHugePage - 1) & ~uintptr_t(kHugePage - 1));
    (void)madvise(data_, rounded, MADV_HUGEPAGE);
}

PageBuffer::~PageBuffer()
{
    // data_ may point inside the block, so raw_ is the one to free.
    delete[] raw_;
}

tagCPDBandImageParamsWin LayWhiteBand8(uint8_t* storage, Point size, const tagCPDBandImageParamsWin& caller)
{
    tagCPDBandImageParamsWin band8{storage, int64_t(size.h) * 3, tagRECT{0, 0, size.h, size.v}};
    if (caller.stride < 0)
        band8.stride = -band8.stride;
    FillWhiteBand8(band8, caller);
    return band8;
}

void FillWhiteBand8(const tagCPDBandImageParamsWin& band8, const tagCPDBandImageParamsWin& caller)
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
        // Offsets count from the row start, so band8.rect.left must be 0. With width 10 and
        // columns 2 to 6 covered, bytes 0 to 5 and 21 to 29 turn white.
        std::memset(row, 0xFF, size_t(covered.left * 3));
        std::memset(row + covered.right * 3, 0xFF, size_t(rowBytes - covered.right * 3));
    }
    CImageUtility::CopyImage8(&band8, &caller);
}
