// Image effect of the CP-D70, CP-D80 and CP-K60: parameter record, gamma stage and line pipeline.
#pragma once

#include "Pixavon/ImgEffectPrmsUtility.h"

#include <cstdint>
#include <vector>

enum : uint64_t {
    kIE70ReadRollerMark = 1,
    kIE70ReadRibbonLevel = 2,  // implies kIE70ReadRollerMark
};

struct tagImageEffectParam70 {
    uint64_t flags;
    int64_t lineOffset[3][2730];
    uint16_t gammaTbl[3][256];
    double fccLevelTbl[256];
    double ttdStateGainPos[128];
    double ttdStateGainNeg[128];
    double ttdCorrPos[128];
    double ttdCorrNeg[128];
    double ttdLineCoefPos[11];
    double ttdLineCoefNeg[11];
    double htdCoef[4];
    int64_t speedThreshold[3];
    double fccCoef[5];
    double sharpCoef[9][8];
    double endFactor[101];
    int64_t rollerMark[13];
    int64_t ribbonLevel[76];
};

namespace pixavon_kernels {
struct Kernels;
}

struct tagInkEffectParams {
    int16_t ink[3];
};

// Sees the working rows of DoConv after each row (A, S without its margins, D, B; n samples each), on
// every path, so that a test can hold the paths to each other bit for bit. Not thread-safe; tests only.
struct tagIE70RowProbe {
    void* context;
    void (*row)(void* context, int64_t r, const double* ttd, const double* state, const double* smoothed,
                const double* htd, int64_t n);
};

// The gamma stage of every road with three 256-entry tables: 8-bit band to 16-bit band, sample 0 by
// table 0 of channel 2, 1 by table 1 of channel 1, 2 by table 2 of channel 0; both bands walked from
// baseAddr by the absolute values of their strides. False for an empty band or a zero stride.
bool GammaBand8To16(const tagCPDBandImageParamsWin* band8, tagCPDBandImageParamsWin* band16,
                    const uint16_t (&gammaTbl)[3][256]);

class CImageEffect70 {
public:
    CImageEffect70();
    virtual ~CImageEffect70();

    static bool ReadParamFile(const char* path, tagImageEffectParam70* record);
    static bool DoGamma(const tagCPDBandImageParamsWin* band8, tagCPDBandImageParamsWin* band16,
                        const tagImageEffectParam70* record);
    static void SetUserGammaTable(tagImageEffectParam70* record, const tagCPDGammaTable* user);
    static void CreateInkCorrectGammaTable(tagImageEffectParam70* record, const tagInkEffectParams* ink);

    // Rewrites the 16-bit band row by row; source and destination may be the same band.
    int DoConv(const tagCPDBandImageParamsWin* source, tagCPDBandImageParamsWin* destination,
               const tagImageEffectParam70* record, int sharpness, bool topDown);
    // DoConv, top-down, of the 16-bit band that DoGamma would make of band8, without making it, each finished
    // row packed into three planes planeSize bytes apart from planes, as ConvertToPrintData70 packs them.
    // Where DoConv would refuse the record, the gamma stage's samples are packed instead and the result is
    // 0. The fast kernel paths only: 0 with nothing written on the reference path.
    int DoConvPacked(const tagCPDBandImageParamsWin* band8, const tagImageEffectParam70* record, int sharpness,
                     uint8_t* planes, int64_t planeSize);
    void CorrectRollerMark(uint16_t* row);
    // Null switches the probe off.
    static void SetRowProbe(const tagIE70RowProbe* probe);

    bool JudgeReverseSkipRibbon(const tagCPDBandImageParamsWin* band16, const tagImageEffectParam70* record, int type,
                                int paper, bool topDown);
    // 1 when the mean of some channel byte of the 8-bit band reaches its threshold, else 0.
    int JudgePrintSpeed(const tagCPDBandImageParamsWin* band8, const int64_t threshold[3]);
    // Per ink, the pixels of area whose sample is at least threshold; always 1.
    int CalcSA(const tagCPDBandImageParamsWin* band16, bool topDown, const tagRECT& area, int64_t threshold,
               uint64_t counts[3]);

private:
    // The same pipeline on rows widened to double, through the chosen kernels; CalcTTD, CalcHTD and
    // CalcYMC6 stay the reference that every kernel must match byte for byte.
    // Rows from the 16-bit band or from the 8-bit one through the gamma tables; results into the 16-bit
    // band or into three planes.
    struct RowsIO {
        const tagCPDBandImageParamsWin* source16;
        const tagCPDBandImageParamsWin* source8;
        tagCPDBandImageParamsWin* destination16;
        uint8_t* planes;
        int64_t planeSize;
        bool topDown;
    };
    void convertRows(const pixavon_kernels::Kernels& kernels, const RowsIO& io);
    // Record, sharpness, band size and the gain coefficients of one conversion.
    void startConv(const tagCPDBandImageParamsWin& band, const tagImageEffectParam70* record, int sharpness);
    void CalcTTD(const uint16_t* source);
    void CalcHTD();
    void CalcFCC();
    // The kernel path's histogram of a row's bins and its CalcFCC, with the same results.
    void countBins(const uint8_t* bins, int64_t n);
    void levelsFromHistogram();
    void CalcYMC6(uint16_t* destination);
    void slideWindow();
    void probeRow() const;

    const tagImageEffectParam70* m_record = nullptr;
    int m_sharpness = -1;
    int64_t m_width = 0;
    int64_t m_height = 0;
    int64_t m_row = 0;
    double m_a0 = 0, m_a1 = 0, m_w2 = 0, m_w3 = 0, m_w4 = 0, m_w5 = 0;
    std::vector<double> m_state;     // S: (W + 6) x 3
    std::vector<double> m_smoothed;  // D: W x 3
    std::vector<double> m_means;     // M: H x 3
    std::vector<uint16_t> m_windowStore;
    uint16_t* m_window[11] = {};     // rows r - 5 to r + 5, one pixel of margin each side
    const uint16_t* m_neighbour[8] = {};
    uint64_t m_histogram[3][128] = {};
    double m_level[3][128] = {};
    double m_gain[3] = {1.0, 1.0, 1.0};
    std::vector<double> m_ttd;  // A
    std::vector<double> m_htd;  // B
};
