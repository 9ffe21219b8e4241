// The kernels of LineKernels.h, written once on lanes of four doubles (GCC vector extensions) and
// included by one source file per instruction set, each inside a namespace of its own. Nothing here may
// call an inline function of another header (std:: templates included): a copy compiled for AVX2 could
// be picked by the linker for a caller on a processor without it.
//
// Each lane does the scalar operations of ImageEffect70.cpp in the written order; only the coefficient
// choice is a select instead of a branch, and terms whose coefficient is exactly zero are left out of the
// sums (exact: a sum that starts at +0.0 never becomes -0.0, and adding +-0.0 to it changes nothing).
#ifndef PIXAVON_KERNEL_NS
#error "define PIXAVON_KERNEL_NS before including this file"
#endif

#include "Pixavon/LineKernels.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(__AVX2__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

// The colour table and the planes packer.
#include "Pixavon/BandKernelsImpl.h"
// The state compensation's loops.
#include "Pixavon/TtdBlocksImpl.h"

namespace pixavon_kernels {
namespace PIXAVON_KERNEL_NS {
namespace {

typedef double v4d __attribute__((vector_size(32)));
typedef int64_t v4l __attribute__((vector_size(32)));
typedef int32_t v4i __attribute__((vector_size(16)));
typedef uint8_t v4b __attribute__((vector_size(4)));
typedef uint16_t v4w __attribute__((vector_size(8)));

inline v4d load(const double* p)
{
    v4d v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void store(double* p, v4d v)
{
    std::memcpy(p, &v, sizeof v);
}

inline v4d splat(double d)
{
    return v4d{d, d, d, d};
}

inline v4d magnitude(v4d v)
{
    const v4l mask = {INT64_MAX, INT64_MAX, INT64_MAX, INT64_MAX};
    return (v4d)((v4l)v & mask);
}

// Index of a real into a 128-entry table, plus 128 when trunc(v) < 0: the second half of a 256 table.
inline v4i signedIndex(v4d v)
{
    const v4d a = magnitude(v);
    const v4l inRange = a < splat(65536.0);
    const v4d safe = inRange ? a : splat(0.0);
    v4i t = __builtin_convertvector(safe, v4i) >> 9;
    t = __builtin_convertvector(inRange, v4i) ? t : v4i{127, 127, 127, 127};
    const v4i negative = __builtin_convertvector(v <= splat(-1.0), v4i);
    return t + (negative & v4i{128, 128, 128, 128});
}

inline int signedIndex(double v)
{
    const double a = __builtin_fabs(v);
    const int t = a < 65536.0 ? int(int64_t(a) >> 9) : 127;
    return t + (v <= -1.0 ? 128 : 0);
}

#if defined(__AVX2__)
// The entry of a table laid out by sign (LineKernels.h) for trunc(v) = t: (t + (t < 0 ? -1 : 0)) >> 9,
// arithmetic, is k for the positive entry k and -1 - k for the negative one. Clamping first to +-65535
// caps the magnitude at entry 127 and sends NaN to +127 (the second operand of min is taken for NaN).
inline v4d lookup(const double* bySign, v4d value)
{
    const __m256d v = _mm256_max_pd(_mm256_min_pd((__m256d)value, _mm256_set1_pd(65535.0)),
                                    _mm256_set1_pd(-65535.0));
    const __m128i t = _mm256_cvttpd_epi32(v);
    const __m128i index = _mm_srai_epi32(_mm_add_epi32(t, _mm_srai_epi32(t, 31)), 9);
    // Four loads: the gathers of the processors measured are several times slower.
    const int64_t low = _mm_cvtsi128_si64(index), high = _mm_extract_epi64(index, 1);
    const __m128d l = _mm_loadh_pd(_mm_load_sd(bySign + int32_t(low)), bySign + (low >> 32));
    const __m128d h = _mm_loadh_pd(_mm_load_sd(bySign + int32_t(high)), bySign + (high >> 32));
    return (v4d)_mm256_set_m128d(h, l);
}
#else
// table[signedIndex(v)] lane by lane.
inline v4d lookup(const double* table, v4d value)
{
    const v4i index = signedIndex(value);
    return v4d{table[index[0]], table[index[1]], table[index[2]], table[index[3]]};
}
#endif

// neg where diff < 0, else pos; diff is never -0.0 (a difference of equal integers is +0.0).
inline v4d bySign(v4d diff, v4d pos, v4d neg)
{
#if defined(__AVX2__)
    return (v4d)_mm256_blendv_pd((__m256d)pos, (__m256d)neg, (__m256d)diff);
#else
    return diff < splat(0.0) ? neg : pos;
#endif
}

// Four values of 0 to 127 as bytes, and four of 0 to 65535 as 16-bit samples.
inline void storeBins(uint8_t* out, v4i v)
{
#if defined(__AVX2__)
    const __m128i words = _mm_packus_epi32((__m128i)v, (__m128i)v);
    const int32_t bytes = _mm_cvtsi128_si32(_mm_packus_epi16(words, words));
    std::memcpy(out, &bytes, 4);
#else
    const v4b b = __builtin_convertvector(v, v4b);
    std::memcpy(out, &b, sizeof b);
#endif
}

inline void storeSamples(uint16_t* out, v4i v)
{
#if defined(__AVX2__)
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi32((__m128i)v, (__m128i)v));
#else
    const v4w w = __builtin_convertvector(v, v4w);
    std::memcpy(out, &w, sizeof w);
#endif
}

void widen(const uint16_t* in, double* out, int64_t n)
{
    for (int64_t i = 0; i < n; ++i)
        out[i] = double(in[i]);
}

inline double ttdSample(const TtdRow& r, int64_t i)
{
    const double x = r.centre[i];
    const double d = r.smoothed[i] - x;
    const double g = r.gain[signedIndex(d)];
    const double e = (x + d * g) - x;
    const double c = r.corr[signedIndex(e)];
    double v = 0.0;
    for (int m = 0; m < r.rows; ++m) {
        const double diff = x - r.row[m][i];
        v = v + diff * (diff < 0.0 ? r.neg[m] : r.pos[m]);
    }
    double sharpTerm = 0.0;
    for (int k = 0; k < r.sharps; ++k)
        sharpTerm = sharpTerm + r.sharp[k] * (x - r.neighbour[k][i]);
    const double a = ((x - e * c) + v) + sharpTerm;
    const double q = r.smoothed[i] - a;
    r.state[i] = a + q * r.gain[signedIndex(q)];
    return a;
}

#if !defined(__AVX2__) && defined(__SSE2__)
// The base instruction set has two doubles a register and no blend: the coefficient pair of a row term is
// looked up by the two sign bits of the differences instead. Look-ups go through the tables by sign, as
// the AVX2 ones do.
inline __m128d lookupPair(const double* bySign, __m128d v)
{
    const __m128d clamped = _mm_max_pd(_mm_min_pd(v, _mm_set1_pd(65535.0)), _mm_set1_pd(-65535.0));
    const __m128i t = _mm_cvttpd_epi32(clamped);
    const __m128i index = _mm_srai_epi32(_mm_add_epi32(t, _mm_srai_epi32(t, 31)), 9);
    const int64_t both = _mm_cvtsi128_si64(index);
    return _mm_loadh_pd(_mm_load_sd(bySign + int32_t(both)), bySign + (both >> 32));
}

struct TtdLanes {
    typedef __m128d V;
    static constexpr int64_t kLanes = 2, kUnroll = 2, kBlock = 512;
    const double* gainBySign;
    const double* corrBySign;
    // pairs[m][signs] = the coefficients of lanes 0 and 1 for the sign bits of their differences.
    alignas(16) double pairs[10][4][2];

