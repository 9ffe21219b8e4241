// Aperture edge enhancement of an 8-bit band against eight neighbours per sample.
#pragma once

#include "Pixavon/ImgEffectPrmsUtility.h"

#include <cstdint>
#include <vector>

struct tagAptSetting {
    int16_t columnOffset;  // -7 to 7, positive: to the right
    int16_t rowOffset;     // -3 to 3, positive: the row below
    int16_t minusGain;
    int16_t minusThreshold;
    int16_t plusGain;
    int16_t plusThreshold;
};

struct tagAptParams {
    tagAptSetting settings[8];
    uint32_t inside;  // non-zero: correct inside the dead zones instead of outside
    uint32_t tenths;  // non-zero: gains are in tenths
};

class CImageEffect {
public:
    CImageEffect();
    ~CImageEffect();

    // 1 when filtered or too small to filter; 0 for a missing argument or no memory.
    int DoAptMwithParams(tagCPDBandImageParamsWin* band, const tagAptParams* params, int16_t rotation);

private:
    static constexpr int kLines = 7;
    static constexpr int kMargin = 7;

    void buildTables();
    void loadRow(int line, const uint8_t* row);
    void shiftLines();
    void filterLine();

    uint32_t m_gain = 2;
    int32_t m_mask[8][2];  // (row offset, column offset)
    int8_t m_table[8][256];
    tagAptParams m_params{};
    int64_t m_width = 0;
    int64_t m_height = 0;
    std::vector<uint8_t> m_lineStore[kLines];
    uint8_t* m_lines[kLines] = {};
    std::vector<uint8_t> m_output;
    const uint8_t* m_read[9] = {};  // eight neighbours, then the centre
};
