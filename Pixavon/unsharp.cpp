/*
 * Sharpens an 8-bit, three-channel image by adding back a multiple of its difference from a
 * Gaussian blur. CP95ChangeImage checks the arguments, works on a copy of the band and writes the
 * caller's pixels only after success. DoUnsharpMask prepares the output band, and unsharp_region
 * blurs the rows into it, blurs its columns in place and finally combines the result with the
 * source. The row and column helpers move pixels between a band and contiguous buffers, so one
 * line routine serves both directions.
 */
#include "Pixavon/unsharp.h"

#include "Pixavon/ImageFilter.h"
#include "Pixavon/Pixavon.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

namespace {

// A run is taken whole or refused, never clipped. along is the start on the running axis and
// extent that axis' length: with extent 10, a start at 8 allows a count of 2 but not 3.
bool runInside(const tagCPDBandImageParamsWin* band, const void* buffer, int64_t x, int64_t y, int64_t along,
               int64_t count, int64_t extent)
{
    if (band == nullptr || band->baseAddr == nullptr || buffer == nullptr || count < 0)
        return false;
    // From a start outside the band only an empty run is accepted.
    if (x < 0 || y < 0 || x >= bandWidth(*band) || y >= bandHeight(*band))
        return count == 0;
    return along + count <= extent;
}

// x and y are offsets from the rectangle's own corner, not coordinates in the caller's system.
uint8_t* pixel(const tagCPDBandImageParamsWin* band, int64_t x, int64_t y)
{
    return bandRowFrom(*band, y, true) + x * 3;
}

} // namespace

int cpd_GetRowData(const tagCPDBandImageParamsWin* band, uint8_t* buffer, int64_t x, int64_t y, int64_t count)
{
    if (!runInside(band, buffer, x, y, x, count, bandWidth(*band)))
        return 0;
    // An empty run may start outside the band, so no pixel address is formed for it.
    if (count > 0)
        std::memcpy(buffer, pixel(band, x, y), size_t(count) * 3);
    return 1;
}

int cpd_SetRowData(tagCPDBandImageParamsWin* band, const uint8_t* buffer, int64_t x, int64_t y, int64_t count)
{
    if (!runInside(band, buffer, x, y, x, count, bandWidth(*band)))
        return 0;
    if (count > 0)
        std::memcpy(pixel(band, x, y), buffer, size_t(count) * 3);
    return 1;
}

int cpd_GetColData(const tagCPDBandImageParamsWin* band, uint8_t* buffer, int64_t x, int64_t y, int64_t count)
{
    if (!runInside(band, buffer, x, y, y, count, bandHeight(*band)))
        return 0;
    // Packs the column into adjacent pixels, which lets the line blur treat it like a row.
    for (int64_t i = 0; i < count; ++i)
        std::memcpy(buffer + i * 3, pixel(band, x, y + i), 3);
    return 1;
}

int cpd_SetColData(tagCPDBandImageParamsWin* band, const uint8_t* buffer, int64_t x, int64_t y, int64_t count)
{
    if (!runInside(band, buffer, x, y, y, count, bandHeight(*band)))
        return 0;
    for (int64_t i = 0; i < count; ++i)
        std::memcpy(pixel(band, x, y + i), buffer + i * 3, 3);
    return 1;
}

int gen_convolve_matrix_2a(double radius, std::unique_ptr<double[]>* kernel)
{
    // k[i] = exp(-x^2 / (2 s^2)), x = i - L / 2, s = |radius| + 1, divided by the sum.
    const double s = std::fabs(radius) + 1.0;
    // The length is odd, so there is a centre tap, and it covers about three s on each side.
    // Radius 1 gives s = 2 and 13 taps; radius 120 gives 727.
    int length = 2 * int(std::ceil(3.0 * s - 0.5)) + 1;
    if (length <= 0)
        length = 1;
    double* k = new (std::nothrow) double[size_t(length)];
    if (k == nullptr)
        return 0;
    kernel->reset(k);
    for (int i = 0; i < length; ++i) {
        const double x = i - length / 2;
        k[i] = std::exp(-x * x / (2.0 * s * s));
    }
    double sum = 0.0;
    for (int i = 0; i < length; ++i)
        sum += k[i];
    // After this the taps add up to 1, so the blur keeps the overall brightness.
    for (int i = 0; i < length; ++i)
        k[i] /= sum;
    return length;
}

std::unique_ptr<int64_t[]> get_matrix_long(const double* kernel, int length)
{
    std::unique_ptr<int64_t[]> w(new (std::nothrow) int64_t[size_t(length)]);
    // Fixed point with 10 fraction bits: a tap of 0.2 becomes 205. Because each tap is rounded
    // alone, the sum can miss 1024, so the line ends divide by the weights actually used.
    if (w)
        for (int i = 0; i < length; ++i)
            w[size_t(i)] = int64_t(1024.0 * kernel[i] + 0.5);
    return w;
}

