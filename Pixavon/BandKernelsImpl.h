// The kernels of LineKernels.h that work on whole bands of bytes and samples rather than on rows of
// doubles: the colour table and the planes packer. Included by LineKernelsImpl.h, so compiled once per
// instruction set in a namespace of its own, under the same rule: no inline function of another header.
//
// Every result is the exact integer arithmetic of CColorConv3D (and of the packer's byte order); the
// vector forms only regroup it. The weights of each axis sum to 16 and every partial sum stays far below
// 2^31, so no order of the sums can change a result.
#ifndef PIXAVON_KERNEL_NS
#error "include LineKernelsImpl.h instead"
#endif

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
// 16-bit halves of one 32-bit lane (lane 3 zero); the values are at most 4080. The sum over the other
// two axes is then two multiply-adds: the entry of a2 with the weights ((16 - f1)(16 - f2), f1 (16 - f2))
// and the entry of a2 + 1 with ((16 - f1) f2, f1 f2), each weight at most 256, the sum at most 1,044,480.
// Pixels go eight at a time: their entries are looked up one by one (gathers cost several times as
// much on the processors measured), the arithmetic and the packing of the 24 result bytes run on all
// eight together.
constexpr int64_t kPreparedPixels = int64_t(1) << 17;  // below this, preparing costs more than it saves
constexpr size_t kPreparedEntries = size_t(kNodes) * (kNodes - 1) * 256;
constexpr size_t kNextA2 = size_t(kNodes - 1) * 256 * 16;  // bytes from an entry to that of a2 + 1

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

// Byte offset of a pixel's entry.
inline uint32_t entryOffset(int c0, int c1, int c2)
{
    return uint32_t(((((c2 >> 4) * (kNodes - 1)) + (c1 >> 4)) << 8) + c0) << 4;
}

inline void storePixel(uint8_t* p, uint32_t bytes)
{
    p[0] = uint8_t(bytes);
    p[1] = uint8_t(bytes >> 8);
    p[2] = uint8_t(bytes >> 16);
}

// The two weight pairs of a pixel's fractions, in every lane.
struct PairWeights {
    __m128i a2, next;
};

inline PairWeights pairWeights(int f1, int f2)
{
    const int16_t g1 = int16_t(16 - f1), g2 = int16_t(16 - f2);
    return {_mm_setr_epi16(int16_t(g1 * g2), int16_t(f1 * g2), int16_t(g1 * g2), int16_t(f1 * g2), int16_t(g1 * g2),
                           int16_t(f1 * g2), int16_t(g1 * g2), int16_t(f1 * g2)),
            _mm_setr_epi16(int16_t(g1 * f2), int16_t(f1 * f2), int16_t(g1 * f2), int16_t(f1 * f2), int16_t(g1 * f2),
                           int16_t(f1 * f2), int16_t(g1 * f2), int16_t(f1 * f2))};
}

// One pixel's three results, in lanes 0 to 2 (lane 3 zero).
inline __m128i interpolateOne(const uint8_t* entry, const PairWeights& w)
{
    const __m128i sum = _mm_add_epi32(_mm_madd_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(entry)), w.a2),
                                      _mm_madd_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(entry + kNextA2)), w.next));
    return _mm_srli_epi32(_mm_add_epi32(sum, _mm_set1_epi32(2048)), 12);
}

#if defined(__AVX2__)
// Register j holds pixel j in its low half and pixel j + 4 in its high half; J picks the weights of both
// from the vectors of all eight (one 32-bit lane a pixel, pixels 0 to 3 low, 4 to 7 high).
template <int J>
inline __m256i interpolatePair(const uint8_t* table, const uint32_t* offsets, __m256i weightA2, __m256i weightNext)
{
    constexpr int kBroadcast = J * 0x55;
    auto entries = [&](size_t extra) {
        return _mm256_inserti128_si256(
            _mm256_castsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(table + offsets[J] + extra))),
            _mm_load_si128(reinterpret_cast<const __m128i*>(table + offsets[J + 4] + extra)), 1);
    };
    const __m256i sum = _mm256_add_epi32(_mm256_madd_epi16(entries(0), _mm256_shuffle_epi32(weightA2, kBroadcast)),
                                         _mm256_madd_epi16(entries(kNextA2), _mm256_shuffle_epi32(weightNext, kBroadcast)));
    return _mm256_srli_epi32(_mm256_add_epi32(sum, _mm256_set1_epi32(2048)), 12);
}

