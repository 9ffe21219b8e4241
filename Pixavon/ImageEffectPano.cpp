// Slice gamma files and the 8-to-16-bit step of the panorama road.
#include "Pixavon/ImageEffectPano.h"

#include "Pixavon/CsvUtil.h"

namespace {

// Rows 0 to 255 carry the three tables' entries after the label; later rows need only their label.
bool readRow(CsvTokens& tokens, int row, tagImageEffectParamPano* record)
{
    for (int k = 0; row < 256 && k < 3; ++k) {
        const char* t = tokens.next();
        if (t == nullptr)
            return false;
        int2WORD(int32_t(csvInteger(t)), &record->gammaTbl[k][row]);
    }
    return true;
}

} // namespace

int LoadFile_IE70Params(const char* path, tagImageEffectParamPano* record)
{
    return LoadParamFile(path, record, readRow);
}

bool CImageEffectPano::ReadParamFile(const char* path, tagImageEffectParamPano* table)
{
    return LoadFile_IE70Params(path, table) == kIE70LoadOk;
}

bool CImageEffectPano::DoGamma(const tagCPDBandImageParamsWin* band8, tagCPDBandImageParamsWin* band16,
                               const tagImageEffectParamPano* table)
{
    return GammaBand8To16(band8, band16, table->gammaTbl);
}
