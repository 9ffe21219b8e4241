/*
 * Converts three-channel rows to 16-bit output with feedback from row to row. For each row, the
 * TTD step combines a window of eleven source rows with the smoothed state of the row before, the
 * HTD step smooths the new state and sorts the results into bins, the FCC step turns the bin
 * counts into gains and levels, and the YMC step writes the samples. Rows must therefore run in
 * order from 0. DoConv does this with the Calc methods or, when kernels are selected, through
 * convertRows, which DoConvPacked also uses. The table methods edit a record before a conversion,
 * and JudgeReverseSkipRibbon judges a 16-bit band by itself.
 */
#include "Pixavon/ImageEffect70.h"

#include "Pixavon/CsvUtil.h"
#include "Pixavon/LineKernels.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Five rows above the centre, the centre and five rows below.
constexpr int kWindowRows = 11;
constexpr int kCentre = 5;
constexpr int64_t kLevelWidth = 1864;  // the level table is scaled to the CP-D70/CP-D80 print width

// Index of a real into a 128-entry table: |trunc(v)| >> 9, or 127 beyond 16 bits (and for NaN).
inline int tableIndex(double v)
{
    double a = std::fabs(v);
    // The comparison is false for NaN, which therefore never reaches the cast. An input of -1300.7
    // gives 1300 >> 9 = 2.
    return a < 65536.0 ? int(int64_t(a) >> 9) : 127;
}

// trunc(v) < 0
inline bool negative(double v)
{
    // A value such as -0.5 truncates to 0 and so uses the tables for positive values.
    return v <= -1.0;
}

// One probe serves all objects. Only the pointer is kept, so the probe must outlive the
// conversions that run while it is set.
const tagIE70RowProbe* gRowProbe = nullptr;

} // namespace

CImageEffect70::CImageEffect70() = default;

CImageEffect70::~CImageEffect70() = default;

bool CImageEffect70::ReadParamFile(const char* path, tagImageEffectParam70* record)
{
    return LoadFile_IE70Params(path, record) == kIE70LoadOk;
}

bool CImageEffect70::DoGamma(const tagCPDBandImageParamsWin* band8, tagCPDBandImageParamsWin* band16,
                             const tagImageEffectParam70* record)
{
    return GammaBand8To16(band8, band16, record->gammaTbl);
}

namespace {

// The gamma stage with one store a pixel: three tables of 64-bit words, each holding its sample where it
// lies in the pixel's six bytes (native order), so that a pixel is three look-ups and two ors. Each store
// also writes two bytes of the next pixel, which the next store overwrites; the last pixel of a row
// writes its six bytes only.
void gammaRowsCombined(const uint8_t* src, int64_t srcStep, uint8_t* dst, int64_t dstStep, int64_t w, int64_t h,
                       const uint16_t (&gammaTbl)[3][256])
{
    // In little-endian order the low 16 bits are stored first, so source byte 2 supplies sample 0,
    // byte 1 sample 1 and byte 0 sample 2. The caller tests the byte order before it comes here.
    uint64_t byChannel0[256], byChannel1[256], byChannel2[256];
    for (int v = 0; v < 256; ++v) {
        byChannel2[v] = gammaTbl[0][v];
        byChannel1[v] = uint64_t(gammaTbl[1][v]) << 16;
        byChannel0[v] = uint64_t(gammaTbl[2][v]) << 32;
    }
    for (int64_t y = 0; y < h; ++y, src += srcStep, dst += dstStep) {
        const uint8_t* s = src;
        uint8_t* d = dst;
        for (int64_t x = 0; x + 1 < w; ++x, s += 3, d += 6) {
            const uint64_t pixel = byChannel0[s[0]] | byChannel1[s[1]] | byChannel2[s[2]];
            std::memcpy(d, &pixel, 8);
        }
        // The last pixel is written without a test, so w must be at least 1.
        const uint64_t last = byChannel0[s[0]] | byChannel1[s[1]] | byChannel2[s[2]];
        std::memcpy(d, &last, 6);
    }
}

} // namespace

// Both bands are walked from baseAddr by the size of their strides, so rows keep their storage
// order whatever the orientation. The size comes from band8 alone, and band16 must have room for
// as many rows and pixels.
bool GammaBand8To16(const tagCPDBandImageParamsWin* band8, tagCPDBandImageParamsWin* band16,
                    const uint16_t (&gammaTbl)[3][256])
{
    const int64_t w = bandWidth(*band8), h = bandHeight(*band8);
    if (w < 1 || h < 1 || band8->stride == 0)
        return false;
    const uint8_t* src = band8->baseAddr;
    uint8_t* dst = band16->baseAddr;
    // This path relies on the little-endian layout of the combined words; the loop below gives the
    // same samples in either byte order.
    if (std::endian::native == std::endian::little && pixavon_kernels::selectedKernels() != nullptr) {
        gammaRowsCombined(src, absStride(*band8), dst, absStride(*band16), w, h, gammaTbl);
        return true;
    }
    for (int64_t y = 0; y < h; ++y, src += absStride(*band8), dst += absStride(*band16)) {
        const uint8_t* s = src;
        uint16_t* d = reinterpret_cast<uint16_t*>(dst);
        for (int64_t x = 0; x < w; ++x, s += 3, d += 3) {
            d[0] = gammaTbl[0][s[2]];
            d[1] = gammaTbl[1][s[1]];
            d[2] = gammaTbl[2][s[0]];
        }
    }
    return true;
}