// Eight pixels at p, 24 bytes, all read before any is written.
inline void colourEight(const uint8_t* table, uint8_t* p)
{
    // Low half: bytes 0 to 15 (pixels 0 to 3 at 0); high half: bytes 8 to 23 (pixels 4 to 7 at 4).
    const __m256i raw = _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
                                                _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8)), 1);
    const __m256i c0 = _mm256_shuffle_epi8(raw, _mm256_setr_epi8(0, -1, -1, -1, 3, -1, -1, -1, 6, -1, -1, -1, 9, -1, -1, -1,
                                                                 4, -1, -1, -1, 7, -1, -1, -1, 10, -1, -1, -1, 13, -1, -1, -1));
    const __m256i c1 = _mm256_shuffle_epi8(raw, _mm256_setr_epi8(1, -1, -1, -1, 4, -1, -1, -1, 7, -1, -1, -1, 10, -1, -1, -1,
                                                                 5, -1, -1, -1, 8, -1, -1, -1, 11, -1, -1, -1, 14, -1, -1, -1));
    const __m256i c2 = _mm256_shuffle_epi8(raw, _mm256_setr_epi8(2, -1, -1, -1, 5, -1, -1, -1, 8, -1, -1, -1, 11, -1, -1, -1,
                                                                 6, -1, -1, -1, 9, -1, -1, -1, 12, -1, -1, -1, 15, -1, -1, -1));
    const __m256i high = _mm256_set1_epi32(0xF0), low = _mm256_set1_epi32(15);
    // entryOffset, lane by lane: c0 x 16 + (c1 >> 4) x 4096 + (c2 >> 4) x 65536.
    const __m256i offset = _mm256_or_si256(_mm256_slli_epi32(c0, 4),
                                           _mm256_or_si256(_mm256_slli_epi32(_mm256_and_si256(c1, high), 8),
                                                           _mm256_slli_epi32(_mm256_and_si256(c2, high), 12)));
    alignas(32) uint32_t offsets[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(offsets), offset);
    // Lane by lane the 16-bit pairs (16 - f1, f1) times (16 - f2, 16 - f2) and (f2, f2); no product exceeds 256.
    const __m256i f1 = _mm256_and_si256(c1, low), f2 = _mm256_and_si256(c2, low);
    const __m256i sixteen = _mm256_set1_epi32(16);
    const __m256i axis1 = _mm256_or_si256(_mm256_sub_epi32(sixteen, f1), _mm256_slli_epi32(f1, 16));
    const __m256i rest2 = _mm256_sub_epi32(sixteen, f2);
    const __m256i weightA2 = _mm256_mullo_epi16(axis1, _mm256_or_si256(rest2, _mm256_slli_epi32(rest2, 16)));
    const __m256i weightNext = _mm256_mullo_epi16(axis1, _mm256_or_si256(f2, _mm256_slli_epi32(f2, 16)));

    const __m256i r0 = interpolatePair<0>(table, offsets, weightA2, weightNext);
    const __m256i r1 = interpolatePair<1>(table, offsets, weightA2, weightNext);
    const __m256i r2 = interpolatePair<2>(table, offsets, weightA2, weightNext);
    const __m256i r3 = interpolatePair<3>(table, offsets, weightA2, weightNext);
    // Low half: pixels 0 to 3, four bytes each; high half: pixels 4 to 7. Results are at most 255.
    const __m256i bytes = _mm256_packus_epi16(_mm256_packus_epi32(r0, r1), _mm256_packus_epi32(r2, r3));
    const __m256i compact = _mm256_shuffle_epi8(bytes, _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1,
                                                                        0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1));
    const __m256i packed = _mm256_permutevar8x32_epi32(compact, _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_castsi256_si128(packed));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p + 16), _mm256_extracti128_si256(packed, 1));
}
#else
// Four results of four 32-bit lanes (channels 0, 1, 2 and a zero) as 12 bytes at the bottom of a register.
inline __m128i packFour(__m128i r0, __m128i r1, __m128i r2, __m128i r3)
{
    // At most 255: signed saturation keeps it.
    const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(r0, r1), _mm_packs_epi32(r2, r3));
    // In each 64-bit half: bytes 0 to 2 stay, bytes 4 to 6 move down to 3 to 5.
    const __m128i pairs = _mm_or_si128(_mm_and_si128(bytes, _mm_set1_epi64x(0xFFFFFF)),
                                       _mm_srli_epi64(_mm_and_si128(bytes, _mm_set1_epi64x(0xFFFFFF00000000)), 8));
    return _mm_or_si128(_mm_move_epi64(pairs), _mm_slli_si128(_mm_srli_si128(pairs, 8), 6));
}

