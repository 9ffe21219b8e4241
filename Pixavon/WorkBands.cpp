#include "Pixavon/WorkBands.h"

#include "Pixavon/LineKernels.h"

#include <sys/mman.h>

#include <algorithm>

bool PixavonFastKernels()
{
    return pixavon_kernels::selectedKernels() != nullptr;
}

bool BandOverlaps(const tagCPDBandImageParamsWin& caller, const uint8_t* out, size_t bytes)
{
    const auto first = reinterpret_cast<uintptr_t>(bandRow(caller, caller.rect.top));
    const auto last = reinterpret_cast<uintptr_t>(bandRow(caller, caller.rect.bottom - 1));
    const uintptr_t low = std::min(first, last), high = std::max(first, last) + uintptr_t(bandWidth(caller)) * 3;
    const auto begin = reinterpret_cast<uintptr_t>(out);
    return low < begin + bytes && begin < high;
}

void AdviseHugePages(uint8_t* p, size_t bytes)
{
    constexpr uintptr_t kHuge = uintptr_t(2) << 20;
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(kHuge - 1);
    if (end > begin)
        (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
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
        std::memset(row, 0xFF, size_t(covered.left * 3));
        std::memset(row + covered.right * 3, 0xFF, size_t(rowBytes - covered.right * 3));
    }
    CImageUtility::CopyImage8(&band8, &caller);
}