void CImageEffect70::SetUserGammaTable(tagImageEffectParam70* record, const tagCPDGammaTable* user)
{
    // The user's tables are in the opposite channel order, hence 2 - k. Entry 0 of the record's
    // curve becomes the value that 4095 maps to: with m 30000, a user entry of 2048 gives 15004. m
    // is read before the loop because the loop overwrites entry 0.
    for (int k = 0; k < 3; ++k) {
        const int32_t m = record->gammaTbl[k][0];
        const uint16_t* table = user->table[2 - k];
        for (int i = 0; i < 256; ++i) {
            // The bound also keeps u * m within 32 bits: 4095 x 65535 is about 268 million.
            const int32_t u = std::min<int32_t>(table[i], 4095);
            record->gammaTbl[k][i] = uint16_t(double(u * m) / 4095.0 + 0.5);
        }
    }
}

void CImageEffect70::CreateInkCorrectGammaTable(tagImageEffectParam70* record, const tagInkEffectParams* ink)
{
    for (int k = 0; k < 3; ++k) {
        if (ink->ink[k] == 0)
            continue;
        const int64_t top = record->gammaTbl[k][0];
        const int64_t range = top - record->gammaTbl[k][255];
        if (range == 0)
            continue;  // a flat curve has no slope to scale
        // Each unit of ink widens the span from entry 0 to entry 255 by 20, and entry 0 stays put.
        // With top 30000, entry 255 at 10000 and ink 10 the factor is 1.01, so an entry of 20000
        // becomes 19900 and entry 255 becomes 9800.
        const double factor = double(range + int64_t(ink->ink[k]) * 20) / double(range);
        uint16_t table[256];
        for (int i = 0; i < 256; ++i) {
            const double v = double(top) - factor * double(top - record->gammaTbl[k][i]) + 0.5;
            // The bounds are tested before the cast, so the conversion to 16 bits cannot wrap;
            // values between -1 and 0 truncate to 0.
            table[i] = v >= 65536.0 ? 65535 : v <= -1.0 ? 0 : uint16_t(int64_t(v));
        }
        std::memcpy(record->gammaTbl[k], table, sizeof table);
    }
}

void CImageEffect70::startConv(const tagCPDBandImageParamsWin& band, const tagImageEffectParam70* record, int sharpness)
{
    // Only the pointer is kept, so the record must stay alive and unchanged until the conversion
    // ends.
    m_record = record;
    // Values of 9 and more use set 8, and -1 marks sharpening as off.
    m_sharpness = sharpness >= 9 ? 8 : sharpness < 0 ? -1 : sharpness;
    const double* fcc = record->fccCoef;
    m_a0 = fcc[0];
    m_a1 = fcc[1];
    // These differences regroup fcc[2] x (m0 - m1) + fcc[3] x (m1 - m2) + fcc[4] x (m2 - m3),
    // where m0 is the mean of the current row and m1 to m3 are those of the three rows before. The
    // coefficients thus weigh changes between rows, and a steady mean leaves the gain at about 1.
    m_w2 = fcc[2];
    m_w3 = fcc[3] - fcc[2];
    m_w4 = fcc[4] - fcc[3];
    m_w5 = fcc[4];
    m_width = bandWidth(band);
    m_height = bandHeight(band);
}

