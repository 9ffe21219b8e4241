/*
 * Reads parameter files as text: two skipped lines, then 2,730 rows of a label and values.
 * LoadParamFileRows runs the loop and hands each row's remaining tokens to a callback; readRow
 * stores them in the record, which LoadFile_IE70Params then checks. CsvTokens splits the lines
 * here and for the AnalyzeCSV functions.
 */
#include "Pixavon/CsvUtil.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale.h>

namespace {

constexpr const char* kSeparators = " ,\t\n";
constexpr int kLineBuffer = 4096;
constexpr int kDataRows = 2730;

locale_t cLocale()
{
    // Created on first use and kept for the life of the process, so callers must not free it.
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", locale_t(0));
    return locale;
}

} // namespace

const char* CsvTokens::next()
{
    // A run of separators counts as one, so empty fields vanish: "1,,2" gives two tokens, not
    // three.
    m_pos += std::strspn(m_pos, kSeparators);
    size_t n = std::strcspn(m_pos, kSeparators);
    if (n == 0)
        return nullptr;
    if (n >= sizeof m_token)
        n = sizeof m_token - 1;
    std::memcpy(m_token, m_pos, n);
    m_token[n] = '\0';
    // Measured again because n may have been cut to the buffer; otherwise the tail of a long token
    // would come back as the next one.
    m_pos += std::strcspn(m_pos, kSeparators);
    // The next call overwrites this buffer, so convert or copy the token first.
    return m_token;
}

// Text that is no number reads as 0 and is not reported.
int64_t csvInteger(const char* token)
{
    return std::strtoll(token, nullptr, 10);
}

double csvReal(const char* token)
{
    locale_t c = cLocale();
    // Under a locale with a decimal comma, plain strtod would read "0.5" as 0.
    return c != locale_t(0) ? strtod_l(token, nullptr, c) : std::strtod(token, nullptr);
}

// Clamps to the 16-bit range and returns false when it had to: 70000 stores 65535.
bool int2WORD(int32_t value, uint16_t* out)
{
    if (value > 65535) {
        *out = 65535;
        return false;
    }
    if (value < 0) {
        *out = 0;
        return false;
    }
    *out = uint16_t(value);
    return true;
}

namespace {

// Values before a missing token are already in out when this returns false; tokens beyond n are
// ignored.
template <class T>
bool analyze(const char* line, int n, T* out, T (*read)(const char*))
{
    CsvTokens tokens(line);
    for (int i = 0; i < n; ++i) {
        const char* t = tokens.next();
        if (t == nullptr)
            return false;
        out[i] = read(t);
    }
    return true;
}

} // namespace

bool AnalyzeCSV(const char* line, int n, int64_t* out)
{
    return analyze(line, n, out, csvInteger);
}

bool AnalyzeCSV_dbl(const char* line, int n, double* out)
{
    return analyze(line, n, out, csvReal);
}

namespace {

// One data row into the record; false when a token of its groups is missing.
bool readRow(CsvTokens& tokens, int row, tagImageEffectParam70* p)
{
    // Once a token is missing this stays false, and the row's remaining values are stored as 0.
    bool complete = true;
    auto integer = [&]() -> int64_t {
        const char* t = complete ? tokens.next() : nullptr;
        complete = t != nullptr;
        return complete ? csvInteger(t) : 0;
    };
    auto real = [&]() -> double {
        const char* t = complete ? tokens.next() : nullptr;
        complete = t != nullptr;
        return complete ? csvReal(t) : 0.0;
    };

    // The order of these groups is the column order of the file, and a group takes no column after
    // its last row. Row 100 has twelve values, row 300 only these three.
    for (int k = 0; k < 3; ++k)
        p->lineOffset[k][row] = integer();
    if (row < 256) {
        for (int k = 0; k < 3; ++k)
            int2WORD(int32_t(integer()), &p->gammaTbl[k][row]);
        p->fccLevelTbl[row] = real();
    }
    if (row < 128) {
        p->ttdStateGainPos[row] = real();
        p->ttdStateGainNeg[row] = real();
        p->ttdCorrPos[row] = real();
        p->ttdCorrNeg[row] = real();
    }
    if (row < 11) {
        p->ttdLineCoefPos[row] = real();
        p->ttdLineCoefNeg[row] = real();
    }
    if (row < 4)
        p->htdCoef[row] = real();
    if (row < 3)
        p->speedThreshold[row] = integer();
    if (row < 5)
        p->fccCoef[row] = real();
    // Eight values to a line of the matrix: row 19 fills [2][3].
    if (row < 72)
        p->sharpCoef[row / 8][row % 8] = real();
    if (row < 101)
        p->endFactor[row] = real();
    // Either flag consumes this column, because it stands before the ribbon column; skipping it
    // would put its values into ribbonLevel.
    if ((p->flags & (kIE70ReadRollerMark | kIE70ReadRibbonLevel)) && row < 13)
        p->rollerMark[row] = integer();
    if ((p->flags & kIE70ReadRibbonLevel) && row < 76)
        p->ribbonLevel[row] = integer();
    return complete;
}

} // namespace

int LoadParamFileRows(const char* path, const std::function<bool(CsvTokens& tokens, int row)>& readRow)
{
    if (path == nullptr)
        return kIE70LoadMissingArgument;
    if (*path == '\0')
        return kIE70LoadNotOpenable;
    FILE* f = std::fopen(path, "r");
    if (f == nullptr)
        return kIE70LoadNotOpenable;
    int result = kIE70LoadOk;
    char line[kLineBuffer];
    for (int i = 0; i < 2 && result == kIE70LoadOk; ++i)
        if (std::fgets(line, sizeof line, f) == nullptr)
            result = kIE70LoadMalformed;
    // Fewer rows than this are malformed, while lines after the last row are never read.
    for (int row = 0; row < kDataRows && result == kIE70LoadOk; ++row) {
        if (std::fgets(line, sizeof line, f) == nullptr) {
            result = kIE70LoadMalformed;
            break;
        }
        CsvTokens tokens(line);
        if (tokens.next() == nullptr || !readRow(tokens, row))  // the label, then the row's groups
            result = kIE70LoadMalformed;
    }
    std::fclose(f);
    return result;
}

int LoadFile_IE70Params(const char* path, tagImageEffectParam70* record)
{
    // The check below runs on the filled record, so a malformed result can leave new values in it.
    const int result = LoadParamFile(path, record, readRow);
    if (result != kIE70LoadOk)
        return result;
    // The divisors of the gain; NaN fails as well.
    if (!(record->fccCoef[0] >= 1.0) || !(record->fccCoef[1] >= 1.0))
        return kIE70LoadMalformed;
    return kIE70LoadOk;
}
