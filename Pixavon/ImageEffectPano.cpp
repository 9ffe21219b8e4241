// Slice gamma files and the 8-to-16-bit step of the panorama road.
#include "Pixavon/ImageEffectPano.h"

#include "Pixavon/CsvUtil.h"

#include <cstdio>

namespace {

constexpr int kLineBuffer = 4096;
constexpr int kDataRows = 2730;

int readTable(FILE* f, tagImageEffectParamPano* record)
{
    char line[kLineBuffer];
    for (int i = 0; i < 2; ++i)
        if (std::fgets(line, sizeof line, f) == nullptr)
            return kIE70LoadMalformed;
    for (int row = 0; row < kDataRows; ++row) {
        if (std::fgets(line, sizeof line, f) == nullptr)
            return kIE70LoadMalformed;
        CsvTokens tokens(line);
        if (tokens.next() == nullptr)
            return kIE70LoadMalformed;
        for (int k = 0; row < 256 && k < 3; ++k) {
            const char* t = tokens.next();
            if (t == nullptr)
                return kIE70LoadMalformed;
            int2WORD(int32_t(csvInteger(t)), &record->gammaTbl[k][row]);
        }
    }
    return kIE70LoadOk;
}

} // namespace

int LoadFile_IE70Params(const char* path, tagImageEffectParamPano* record)
{
    if (path == nullptr || record == nullptr)
        return kIE70LoadMissingArgument;
    if (*path == '\0')
        return kIE70LoadNotOpenable;
    FILE* f = std::fopen(path, "r");
    if (f == nullptr)
        return kIE70LoadNotOpenable;
    const int result = readTable(f, record);
    std::fclose(f);
    return result;
}

bool CImageEffectPano::ReadParamFile(const char* path, tagImageEffectParamPano* table)
{
    return LoadFile_IE70Params(path, table) == kIE70LoadOk;
}

bool CImageEffectPano::DoGamma(const tagCPDBandImageParamsWin* band8, tagCPDBandImageParamsWin* band16,
                               const tagImageEffectParamPano* table)
{
    const int64_t w = bandWidth(*band8), h = bandHeight(*band8);
    if (w < 1 || h < 1 || band8->stride == 0)
        return false;
    const uint8_t* src = band8->baseAddr;
    uint8_t* dst = band16->baseAddr;
    for (int64_t y = 0; y < h; ++y, src += absStride(*band8), dst += absStride(*band16)) {
        const uint8_t* s = src;
        uint16_t* d = reinterpret_cast<uint16_t*>(dst);
        for (int64_t x = 0; x < w; ++x, s += 3, d += 3) {
            d[0] = table->gammaTbl[0][s[2]];
            d[1] = table->gammaTbl[1][s[1]];
            d[2] = table->gammaTbl[2][s[0]];
        }
    }
    return true;
}
