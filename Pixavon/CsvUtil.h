// Reading of the CSV parameter files: tokens, numbers and the image-effect parameter file.
#pragma once

#include "Pixavon/ImageEffect70.h"

#include <cstdint>
#include <functional>

// Splits at runs of " ,\t\n"; empty fields vanish.
class CsvTokens {
public:
    explicit CsvTokens(const char* line) : m_pos(line) {}
    // The next token as a NUL-terminated copy, or null at the end of the line.
    const char* next();

private:
    const char* m_pos;
    char m_token[4096];
};

// Base 10 with optional sign and leading white space; what follows the number is ignored, no number reads 0.
int64_t csvInteger(const char* token);
// Decimal or exponent notation, independent of the process locale.
double csvReal(const char* token);

bool int2WORD(int32_t value, uint16_t* out);
bool AnalyzeCSV(const char* line, int n, int64_t* out);
bool AnalyzeCSV_dbl(const char* line, int n, double* out);

enum : int {
    kIE70LoadOk = 0,
    kIE70LoadMissingArgument = 1,
    kIE70LoadNotOpenable = 3,
    kIE70LoadMalformed = 4,
};
int LoadFile_IE70Params(const char* path, tagImageEffectParam70* record);

// The frame every parameter file shares: 2 header lines, then 2,730 rows, each led by a label; the
// tokens after the label go to readRow(tokens, row, record), which says whether the row held all it
// must. Results as LoadFile_IE70Params; a missing record is a missing argument.
int LoadParamFileRows(const char* path, const std::function<bool(CsvTokens& tokens, int row)>& readRow);

template <class Record>
int LoadParamFile(const char* path, Record* record, bool (*readRow)(CsvTokens& tokens, int row, Record* record))
{
    if (record == nullptr)
        return kIE70LoadMissingArgument;
    return LoadParamFileRows(path, [&](CsvTokens& tokens, int row) { return readRow(tokens, row, record); });
}
