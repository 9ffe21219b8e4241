// Colour stages of the 8-bit work band: colour table, contrast and aperture filter.
#pragma once

#include "Pixavon/ImageEffect.h"
#include "Pixavon/ImgEffectPrmsUtility.h"

#include <cstdint>

struct tagWMAMEffectParams;
struct tagSIZE;

class CImageFilter {
public:
    // table: a raw colour table in file format, or null. Returns an inner code (kFilter...).
    static int32_t DoConvert(tagCPDBandImageParamsWin* band, const uint8_t* table, const tagCPDContrastTable* contrast,
                             const tagAptParams* aperture, int16_t rotation);
    static int32_t DoContrast(tagCPDBandImageParamsWin* band, const tagCPDContrastTable* table);
    // The CP-9800 road's 8-to-12-bit stage: corrected gamma conversion, then the W-MAM filter. 0 or 1.
    // Defined beside the CP-9800 entry.
    static int32_t DoWMAM(const tagCPDBandImageParamsWin* band8, tagCPDBandImageParamsWin* band16,
                          const tagWMAMEffectParams* params, tagSIZE size);
};

// The contrast stage on a caller's band; 1 done, 0 refused.
int DoContrast(tagCPDBandImageParams* band, const tagCPDContrastTable* table);
