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

// Rows and Sharps: the number of terms when fixed at compile time (the full sets of a file without zero
// coefficients, or none), -1 for any number. With the full sets the neighbours are the window rows above
// and below and the centre, one pixel either side, so the rows term and the sharpening share the
// differences with the rows above and below.
//
// A sample's operations form one long chain (two table look-ups, ten and eight dependent sums, a third
// look-up); done in one loop, a step of the loop outgrows the processor's window of instructions and the
// steps run one after another. So each block of the row goes through three short loops instead, their
// intermediate values kept in small arrays that stay in the first-level cache: the corrected centre
// x - e c; the sums and A; the carried state.
template <int Rows, int Sharps>
void ttdLanes(const TtdRow& r)
{
    constexpr int64_t kBlock = 512;
    const int rows = Rows >= 0 ? Rows : r.rows, sharps = Sharps >= 0 ? Sharps : r.sharps;
    const int64_t n = r.n;
    const double* centre = r.centre;
    const double* smoothedRow = r.smoothed;
#if defined(__AVX2__)
    const double* gain = r.gainBySign;
    const double* corr = r.corrBySign;
#else
    const double* gain = r.gain;
    const double* corr = r.corr;
#endif
    double* ttdRow = r.ttd;
    double* state = r.state;
    const double* row[10];
    const double* neighbour[8];
    for (int m = 0; m < rows; ++m)
        row[m] = r.row[m];
    for (int k = 0; k < sharps; ++k)
        neighbour[k] = r.neighbour[k];
    v4d pos[10], neg[10], sharp[8];
    for (int m = 0; m < rows; ++m)
        pos[m] = splat(r.pos[m]), neg[m] = splat(r.neg[m]);
    for (int k = 0; k < sharps; ++k)
        sharp[k] = splat(r.sharp[k]);
    const int64_t vectors = n & ~int64_t(7);
    alignas(32) double corrected[kBlock];
    for (int64_t begin = 0; begin < vectors; begin += kBlock) {
        const int64_t end = begin + kBlock < vectors ? begin + kBlock : vectors;
        for (int64_t i = begin; i < end; i += 4) {
            const v4d x = load(centre + i);
            const v4d d = load(smoothedRow + i) - x;
            const v4d e = (x + d * lookup(gain, d)) - x;
            store(corrected + (i - begin), x - e * lookup(corr, e));
        }
        for (int64_t i = begin; i < end; i += 8) {
            v4d x[2], v[2], sharpTerm[2], upDiff[2], downDiff[2];
            for (int u = 0; u < 2; ++u) {
                x[u] = load(centre + i + 4 * u);
                v[u] = splat(0.0);
                sharpTerm[u] = splat(0.0);
            }
            for (int m = 0; m < rows; ++m)
                for (int u = 0; u < 2; ++u) {
                    const v4d diff = x[u] - load(row[m] + i + 4 * u);
                    if (Rows == 10 && Sharps == 8 && m == 4)
                        upDiff[u] = diff;
                    if (Rows == 10 && Sharps == 8 && m == 5)
                        downDiff[u] = diff;
                    v[u] = v[u] + diff * bySign(diff, pos[m], neg[m]);
                }
            for (int k = 0; k < sharps; ++k)
                for (int u = 0; u < 2; ++u) {
                    v4d diff;
                    if (Rows == 10 && Sharps == 8 && k == 1)
                        diff = upDiff[u];
                    else if (Rows == 10 && Sharps == 8 && k == 6)
                        diff = downDiff[u];
                    else
                        diff = x[u] - load(neighbour[k] + i + 4 * u);
                    sharpTerm[u] = sharpTerm[u] + sharp[k] * diff;
                }
            for (int u = 0; u < 2; ++u)
                store(ttdRow + i + 4 * u, (load(corrected + (i - begin) + 4 * u) + v[u]) + sharpTerm[u]);
        }
        for (int64_t i = begin; i < end; i += 4) {
            const v4d a = load(ttdRow + i);
            const v4d q = load(smoothedRow + i) - a;
            store(state + i, a + q * lookup(gain, q));
        }
    }
    for (int64_t i = vectors; i < n; ++i)
        ttdRow[i] = ttdSample(r, i);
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

// The three short loops of ttdLanes, two samples a register.
template <int Rows, int Sharps>
void ttdPairs(const TtdRow& r)
{
    constexpr int64_t kBlock = 512;
    const int rows = Rows >= 0 ? Rows : r.rows, sharps = Sharps >= 0 ? Sharps : r.sharps;
    // pairs[m][signs] = the coefficients of lanes 0 and 1 for the sign bits of their differences.
    alignas(16) double pairs[10][4][2];
    for (int m = 0; m < rows; ++m)
        for (int signs = 0; signs < 4; ++signs) {
            pairs[m][signs][0] = signs & 1 ? r.neg[m] : r.pos[m];
            pairs[m][signs][1] = signs & 2 ? r.neg[m] : r.pos[m];
        }
    __m128d sharp[8];
    for (int k = 0; k < sharps; ++k)
        sharp[k] = _mm_set1_pd(r.sharp[k]);
    const int64_t n = r.n;
    const double* centre = r.centre;
    const double* smoothedRow = r.smoothed;
    const double* gain = r.gainBySign;
    const double* corr = r.corrBySign;
    double* ttdRow = r.ttd;
    double* state = r.state;
    const int64_t vectors = n & ~int64_t(3);
    alignas(16) double corrected[kBlock];
    for (int64_t begin = 0; begin < vectors; begin += kBlock) {
        const int64_t end = begin + kBlock < vectors ? begin + kBlock : vectors;
        for (int64_t i = begin; i < end; i += 2) {
            const __m128d x = _mm_loadu_pd(centre + i);
            const __m128d d = _mm_sub_pd(_mm_loadu_pd(smoothedRow + i), x);
            const __m128d e = _mm_sub_pd(_mm_add_pd(x, _mm_mul_pd(d, lookupPair(gain, d))), x);
            _mm_store_pd(corrected + (i - begin), _mm_sub_pd(x, _mm_mul_pd(e, lookupPair(corr, e))));
        }
        for (int64_t i = begin; i < end; i += 4) {
            __m128d x[2], v[2], sharpTerm[2], upDiff[2], downDiff[2];
            for (int u = 0; u < 2; ++u) {
                x[u] = _mm_loadu_pd(centre + i + 2 * u);
                v[u] = _mm_setzero_pd();
                sharpTerm[u] = _mm_setzero_pd();
            }
            for (int m = 0; m < rows; ++m)
                for (int u = 0; u < 2; ++u) {
                    const __m128d diff = _mm_sub_pd(x[u], _mm_loadu_pd(r.row[m] + i + 2 * u));
                    if (Rows == 10 && Sharps == 8 && m == 4)
                        upDiff[u] = diff;
                    if (Rows == 10 && Sharps == 8 && m == 5)
                        downDiff[u] = diff;
                    v[u] = _mm_add_pd(v[u], _mm_mul_pd(diff, _mm_load_pd(pairs[m][_mm_movemask_pd(diff)])));
                }
            for (int k = 0; k < sharps; ++k)
                for (int u = 0; u < 2; ++u) {
                    __m128d diff;
                    if (Rows == 10 && Sharps == 8 && k == 1)
                        diff = upDiff[u];
                    else if (Rows == 10 && Sharps == 8 && k == 6)
                        diff = downDiff[u];
                    else
                        diff = _mm_sub_pd(x[u], _mm_loadu_pd(r.neighbour[k] + i + 2 * u));
                    sharpTerm[u] = _mm_add_pd(sharpTerm[u], _mm_mul_pd(sharp[k], diff));
                }
            for (int u = 0; u < 2; ++u) {
                const __m128d a = _mm_add_pd(_mm_add_pd(_mm_load_pd(corrected + (i - begin) + 2 * u), v[u]),
                                             sharpTerm[u]);
                _mm_storeu_pd(ttdRow + i + 2 * u, a);
            }
        }
        for (int64_t i = begin; i < end; i += 2) {
            const __m128d a = _mm_loadu_pd(ttdRow + i);
            const __m128d q = _mm_sub_pd(_mm_loadu_pd(smoothedRow + i), a);
            _mm_storeu_pd(state + i, _mm_add_pd(a, _mm_mul_pd(q, lookupPair(gain, q))));
        }
    }
    for (int64_t i = vectors; i < n; ++i)
        ttdRow[i] = ttdSample(r, i);
}
#endif

void ttd(const TtdRow& r)
{
#if !defined(__AVX2__) && defined(__SSE2__)
    if (r.rows == 10 && r.sharps == 8)
        ttdPairs<10, 8>(r);
    else
        ttdPairs<-1, -1>(r);
    return;
#endif
    if (r.rows == 10 && r.sharps == 8)
        ttdLanes<10, 8>(r);
    else if (r.rows == 10 && r.sharps == 0)
        ttdLanes<10, 0>(r);
    else if (r.rows == 0 && r.sharps == 0)
        ttdLanes<0, 0>(r);
    else if (r.rows == 0 && r.sharps == 8)
        ttdLanes<0, 8>(r);
    else
        ttdLanes<-1, -1>(r);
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

constexpr int kNodes = 17;
constexpr int kStep0 = 3, kStep1 = kNodes * 3, kStep2 = kNodes * kNodes * 3;

inline void colourPixel(const uint8_t* grid, uint8_t* p)
{
    const int c0 = p[0], c1 = p[1], c2 = p[2];
    const int f0 = c0 & 15, f1 = c1 & 15, f2 = c2 & 15;
    const uint8_t* n = grid + (((c2 >> 4) * kNodes + (c1 >> 4)) * kNodes + (c0 >> 4)) * 3;
    for (int c = 0; c < 3; ++c, ++n) {
        const int32_t a00 = n[0] * (16 - f0) + n[kStep0] * f0;
        const int32_t a10 = n[kStep1] * (16 - f0) + n[kStep1 + kStep0] * f0;
        const int32_t a01 = n[kStep2] * (16 - f0) + n[kStep2 + kStep0] * f0;
        const int32_t a11 = n[kStep2 + kStep1] * (16 - f0) + n[kStep2 + kStep1 + kStep0] * f0;
        const int32_t b0 = a00 * (16 - f1) + a10 * f1;
        const int32_t b1 = a01 * (16 - f1) + a11 * f1;
        p[c] = uint8_t(((b0 * (16 - f2) + b1 * f2) + 2048) >> 12);
    }
}

#if defined(__AVX2__) || defined(__SSE2__)
// A band of many pixels goes through a table prepared once for the call: for every node (a2, a1) and
// channel-0 byte c0, and each channel, the interpolation along axis 0 at nodes a1 and a1 + 1 as two
// 16-bit halves of one 32-bit lane (lane 3 zero). One multiply-add of such an entry with the weights
// (16 - f1, f1) is the interpolation along axis 1; the last axis follows in 32-bit lanes (AVX2: two
// pixels a register). The same integer sums as colourPixel: the values are at most 4080 and 65280, so
// nothing overflows or rounds. The base instruction set has no 32-bit multiply; its products of at most
// 65280 x 15 are exact in single precision.
constexpr int64_t kPreparedPixels = int64_t(1) << 17;  // below this, preparing costs more than it saves
constexpr size_t kPreparedEntries = size_t(kNodes) * (kNodes - 1) * 256;

void prepareAxis0(const uint8_t* grid, __m128i* table)
{
    for (int a2 = 0; a2 < kNodes; ++a2)
        for (int a1 = 0; a1 < kNodes - 1; ++a1)
            for (int c0 = 0; c0 < 256; ++c0) {
                const int f0 = c0 & 15;
                const uint8_t* n = grid + ((a2 * kNodes + a1) * kNodes + (c0 >> 4)) * 3;
                alignas(16) uint32_t lanes[4] = {0, 0, 0, 0};
                for (int c = 0; c < 3; ++c) {
                    const uint32_t low = uint32_t(n[c] * (16 - f0) + n[c + kStep0] * f0);
                    const uint32_t high = uint32_t(n[c + kStep1] * (16 - f0) + n[c + kStep1 + kStep0] * f0);
                    lanes[c] = low | high << 16;
                }
                table[(a2 * (kNodes - 1) + a1) * 256 + c0] = _mm_load_si128(reinterpret_cast<const __m128i*>(lanes));
            }
}

inline void storePixel(uint8_t* p, uint32_t bytes)
{
    p[0] = uint8_t(bytes);
    p[1] = uint8_t(bytes >> 8);
    p[2] = uint8_t(bytes >> 16);
}

void colourPrepared(const __m128i* table, uint8_t* base, int64_t width, int64_t height, int64_t step)
{
    // w1[f] = (16 - f, f) in each lane; w2[f] = f in each lane.
    __m128i w1[16];
#if defined(__AVX2__)
    __m128i w2[16];
#else
    __m128 w2[16];
#endif
    for (int f = 0; f < 16; ++f) {
        const int16_t rest = int16_t(16 - f), part = int16_t(f);
        w1[f] = _mm_setr_epi16(rest, part, rest, part, rest, part, rest, part);
#if defined(__AVX2__)
        w2[f] = _mm_set1_epi32(f);
#else
        w2[f] = _mm_set1_ps(float(f));
#endif
    }
    constexpr int64_t kNextA2 = (kNodes - 1) * 256;
    for (int64_t y = 0; y < height; ++y, base += step) {
        uint8_t* p = base;
        int64_t x = 0;
#if defined(__AVX2__)
        for (; x + 2 <= width; x += 2, p += 6) {
            const int c00 = p[0], c01 = p[1], c02 = p[2], c10 = p[3], c11 = p[4], c12 = p[5];
            const __m128i* e0 = table + ((((c02 >> 4) * (kNodes - 1)) + (c01 >> 4)) << 8) + c00;
            const __m128i* e1 = table + ((((c12 >> 4) * (kNodes - 1)) + (c11 >> 4)) << 8) + c10;
            const __m256i weight1 = _mm256_set_m128i(w1[c11 & 15], w1[c01 & 15]);
            const __m256i weight2 = _mm256_set_m128i(w2[c12 & 15], w2[c02 & 15]);
            const __m256i b0 = _mm256_madd_epi16(_mm256_set_m128i(e1[0], e0[0]), weight1);
            const __m256i b1 = _mm256_madd_epi16(_mm256_set_m128i(e1[kNextA2], e0[kNextA2]), weight1);
            // b0 (16 - f2) + b1 f2 = 16 b0 + (b1 - b0) f2
            const __m256i sum = _mm256_add_epi32(_mm256_slli_epi32(b0, 4),
                                                 _mm256_mullo_epi32(_mm256_sub_epi32(b1, b0), weight2));
            const __m256i result = _mm256_srli_epi32(_mm256_add_epi32(sum, _mm256_set1_epi32(2048)), 12);
            const __m256i words = _mm256_packus_epi32(result, result);
            const __m256i bytes = _mm256_packus_epi16(words, words);
            storePixel(p, uint32_t(_mm256_cvtsi256_si32(bytes)));
            storePixel(p + 3, uint32_t(_mm_cvtsi128_si32(_mm256_extracti128_si256(bytes, 1))));
        }
#endif
        for (; x < width; ++x, p += 3) {
            const int c0 = p[0], c1 = p[1], c2 = p[2];
            const __m128i* e = table + ((((c2 >> 4) * (kNodes - 1)) + (c1 >> 4)) << 8) + c0;
            const __m128i b0 = _mm_madd_epi16(e[0], w1[c1 & 15]);
            const __m128i b1 = _mm_madd_epi16(e[kNextA2], w1[c1 & 15]);
#if defined(__AVX2__)
            const __m128i part = _mm_mullo_epi32(_mm_sub_epi32(b1, b0), w2[c2 & 15]);
#else
            const __m128i part =
                _mm_cvttps_epi32(_mm_mul_ps(_mm_cvtepi32_ps(_mm_sub_epi32(b1, b0)), w2[c2 & 15]));
#endif
            const __m128i sum = _mm_add_epi32(_mm_slli_epi32(b0, 4), part);
            const __m128i result = _mm_srli_epi32(_mm_add_epi32(sum, _mm_set1_epi32(2048)), 12);
            // At most 255: signed saturation keeps it.
            const __m128i words = _mm_packs_epi32(result, result);
            storePixel(p, uint32_t(_mm_cvtsi128_si32(_mm_packus_epi16(words, words))));
        }
    }
}
#endif

void colour(const uint8_t* grid, uint8_t* base, int64_t width, int64_t height, int64_t step)
{
#if defined(__AVX2__) || defined(__SSE2__)
    if (width * height >= kPreparedPixels) {
        // Without the memory for the table the pixels are interpolated one by one, with the same result.
        if (void* memory = std::aligned_alloc(16, kPreparedEntries * sizeof(__m128i))) {
            auto* table = static_cast<__m128i*>(memory);
            prepareAxis0(grid, table);
            colourPrepared(table, base, width, height, step);
            std::free(memory);
            return;
        }
    }
#endif
    for (int64_t y = 0; y < height; ++y, base += step)
        for (int64_t x = 0; x < width; ++x)
            colourPixel(grid, base + x * 3);
}

inline void putBigEndian(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

void planes(const uint16_t* row, int64_t pixels, uint8_t* plane0, uint8_t* plane1, uint8_t* plane2)
{
    int64_t x = 0;
#if defined(__AVX2__)
    // Eight pixels are 48 bytes in three registers; each plane's 16 bytes gather from all three, swapped.
    alignas(16) static constexpr int8_t kMasks[3][3][16] = {
        {{1, 0, 7, 6, 13, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
         {-1, -1, -1, -1, -1, -1, 3, 2, 9, 8, 15, 14, -1, -1, -1, -1},
         {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 5, 4, 11, 10}},
        {{3, 2, 9, 8, 15, 14, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
         {-1, -1, -1, -1, -1, -1, 5, 4, 11, 10, -1, -1, -1, -1, -1, -1},
         {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 1, 0, 7, 6, 13, 12}},
        {{5, 4, 11, 10, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
         {-1, -1, -1, -1, 1, 0, 7, 6, 13, 12, -1, -1, -1, -1, -1, -1},
         {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 3, 2, 9, 8, 15, 14}},
    };
    uint8_t* out[3] = {plane0, plane1, plane2};
    for (; x + 8 <= pixels; x += 8) {
        const auto* in = reinterpret_cast<const __m128i*>(row + x * 3);
        const __m128i a = _mm_loadu_si128(in), b = _mm_loadu_si128(in + 1), c = _mm_loadu_si128(in + 2);
        for (int k = 0; k < 3; ++k) {
            const auto* m = reinterpret_cast<const __m128i*>(kMasks[k]);
            const __m128i v = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a, _mm_load_si128(m)),
                                                        _mm_shuffle_epi8(b, _mm_load_si128(m + 1))),
                                           _mm_shuffle_epi8(c, _mm_load_si128(m + 2)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out[k] + x * 2), v);
        }
    }
#endif
    for (; x < pixels; ++x) {
        putBigEndian(plane0 + x * 2, row[x * 3]);
        putBigEndian(plane1 + x * 2, row[x * 3 + 1]);
        putBigEndian(plane2 + x * 2, row[x * 3 + 2]);
    }
}

} // namespace

const Kernels kKernels = {PIXAVON_KERNEL_NAME, widen, ttd, htd, ymc6, colour, planes};

} // namespace PIXAVON_KERNEL_NS
} // namespace pixavon_kernels
