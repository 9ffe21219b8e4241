// Inner band form, parameter checks and the table of known print sizes.
#pragma once

#include "Pixavon/Pixavon.h"

#include <cstdint>

struct tagRECT {
    int64_t left;
    int64_t top;
    int64_t right;
    int64_t bottom;
};

struct tagPOINT {
    int64_t x;
    int64_t y;
};

// The band form every stage works on. Row y + 1 lies at row y minus stride; with a negative
// stride the top row is at baseAddr, otherwise at baseAddr + stride x (height - 1). 8-bit bands
// have 3 bytes a pixel, 16-bit bands three native uint16 samples (yellow, magenta, cyan).
struct tagCPDBandImageParamsWin {
    uint8_t* baseAddr;
    int64_t stride;
    tagRECT rect;
};

// Codes of the inner stages, mapped onto result codes by GetDLLError_CImageFilter.
enum : int32_t {
    kFilterSuccess = 0,
    kFilterBadParameter = 2,
    kFilterOutOfMemory = 3,
};

struct PaperSize {
    int16_t width;
    int16_t height;
};
extern const PaperSize kPaperSize[16];

bool IsRectEmpty(const Rect* rect);
bool CheckBandImageParams(const tagCPDBandImageParams* band);
bool CheckCPAImageEffectParams(const tagCPAImageEffectParams* params);
void CopyBipToBipWin(tagCPDBandImageParamsWin* win, const tagCPDBandImageParams* band);
int16_t GetDLLError_CImageFilter(int32_t code);
bool EqualPoint(Point a, Point b);

inline int64_t bandWidth(const tagCPDBandImageParamsWin& band) { return band.rect.right - band.rect.left; }
inline int64_t bandHeight(const tagCPDBandImageParamsWin& band) { return band.rect.bottom - band.rect.top; }

// Address of row y (image coordinates) by the row rule above.
inline uint8_t* bandRow(const tagCPDBandImageParamsWin& band, int64_t y)
{
    uint8_t* top = band.stride < 0 ? band.baseAddr : band.baseAddr + band.stride * (bandHeight(band) - 1);
    return top - (y - band.rect.top) * band.stride;
}

// Row r counted from the top (topDown) or from the bottom.
inline uint8_t* bandRowFrom(const tagCPDBandImageParamsWin& band, int64_t r, bool topDown)
{
    return bandRow(band, topDown ? band.rect.top + r : band.rect.bottom - 1 - r);
}

inline int64_t absStride(const tagCPDBandImageParamsWin& band) { return band.stride < 0 ? -band.stride : band.stride; }
