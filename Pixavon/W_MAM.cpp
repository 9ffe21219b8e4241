/*
 * Filters a band of 12-bit samples in place, one row after another, against two smoothed
 * histories. SetWMamParams scales the tables first, and DoWMam then reads them without changing
 * them. Each row is corrected with the two predictions left by the row before, its corrected
 * samples become the new histories, and these are smoothed into the predictions for the next row.
 * A finished row is held back one step, because the row after it may still add its out-of-range
 * share.
 */
#include "Pixavon/W_MAM.h"

#include "Pixavon/GammaConv.h"

#include <algorithm>
#include <new>

static_assert(sizeof(tagWMamParams) == 1290 * sizeof(double));

namespace {

// The widest smoothing tap lies 4 pixels away, so each history row needs 12 extra doubles on both
// sides.
constexpr int64_t kMargin = 4;

uint16_t bounded12(double v)
{
    return uint16_t(std::clamp(TruncToInt32(v + 0.5), 0, 4095));
}

} // namespace

CWMam::CWMam() = default;

CWMam::~CWMam() = default;

int CWMam::SetWMamParams(const tagWMamParams* p)
{
    for (int i = 0; i < 256; ++i) {
        m_gain1[i] = p->gainTable1[i] / 256.0;
        m_output1[i] = p->outputTable1[i] / 255.0;
        m_gain2[i] = p->gainTable2[i] / 256.0;
        m_output2[i] = p->outputTable2[i] / 64.0;
        m_range[i] = p->rangeTable[i] / 64.0;
    }
    // The smoothing weights are copied unscaled, because the prediction step divides by 1000
    // itself.
    std::copy(std::begin(p->smoothing1), std::end(p->smoothing1), m_smoothing1);
    std::copy(std::begin(p->smoothing2), std::end(p->smoothing2), m_smoothing2);
    return 1;
}

int32_t CWMam::GetTablePos(double d)
{
    // Steps of 32 centred on 0: -15 to 15 give 0, 16 gives 1 and -16 gives -1. The limits keep the
    // result plus 128 inside a table of 256 entries.
    const int32_t n = TruncToInt32(d);
    if (n >= 0)
        return n > 4047 ? 127 : (n + 16) / 32;
    return n < -4079 ? -128 : -((16 - n) / 32);
}

int32_t CWMam::GetTablePos_NSm(double y)
{
    // Counts down from 255: -1 gives 255, -16 gives 254 and -4079 gives 128. Without the limit,
    // -4080 would land on 127, in the overshoot half.
    const int32_t n = TruncToInt32(y);
    return n < -4079 ? 128 : 255 - (16 - n) / 32;
}

int32_t CWMam::GetTablePos_NSp(double e)
{
    const int32_t n = TruncToInt32(e);
    return n > 4079 ? 127 : (n + 16) / 32;
}

void CWMam::releaseBuffers()
{
    // Swapping with an empty vector frees the memory, which clear() would keep.
    for (auto* v : {&m_prediction1, &m_prediction2, &m_history1, &m_history2, &m_previous})
        std::vector<double>().swap(*v);
}

int CWMam::DoWMam(tagCPDBandImageParamsWin* band, int topDown)
{
    const int64_t w = bandWidth(*band), h = bandHeight(*band);
    if (w < 6 || h < 1 || band->stride == 0)
        return 0;
    const int64_t n = w * 3;
    try {
        m_prediction1.assign(size_t(n), 0.0);
        m_prediction2.assign(size_t(n), 0.0);
        m_history1.assign(size_t(n + 6 * kMargin), 0.0);
        m_history2.assign(size_t(n + 6 * kMargin), 0.0);
        m_previous.assign(size_t(n), 0.0);
    } catch (const std::bad_alloc&) {
        releaseBuffers();
        return 0;
    }
    const bool down = topDown != 0;
    double* h1 = m_history1.data() + 3 * kMargin;
    double* h2 = m_history2.data() + 3 * kMargin;

    for (int64_t r = 0; r < h; ++r) {
        const uint16_t* row = reinterpret_cast<const uint16_t*>(bandRowFrom(*band, r, down));
        uint16_t* above = r > 0 ? reinterpret_cast<uint16_t*>(bandRowFrom(*band, r - 1, down)) : nullptr;
        for (int64_t i = 0; i < n; ++i) {
            const double x = row[i];
            // d' = d x gain[pos(d)], history = x + d', e = d' x output[pos(d')], for both histories.
            const double d1 = m_prediction1[size_t(i)] - x;
            // With prediction 1100 and x 1000, d1 is 100 and its position 3, so entry 131 is read.
            // A gain of 0.5 gives s1 = 50 and a history value of 1050.
            const double s1 = d1 * m_gain1[GetTablePos(d1) + 128];
            h1[i] = x + s1;
            const double e1 = s1 * m_output1[GetTablePos(s1) + 128];
            const double d2 = m_prediction2[size_t(i)] - x;
            const double s2 = d2 * m_gain2[GetTablePos(d2) + 128];
            h2[i] = x + s2;
            const double e2 = s2 * m_output2[GetTablePos(s2) + 128];
            const double y = ((x - e1) + (x - e2)) / 2.0;
            if (above != nullptr) {
                // The row above has been read in full, so it can be written now, with the share of this
                // value's excursion below 0 or above 4095.
                double o = m_previous[size_t(i)];
                // For y = -64 the position is 253, and a share of 0.5 lowers the sample above by
                // 32.
                if (y < 0.0)
                    o += y * m_range[GetTablePos_NSm(y)];
                if (y > 4095.0)
                    o += (y - 4095.0) * m_range[GetTablePos_NSp(y - 4095.0)];
                above[i] = bounded12(o);
            }
            // Kept without the share it may receive later, so an excursion travels up one row and
            // no further.
            m_previous[size_t(i)] = y;
        }
        // Mirror margins: pixel -k takes pixel k, pixel w - 1 + k takes pixel w - 1 - k.
        for (double* hist : {h1, h2})
            for (int64_t k = 1; k <= kMargin; ++k)
                for (int c = 0; c < 3; ++c) {
                    hist[-k * 3 + c] = hist[k * 3 + c];
                    hist[(w - 1 + k) * 3 + c] = hist[(w - 1 - k) * 3 + c];
                }
        // prediction = (W0 (h[i] + h[i]) + W1 (h[i-3] + h[i+3]) + ... + W4 (h[i-12] + h[i+12])) / 1000
        auto predict = [n](double* prediction, const double* hist, const double* W) {
            // W[0] counts twice, so weights that add up to 500 keep a flat row at its level.
            for (int64_t i = 0; i < n; ++i)
                prediction[i] = (W[0] * (hist[i] + hist[i]) + W[1] * (hist[i - 3] + hist[i + 3]) +
                                 W[2] * (hist[i - 6] + hist[i + 6]) + W[3] * (hist[i - 9] + hist[i + 9]) +
                                 W[4] * (hist[i - 12] + hist[i + 12])) /
                                1000.0;
        };
        predict(m_prediction1.data(), h1, m_smoothing1);
        predict(m_prediction2.data(), h2, m_smoothing2);
    }
    // No row follows the last one, so it is written without a share.
    uint16_t* last = reinterpret_cast<uint16_t*>(bandRowFrom(*band, h - 1, down));
    for (int64_t i = 0; i < n; ++i)
        last[i] = bounded12(m_previous[size_t(i)]);
    releaseBuffers();
    return 1;
}