std::unique_ptr<int64_t[]> gen_lookup_table_long(const double* kernel, int length)
{
    std::unique_ptr<int64_t[]> t(new (std::nothrow) int64_t[size_t(length) * 256]);
    if (t)
        for (int i = 0; i < length; ++i)
            for (int v = 0; v < 256; ++v)
                t[size_t(i) * 256 + size_t(v)] = int64_t((kernel[i] * v) * 1024.0 + 0.5);
    // The product is rounded rather than the tap, which is finer: tap 0.2 and value 100 give
    // 20480, where the rounded weight would give 20500.
    return t;
}

// Blurs one line, with the ends and the middle handled separately. src and dst must be different
// buffers, since later pixels still read source values that earlier ones would have overwritten.
// With 13 taps and 100 pixels, pixels 0 to 5 and 94 to 99 use the cut kernel and the rest the
// table.
void blur_line_long(const int64_t* table, const int64_t* weights, int length, const uint8_t* src, uint8_t* dst,
                    int64_t pixels, int bytesPerPixel)
{
    const int64_t m = length / 2, n = pixels, L = length, bpp = bytesPerPixel;
    // Where the kernel is cut by the line's ends: sum of src x w over the taps on the line / sum of those w.
    auto cut = [&](int64_t p) {
        const int64_t from = std::max<int64_t>(0, p - m), to = std::min<int64_t>(n - 1, p + m);
        for (int64_t c = 0; c < bpp; ++c) {
            int64_t sum = 0, weight = 0;
            for (int64_t j = from; j <= to; ++j) {
                sum += int64_t(src[j * bpp + c]) * weights[j + m - p];
                weight += weights[j + m - p];
            }
            // Dividing by the weights on the line keeps a flat edge at its exact value. The centre
            // tap is part of each sum, and for radii up to 120 its weight is at least 3, so the
            // divisor is not zero.
            dst[p * bpp + c] = uint8_t(sum / weight);
        }
    };
    // No pixel has room for the whole kernel here, so the entire line takes the cut form.
    if (L > n) {
        for (int64_t p = 0; p < n; ++p)
            cut(p);
        return;
    }
    for (int64_t p = 0; p < m; ++p)
        cut(p);
    // Whole kernel: (sum of T[i][src] + 512) >> 10.
    for (int64_t p = m; p < n - m; ++p)
        for (int64_t c = 0; c < bpp; ++c) {
            int64_t sum = 0;
            const uint8_t* s = src + (p - m) * bpp + c;
            for (int64_t i = 0; i < L; ++i)
                sum += table[i * 256 + s[i * bpp]];
            // With up to 727 taps, rounding adds less than 364 to the sum. Full white therefore
            // stays below 256 x 1024 and cannot wrap to 0.
            dst[p * bpp + c] = uint8_t((sum + 512) >> 10);
        }
    for (int64_t p = std::max(m, n - m); p < n; ++p)
        cut(p);
}

int unsharp_region(const tagCPDBandImageParamsWin* src, tagCPDBandImageParamsWin* dst, int bytesPerPixel,
                   double radius, double amount, int16_t threshold, int64_t x1, int64_t x2, int64_t y1, int64_t y2)
{
    // The corners only give the size. Rows and columns below count from 0 at the band's corner, so
    // a rectangle that does not start at 0 works as well.
    const int64_t W = x2 - x1, H = y2 - y1;
    std::unique_ptr<double[]> kernel;
    const int L = gen_convolve_matrix_2a(radius, &kernel);
    if (L == 0)
        return kUnsharpOutOfMemory;
    std::unique_ptr<int64_t[]> weights = get_matrix_long(kernel.get(), L);
    std::unique_ptr<int64_t[]> table = gen_lookup_table_long(kernel.get(), L);
    std::vector<uint8_t> current, blurred;
    try {
        // Joins the null results of the two tables to the failure path of the vectors.
        if (!weights || !table)
            throw std::bad_alloc();
        current.resize(size_t(W) * size_t(bytesPerPixel));
        blurred.resize(current.size());
    } catch (const std::bad_alloc&) {
        return kUnsharpOutOfMemory;
    }
    for (int64_t r = 0; r < H; ++r) {
        cpd_GetRowData(src, current.data(), 0, r, W);
        blur_line_long(table.get(), weights.get(), L, current.data(), blurred.data(), W, bytesPerPixel);
        cpd_SetRowData(dst, blurred.data(), 0, r, W);
    }
    std::vector<uint8_t> column, blurredColumn;
    try {
        column.resize(size_t(H) * size_t(bytesPerPixel));
        blurredColumn.resize(column.size());
    } catch (const std::bad_alloc&) {
        // dst already holds the blurred rows at this point, so its contents are not usable after
        // this return.
        return kUnsharpOutOfMemory;
    }
    // Reads the rows already blurred in dst, which completes the two-dimensional blur. src stays
    // unchanged because the final pass needs the original values.
    for (int64_t c = 0; c < W; ++c) {
        cpd_GetColData(dst, column.data(), c, 0, H);
        blur_line_long(table.get(), weights.get(), L, column.data(), blurredColumn.data(), H, bytesPerPixel);
        cpd_SetColData(dst, blurredColumn.data(), c, 0, H);
    }
    // value = S + (A x d) / 100, d = S - B, ignored where |2 d| < threshold; A = trunc(100 x amount).
    const int64_t A = int64_t(100.0 * amount);
    for (int64_t r = 0; r < H; ++r) {
        cpd_GetRowData(src, current.data(), 0, r, W);
        cpd_GetRowData(dst, blurred.data(), 0, r, W);
        for (size_t u = 0; u < current.size(); ++u) {
            int64_t d = int64_t(current[u]) - blurred[u];
            if (std::llabs(2 * d) < threshold)
                d = 0;
            // For S = 120, B = 100 and amount 1.5, d is 20 and the result 120 + 150 x 20 / 100 =
            // 150. A threshold of 41 would leave 120, since |2 d| is 40. The clamp stops strong
            // edges from wrapping around.
            blurred[u] = uint8_t(std::clamp<int64_t>(current[u] + A * d / 100, 0, 255));
        }
        cpd_SetRowData(dst, blurred.data(), 0, r, W);
    }
    return kUnsharpSuccess;
}

