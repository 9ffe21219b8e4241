// The W-MAM filter of the CP-9800 road: in place on a band of 12-bit samples, each sample pushed away
// from two smoothed histories of the rows above, with out-of-range values carried into the row above.
// It must never touch the band when it refuses, nor keep its row buffers past a run.
#pragma once

#include "Pixavon/ImgEffectPrmsUtility.h"

#include <cstdint>
#include <vector>

struct tagWMamParams {
    double gainTable1[256];    // / 256: scales the difference to history 1
    double outputTable1[256];  // / 255: weight of the scaled difference 1 in the output
    double smoothing1[5];      // weights of history 1 across the row
    double gainTable2[256];    // / 256
    double outputTable2[256];  // / 64
    double smoothing2[5];
    double rangeTable[256];    // / 64: share of an out-of-range value carried into the row above
};

class CWMam {
public:
    CWMam();
    virtual ~CWMam();

    int SetWMamParams(const tagWMamParams* params);
    // 1, or 0 (band untouched) when narrower than 6 pixels, without rows, of stride 0 or out of memory.
    int DoWMam(tagCPDBandImageParamsWin* band, int topDown);

    // Position -128 to 127 of a difference in the gain and output tables.
    static int32_t GetTablePos(double d);
    // Range-table position 128 to 255 of an undershoot y < 0.
    static int32_t GetTablePos_NSm(double y);
    // Range-table position 0 to 127 of an overshoot e > 0.
    static int32_t GetTablePos_NSp(double e);

private:
    void releaseBuffers();

    double m_gain1[256] = {};
    double m_output1[256] = {};
    double m_smoothing1[5] = {};
    double m_gain2[256] = {};
    double m_output2[256] = {};
    double m_smoothing2[5] = {};
    double m_range[256] = {};
    std::vector<double> m_prediction1, m_prediction2;  // 3 x width
    std::vector<double> m_history1, m_history2;        // 3 x (width + 8): four pixels of margin each side
    std::vector<double> m_previous;                    // 3 x width
};
