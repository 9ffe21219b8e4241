// Slice gamma of the panorama road: the table file that turns an 8-bit slice into 16 bits.
#pragma once

#include "Pixavon/ImgEffectPrmsUtility.h"

#include <cstdint>

// Table k gives sample k (0 yellow, 1 magenta, 2 cyan) of an 8-bit input.
struct tagImageEffectParamPano {
    uint16_t gammaTbl[3][256];
};

// Reads a slice gamma file: 2 header lines, then 2,730 rows each led by a label; rows 0 to 255 carry
// the three tables' entries (clamped to 0..65,535), later rows need only their label. Results as the
// parameter files' reader: 0, 1 (missing argument), 3 (not openable), 4 (short file or missing token).
int LoadFile_IE70Params(const char* path, tagImageEffectParamPano* record);

class CImageEffectPano {
public:
    virtual ~CImageEffectPano() = default;
    // True when the file was read completely.
    static bool ReadParamFile(const char* path, tagImageEffectParamPano* table);
    // GammaBand8To16 with the slice's tables.
    static bool DoGamma(const tagCPDBandImageParamsWin* band8, tagCPDBandImageParamsWin* band16,
                        const tagImageEffectParamPano* table);
};
