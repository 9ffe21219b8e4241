/*
 * Copies the shared pixels of two bands and packs 16-bit bands into big-endian print data. Two of
 * the packers write separate planes through writePlanes and differ in the distance between planes
 * and in the padding; the third interleaves the samples. All of them fetch rows from the top
 * through bandRowFrom, so the output order does not depend on the sign of the stride. The caller
 * provides the whole output buffer.
 */
#include "Pixavon/ImgUtil.h"

#include "Pixavon/LineKernels.h"

#include <algorithm>
#include <cstring>

int IntersectRECT(tagRECT* out, const tagRECT* a, const tagRECT* b)
{
    if (out == nullptr || a == nullptr || b == nullptr)
        return 0;
    // Built in a local first, so out may be the same rectangle as a or b.
    tagRECT r{std::max(a->left, b->left), std::max(a->top, b->top), std::min(a->right, b->right),
              std::min(a->bottom, b->bottom)};
    // Rectangles that only touch do not intersect: 0 to 10 and 10 to 20 give left 10 and right 10,
    // hence an all-zero result.
    if (r.right > r.left && r.bottom > r.top) {
        *out = r;
        return 1;
    }
    *out = {0, 0, 0, 0};
    return 0;
}

int64_t PlaneSize70(int32_t width, int32_t height)
{
    int32_t pixels = width * height;
    // Rounds up to whole 512-byte blocks: 1864 x 1228 gives 4,577,984 bytes of samples and a plane
    // of 4,578,304.
    return (int64_t(pixels) * 2 + 511) / 512 * 512;
}

int CImageUtility::CopyImage8(const tagCPDBandImageParamsWin* dst, const tagCPDBandImageParamsWin* src)
{
    tagRECT r;
    if (!IntersectRECT(&r, &dst->rect, &src->rect))
        return 1;
    size_t bytes = size_t(r.right - r.left) * 3;
    // Each band subtracts its own left edge, since the same image column lies at a different
    // offset in each.
    for (int64_t y = r.top; y < r.bottom; ++y)
        std::memcpy(bandRow(*dst, y) + (r.left - dst->rect.left) * 3, bandRow(*src, y) + (r.left - src->rect.left) * 3,
                    bytes);
    return 1;
}

namespace {

inline void putBE16(uint8_t* p, uint16_t v)
{
    // Shifting fixes the high byte first whatever the host's byte order: 0x1234 is written as 12,
    // 34.
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

// Walks the band from the top row down, so the print data always starts with the top row.
void writePlanes(uint8_t* out, const tagCPDBandImageParamsWin* band16, int64_t planeSize)
{
    int32_t w = int32_t(bandWidth(*band16)), h = int32_t(bandHeight(*band16));
    uint8_t* planes[3] = {out, out + planeSize, out + 2 * planeSize};
    if (const pixavon_kernels::Kernels* kernels = pixavon_kernels::selectedKernels()) {
        // Each row adds 2 * w bytes to every plane, so rows follow one another without gaps, as in
        // the scalar loop below.
        for (int32_t y = 0; y < h; ++y, planes[0] += 2 * w, planes[1] += 2 * w, planes[2] += 2 * w)
            kernels->planes(reinterpret_cast<const uint16_t*>(bandRowFrom(*band16, y, true)), w, planes[0], planes[1],
                            planes[2]);
        return;
    }
    for (int32_t y = 0; y < h; ++y) {
        const uint16_t* s = reinterpret_cast<const uint16_t*>(bandRowFrom(*band16, y, true));
        for (int32_t x = 0; x < w; ++x, s += 3)
            for (int k = 0; k < 3; ++k) {
                putBE16(planes[k], s[k]);
                planes[k] += 2;
            }
    }
}

} // namespace

void CImageUtility::ConvertToPrintData70(uint8_t* out, const tagCPDBandImageParamsWin* band16)
{
    int64_t planeSize = PlaneSize70(int32_t(bandWidth(*band16)), int32_t(bandHeight(*band16)));
    if (planeSize <= 0)
        return;
    writePlanes(out, band16, planeSize);
    // Only the padding behind each plane's samples; the samples cover the rest.
    const int64_t samples = bandWidth(*band16) * bandHeight(*band16) * 2;
    // In the 1864 x 1228 case this clears 320 bytes per plane; when the samples fill whole blocks
    // there is nothing to clear.
    if (samples < planeSize)
        for (int k = 0; k < 3; ++k)
            std::memset(out + k * planeSize + samples, 0, size_t(planeSize - samples));
}

void CImageUtility::ConvertToPrintData90(uint8_t* out, const tagCPDBandImageParamsWin* band16)
{
    int32_t w = int32_t(bandWidth(*band16)), h = int32_t(bandHeight(*band16));
    for (int32_t y = 0; y < h; ++y) {
        const uint16_t* s = reinterpret_cast<const uint16_t*>(bandRowFrom(*band16, y, true));
        for (int32_t x = 0; x < w; ++x, s += 3, out += 6) {
            // Samples go out in reverse order, 2 first, at 6 bytes a pixel.
            putBE16(out, s[2]);
            putBE16(out + 2, s[1]);
            putBE16(out + 4, s[0]);
        }
    }
}

void CImageUtility::ConvertToPrintData(uint8_t* out, const tagCPDBandImageParamsWin* band16)
{
    int32_t w = int32_t(bandWidth(*band16)), h = int32_t(bandHeight(*band16));
    if (w <= 0 || h <= 0)
        return;
    // The plane distance is exactly the sample bytes, so the planes lie back to back.
    writePlanes(out, band16, int64_t(w * h) * 2);
}
