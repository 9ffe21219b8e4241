// Band copy, rectangle intersection and the packers that turn a 16-bit band into print data.
#pragma once

#include "Pixavon/ImgEffectPrmsUtility.h"

#include <cstdint>

int IntersectRECT(tagRECT* out, const tagRECT* a, const tagRECT* b);

// Plane size of the CP-D70/CP-D80/CP-K60 print data: w x h samples of 2 bytes, padded to 512.
int64_t PlaneSize70(int32_t width, int32_t height);

class CImageUtility {
public:
    // Copies the pixels of the two rectangles' intersection at the same coordinates; always 1.
    static int CopyImage8(const tagCPDBandImageParamsWin* dst, const tagCPDBandImageParamsWin* src);
    // Three planes of big-endian samples 0, 1, 2, each padded with zeros to PlaneSize70.
    static void ConvertToPrintData70(uint8_t* out, const tagCPDBandImageParamsWin* band16);
    // Interleaved big-endian samples 2, 1, 0; no padding.
    static void ConvertToPrintData90(uint8_t* out, const tagCPDBandImageParamsWin* band16);
    // Three unpadded planes of big-endian samples 0, 1, 2.
    static void ConvertToPrintData(uint8_t* out, const tagCPDBandImageParamsWin* band16);
};