int DoUnsharpMask(const tagCPDBandImageParamsWin* src, uint8_t* dst, double radius, double amount, int16_t threshold)
{
    if (src == nullptr || src->baseAddr == nullptr || dst == nullptr || bandWidth(*src) < 1 || bandHeight(*src) < 1 ||
        src->stride == 0)
        return kUnsharpBadArgument;
    tagCPDBandImageParamsWin out{dst, src->stride, src->rect};
    // The passes write only pixels, so this gives the bytes between the end of a row and the next
    // a defined value. dst must hold |stride| x height bytes.
    std::memset(dst, 0, size_t(absStride(*src) * bandHeight(*src)));
    return unsharp_region(src, &out, 3, radius, amount, threshold, src->rect.left, src->rect.right, src->rect.top,
                          src->rect.bottom);
}

extern "C" int16_t CP95ChangeImage(tagCPDBandImageParams* band, uint8_t* contrast, double radius, double amount,
                                   int16_t threshold)
{
    if (band == nullptr || !CheckBandImageParams(band))
        return kPixavonBadParameter;
    // Written as negated ranges so that a NaN, which fails each comparison, is refused too.
    if (!(radius >= 0.1 && radius <= 120.0) || !(amount >= 0.0 && amount <= 5.0) || threshold < 0 || threshold > 255)
        return kPixavonBadParameter;

    // |rowBytes| x H in 64 bits: a 32-bit product would wrap into a buffer too small for the band.
    const int64_t rows = int64_t(band->rect.bottom) - band->rect.top;
    int64_t bytes;
    if (__builtin_mul_overflow(band->rowBytes < 0 ? -band->rowBytes : band->rowBytes, rows, &bytes))
        return kPixavonOutOfMemory;
    std::unique_ptr<uint8_t[]> copy(new (std::nothrow) uint8_t[size_t(bytes)]);
    if (!copy)
        return kPixavonOutOfMemory;
    std::memcpy(copy.get(), band->baseAddr, size_t(bytes));
    tagCPDBandImageParams copied{copy.get(), band->rowBytes, band->rect};
    // Contrast is applied before sharpening, so both the blur and the difference work on adjusted
    // values. A null table skips it.
    if (contrast != nullptr)
        (void)DoContrast(&copied, reinterpret_cast<const tagCPDContrastTable*>(contrast));

    std::unique_ptr<uint8_t[]> output(new (std::nothrow) uint8_t[size_t(bytes)]);
    if (!output)
        return kPixavonOutOfMemory;
    // The inner form counts rows from the top whatever the storage direction.
    tagCPDBandImageParamsWin source;
    CopyBipToBipWin(&source, &copied);
    const int code = DoUnsharpMask(&source, output.get(), radius, amount, threshold);
    // source still points into this buffer and must not be used from here on.
    copy.reset();
    switch (code) {
    // The one place where the caller's band is written. The whole buffer goes back, so padding
    // bytes at the row ends return as zeros.
    case kUnsharpSuccess: std::memcpy(band->baseAddr, output.get(), size_t(bytes)); return kPixavonSuccess;
    case kUnsharpOutOfMemory: return kPixavonOutOfMemory;
    case kUnsharpBadArgument: return kPixavonBadParameter;
    default: return kPixavonFailure;
    }
}