int CImageEffect70::DoConv(const tagCPDBandImageParamsWin* source, tagCPDBandImageParamsWin* destination,
                           const tagImageEffectParam70* record, int sharpness, bool topDown)
{
    startConv(*source, record, sharpness);
    // The negated comparisons refuse NaN too. m_a0 and m_a1 are divisors in the gain, and a
    // refusal leaves the destination untouched.
    if (m_width < 1 || m_height < 1 || source->stride == 0 || !(m_a0 >= 1.0) || !(m_a1 >= 1.0))
        return 0;
    if (const pixavon_kernels::Kernels* kernels = pixavon_kernels::selectedKernels()) {
        convertRows(*kernels, RowsIO{source, nullptr, destination, nullptr, 0, topDown});
        return 1;
    }
    const int64_t n = m_width * 3;
    // The six extra samples are one margin pixel at each end, for the left and right neighbours.
    const size_t windowRow = size_t(n + 6);

    // Nine extra samples at each end hold three margin pixels, the reach of the smoothing in
    // CalcHTD.
    m_state.assign(size_t(n + 18), 0.0);
    m_smoothed.assign(size_t(n), 0.0);
    m_means.assign(size_t(m_height * 3), 0.0);
    m_windowStore.assign(windowRow * kWindowRows, 0);
    m_ttd.assign(size_t(n), 0.0);
    m_htd.assign(size_t(n), 0.0);
    std::memset(m_histogram, 0, sizeof m_histogram);
    std::memset(m_level, 0, sizeof m_level);
    std::fill(std::begin(m_gain), std::end(m_gain), 1.0);
    for (int j = 0; j < kWindowRows; ++j)
        m_window[j] = m_windowStore.data() + windowRow * size_t(j);

    // Row 0 has no predecessor, so the feedback starts from the gamma value of source byte 255 in
    // each channel.
    for (int64_t i = 0; i < n; ++i)
        m_smoothed[size_t(i)] = record->gammaTbl[i % 3][255];

    auto sourceRow = [&](int64_t r) {
        // In a band of fewer than six rows the first filling of the window asks for rows past the
        // end and gets the last row instead.
        return reinterpret_cast<const uint16_t*>(bandRowFrom(*source, std::min(r, m_height - 1), topDown));
    };
    auto load = [&](int j, int64_t r) {
        uint16_t* w = m_window[j];
        std::memcpy(w + 3, sourceRow(r), size_t(n) * 2);
        std::memcpy(w, w + 3, 6);
        // The last pixel starts at w + n because the left margin shifts the row by three samples.
        std::memcpy(w + 3 + n, w + n, 6);
    };
    load(kCentre, 0);
    // The rows above the band repeat row 0.
    for (int j = 0; j < kCentre; ++j)
        std::memcpy(m_window[j], m_window[kCentre], windowRow * 2);
    for (int j = kCentre + 1; j < kWindowRows; ++j)
        load(j, j - kCentre);

    for (m_row = 0; m_row < m_height; ++m_row) {
        // The window takes its copy of a row five rows before the output gets there, so a
        // destination with the memory and layout of the source is not read after being
        // overwritten.
        if (m_row + 5 < m_height)
            load(kWindowRows - 1, m_row + 5);
        if (m_sharpness >= 0) {
            // The window pointers rotate after every row, so the neighbour pointers must be set
            // again.
            const uint16_t* up = m_window[kCentre - 1] + 3;
            const uint16_t* mid = m_window[kCentre] + 3;
            const uint16_t* down = m_window[kCentre + 1] + 3;
            const uint16_t* refs[8] = {up - 3, up, up + 3, mid - 3, mid + 3, down - 3, down, down + 3};
            std::copy(std::begin(refs), std::end(refs), m_neighbour);
        }
        // The order is fixed: CalcTTD reads the m_smoothed of the previous row and writes m_state,
        // CalcHTD replaces m_smoothed from it and fills the histogram, CalcFCC turns that into
        // gain and levels, and CalcYMC6 applies them to m_htd.
        CalcTTD(m_window[kCentre] + 3);
        CalcHTD();
        CalcFCC();
        CalcYMC6(reinterpret_cast<uint16_t*>(bandRowFrom(*destination, m_row, topDown)));
        probeRow();
        slideWindow();
    }

    // Swapping with an empty vector gives the memory back, which clear() need not do.
    std::vector<double>().swap(m_state);
    std::vector<double>().swap(m_smoothed);
    std::vector<double>().swap(m_means);
    std::vector<uint16_t>().swap(m_windowStore);
    std::vector<double>().swap(m_ttd);
    std::vector<double>().swap(m_htd);
    return 1;
}

// Takes the 8-bit band directly, with the gamma applied as rows enter the window, and writes three
// planes that start planeSize bytes apart with 2 x width bytes a row. A result of 0 has two
// meanings: without kernels or for an empty band the planes are untouched, while for refused
// coefficients they hold the gamma samples.
int CImageEffect70::DoConvPacked(const tagCPDBandImageParamsWin* band8, const tagImageEffectParam70* record,
                                 int sharpness, uint8_t* planes, int64_t planeSize)
{
    const pixavon_kernels::Kernels* kernels = pixavon_kernels::selectedKernels();
    startConv(*band8, record, sharpness);
    if (kernels == nullptr || m_width < 1 || m_height < 1 || band8->stride == 0)
        return 0;
    if (!(m_a0 >= 1.0) || !(m_a1 >= 1.0)) {
        // What DoConv leaves when it refuses: the gamma stage's samples, packed.
        std::vector<uint16_t> row(size_t(m_width * 3));
        for (int64_t r = 0; r < m_height; ++r) {
            // One row at a time is converted, so both steps are 0.
            gammaRowsCombined(bandRowFrom(*band8, r, true), 0, reinterpret_cast<uint8_t*>(row.data()), 0, m_width, 1,
                              record->gammaTbl);
            kernels->planes(row.data(), m_width, planes + 2 * m_width * r, planes + planeSize + 2 * m_width * r,
                            planes + 2 * planeSize + 2 * m_width * r);
        }
        return 0;
    }
    convertRows(*kernels, RowsIO{nullptr, band8, nullptr, planes, planeSize, true});
    return 1;
}

