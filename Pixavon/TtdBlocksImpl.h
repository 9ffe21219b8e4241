// The state compensation of a row on vectors, written once for every instruction set and included by each
// kernel file inside its own namespace, under the same rule: no inline function of another header.
//
// A sample's operations form one long chain (two table look-ups, ten and eight dependent sums, a third
// look-up); done in one loop, a step of the loop outgrows the processor's window of instructions and the
// steps run one after another. So each block of the row goes through three short loops instead, their
// intermediate values kept in small arrays that stay in the first-level cache: the corrected centre
// x - e c; the sums and A; the carried state.
//
// The lanes type L gives the vector V of L::kLanes doubles, its loads and stores, the table look-ups and the
// choice of a row's coefficient by the sign of its difference; the arithmetic is V's own operators, each
// lane doing the scalar operations of ImageEffect70.cpp in the written order.
#ifndef PIXAVON_KERNEL_NS
#error "define PIXAVON_KERNEL_NS before including this file"
#endif

#include "Pixavon/LineKernels.h"

#include <cstdint>

namespace pixavon_kernels {
namespace PIXAVON_KERNEL_NS {
namespace {

// Samples 0 to vectors - 1 of the row (a multiple of L::kLanes x L::kUnroll). Rows and Sharps: the number
// of terms when fixed at compile time (the full sets of a file without zero coefficients, or none), -1 for
// any number. With the full sets the neighbours are the window rows above and below and the centre, one
// pixel either side, so the rows term and the sharpening share the differences with the rows above and below.
// A function for each set of terms, each register-allocated on its own.
template <class L, int Rows, int Sharps>
__attribute__((noinline)) void ttdBlocks(const TtdRow& r, int64_t vectors, const L& given)
{
    // A local copy, which no store into the row can be taken to change: its constants stay in registers.
    const L lanes = given;
    using V = typename L::V;
    constexpr int64_t kLanes = L::kLanes, kUnroll = L::kUnroll, kBlock = L::kBlock;
    constexpr bool kShared = Rows == 10 && Sharps == 8;
    const int rows = Rows >= 0 ? Rows : r.rows, sharps = Sharps >= 0 ? Sharps : r.sharps;
    const double* centre = r.centre;
    const double* smoothedRow = r.smoothed;
    double* ttdRow = r.ttd;
    double* state = r.state;
    const double* row[10];
    const double* neighbour[8];
    V sharp[8];
    for (int m = 0; m < rows; ++m)
        row[m] = r.row[m];
    for (int k = 0; k < sharps; ++k) {
        neighbour[k] = r.neighbour[k];
        sharp[k] = L::splat(r.sharp[k]);
    }
    alignas(64) double corrected[kBlock];
    for (int64_t begin = 0; begin < vectors; begin += kBlock) {
        const int64_t end = begin + kBlock < vectors ? begin + kBlock : vectors;
        for (int64_t i = begin; i < end; i += kLanes) {
            const V x = L::load(centre + i);
            const V d = L::load(smoothedRow + i) - x;
            const V e = (x + d * lanes.gain(d)) - x;
            L::store(corrected + (i - begin), x - e * lanes.corr(e));
        }
        for (int64_t i = begin; i < end; i += kLanes * kUnroll) {
            V x[kUnroll], v[kUnroll], sharpTerm[kUnroll], upDiff[kUnroll], downDiff[kUnroll];
            for (int u = 0; u < kUnroll; ++u) {
                x[u] = L::load(centre + i + kLanes * u);
                v[u] = L::splat(0.0);
                sharpTerm[u] = L::splat(0.0);
            }
            for (int m = 0; m < rows; ++m)
                for (int u = 0; u < kUnroll; ++u) {
                    const V diff = x[u] - L::load(row[m] + i + kLanes * u);
                    if (kShared && m == 4)
                        upDiff[u] = diff;
                    if (kShared && m == 5)
                        downDiff[u] = diff;
                    v[u] = v[u] + diff * lanes.coefficient(m, diff);
                }
            for (int k = 0; k < sharps; ++k)
                for (int u = 0; u < kUnroll; ++u) {
                    V diff;
                    if (kShared && k == 1)
                        diff = upDiff[u];
                    else if (kShared && k == 6)
                        diff = downDiff[u];
                    else
                        diff = x[u] - L::load(neighbour[k] + i + kLanes * u);
                    sharpTerm[u] = sharpTerm[u] + sharp[k] * diff;
                }
            for (int u = 0; u < kUnroll; ++u)
                L::store(ttdRow + i + kLanes * u,
                         (L::load(corrected + (i - begin) + kLanes * u) + v[u]) + sharpTerm[u]);
        }
        for (int64_t i = begin; i < end; i += kLanes) {
            const V a = L::load(ttdRow + i);
            const V q = L::load(smoothedRow + i) - a;
            L::store(state + i, a + q * lanes.gain(q));
        }
    }
}

// ttdBlocks with the common sets of terms fixed at compile time.
template <class L>
void ttdVectors(const TtdRow& r, int64_t vectors, const L& lanes)
{
    if (r.rows == 10 && r.sharps == 8)
        ttdBlocks<L, 10, 8>(r, vectors, lanes);
    else if (r.rows == 10 && r.sharps == 0)
        ttdBlocks<L, 10, 0>(r, vectors, lanes);
    else if (r.rows == 0 && r.sharps == 0)
        ttdBlocks<L, 0, 0>(r, vectors, lanes);
    else if (r.rows == 0 && r.sharps == 8)
        ttdBlocks<L, 0, 8>(r, vectors, lanes);
    else
        ttdBlocks<L, -1, -1>(r, vectors, lanes);
}

} // namespace
} // namespace PIXAVON_KERNEL_NS
} // namespace pixavon_kernels
