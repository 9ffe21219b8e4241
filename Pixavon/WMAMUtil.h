// The CP-9800 road's built-in tables and the classes that choose them and assemble the W-MAM effect
// record. The tables are constant: nothing here may write them or keep state between calls.
#pragma once

#include "Pixavon/GammaConv.h"
#include "Pixavon/ImageEffect.h"
#include "Pixavon/W_MAM.h"

#include <array>
#include <cstdint>

struct tagWMAMEffectParams {
    tagGammaParams gamma;
    tagKHParams kh;
    tagWMamParams wmam;
    int16_t sharpness;      // -1 to 9
    tagAptParams aperture;  // all zero when the sharpness is below 0
};

// A built-in W-MAM parameter record, in its stored order.
struct tagWMAMParamRecord {
    int16_t rowDistance;  // Y of the aperture neighbours
    int16_t plusThreshold;
    int16_t plusGain[8];
    int16_t columnDistance;  // X of the aperture neighbours
    int16_t minusThreshold;
    int16_t minusGain[8];
    double initialOffset;
    double inkFactor;
    double decayFactor;
    tagWMamParams wmam;
    double sharpnessFactor[11];  // for sharpness -1 to 9
    int32_t khFirstColumn;
    int32_t khLastColumn;
    int32_t khBlockHeight;
    int32_t unused;
    double khCoefficients[256];
};

// A built-in gamma table, in source-byte order: the table for pixel byte 0 first.
struct GammaTable98 {
    uint16_t table[3][256];
};

extern const tagWMAMParamRecord WMAMPARAM_CP9800D;
extern const tagWMAMParamRecord WMAMPARAM_CP9800D_HG_Fine;
extern const tagWMAMParamRecord WMAMPARAM_CP9800D_STD_Fine_2;
extern const tagWMAMParamRecord WMAMPARAM_CP9800D_HG_and_STD_SuperFine;
extern const GammaTable98 GAMMAPARAM_CP9800D_NONE;
extern const GammaTable98 GAMMAPARAM_CP9800D_TABLE1;
extern const GammaTable98 GAMMAPARAM_CP9800D_TABLE2;
extern const GammaTable98 GAMMAPARAM_CP9800D_HG_Fine;
extern const GammaTable98 GAMMAPARAM_CP9800D_STD_Fine_2;
extern const GammaTable98 GAMMAPARAM_CP9800D_HG_and_STD_SuperFine;
// 17 x 17 x 17 nodes in the layout of the colour-table files.
extern const std::array<uint8_t, 14739> COLTBL3D_98;
extern const std::array<uint8_t, 14739> COLTBL3D_3020DA;

class CWMAMUtility {
public:
    CWMAMUtility();
    virtual ~CWMAMUtility();

    // WMAMPARAM_CP9800D with GAMMAPARAM_CP9800D_TABLE1 (t = 1), _TABLE2 (t = 2) or _NONE.
    int SetType(int t);
    // Print mode 259: the SuperFine pair; otherwise flag 128 the HG_Fine pair, else the STD_Fine_2 pair.
    int SetType(int16_t printMode, uint32_t flags);

    // Each fills one part of the record; 0 when no table is chosen.
    int GetWMAMParams_Gamma(tagWMAMEffectParams* record, int16_t gammaType, const tagCPDGammaTable* userGamma) const;
    int GetWMAMParams_KH(tagWMAMEffectParams* record) const;
    int GetWMAMParams_Sharpess(tagWMAMEffectParams* record, int16_t sharpness) const;
    int GetWMAMParams_WMam(tagWMAMEffectParams* record, int16_t sharpness) const;

    const tagWMAMParamRecord* wmamRecord() const { return m_wmam; }
    const GammaTable98* gammaTable() const { return m_gamma; }

private:
    const tagWMAMParamRecord* m_wmam = nullptr;
    const GammaTable98* m_gamma = nullptr;
};

class CImgEffectPrmsUtility {
public:
    // 257 to 261 give 0 to 4; smaller values stay as they are.
    static int16_t GetDLLGamma(int16_t gamma);
    // Selector 1 copies COLTBL3D_98, 0 COLTBL3D_3020DA, anything else nothing. setting is not consulted.
    static void Get3DColorTable(uint8_t* table, int16_t setting, int selector);
    // Records of version 102.
    static int GetParams_WMAMEffect(tagWMAMEffectParams* record, int16_t gammaType, const tagCPDGammaTable* userGamma,
                                    int16_t sharpness);
    // Records from version 103 on.
    static int GetParams_WMAMEffect(tagWMAMEffectParams* record, int16_t gammaType, const tagCPDGammaTable* userGamma,
                                    int16_t sharpness, int16_t printMode);
    // 1 when every part was filled, 0 when the utility has no table chosen.
    static int GetWMAMParams(const CWMAMUtility& utility, tagWMAMEffectParams* record, int16_t gammaType,
                             const tagCPDGammaTable* userGamma, int16_t sharpness);
};