// Runs the same row steps as DoConv on a window of reals. The source is source8 when that is set
// and source16 otherwise, and the output goes to planes when that is set and to destination16
// otherwise, so one of each pair must be present.
void CImageEffect70::convertRows(const pixavon_kernels::Kernels& kernels, const RowsIO& io)
{
    const bool topDown = io.topDown;
    const tagImageEffectParam70& p = *m_record;
    const int64_t n = m_width * 3;
    const size_t windowRow = size_t(n + 6);

    m_state.assign(size_t(n + 18), 0.0);
    m_smoothed.assign(size_t(n), 0.0);
    m_means.assign(size_t(m_height * 3), 0.0);
    m_ttd.assign(size_t(n), 0.0);
    m_htd.assign(size_t(n), 0.0);
    std::vector<double> windowStore(windowRow * kWindowRows);
    std::vector<uint8_t> bins(static_cast<size_t>(n));
    std::memset(m_histogram, 0, sizeof m_histogram);
    std::memset(m_level, 0, sizeof m_level);
    std::fill(std::begin(m_gain), std::end(m_gain), 1.0);
    double* window[kWindowRows];
    for (int j = 0; j < kWindowRows; ++j)
        window[j] = windowStore.data() + windowRow * size_t(j);

    for (int64_t i = 0; i < n; ++i)
        m_smoothed[size_t(i)] = p.gammaTbl[i % 3][255];

    // Samples of the 8-bit band as reals, by channel: what widening its gamma stage's samples gives.
    double gammaOf[3][256];
    if (io.source8 != nullptr)
        for (int c = 0; c < 3; ++c)
            for (int v = 0; v < 256; ++v)
                gammaOf[c][v] = double(p.gammaTbl[2 - c][v]);
    // Each source row is widened once, with its margin pixels, as it enters the window.
    auto load = [&](int j, int64_t r) {
        double* w = window[j];
        const int64_t at = std::min(r, m_height - 1);
        if (io.source8 != nullptr) {
            const uint8_t* s = bandRowFrom(*io.source8, at, topDown);
            double* d = w + 3;
            int64_t x = 0;
#if defined(__SSE2__)
            // Two pixels as three stores of two reals.
            for (; x + 2 <= m_width; x += 2, s += 6, d += 6) {
                _mm_storeu_pd(d, _mm_loadh_pd(_mm_load_sd(&gammaOf[2][s[2]]), &gammaOf[1][s[1]]));
                _mm_storeu_pd(d + 2, _mm_loadh_pd(_mm_load_sd(&gammaOf[0][s[0]]), &gammaOf[2][s[5]]));
                _mm_storeu_pd(d + 4, _mm_loadh_pd(_mm_load_sd(&gammaOf[1][s[4]]), &gammaOf[0][s[3]]));
            }
#endif
            // Handles the odd last pixel, or the whole row without SSE2.
            for (; x < m_width; ++x, s += 3, d += 3) {
                d[0] = gammaOf[2][s[2]];
                d[1] = gammaOf[1][s[1]];
                d[2] = gammaOf[0][s[0]];
            }
        } else {
            kernels.widen(reinterpret_cast<const uint16_t*>(bandRowFrom(*io.source16, at, topDown)), w + 3, n);
        }
        std::memcpy(w, w + 3, 3 * sizeof(double));
        std::memcpy(w + 3 + n, w + n, 3 * sizeof(double));
    };
    std::vector<uint16_t> packedRow(io.planes != nullptr ? size_t(n) : 0);
    load(kCentre, 0);
    for (int j = 0; j < kCentre; ++j)
        std::memcpy(window[j], window[kCentre], windowRow * sizeof(double));
    for (int j = kCentre + 1; j < kWindowRows; ++j)
        load(j, j - kCentre);

    // The sign picks the second half of each table.
    double gain[256], corr[256];
    std::copy(std::begin(p.ttdStateGainPos), std::end(p.ttdStateGainPos), gain);
    std::copy(std::begin(p.ttdStateGainNeg), std::end(p.ttdStateGainNeg), gain + 128);
    std::copy(std::begin(p.ttdCorrPos), std::end(p.ttdCorrPos), corr);
    std::copy(std::begin(p.ttdCorrNeg), std::end(p.ttdCorrNeg), corr + 128);

    // These copies are read from their middle, so that a signed index finds its entry: index 2
    // gives the third positive entry, and -3 gives the third negative one because -1 stands for
    // negative entry 0.
    double gainBySign[256], corrBySign[256];
    for (int k = 0; k < 128; ++k) {
        gainBySign[128 + k] = p.ttdStateGainPos[k];
        gainBySign[127 - k] = p.ttdStateGainNeg[k];
        corrBySign[128 + k] = p.ttdCorrPos[k];
        corrBySign[127 - k] = p.ttdCorrNeg[k];
    }

    // The zeroed counts rows and sharps serve below as the next free positions.
    pixavon_kernels::TtdRow ttd{};
    ttd.n = n;
    ttd.gain = gain;
    ttd.corr = corr;
    ttd.gainBySign = gainBySign + 128;
    ttd.corrBySign = corrBySign + 128;
    ttd.smoothed = m_smoothed.data();
    ttd.ttd = m_ttd.data();
    ttd.state = m_state.data() + 9;
    // Terms with a coefficient of exactly zero add +-0.0 to a sum that is never -0.0: leaving them out is exact.
    int lineRows[kWindowRows - 1];
    // A row is dropped only when its coefficients for both signs are zero. The kept ones are
    // packed together, and lineRows remembers which window row each belongs to.
    for (int j = 0; j < kWindowRows; ++j)
        if (j != kCentre && (p.ttdLineCoefPos[j] != 0.0 || p.ttdLineCoefNeg[j] != 0.0)) {
            lineRows[ttd.rows] = j;
            ttd.pos[ttd.rows] = p.ttdLineCoefPos[j];
            ttd.neg[ttd.rows++] = p.ttdLineCoefNeg[j];
        }
    // Neighbours up-left, up, up-right, left, right, down-left, down, down-right: window row and pixel step.
    constexpr int kNeighbour[8][2] = {{4, -1}, {4, 0}, {4, 1}, {5, -1}, {5, 1}, {6, -1}, {6, 0}, {6, 1}};
    // sharpTaps does the same for the neighbours; with sharpening off, ttd.sharps stays 0.
    int sharpTaps[8];
    if (m_sharpness >= 0)
        for (int k = 0; k < 8; ++k)
            if (p.sharpCoef[m_sharpness][k] != 0.0) {
                sharpTaps[ttd.sharps] = k;
                ttd.sharp[ttd.sharps++] = p.sharpCoef[m_sharpness][k];
            }

    pixavon_kernels::HtdRow htd{};
    htd.n = n;
    htd.state = m_state.data() + 9;
    htd.coef = p.htdCoef;
    htd.ttd = m_ttd.data();
    htd.smoothed = m_smoothed.data();
    htd.htd = m_htd.data();
    htd.bins = bins.data();

    pixavon_kernels::YmcRow ymc{};
    ymc.n = n;
    ymc.htd = m_htd.data();
    ymc.bins = bins.data();
    ymc.level = &m_level[0][0];

    for (m_row = 0; m_row < m_height; ++m_row) {
        if (m_row + 5 < m_height)
            load(kWindowRows - 1, m_row + 5);
        // The rotation at the end of each pass moves the rows, so every pointer into the window is
        // looked up anew.
        ttd.centre = window[kCentre] + 3;
        for (int m = 0; m < ttd.rows; ++m)
            ttd.row[m] = window[lineRows[m]] + 3;
        for (int k = 0; k < ttd.sharps; ++k)
            ttd.neighbour[k] = window[kNeighbour[sharpTaps[k]][0]] + 3 + 3 * kNeighbour[sharpTaps[k]][1];
        kernels.ttd(ttd);

        const int64_t rr = std::min<int64_t>(m_row, 2729);
        double* s = m_state.data() + 9;
        // The margins can be filled only once the TTD kernel has run. They repeat the first pixel
        // three times on the left and the last pixel three times on the right, channel by channel.
        for (int64_t i = 0; i < 9; ++i) {
            s[i - 9] = s[i % 3];
            s[n + i] = s[n - 3 + i % 3];
        }
        for (int k = 0; k < 3; ++k)
            htd.offset[k] = double(p.lineOffset[k][rr]);
        kernels.htd(htd);
        // countBins must come first: levelsFromHistogram overwrites the counts with running
        // totals.
        countBins(bins.data(), n);
        levelsFromHistogram();

        const int64_t rl = std::min<int64_t>(m_height - 1 - m_row, 100);
        ymc.f = p.endFactor[rl];
        std::copy(std::begin(m_gain), std::end(m_gain), ymc.gain);
        if (io.planes != nullptr) {
            // The row goes into the print data while it is in the cache.
            ymc.out = packedRow.data();
            kernels.ymc6(ymc);
            uint8_t* plane = io.planes + 2 * m_width * m_row;
            kernels.planes(packedRow.data(), m_width, plane, plane + io.planeSize, plane + 2 * io.planeSize);
        } else {
            ymc.out = reinterpret_cast<uint16_t*>(bandRowFrom(*io.destination16, m_row, topDown));
            kernels.ymc6(ymc);
        }
        probeRow();

        // The oldest row's buffer moves to the bottom for reuse. Once no further source row will
        // be loaded, it gets a copy of the row above it, so the last source row repeats.
        double* oldest = window[0];
        std::copy(window + 1, window + kWindowRows, window);
        window[kWindowRows - 1] = oldest;
        if (m_row + 1 + 5 >= m_height)
            std::memcpy(oldest, window[kWindowRows - 2], windowRow * sizeof(double));
    }

    std::vector<double>().swap(m_state);
    std::vector<double>().swap(m_smoothed);
    std::vector<double>().swap(m_means);
    std::vector<double>().swap(m_ttd);
    std::vector<double>().swap(m_htd);
}

