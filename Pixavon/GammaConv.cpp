/*
 * Turns rows of 3-byte pixels into three 16-bit samples a pixel by table look-up, adding to the
 * first rows an offset that is scaled down from row to row. DoColorCorrection and
 * DoCorrectGammaTbl rework the caller's tagGammaParams, while DoGammaConv reads the copy taken by
 * SetGammaParams, so a correction counts only when it runs before that copy. Each conversion works
 * on a local offset, so repeated calls start alike.
 */
#include "Pixavon/GammaConv.h"

#include <algorithm>
#include <cstddef>
#include <cmath>
#include <cstring>
#include <iterator>

static_assert(sizeof(tagGammaParams) == 1560 && offsetof(tagGammaParams, initialOffset) == 1536);
// 256 doubles and three 32-bit fields make 2060 bytes, which the alignment of the doubles pads to
// 2064.
static_assert(sizeof(tagKHParams) == 2064 && offsetof(tagKHParams, firstColumn) == 2048 &&
              offsetof(tagKHParams, blockHeight) == 2056);
static_assert(sizeof(tagSIZE) == 16);

int32_t TruncToInt32(double v)
{
    // NaN fails both range tests below, so it must be caught before the cast.
    if (std::isnan(v))
        return 0;
    if (v >= 2147483647.0)
        return INT32_MAX;
    if (v <= -2147483648.0)
        return INT32_MIN;
    return int32_t(v);
}

CGammaConv::CGammaConv() = default;

CGammaConv::~CGammaConv() = default;

int CGammaConv::SetGammaParams(const tagGammaParams* params)
{
    std::memcpy(m_table, params->table, sizeof m_table);
    m_initialOffset = params->initialOffset;
    m_inkFactor = params->inkFactor;
    m_decayFactor = params->decayFactor;
    return 1;
}

int CGammaConv::DoCorrectGammaTbl(tagGammaParams* params, const tagKHParams* kh, const tagCPDBandImageParamsWin* src,
                                  tagSIZE size, int topDown)
{
    const int64_t a = kh->firstColumn, b = kh->lastColumn, c = kh->blockHeight;
    // When the correction is off, m_edgeLevel keeps the value of an earlier call.
    if (c < 1 || b < a)
        return 1;
    if (a < 0 || b >= size.cx || a >= size.cx)
        return 0;
    if (src->rect.left != 0 || src->rect.top != 0 || src->rect.right != size.cx || src->rect.bottom != size.cy)
        return 0;

    // Edge level: the darkest channel sum over one block of either zone, as a mean byte.
    const int64_t w = b - a + 1;
    // The right zone mirrors the left: with cx 100, a 2 and b 5 it covers columns 94 to 97.
    const int64_t rightFirst = size.cx - 1 - b;
    // The start is the sum of an all-255 block, so a band lower than one block gives level 255.
    // Rows after the last whole block are not measured.
    int64_t m = w * c * 255;
    const int64_t blocks = bandHeight(*src) / c;
    for (int64_t block = 0; block < blocks; ++block) {
        // Zones and channels are summed apart, so one dark channel on one side is enough to set
        // the level.
        int64_t sums[6] = {};
        for (int64_t r = block * c; r < (block + 1) * c; ++r) {
            const uint8_t* row = bandRowFrom(*src, r, topDown != 0);
            for (int64_t x = 0; x < w; ++x) {
                const uint8_t* left = row + (a + x) * 3;
                const uint8_t* right = row + (rightFirst + x) * 3;
                for (int k = 0; k < 3; ++k) {
                    sums[k] += left[k];
                    sums[3 + k] += right[k];
                }
            }
        }
        m = std::min(m, *std::min_element(std::begin(sums), std::end(sums)));
    }
    m_edgeLevel = std::clamp(TruncToInt32(double(m) / double(w * c) + 0.5), 0, 255);

    // t[i] = trunc((t[i] - t[255]) x d + 0.5) + t[255], kept in 16 bits.
    const double d = kh->coefficients[m_edgeLevel];
    // Entry 255 is the fixed point: with top 100 and d 0.9, an entry of 1100 becomes 1000.
    for (auto& t : params->table) {
        const int32_t top = t[255];
        for (int i = 0; i < 255; ++i)
            t[i] = uint16_t(TruncToInt32(double(int32_t(t[i]) - top) * d + 0.5) + top);
    }
    return 1;
}

int CGammaConv::DoGammaConv(const tagCPDBandImageParamsWin* src, tagCPDBandImageParamsWin* dst, tagSIZE size,
                            int topDown)
{
    const int64_t w = bandWidth(*src), h = bandHeight(*src);
    if (w < 1 || h < 1 || src->stride == 0)
        return 0;
    const bool down = topDown != 0;
    double offset = m_initialOffset;
    int64_t r = 0;
    // Offset phase: offset' = ((offset - offset x M / 255 x ink / 4095) x decay) / 4095 with M the row's
    // mean ink (255 - byte, over three channels and the size's width), then every sample offset and bounded.
    for (; r < h && offset >= 0.5; ++r) {
        const uint8_t* s = bandRowFrom(*src, r, down);
        double sums[3] = {0.0, 0.0, 0.0};
        for (int64_t x = 0; x < w; ++x)
            for (int k = 0; k < 3; ++k)
                sums[k] += s[x * 3 + 2 - k];
        const double full = double(w) * 255.0;
        const double ink = (full - sums[0]) + (full - sums[1]) + (full - sums[2]);
        const double mean = ink / double(size.cx * 3);
        // The decay comes before the row is written, so the first row already gets a reduced
        // offset. With offset 100, mean 51 and both factors 4095 it becomes 80.
        offset = ((offset - offset * mean / 255.0 * m_inkFactor / 4095.0) * m_decayFactor) / 4095.0;
        uint16_t* d = reinterpret_cast<uint16_t*>(bandRowFrom(*dst, r, down));
        for (int64_t x = 0; x < w; ++x)
            for (int k = 0; k < 3; ++k)
                d[x * 3 + k] = uint16_t(std::clamp(TruncToInt32(double(m_table[k][s[x * 3 + 2 - k]]) + offset + 0.5), 0, 4095));
    }
    // An offset from 0 to below 0.5 would vanish in the rounding, so the remaining rows take the
    // table values directly, without the 0 to 4095 bound.
    for (; r < h; ++r) {
        const uint8_t* s = bandRowFrom(*src, r, down);
        uint16_t* d = reinterpret_cast<uint16_t*>(bandRowFrom(*dst, r, down));
        for (int64_t x = 0; x < w; ++x)
            for (int k = 0; k < 3; ++k)
                d[x * 3 + k] = m_table[k][s[x * 3 + 2 - k]];
    }
    return 1;
}

int CGammaConv::DoColorCorrection(tagGammaParams* params, int32_t c0, int32_t c1, int32_t c2)
{
    const int32_t contrast[3] = {c2, c1, c0};
    for (int t = 0; t < 3; ++t) {
        if (contrast[t] == 0)
            continue;
        uint16_t* table = params->table[t];
        // 64-bit so that a large contrast value bounds instead of wrapping.
        const int64_t base = table[0], c = contrast[t];
        for (int i = 1; i < 256; ++i) {
            // The 500 rounds the thousandths: base 4000, entry 3000 and c 100 give 2900500 / 1000
            // = 2900.
            const int64_t v = (base * 1000 + 500 - (c + 1000) * (base - table[i])) / 1000;
            table[i] = uint16_t(std::clamp<int64_t>(v, 0, 4095));
        }
    }
    return 1;
}