// Eight pixels at p, 24 bytes, all read before any is written; weights[f1 x 16 + f2].
inline void colourEight(const uint8_t* table, uint8_t* p, const PairWeights* weights)
{
    __m128i result[8];
    for (int j = 0; j < 8; ++j) {
        const int c0 = p[3 * j], c1 = p[3 * j + 1], c2 = p[3 * j + 2];
        result[j] = interpolateOne(table + entryOffset(c0, c1, c2), weights[(c1 & 15) * 16 + (c2 & 15)]);
    }
    const __m128i first = packFour(result[0], result[1], result[2], result[3]);
    const __m128i second = packFour(result[4], result[5], result[6], result[7]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_or_si128(first, _mm_slli_si128(second, 12)));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p + 16), _mm_srli_si128(second, 4));
}
#endif

void colourPrepared(const __m128i* prepared, uint8_t* base, int64_t width, int64_t height, int64_t step)
{
    const auto* table = reinterpret_cast<const uint8_t*>(prepared);
    PairWeights weights[256];
    for (int f1 = 0; f1 < 16; ++f1)
        for (int f2 = 0; f2 < 16; ++f2)
            weights[f1 * 16 + f2] = pairWeights(f1, f2);
    for (int64_t y = 0; y < height; ++y, base += step) {
        uint8_t* p = base;
        int64_t x = 0;
        for (; x + 8 <= width; x += 8, p += 24) {
#if defined(__AVX2__)
            colourEight(table, p);
#else
            colourEight(table, p, weights);
#endif
        }
        for (; x < width; ++x, p += 3) {
            const int c0 = p[0], c1 = p[1], c2 = p[2];
            const __m128i result = interpolateOne(table + entryOffset(c0, c1, c2), weights[(c1 & 15) * 16 + (c2 & 15)]);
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
    auto pack = [&](int k, __m128i a, __m128i b, __m128i c) {
        const auto* m = reinterpret_cast<const __m128i*>(kMasks[k]);
        return _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a, _mm_load_si128(m)), _mm_shuffle_epi8(b, _mm_load_si128(m + 1))),
                            _mm_shuffle_epi8(c, _mm_load_si128(m + 2)));
    };
    for (; x + 8 <= pixels; x += 8) {
        const auto* in = reinterpret_cast<const __m128i*>(row + x * 3);
        const __m128i a = _mm_loadu_si128(in), b = _mm_loadu_si128(in + 1), c = _mm_loadu_si128(in + 2);
        for (int k = 0; k < 3; ++k)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out[k] + x * 2), pack(k, a, b, c));
    }
#else
    // Four samples of a plane swapped into one 64-bit store instead of eight byte stores.
    for (; x + 4 <= pixels; x += 4) {
        const uint16_t* s = row + x * 3;
        uint64_t v[3] = {0, 0, 0};
        for (int j = 0; j < 4; ++j)
            for (int k = 0; k < 3; ++k)
                v[k] |= uint64_t(__builtin_bswap16(s[3 * j + k])) << (16 * j);
        std::memcpy(plane0 + x * 2, &v[0], 8);
        std::memcpy(plane1 + x * 2, &v[1], 8);
        std::memcpy(plane2 + x * 2, &v[2], 8);
    }
#endif
    for (; x < pixels; ++x) {
        putBigEndian(plane0 + x * 2, row[x * 3]);
        putBigEndian(plane1 + x * 2, row[x * 3 + 1]);
        putBigEndian(plane2 + x * 2, row[x * 3 + 2]);
    }
}

} // namespace
} // namespace PIXAVON_KERNEL_NS
} // namespace pixavon_kernels