// Null turns the probe off.
void CImageEffect70::SetRowProbe(const tagIE70RowProbe* probe)
{
    gRowProbe = probe;
}

void CImageEffect70::probeRow() const
{
    // The pointers lead into working buffers that the next row overwrites and the end of the
    // conversion frees, so a probe must copy what it wants to keep.
    if (gRowProbe != nullptr)
        gRowProbe->row(gRowProbe->context, m_row, m_ttd.data(), m_state.data() + 9, m_smoothed.data(), m_htd.data(),
                       m_width * 3);
}

// Rows 1 to 10 become rows 0 to 9; row 10 keeps its content so that the last source row repeats.
void CImageEffect70::slideWindow()
{
    uint16_t* oldest = m_window[0];
    std::copy(m_window + 1, m_window + kWindowRows, m_window);
    m_window[kWindowRows - 1] = oldest;
    // m_row has not advanced yet, so the test asks whether the next pass will load a row.
    if (m_row + 1 + 5 >= m_height)
        std::memcpy(oldest, m_window[kWindowRows - 2], size_t(m_width * 3 + 6) * 2);
}

// Corrects each sample for its difference from the smoothed state of the row before, adds the
// weighted differences from the ten window rows and the sharpening, and derives the state that
// this row passes on. With smoothed 20000, x 10000, gains of 0.5 and a correction of 0.2, e is
// 5000, the result is 9000 before the other terms, and the new state is 9000 + 5500 = 14500.
void CImageEffect70::CalcTTD(const uint16_t* source)
{
    const tagImageEffectParam70& p = *m_record;
    const int64_t n = m_width * 3;
    const double* sharp = m_sharpness >= 0 ? p.sharpCoef[m_sharpness] : nullptr;
    const double* smoothed = m_smoothed.data();
    double* ttd = m_ttd.data();
    double* state = m_state.data() + 9;
    // The ten rows around the centre, in window order, with their coefficients.
    const uint16_t* rows[kWindowRows - 1];
    double pos[kWindowRows - 1], neg[kWindowRows - 1];
    // The centre row is left out, since its difference from itself is zero.
    for (int j = 0, m = 0; j < kWindowRows; ++j)
        if (j != kCentre) {
            rows[m] = m_window[j] + 3;
            pos[m] = p.ttdLineCoefPos[j];
            neg[m++] = p.ttdLineCoefNeg[j];
        }
    for (int64_t i = 0; i < n; ++i) {
        const int32_t xi = source[i];
        const double x = xi;
        const double d = smoothed[i] - x;
        const double g = negative(d) ? p.ttdStateGainNeg[tableIndex(d)] : p.ttdStateGainPos[tableIndex(d)];
        // Adding and then subtracting x rounds differently from d * g alone; shortening it could
        // change low bits and, at the edge of a table step, the entry chosen next.
        const double e = (x + d * g) - x;
        const double c = negative(e) ? p.ttdCorrNeg[tableIndex(e)] : p.ttdCorrPos[tableIndex(e)];
        double v = 0.0;
        for (int m = 0; m < kWindowRows - 1; ++m) {
            const int32_t diff = xi - int32_t(rows[m][i]);
            // The sign of the difference selects the coefficient, so brighter and darker rows can
            // weigh differently.
            v += double(diff) * (diff < 0 ? neg[m] : pos[m]);
        }
        double sharpTerm = 0.0;
        if (sharp != nullptr)
            for (int k = 0; k < 8; ++k)
                sharpTerm += sharp[k] * (x - double(m_neighbour[k][i]));
        const double a = ((x - e * c) + v) + sharpTerm;
        ttd[i] = a;
        const double q = smoothed[i] - a;
        // The gain is looked up again because q is measured from the corrected value, not from the
        // source sample.
        const double g2 = negative(q) ? p.ttdStateGainNeg[tableIndex(q)] : p.ttdStateGainPos[tableIndex(q)];
        state[i] = a + q * g2;
    }
}

