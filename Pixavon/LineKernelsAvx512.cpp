// The line pipeline's three heavy kernels (ttd, htd, ymc6) on lanes of eight doubles, for processors with
// AVX-512 F, VL, DQ and BW; the other kernels, and the last samples of a row, are the AVX2 ones. Only reached
// after the processor said it has all four (LineKernels.cpp). As in LineKernelsImpl.h, each lane does the scalar
// operations of ImageEffect70.cpp in the written order (the library is built with -ffp-contract=off and
// nothing here names a fused multiply-add), only the coefficient choice is a mask instead of a branch, and
// nothing here calls an inline function of another header.
#include "Pixavon/LineKernels.h"

#if defined(__AVX512F__) && defined(__AVX512VL__) && defined(__AVX512DQ__) && defined(__AVX512BW__)

#include <immintrin.h>

#include <cstdint>

#define PIXAVON_KERNEL_NS avx512
#include "Pixavon/TtdBlocksImpl.h"

namespace pixavon_kernels {
namespace avx512 {
namespace {

// Rows are cut into steps of 24 samples (three vectors): a whole number of pixels, so that each lane of a
// vector has a fixed ink and the AVX2 kernel that finishes a row starts at ink 0.
constexpr int64_t kStep = 24;

// The entry of a table laid out by sign for trunc(v) = t: (t + (t < 0 ? -1 : 0)) >> 9, arithmetic, is k for the
// positive entry k and -1 - k for the negative one. Clamping first to +-65535 caps the magnitude at entry 127
// and sends NaN to +127 (min takes its second operand for NaN).
inline __m512i entryIndex(__m512d value)
{
    const __m512d v = _mm512_max_pd(_mm512_min_pd(value, _mm512_set1_pd(65535.0)), _mm512_set1_pd(-65535.0));
    const __m512i t = _mm512_cvttpd_epi64(v);
    return _mm512_srai_epi64(_mm512_add_epi64(t, _mm512_srai_epi64(t, 63)), 9);
}

// The 32 entries around entry 0 (-16 to 15), where most values of a row fall, held in registers: a look-up
// of eight lanes inside them is two permutes and a blend; any lane outside sends the vector to a gather.
struct Window {
    __m512d part[4];
    const double* bySign;
    explicit Window(const double* table) : bySign(table)
    {
        for (int k = 0; k < 4; ++k)
            part[k] = _mm512_loadu_pd(table - 16 + 8 * k);
    }
};

// Out of line: rare, and slow on the processors measured.
__attribute__((noinline)) __m512d gatherEntries(const double* bySign, __m512i index)
{
    return _mm512_i64gather_pd(index, bySign, 8);
}

inline __m512d lookup(const Window& w, __m512d value)
{
    // Inside the window exactly when |trunc(value)| <= 8191, that is |value| < 8192 (NaN is not): then no
    // clamp is needed, which keeps it off the chain of dependent operations.
    const __mmask8 inside = _mm512_cmp_pd_mask(_mm512_abs_pd(value), _mm512_set1_pd(8192.0), _CMP_LT_OQ);
    if (__builtin_expect(inside != 0xFF, 0))
        return gatherEntries(w.bySign, entryIndex(value));
    const __m512i t = _mm512_cvttpd_epi64(value);
    const __m512i entry = _mm512_srai_epi64(_mm512_add_epi64(t, _mm512_srai_epi64(t, 63)), 9);
    const __m512i inWindow = _mm512_add_epi64(entry, _mm512_set1_epi64(16));
    const __m512d low = _mm512_permutex2var_pd(w.part[0], inWindow, w.part[1]);
    const __m512d high = _mm512_permutex2var_pd(w.part[2], inWindow, w.part[3]);
    return _mm512_mask_blend_pd(_mm512_test_epi64_mask(inWindow, _mm512_set1_epi64(16)), low, high);
}

// The same row from sample `from` on (a whole number of pixels), for the AVX2 kernel that does the last
// samples.
TtdRow tailOf(const TtdRow& r, int64_t from)
{
    TtdRow t = r;
    t.n = r.n - from;
    t.centre += from;
    t.smoothed += from;
    for (int m = 0; m < r.rows; ++m)
        t.row[m] += from;
    for (int k = 0; k < r.sharps; ++k)
        t.neighbour[k] += from;
    t.ttd += from;
    t.state += from;
    return t;
}

HtdRow tailOf(const HtdRow& r, int64_t from)
{
    HtdRow t = r;
    t.n = r.n - from;
    t.state += from;
    t.ttd += from;
    t.smoothed += from;
    t.htd += from;
    t.bins += from;
    return t;
}

YmcRow tailOf(const YmcRow& r, int64_t from)
{
    YmcRow t = r;
    t.n = r.n - from;
    t.htd += from;
    t.bins += from;
    t.out += from;
    return t;
}

struct TtdLanes {
    typedef __m512d V;
    static constexpr int64_t kLanes = 8, kUnroll = 1, kBlock = 504;  // a whole number of steps
    Window gainWindow, corrWindow;
    __m512d pos[10], neg[10];

