// The inner loops of the CP-D70/CP-D80 line pipeline and of the colour table, one row at a time, in a
// form that is compiled once per instruction set and chosen at run time. Every kernel does exactly the
// IEEE operations of the scalar pipeline in ImageEffect70.cpp, in the same order, lane by lane: no fused
// multiply-add and no reassociation, so that every path gives the same bytes. A kernel must never
// change a result to gain speed; the differential test holds them to the reference.
#pragma once

#include <cstdint>

namespace pixavon_kernels {

// One row of the state compensation: A = ((x - e c) + V) + P and the carried state S = A + q g2.
// Rows are widened to double; pointers point at sample 0 of the row.
struct TtdRow {
    int64_t n;
    const double* centre;    // x
    const double* smoothed;  // D
    const double* gain;      // 256: the positive table, then the negative one
    const double* corr;      // 256: likewise
    // The same tables by sign: the negative one reversed, then the positive one; pointing at the
    // positive entry 0, so that entry -1 - k is the negative entry k.
    const double* gainBySign;
    const double* corrBySign;
    int rows;                // window rows whose two coefficients are not both exactly zero, top first
    const double* row[10];
    double pos[10], neg[10];
    int sharps;              // neighbours whose coefficient is not exactly zero, in their order
    // With all ten rows and all eight neighbours, rows 4 and 5 are the rows above and below, and so are
    // neighbours 1 and 6: the kernels share those differences.
    const double* neighbour[8];
    double sharp[8];
    double* ttd;
    double* state;
};

// One row of the smoothing and clamping: D from S (9 samples of margin each side, already extended),
// B = clamp(A + offset of the ink) and its histogram bin.
struct HtdRow {
    int64_t n;
    const double* state;
    const double* coef;  // 4
    const double* ttd;
    double offset[3];
    double* smoothed;
    double* htd;
    uint8_t* bins;
};

// One row of the final scaling: v = ((G L[bin]) B) f, clamped to 16 bits.
struct YmcRow {
    int64_t n;
    const double* htd;
    const uint8_t* bins;
    const double* level;  // 3 x 128
    double gain[3];
    double f;
    uint16_t* out;
};

struct Kernels {
    const char* name;
    void (*widen)(const uint16_t* in, double* out, int64_t n);
    void (*ttd)(const TtdRow& row);
    void (*htd)(const HtdRow& row);
    void (*ymc6)(const YmcRow& row);
    // height rows of width pixels of 3 bytes (channels 0, 1, 2), step bytes apart from base, through a
    // 17 x 17 x 17 grid laid out as CColorConv3D's, followed by at least kGridPadding readable bytes.
    void (*colour)(const uint8_t* grid, uint8_t* base, int64_t width, int64_t height, int64_t step);
    // pixels of three native 16-bit samples into three planes of big-endian samples.
    void (*planes)(const uint16_t* row, int64_t pixels, uint8_t* plane0, uint8_t* plane1, uint8_t* plane2);
};

inline constexpr int kGridPadding = 4;

// PIXAVON_KERNELS = "reference" (today's scalar code), "baseline" (any x86-64), "avx2" or "avx512"; unset or
// anything else: the best the processor offers. A path the processor lacks falls back to the best below it.
// Read on every call. Null means the reference path.
const Kernels* selectedKernels();

const Kernels& baselineKernels();
// Null when the processor or the build lacks AVX2.
const Kernels* avx2Kernels();
// The AVX2 table whatever the processor (null when the build has none); call avx2Kernels instead.
const Kernels* avx2KernelTable();
// Null when the processor or the build lacks AVX-512 F, VL, DQ and BW (or AVX2).
const Kernels* avx512Kernels();
// As avx2KernelTable, for AVX-512.
const Kernels* avx512KernelTable();

} // namespace pixavon_kernels