void CImageEffect70::CalcHTD()
{
    const tagImageEffectParam70& p = *m_record;
    const int64_t n = m_width * 3;
    std::memset(m_histogram, 0, sizeof m_histogram);
    // Rows beyond 2729 use the last line offset.
    const int64_t rr = std::min<int64_t>(m_row, 2729);
    const int64_t offset[3] = {p.lineOffset[0][rr], p.lineOffset[1][rr], p.lineOffset[2][rr]};
    double* s = m_state.data() + 9;
    // Without these margins the smoothing would read stale or zero values up to three pixels
    // beyond either end.
    for (int64_t i = 0; i < 9; ++i) {
        s[i - 9] = s[i % 3];
        s[n + i] = s[n - 3 + i % 3];
    }
    const double* h = p.htdCoef;
    for (int64_t i = 0; i < n; ++i) {
        const int k = int(i % 3);
        // The centre is doubled to match the pairs, so a flat row is multiplied by 2 x (h0 + h1 +
        // h2 + h3). Steps of three samples stay within a channel. CalcTTD reads the result for the
        // next row.
        m_smoothed[size_t(i)] = h[0] * (s[i] + s[i]) + h[1] * (s[i - 3] + s[i + 3]) + h[2] * (s[i - 6] + s[i + 6]) +
                                h[3] * (s[i - 9] + s[i + 9]);
        // Bounding to 0 to 65535 keeps the bin within 0 to 127, on which CalcYMC6 relies as well;
        // 3000.7 falls into bin 5.
        double b = m_ttd[size_t(i)] + double(offset[k]);
        int bin;
        if (b > 65535.0) {
            b = 65535.0;
            bin = 127;
        } else if (b >= 0.0) {
            bin = int(int64_t(b) >> 9);
        } else {
            b = 0.0;  // NaN as well
            bin = 0;
        }
        m_htd[size_t(i)] = b;
        ++m_histogram[k][bin];
    }
}