    explicit TtdLanes(const TtdRow& r) : gainWindow(r.gainBySign), corrWindow(r.corrBySign)
    {
        for (int m = 0; m < r.rows; ++m) {
            pos[m] = _mm512_set1_pd(r.pos[m]);
            neg[m] = _mm512_set1_pd(r.neg[m]);
        }
    }
    static V load(const double* p) { return _mm512_loadu_pd(p); }
    static void store(double* p, V v) { _mm512_storeu_pd(p, v); }
    static V splat(double d) { return _mm512_set1_pd(d); }
    V gain(V v) const { return lookup(gainWindow, v); }
    V corr(V v) const { return lookup(corrWindow, v); }
    // diff is never -0.0: a difference of equal integers is +0.0.
    V coefficient(int m, V diff) const
    {
        return _mm512_mask_blend_pd(_mm512_cmp_pd_mask(diff, _mm512_setzero_pd(), _CMP_LT_OQ), pos[m], neg[m]);
    }
};

void ttd(const TtdRow& r)
{
    const int64_t vectors = r.n / kStep * kStep;
    ttdVectors(r, vectors, TtdLanes(r));
    if (vectors < r.n)
        avx2KernelTable()->ttd(tailOf(r, vectors));
}

// Lane l of vector u of a step holds ink (8 u + l) mod 3; `three` holds a value per ink.
inline __m512d byInk(const double* three, int u)
{
    const int s = (8 * u) % 3;
    return _mm512_setr_pd(three[s], three[(s + 1) % 3], three[(s + 2) % 3], three[s], three[(s + 1) % 3],
                          three[(s + 2) % 3], three[s], three[(s + 1) % 3]);
}

void htd(const HtdRow& r)
{
    const int64_t vectors = r.n / kStep * kStep;
    // Locals, so that the stores cannot be taken to change the row's pointers.
    const double* s = r.state;
    const double* ttdRow = r.ttd;
    double* smoothedRow = r.smoothed;
    double* htdRow = r.htd;
    uint8_t* binsRow = r.bins;
    const double* h = r.coef;
    const __m512d h0 = _mm512_set1_pd(h[0]), h1 = _mm512_set1_pd(h[1]), h2 = _mm512_set1_pd(h[2]),
                  h3 = _mm512_set1_pd(h[3]);
    const __m512d offset[3] = {byInk(r.offset, 0), byInk(r.offset, 1), byInk(r.offset, 2)};
    const __m512d zero = _mm512_setzero_pd(), top = _mm512_set1_pd(65535.0);
    for (int64_t i = 0; i < vectors; i += kStep)
        for (int u = 0; u < 3; ++u) {
            const int64_t at = i + 8 * u;
            const __m512d c = _mm512_loadu_pd(s + at);
            __m512d smoothed = _mm512_mul_pd(h0, _mm512_add_pd(c, c));
            smoothed = _mm512_add_pd(
                smoothed, _mm512_mul_pd(h1, _mm512_add_pd(_mm512_loadu_pd(s + at - 3), _mm512_loadu_pd(s + at + 3))));
            smoothed = _mm512_add_pd(
                smoothed, _mm512_mul_pd(h2, _mm512_add_pd(_mm512_loadu_pd(s + at - 6), _mm512_loadu_pd(s + at + 6))));
            smoothed = _mm512_add_pd(
                smoothed, _mm512_mul_pd(h3, _mm512_add_pd(_mm512_loadu_pd(s + at - 9), _mm512_loadu_pd(s + at + 9))));
            _mm512_storeu_pd(smoothedRow + at, smoothed);
            // Above 65535 is 65535, 0 and up (-0.0 included) is itself, below 0 and NaN are 0.
            const __m512d b = _mm512_add_pd(_mm512_loadu_pd(ttdRow + at), offset[u]);
            const __m512d inside = _mm512_maskz_mov_pd(_mm512_cmp_pd_mask(b, zero, _CMP_GE_OQ), b);
            const __m512d clamped = _mm512_mask_mov_pd(inside, _mm512_cmp_pd_mask(b, top, _CMP_GT_OQ), top);
            _mm512_storeu_pd(htdRow + at, clamped);
            const __m256i bins = _mm256_srli_epi32(_mm512_cvttpd_epi32(clamped), 9);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(binsRow + at), _mm256_cvtepi32_epi8(bins));
        }
    if (vectors < r.n)
        avx2KernelTable()->htd(tailOf(r, vectors));
}

void ymc6(const YmcRow& r)
{
    // G L[bin] once per ink and bin: the same product the scalar pipeline forms for every sample.
    double scaled[3 * 128];
    for (int k = 0; k < 3; ++k)
        for (int b = 0; b < 128; ++b)
            scaled[k * 128 + b] = r.gain[k] * r.level[k * 128 + b];
    const int64_t vectors = r.n / kStep * kStep;
    const double* htdRow = r.htd;
    const uint8_t* bins = r.bins;
    uint16_t* out = r.out;
    const __m512d f = _mm512_set1_pd(r.f);
    const __m512d zero = _mm512_setzero_pd(), top = _mm512_set1_pd(65535.0);
    // Lane l of vector u reads the table of ink (8 u + l) mod 3.
    auto scale = [&](int64_t at, const double* t0, const double* t1, const double* t2) {
        const __m512d level = _mm512_setr_pd(t0[bins[at]], t1[bins[at + 1]], t2[bins[at + 2]], t0[bins[at + 3]],
                                             t1[bins[at + 4]], t2[bins[at + 5]], t0[bins[at + 6]], t1[bins[at + 7]]);
        const __m512d v = _mm512_mul_pd(_mm512_mul_pd(level, _mm512_loadu_pd(htdRow + at)), f);
        // max(v, 0) is 0 for NaN as well (its second operand), then min caps at 65535.
        const __m256i samples = _mm512_cvttpd_epi32(_mm512_min_pd(_mm512_max_pd(v, zero), top));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + at), _mm256_cvtepi32_epi16(samples));
    };
    const double* ink0 = scaled;
    const double* ink1 = scaled + 128;
    const double* ink2 = scaled + 256;
    for (int64_t i = 0; i < vectors; i += kStep) {
        scale(i, ink0, ink1, ink2);
        scale(i + 8, ink2, ink0, ink1);
        scale(i + 16, ink1, ink2, ink0);
    }
    if (vectors < r.n)
        avx2KernelTable()->ymc6(tailOf(r, vectors));
}

const Kernels* table()
{
    const Kernels* avx2 = avx2KernelTable();
    if (avx2 == nullptr)
        return nullptr;
    static const Kernels kernels = {"avx512", avx2->widen, ttd, htd, ymc6, avx2->colour, avx2->planes};
    return &kernels;
}

} // namespace
} // namespace avx512
} // namespace pixavon_kernels

// Only the address: the processor check lives in code compiled for every x86-64.
const pixavon_kernels::Kernels* pixavon_kernels::avx512KernelTable()
{
    return avx512::table();
}
#else
const pixavon_kernels::Kernels* pixavon_kernels::avx512KernelTable()
{
    return nullptr;
}
#endif
