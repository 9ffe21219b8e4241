// 8-bit to 12-bit gamma conversion of the CP-9800 road, with the edge-zone (KH) correction of the tables
// and a row offset that decays with the ink the rows need. It must never write outside the destination
// band nor keep anything between conversions.
#pragma once

#include "Pixavon/ImgEffectPrmsUtility.h"

#include <cstdint>

struct tagGammaParams {
    uint16_t table[3][256];  // 0: for source byte 2, gives sample 0; 1: byte 1, sample 1; 2: byte 0, sample 2
    double initialOffset;    // starting row offset; below 0.5 the offset is off
    double inkFactor;        // weight of a row's mean ink in the decay, in 4095ths
    double decayFactor;      // factor applied to the offset at every row, in 4095ths
};

struct tagKHParams {
    double coefficients[256];  // scale factor for each edge level
    int32_t firstColumn;       // a: first column of the left edge zone
    int32_t lastColumn;        // b: last column of the left edge zone
    int32_t blockHeight;       // c: rows in one block; below 1 the correction is off
};

struct tagSIZE {
    int64_t cx;  // width
    int64_t cy;  // rows
};

class CGammaConv {
public:
    CGammaConv();
    virtual ~CGammaConv();

    int SetGammaParams(const tagGammaParams* params);
    // Rescales params' tables about their entry 255 by the coefficient of the darkest edge block of src.
    // 1 when corrected or the correction is off, 0 when refused (tables unchanged).
    int DoCorrectGammaTbl(tagGammaParams* params, const tagKHParams* kh, const tagCPDBandImageParamsWin* src,
                          tagSIZE size, int topDown);
    // 3 bytes a pixel into 3 samples a pixel; 1, or 0 for an empty source or stride 0.
    int DoGammaConv(const tagCPDBandImageParamsWin* src, tagCPDBandImageParamsWin* dst, tagSIZE size, int topDown);
    // Stretches each table's distance from its entry 0 by (1000 + c) / 1000: c0 for table 2, c1 for 1, c2 for 0.
    static int DoColorCorrection(tagGammaParams* params, int32_t c0, int32_t c1, int32_t c2);

    int32_t edgeLevel() const { return m_edgeLevel; }

private:
    uint16_t m_table[3][256] = {};
    double m_initialOffset = 0;
    double m_inkFactor = 0;
    double m_decayFactor = 0;
    int32_t m_edgeLevel = 0;
};

// trunc(v) as a 32-bit integer, held at the ends of the range (and 0 for NaN) instead of undefined.
int32_t TruncToInt32(double v);