void CImageEffect70::CalcFCC()
{
    const tagImageEffectParam70& p = *m_record;
    for (int k = 0; k < 3; ++k) {
        uint64_t* hist = m_histogram[k];
        double m = double(127 * hist[127]);
        for (int b = 126; b >= 0; --b) {
            // The count is weighted before the next line turns it into a running total of this bin
            // and all above. With 10 samples in bin 2 and 5 in bin 1, m is 25 and hist[1] becomes
            // 15.
            m += double(uint64_t(b) * hist[b]);
            hist[b] += hist[b + 1];
        }
        m_means[size_t(m_row * 3 + k)] = m;
    }
    // Near the top the missing rows are replaced by row 0.
    const double* p1 = &m_means[size_t(std::max<int64_t>(m_row - 1, 0) * 3)];
    const double* p2 = &m_means[size_t(std::max<int64_t>(m_row - 2, 0) * 3)];
    const double* p3 = &m_means[size_t(std::max<int64_t>(m_row - 3, 0) * 3)];
    double* mr = &m_means[size_t(m_row * 3)];
    for (int k = 0; k < 3; ++k) {
        // On row 0 all three earlier pointers alias mr, so dividing before the next line reads
        // them makes the four means equal and v about 0.
        mr[k] = mr[k] / double(m_width);
        const double v = m_w2 * mr[k] + m_w3 * p1[k] + m_w4 * p2[k] - m_w5 * p3[k];
        m_gain[k] = v < 0.0 ? 1.0 + v / m_a1 : 1.0 + v / m_a0;
    }
    for (int k = 0; k < 3; ++k) {
        double sum = 0.0;
        for (int b = 0; b < 128; ++b) {
            // The running total is scaled so that 1864 samples give 255: a total of 932 gives
            // entry 127. Wider bands can exceed this and are held at the last entry.
            const int64_t j = int64_t(m_histogram[k][b] * 255) / kLevelWidth;
            sum += p.fccLevelTbl[j > 255 ? 255 : j];
            // The level of bin b is the average of the table values for bins 0 to b.
            m_level[k][b] = sum / double(b + 1);
        }
    }
}

// Four counters a bin and ink, pixel x counting into copy x mod 4: a run of one bin would otherwise make
// one chain of increments of a single counter in memory.
void CImageEffect70::countBins(const uint8_t* bins, int64_t n)
{
    uint32_t counts[4][3][128];
    std::memset(counts, 0, sizeof counts);
    int64_t i = 0;
    // Twelve samples are four pixels, one for each copy; the pixels left over go to copy 0.
    for (; i + 12 <= n; i += 12)
        for (int c = 0; c < 4; ++c)
            for (int k = 0; k < 3; ++k)
                ++counts[c][k][bins[i + 3 * c + k]];
    for (; i < n; i += 3)
        for (int k = 0; k < 3; ++k)
            ++counts[0][k][bins[i + k]];
    // The sums replace every bin, so the histogram needs no clearing between rows.
    for (int k = 0; k < 3; ++k)
        for (int b = 0; b < 128; ++b)
            m_histogram[k][b] = uint64_t(counts[0][k][b]) + counts[1][k][b] + counts[2][k][b] + counts[3][k][b];
}

// CalcFCC with the same results. The row's bin sum is summed in integers: its terms and partial sums are
// integers below 2^53, which the reals add exactly in any order. The level sums stay reals added in the
// written order, the three inks side by side.
void CImageEffect70::levelsFromHistogram()
{
    const tagImageEffectParam70& p = *m_record;
    double* mr = &m_means[size_t(m_row * 3)];
    for (int k = 0; k < 3; ++k) {
        uint64_t* hist = m_histogram[k];
        uint64_t m = 127 * hist[127];
        for (int b = 126; b >= 0; --b) {
            m += uint64_t(b) * hist[b];
            hist[b] += hist[b + 1];
        }
        // The sum is stored before the earlier rows are read, since on the first rows their
        // pointers can lead to this same entry.
        mr[k] = double(m);
    }
    const double* p1 = &m_means[size_t(std::max<int64_t>(m_row - 1, 0) * 3)];
    const double* p2 = &m_means[size_t(std::max<int64_t>(m_row - 2, 0) * 3)];
    const double* p3 = &m_means[size_t(std::max<int64_t>(m_row - 3, 0) * 3)];
    for (int k = 0; k < 3; ++k) {
        mr[k] = mr[k] / double(m_width);
        const double v = m_w2 * mr[k] + m_w3 * p1[k] + m_w4 * p2[k] - m_w5 * p3[k];
        m_gain[k] = v < 0.0 ? 1.0 + v / m_a1 : 1.0 + v / m_a0;
    }
    double sum[3] = {0.0, 0.0, 0.0};
    double sums[3][128];
    for (int b = 0; b < 128; ++b)
        for (int k = 0; k < 3; ++k) {
            const int64_t j = int64_t(m_histogram[k][b] * 255) / kLevelWidth;
            sum[k] += p.fccLevelTbl[j > 255 ? 255 : j];
            sums[k][b] = sum[k];
        }
    for (int k = 0; k < 3; ++k)
        for (int b = 0; b < 128; ++b)
            m_level[k][b] = sums[k][b] / double(b + 1);
}

