/*
 * Runs the colour stages on an 8-bit band in place, in a fixed order: colour table, contrast,
 * aperture filter. A null pointer skips its stage, and each stage reads what the one before it
 * left in the same band. One contrast loop serves both the inner band form and the caller's form;
 * their wrappers only check the arguments and reduce the row distance to a positive step.
 */
#include "Pixavon/ImageFilter.h"

#include "Pixavon/ColorConv3D.h"

#include <memory>

namespace {

// Every pixel is independent, so the storage is walked from its lowest row whatever the direction.
void applyContrast(uint8_t* base, int64_t width, int64_t height, int64_t step, const tagCPDContrastTable* table)
{
    for (int64_t y = 0; y < height; ++y, base += step) {
        uint8_t* p = base;
        for (int64_t x = 0; x < width; ++x, p += 3) {
            p[0] = table->table[0][p[0]];
            p[1] = table->table[1][p[1]];
            p[2] = table->table[2][p[2]];
        }
    }
}

} // namespace

int32_t CImageFilter::DoConvert(tagCPDBandImageParamsWin* band, const uint8_t* table,
                                const tagCPDContrastTable* contrast, const tagAptParams* aperture, int16_t rotation)
{
    if (table != nullptr) {
        auto conv = std::make_unique<CColorConv3D>();
        conv->Load3DColorTable(table);
        conv->DoColorConv(band->baseAddr, tagPOINT{bandWidth(*band), bandHeight(*band)}, band->stride, 0);
    }
    if (contrast != nullptr)
        (void)DoContrast(band, contrast);
    if (aperture != nullptr) {
        CImageEffect effect;
        // A 0 from the aperture filter is reported as out of memory; by then the earlier stages
        // have already changed the band.
        if (effect.DoAptMwithParams(band, aperture, rotation) == 0)
            return kFilterOutOfMemory;
    }
    return kFilterSuccess;
}

int32_t CImageFilter::DoContrast(tagCPDBandImageParamsWin* band, const tagCPDContrastTable* table)
{
    if (band == nullptr || table == nullptr || bandWidth(*band) < 1 || bandHeight(*band) < 1 || band->stride == 0)
        return kFilterBadParameter;
    // baseAddr is the lowest row for either sign of stride, so the absolute stride reaches every
    // row.
    applyContrast(band->baseAddr, bandWidth(*band), bandHeight(*band), absStride(*band), table);
    return kFilterSuccess;
}

int DoContrast(tagCPDBandImageParams* band, const tagCPDContrastTable* table)
{
    // Here 0 means refused, the reverse of the inner codes, where 0 is success.
    if (band == nullptr || table == nullptr || IsRectEmpty(&band->rect) || band->rowBytes == 0)
        return 0;
    int64_t step = band->rowBytes < 0 ? -band->rowBytes : band->rowBytes;
    applyContrast(band->baseAddr, int64_t(band->rect.right) - band->rect.left,
                  int64_t(band->rect.bottom) - band->rect.top, step, table);
    return 1;
}
