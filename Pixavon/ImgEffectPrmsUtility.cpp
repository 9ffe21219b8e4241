/*
 * Checks the structures that come in from a caller and turns its band into the inner form the
 * stages work on. The static asserts stop the build when a field of the shared structures moves.
 * CheckBandImageParams has to pass before CopyBipToBipWin runs, because the copy tests nothing and
 * negates rowBytes, which would overflow for INT64_MIN.
 */
#include "Pixavon/ImgEffectPrmsUtility.h"

#include <cstddef>

// The service is built from the same header; these offsets are what both sides rely on.
static_assert(sizeof(Rect) == 8 && offsetof(Rect, left) == 2 && offsetof(Rect, right) == 6);
static_assert(sizeof(Point) == 4 && offsetof(Point, h) == 2);
static_assert(offsetof(tagCPDBandImageParams, rowBytes) == 8 && offsetof(tagCPDBandImageParams, rect) == 16);
static_assert(sizeof(tagCPDContrastTable) == 768 && sizeof(tagCPDGammaTable) == 1536);
static_assert(offsetof(tagCPAImageEffectParams, DLLColorTable) == 10);
static_assert(offsetof(tagCPAImageEffectParams, pContTbl) == 16);
static_assert(offsetof(tagCPAImageEffectParams, sharpness0) == 24);
static_assert(offsetof(tagCPAImageEffectParams, gamma) == 42);
static_assert(offsetof(tagCPAImageEffectParams, printMode) == 44);
static_assert(offsetof(tagCPAImageEffectParams, pGammaTbl) == 48);
static_assert(offsetof(tagCPAImageEffectParams, overcoatMode) == 56);
static_assert(offsetof(tagCPAImageEffectParams, pGammaTbl1) == 64);
static_assert(offsetof(tagCPAImageEffectParams, pGammaTbl4) == 88);
static_assert(sizeof(tagCPAImageEffectParams) == 96);

// The last three entries are {0, 0}, a size that no band with pixels can have.
const PaperSize kPaperSize[16] = {
    {1864, 1228}, {1864, 2730}, {1568, 1076}, {1568, 2128}, {1864, 2422}, {1568, 2190},
    {1864, 1218}, {1864, 2454}, {1864, 1028}, {1864, 1076}, {1864, 1346}, {1864, 2564},
    {1864, 1820}, {0, 0},       {0, 0},       {0, 0},
};

bool IsRectEmpty(const Rect* rect)
{
    // Null counts as empty, so callers need no null test of their own.
    return rect == nullptr || rect->top >= rect->bottom || rect->right <= rect->left;
}

bool CheckBandImageParams(const tagCPDBandImageParams* band)
{
    if (band == nullptr || band->baseAddr == nullptr || band->rowBytes == 0 || IsRectEmpty(&band->rect))
        return false;
    // Rows shorter than the stated width would make every reader run past the caller's storage.
    if (band->rowBytes == INT64_MIN)
        return false;
    int64_t magnitude = band->rowBytes < 0 ? -band->rowBytes : band->rowBytes;
    // The sign gives only the row direction, so the magnitude is compared: a width of 1864 needs
    // 5592 bytes, and -5592 passes while 5591 fails.
    return magnitude >= (int64_t(band->rect.right) - band->rect.left) * 3;
}

bool CheckCPAImageEffectParams(const tagCPAImageEffectParams* p)
{
    auto modeOk = [](int16_t v) { return v == -1 || (v >= 257 && v <= 261); };
    if (p == nullptr || p->ver < 102)
        return false;
    if (p->DLLColorTable != -1 && p->DLLColorTable != 0)
        return false;
    if (p->sharpness0 < -1 || p->sharpness0 > 9)
        return false;
    if (!modeOk(p->gamma))
        return false;
    // printMode is looked at only from version 103 on; a version 102 record passes whatever it
    // holds there.
    return p->ver < 103 || modeOk(p->printMode);
}

void CopyBipToBipWin(tagCPDBandImageParamsWin* win, const tagCPDBandImageParams* band)
{
    win->baseAddr = band->baseAddr;
    // The sign flips because the inner form subtracts stride to reach the next row: rowBytes 5592
    // becomes -5592, which puts the top row at baseAddr and the next one 5592 bytes above it.
    win->stride = -band->rowBytes;
    win->rect = {band->rect.left, band->rect.top, band->rect.right, band->rect.bottom};
}

int16_t GetDLLError_CImageFilter(int32_t code)
{
    switch (code) {
    case kFilterSuccess: return kPixavonSuccess;
    case kFilterBadParameter: return kPixavonBadParameter;
    case kFilterOutOfMemory: return kPixavonOutOfMemory;
    // Any code without a case of its own becomes the general failure.
    default: return kPixavonFailure;
    }
}

bool EqualPoint(Point a, Point b)
{
    return a.h == b.h && a.v == b.v;
}
