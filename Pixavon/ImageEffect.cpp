#include "Pixavon/ImageEffect.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

constexpr int32_t kDefaultMask[8][2] = {{-1, -1}, {-1, 0}, {-1, 1}, {0, -1}, {0, 1}, {1, -1}, {1, 0}, {1, 1}};

int64_t tenthsRounded(int64_t p)
{
    // Halves round away from zero: 25 gives 3 and -25 gives -3.
    return p >= 0 ? (p + 5) / 10 : (p - 5) / 10;
}

int8_t bounded(int64_t v)
{
    return int8_t(std::clamp<int64_t>(v, -128, 127));
}

} // namespace

CImageEffect::CImageEffect()
{
    std::memcpy(m_mask, kDefaultMask, sizeof m_mask);
    std::memset(m_table, 0, sizeof m_table);
}

CImageEffect::~CImageEffect() = default;

void CImageEffect::buildTables()
{
    for (int k = 0; k < 8; ++k) {
        const tagAptSetting& s = m_params.settings[k];
        int8_t* t = m_table[k];
        std::memset(t, 0, 256);
        const int64_t mg = s.minusGain, mt = s.minusThreshold, pg = s.plusGain, pt = s.plusThreshold;
        if (m_params.inside) {
            // Inside mode fills only -mt to pt and takes the gains as tenths whatever the tenths
            // flag says: h -3 with gain 12 gives -36, stored as -4.
            for (int64_t h = -1; h >= -mt && h >= -128; --h)
                t[h + 128] = bounded(tenthsRounded(h * mg));
            for (int64_t h = 0; h <= pt && h <= 127; ++h)
                t[h + 128] = bounded(tenthsRounded(h * pg));
            continue;
        }
        auto scale = [&](int64_t p) { return bounded(m_params.tenths ? tenthsRounded(p) : p); };
        // Outside mode scales the distance past the threshold: with mt 10 and gain 2, h -14 gives
        // -8 before any division by ten.
        for (int64_t h = -128; h < 128; ++h)
            if (h < -mt)
                t[h + 128] = scale((h + mt) * mg);
        for (int64_t h = -128; h < 128; ++h)
            if (h >= pt)
                t[h + 128] = scale(int64_t(int8_t(h - pt)) * pg);
    }
}

void CImageEffect::loadRow(int line, const uint8_t* row)
{
    uint8_t* l = m_lines[line];
    std::memcpy(l + kMargin * 3, row, size_t(m_width) * 3);
    // Repeating the edge pixels lets column offsets of up to kMargin read inside the line buffer.
    for (int i = 0; i < kMargin; ++i) {
        std::memcpy(l + i * 3, row, 3);
        std::memcpy(l + (kMargin + m_width + i) * 3, row + (m_width - 1) * 3, 3);
    }
}

// Line 6 takes line 5 and so on down to line 1; line 0 keeps its row until the next load.
void CImageEffect::shiftLines()
{
    // Only the pointers move; the buffer of the oldest line is reused.
    uint8_t* oldest = m_lines[kLines - 1];
    for (int i = kLines - 1; i > 0; --i)
        m_lines[i] = m_lines[i - 1];
    m_lines[0] = oldest;
    // After the last row no load follows, so this copy makes that row stand in for the rows below
    // the band.
    std::memcpy(m_lines[0], m_lines[1], size_t(m_width + 2 * kMargin) * 3);
}

void CImageEffect::filterLine()
{
    for (int k = 0; k < 8; ++k)
        m_read[k] = m_lines[3 - m_mask[k][0]] + (kMargin + m_mask[k][1]) * 3;
    m_read[8] = m_lines[3] + kMargin * 3;
    for (int64_t i = 0; i < m_width * 3; ++i) {
        const int c = m_read[8][i];
        int32_t sum = 0;
        for (int k = 0; k < 8; ++k)
            sum += m_table[k][(c - m_read[k][i]) / 2 + 128];
        // The cast keeps the product signed. With gain 2, a sum of 10 gives 24 >> 3 = 3.
        int32_t v = (int32_t(m_gain) * sum + 4) >> 3;
        m_output[size_t(i)] = uint8_t(std::clamp(c + v, 0, 255));
    }
}

int CImageEffect::DoAptMwithParams(tagCPDBandImageParamsWin* band, const tagAptParams* params, int16_t rotation)
{
    if (band == nullptr || band->baseAddr == nullptr || params == nullptr)
        return 0;
    m_width = bandWidth(*band);
    m_height = bandHeight(*band);
    // Fewer than four rows cannot fill the centre line and the three below it, so the band stays
    // as it is.
    if (m_width < 1 || m_height < 4 || band->stride == 0)
        return 1;

    m_params = *params;
    for (tagAptSetting& s : m_params.settings) {
        // Both offsets are saved first, because each case overwrites one before it needs the
        // other. Case 2 turns (1, 0), the right neighbour, into (0, -1), the one above.
        const int16_t x = s.columnOffset, y = s.rowOffset;
        switch (rotation) {
        case 1: s.columnOffset = int16_t(-x), s.rowOffset = int16_t(-y); break;
        case 2: s.columnOffset = y, s.rowOffset = int16_t(-x); break;
        case 3: s.columnOffset = int16_t(-y), s.rowOffset = x; break;
        default: break;
        }
    }
    // Offsets beyond the window (possible after a rotation) read its outermost line or pixel.
    for (int k = 0; k < 8; ++k) {
        m_mask[k][0] = std::clamp<int32_t>(m_params.settings[k].rowOffset, -3, 3);
        m_mask[k][1] = std::clamp<int32_t>(m_params.settings[k].columnOffset, -kMargin, kMargin);
    }
    buildTables();

    // Memory is claimed before the first write, so a failure leaves the band untouched.
    try {
        for (int i = 0; i < kLines; ++i) {
            m_lineStore[i].assign(size_t(m_width + 2 * kMargin) * 3, 0);
            m_lines[i] = m_lineStore[i].data();
        }
        m_output.assign(size_t(m_width) * 3, 0);
    } catch (const std::bad_alloc&) {
        for (auto& l : m_lineStore)
            std::vector<uint8_t>().swap(l);
        std::vector<uint8_t>().swap(m_output);
        return 0;
    }

    auto writeRow = [&](int64_t n) { std::memcpy(bandRowFrom(*band, n, true), m_output.data(), m_output.size()); };
    loadRow(0, bandRowFrom(*band, 0, true));
    for (int i = 1; i < kLines; ++i)
        std::memcpy(m_lines[i], m_lines[0], m_lineStore[0].size());
    int64_t written = 0;
    for (int64_t n = 1; n < m_height; ++n) {
        shiftLines();
        loadRow(0, bandRowFrom(*band, n, true));
        if (n >= 3) {
            filterLine();
            writeRow(written++);
        }
    }
    for (int i = 0; i < 3; ++i) {
        shiftLines();
        filterLine();
        writeRow(written++);
    }

    for (auto& l : m_lineStore)
        std::vector<uint8_t>().swap(l);
    std::vector<uint8_t>().swap(m_output);
    return 1;
}