    explicit TtdLanes(const TtdRow& r) : gainBySign(r.gainBySign), corrBySign(r.corrBySign)
    {
        for (int m = 0; m < r.rows; ++m)
            for (int signs = 0; signs < 4; ++signs) {
                pairs[m][signs][0] = signs & 1 ? r.neg[m] : r.pos[m];
                pairs[m][signs][1] = signs & 2 ? r.neg[m] : r.pos[m];
            }
    }
    static V load(const double* p) { return _mm_loadu_pd(p); }
    static void store(double* p, V v) { _mm_storeu_pd(p, v); }
    static V splat(double d) { return _mm_set1_pd(d); }
    V gain(V v) const { return lookupPair(gainBySign, v); }
    V corr(V v) const { return lookupPair(corrBySign, v); }
    V coefficient(int m, V diff) const { return _mm_load_pd(pairs[m][_mm_movemask_pd(diff)]); }
};
#else
// Four doubles a vector; the coefficient of a row term chosen by the sign bit of its difference.
struct TtdLanes {
    typedef v4d V;
    static constexpr int64_t kLanes = 4, kUnroll = 2, kBlock = 512;
    const double* gainTable;
    const double* corrTable;
    v4d pos[10], neg[10];

    explicit TtdLanes(const TtdRow& r)
#if defined(__AVX2__)
        : gainTable(r.gainBySign), corrTable(r.corrBySign)
#else
        : gainTable(r.gain), corrTable(r.corr)
#endif
    {
        for (int m = 0; m < r.rows; ++m)
            pos[m] = splat(r.pos[m]), neg[m] = splat(r.neg[m]);
    }
    static V load(const double* p) { return PIXAVON_KERNEL_NS::load(p); }
    static void store(double* p, V v) { PIXAVON_KERNEL_NS::store(p, v); }
    static V splat(double d) { return PIXAVON_KERNEL_NS::splat(d); }
    V gain(V v) const { return lookup(gainTable, v); }
    V corr(V v) const { return lookup(corrTable, v); }
    V coefficient(int m, V diff) const { return bySign(diff, pos[m], neg[m]); }
};
#endif

void ttd(const TtdRow& r)
{
    const int64_t vectors = r.n & -(TtdLanes::kLanes * TtdLanes::kUnroll);
    ttdVectors(r, vectors, TtdLanes(r));
    for (int64_t i = vectors; i < r.n; ++i)
        r.ttd[i] = ttdSample(r, i);
}

// Lanes i to i + 3 belong to inks i mod 3 onwards; a table of six repeats that pattern.
inline v4d byInk(const double (&six)[6], int64_t i)
{
    return load(six + i % 3);
}

#if !defined(__AVX2__) && defined(__SSE2__)
// 65535 above 65535, 0 below 0 and for NaN: the clamp of the smoothing and of the final scaling.
inline __m128d clampPair(__m128d v)
{
    const __m128d top = _mm_set1_pd(65535.0);
    const __m128d above = _mm_cmpgt_pd(v, top);
    const __m128d inside = _mm_and_pd(_mm_cmpge_pd(v, _mm_setzero_pd()), v);
    return _mm_or_pd(_mm_and_pd(above, top), _mm_andnot_pd(above, inside));
}

void htdPairs(const HtdRow& r)
{
    const int64_t n = r.n;
    const double* s = r.state;
    const double* h = r.coef;
    const __m128d h0 = _mm_set1_pd(h[0]), h1 = _mm_set1_pd(h[1]), h2 = _mm_set1_pd(h[2]), h3 = _mm_set1_pd(h[3]);
    const double offsets[4] = {r.offset[0], r.offset[1], r.offset[2], r.offset[0]};
    int64_t i = 0;
    // Samples i and i + 1 are of inks i mod 3 and the next one.
    for (int ink = 0; i + 2 <= n; i += 2, ink = ink == 0 ? 2 : ink - 1) {
        const __m128d c = _mm_loadu_pd(s + i);
        __m128d smoothed = _mm_mul_pd(h0, _mm_add_pd(c, c));
        smoothed = _mm_add_pd(smoothed, _mm_mul_pd(h1, _mm_add_pd(_mm_loadu_pd(s + i - 3), _mm_loadu_pd(s + i + 3))));
        smoothed = _mm_add_pd(smoothed, _mm_mul_pd(h2, _mm_add_pd(_mm_loadu_pd(s + i - 6), _mm_loadu_pd(s + i + 6))));
        smoothed = _mm_add_pd(smoothed, _mm_mul_pd(h3, _mm_add_pd(_mm_loadu_pd(s + i - 9), _mm_loadu_pd(s + i + 9))));
        _mm_storeu_pd(r.smoothed + i, smoothed);
        const __m128d clamped = clampPair(_mm_add_pd(_mm_loadu_pd(r.ttd + i), _mm_loadu_pd(offsets + ink)));
        _mm_storeu_pd(r.htd + i, clamped);
        const uint64_t bins = uint64_t(_mm_cvtsi128_si64(_mm_srli_epi32(_mm_cvttpd_epi32(clamped), 9)));
        r.bins[i] = uint8_t(bins);
        r.bins[i + 1] = uint8_t(bins >> 32);
    }
    for (; i < n; ++i) {
        r.smoothed[i] = h[0] * (s[i] + s[i]) + h[1] * (s[i - 3] + s[i + 3]) + h[2] * (s[i - 6] + s[i + 6]) +
                        h[3] * (s[i - 9] + s[i + 9]);
        const double b = r.ttd[i] + offsets[i % 3];
        const double clamped = b > 65535.0 ? 65535.0 : b >= 0.0 ? b : 0.0;
        r.htd[i] = clamped;
        r.bins[i] = uint8_t(int64_t(clamped) >> 9);
    }
}
#endif

void htd(const HtdRow& r)
{
#if !defined(__AVX2__) && defined(__SSE2__)
    htdPairs(r);
    return;
#endif
    const int64_t n = r.n;
    const double* s = r.state;
    const double* ttdRow = r.ttd;
    double* smoothedRow = r.smoothed;
    double* htdRow = r.htd;
    uint8_t* bins = r.bins;
    const double* h = r.coef;
    const v4d h0 = splat(h[0]), h1 = splat(h[1]), h2 = splat(h[2]), h3 = splat(h[3]);
    const double offsets[6] = {r.offset[0], r.offset[1], r.offset[2], r.offset[0], r.offset[1], r.offset[2]};
    int64_t i = 0;
    for (int ink = 0; i + 4 <= n; i += 4, ink = ink == 2 ? 0 : ink + 1) {
        const v4d c = load(s + i);
        const v4d smoothed = h0 * (c + c) + h1 * (load(s + i - 3) + load(s + i + 3)) +
                             h2 * (load(s + i - 6) + load(s + i + 6)) + h3 * (load(s + i - 9) + load(s + i + 9));
        store(smoothedRow + i, smoothed);
        const v4d b = load(ttdRow + i) + load(offsets + ink);
        // Above 65535 is 65535 (bin 127), below 0 and NaN are 0 (bin 0); the bin of the clamped value.
        const v4d clamped = b > splat(65535.0) ? splat(65535.0) : b >= splat(0.0) ? b : splat(0.0);
        store(htdRow + i, clamped);
        storeBins(bins + i, __builtin_convertvector(clamped, v4i) >> 9);
    }
    for (; i < n; ++i) {
        smoothedRow[i] = h[0] * (s[i] + s[i]) + h[1] * (s[i - 3] + s[i + 3]) + h[2] * (s[i - 6] + s[i + 6]) +
                         h[3] * (s[i - 9] + s[i + 9]);
        const double b = ttdRow[i] + offsets[i % 3];
        const double clamped = b > 65535.0 ? 65535.0 : b >= 0.0 ? b : 0.0;
        htdRow[i] = clamped;
        bins[i] = uint8_t(int64_t(clamped) >> 9);
    }
}

void ymc6(const YmcRow& r)
{
    // G L[bin] once per ink and bin: the same product the scalar pipeline forms for every sample.
    double scaled[3 * 128];
    for (int k = 0; k < 3; ++k)
        for (int b = 0; b < 128; ++b)
            scaled[k * 128 + b] = r.gain[k] * r.level[k * 128 + b];
    const int64_t n = r.n;
    const double* htdRow = r.htd;
    const uint8_t* bins = r.bins;
    uint16_t* out = r.out;
    const double f1 = r.f;
    const v4d f = splat(f1);
    const int inkBase[6] = {0, 128, 256, 0, 128, 256};
    int64_t i = 0;
#if !defined(__AVX2__) && defined(__SSE2__)
    const __m128d fPair = _mm_set1_pd(f1);
    for (int ink = 0; i + 2 <= n; i += 2, ink = ink == 0 ? 2 : ink - 1) {
        const __m128d level = _mm_loadh_pd(_mm_load_sd(scaled + inkBase[ink] + bins[i]),
                                           scaled + inkBase[ink + 1] + bins[i + 1]);
        const __m128d v = _mm_mul_pd(_mm_mul_pd(level, _mm_loadu_pd(htdRow + i)), fPair);
        const uint64_t samples = uint64_t(_mm_cvtsi128_si64(_mm_cvttpd_epi32(clampPair(v))));
        out[i] = uint16_t(samples);
        out[i + 1] = uint16_t(samples >> 32);
    }
#endif
#if defined(__AVX2__)
    // Twelve samples a step: vector u of the step starts at ink u, so each lane's table is a constant.
    // max(v, 0) is 0 for NaN as well (its second operand), then min caps at 65535.
    const __m256d zero = _mm256_setzero_pd(), top = _mm256_set1_pd(65535.0);
    auto scale = [&](int64_t at, int ink) {
        const v4d level = {scaled[128 * ink + bins[at]], scaled[128 * ((ink + 1) % 3) + bins[at + 1]],
                           scaled[128 * ((ink + 2) % 3) + bins[at + 2]], scaled[128 * ink + bins[at + 3]]};
        const __m256d v = (__m256d)((level * load(htdRow + at)) * f);
        storeSamples(out + at, (v4i)_mm256_cvttpd_epi32(_mm256_min_pd(_mm256_max_pd(v, zero), top)));
    };
    for (; i + 12 <= n; i += 12) {
        scale(i, 0);
        scale(i + 4, 1);
        scale(i + 8, 2);
    }
#endif
    for (int ink = int(i % 3); i + 4 <= n; i += 4, ink = ink == 2 ? 0 : ink + 1) {
        const int* base = inkBase + ink;
        const v4d level = {scaled[base[0] + bins[i]], scaled[base[1] + bins[i + 1]], scaled[base[2] + bins[i + 2]],
                           scaled[base[3] + bins[i + 3]]};
        const v4d v = (level * load(htdRow + i)) * f;
        const v4d clamped = v > splat(65535.0) ? splat(65535.0) : v >= splat(0.0) ? v : splat(0.0);
        storeSamples(out + i, __builtin_convertvector(clamped, v4i));
    }
    for (; i < n; ++i) {
        const double v = (scaled[inkBase[i % 3] + bins[i]] * htdRow[i]) * f1;
        out[i] = v > 65535.0 ? 65535 : v >= 0.0 ? uint16_t(v) : 0;
    }
}

} // namespace

const Kernels kKernels = {PIXAVON_KERNEL_NAME, widen, ttd, htd, ymc6, colour, planes};

} // namespace PIXAVON_KERNEL_NS
} // namespace pixavon_kernels