void CImageEffect70::CalcYMC6(uint16_t* destination)
{
    // The factor depends on the rows left below this one, up to 100: in a band of 500 rows, row
    // 499 uses entry 0, row 450 entry 49, and rows up to 399 entry 100.
    const int64_t rl = std::min<int64_t>(m_height - 1 - m_row, 100);
    const double f = m_record->endFactor[rl];
    const int64_t n = m_width * 3;
    for (int64_t i = 0; i < n; ++i) {
        const int k = int(i % 3);
        const double b = m_htd[size_t(i)];
        // No range test is needed, as CalcHTD has already bounded b.
        const int bin = int(int64_t(b) >> 9);
        const double v = ((m_gain[k] * m_level[k][bin]) * b) * f;
        // NaN fails both comparisons and gives 0; other values are cut, not rounded.
        destination[i] = v > 65535.0 ? 65535 : v >= 0.0 ? uint16_t(v) : 0;
    }
}

// Adds up to four values to two column spans placed around the middle of the row. Each step j
// narrows both spans by its own distance d on either side and stops d rows sooner, so where the
// steps overlap their values add up. It uses the record, size and row number of the conversion in
// progress.
void CImageEffect70::CorrectRollerMark(uint16_t* row)
{
    const int64_t* R = m_record->rollerMark;
    const int64_t half = m_width / 2;
    const int64_t limit = m_height - R[4];
    for (int j = 0; j < 4; ++j) {
        const int64_t d = R[5 + j];
        if (!(m_row < limit - d))
            continue;
        auto add = [&](int64_t from, int64_t to) {
            for (int64_t x = std::max<int64_t>(from, 0); x < std::min(to, m_width); ++x)
                for (int k = 0; k < 3; ++k)
                    row[x * 3 + k] = uint16_t(std::clamp<int64_t>(int64_t(row[x * 3 + k]) + R[9 + j], 0, 65535));
        };
        // With a width of 1000, R[0] 300, R[1] 100 and d 10, this covers columns 210 to 389; the
        // end is exclusive.
        add(half - R[0] + d, half - R[1] - d);
        add(half + R[3] + d, half + R[2] - d);
    }
}

int CImageEffect70::CalcSA(const tagCPDBandImageParamsWin* band16, bool topDown, const tagRECT& area,
                           int64_t threshold, uint64_t counts[3])
{
    const int64_t w = bandWidth(*band16), h = bandHeight(*band16);
    counts[0] = counts[1] = counts[2] = 0;
    // The area is clipped to the band, with right and bottom exclusive. An area left empty gives
    // three zero counts and still returns 1.
    const int64_t x0 = std::max<int64_t>(area.left, 0), x1 = std::min(area.right, w);
    const int64_t y0 = std::max<int64_t>(area.top, 0), y1 = std::min(area.bottom, h);
    for (int64_t y = y0; y < y1; ++y) {
        const uint16_t* row = reinterpret_cast<const uint16_t*>(bandRowFrom(*band16, y, topDown));
        for (int64_t x = x0; x < x1; ++x)
            for (int k = 0; k < 3; ++k)
                counts[k] += int64_t(row[x * 3 + k]) >= threshold;
    }
    return 1;
}

// Counts the samples that reach a threshold in four areas and answers false as soon as one channel
// has too many. An unknown type or paper also gives false.
bool CImageEffect70::JudgeReverseSkipRibbon(const tagCPDBandImageParamsWin* band16,
                                            const tagImageEffectParam70* record, int type, int paper, bool topDown)
{
    if ((type != 1 && type != 2) || (paper != 1 && paper != 2))
        return false;
    // Each pair of type and paper has its own 19 values, so type 2 with paper 1 starts at value
    // 38.
    const int64_t* L = record->ribbonLevel + ((type - 1) * 2 + (paper - 1)) * 19;
    const int64_t w = bandWidth(*band16), h = bandHeight(*band16);
    const int64_t c0 = int16_t(L[0]), c1 = int16_t(L[1]), r2 = int16_t(L[2]);
    // A and B are the left and right columns at full height; C and D split the columns between
    // them at row r2 into bottom and top.
    const tagRECT areas[4] = {
        {0, 0, c0, h},    // A
        {c1, 0, w, h},    // B
        {c0, r2, c1, h},  // C
        {c0, 0, c1, r2},  // D
    };
    uint64_t counts[4][3];
    // Every area has its own threshold: values 3, 7, 11 and 15.
    for (int a = 0; a < 4; ++a)
        CalcSA(band16, topDown, areas[a], L[3 + 4 * a], counts[a]);
    for (int k = 0; k < 3; ++k) {
        const int64_t a = int64_t(counts[0][k]), b = int64_t(counts[1][k]);
        const int64_t c = int64_t(counts[2][k]), d = int64_t(counts[3][k]);
        // Reaching the lower level is not enough by itself: the area must also reach its higher
        // level, or another area must reach its companion level. With L[4] 100, L[5] 500 and L[14]
        // 80, a count of 600 in A decides alone, while 150 needs 80 in C or L[18] in D. A and B
        // are not paired with each other.
        if (a >= L[4] && (a >= L[5] || c >= L[14] || d >= L[18]))
            return false;
        if (b >= L[8] && (b >= L[9] || c >= L[14] || d >= L[18]))
            return false;
        if (c >= L[12] && (c >= L[13] || a >= L[6] || b >= L[10] || d >= L[18]))
            return false;
        if (d >= L[16] && (d >= L[17] || a >= L[6] || b >= L[10] || c >= L[14]))
            return false;
    }
    return true;
}
