/*
 * Builds a colour table and parameter text in memory and writes them as the data files of three
 * printer roads. The three public writers differ only in the file names they pass to
 * writeModelFiles, which generates the contents once and writes them in turn. paramLines produces
 * the same row layout from an existing record, so its row limits and column order have to stay in
 * step with neutralParamLines.
 */
#include "Pixavon/tools/NeutralData.h"

#include <algorithm>
#include <initializer_list>
#include <cstdio>
#include <sstream>

namespace pixavon_data {

namespace {

constexpr int kNodes = 17;
constexpr int kDataRows = 2730;

// One set of 19 ribbon levels: column bounds, row bound, then per area a threshold above every
// 16-bit sample and counts that a count of 0 never reaches.
constexpr int64_t kRibbonSet[19] = {621, 1243, 614, 65536, 1, 1, 1, 65536, 1, 1, 1, 65536, 1, 1, 1, 65536, 1, 1, 1};
constexpr double kFccCoef[5] = {1.0, 1.0, 0.0, 0.0, 0.0};
constexpr double kHtdCoef[4] = {0.5, 0.0, 0.0, 0.0};

} // namespace

std::vector<uint8_t> identityColorTable()
{
    std::vector<uint8_t> table;
    table.reserve(size_t(kNodes) * kNodes * kNodes * 3);
    // Index 16 would give 256, which wraps to 0 in a byte, hence the cap at 255.
    auto level = [](int a) { return uint8_t(std::min(16 * a, 255)); };
    for (int a2 = 0; a2 < kNodes; ++a2)
        for (int a1 = 0; a1 < kNodes; ++a1)
            for (int a0 = 0; a0 < kNodes; ++a0) {
                // The last index runs fastest, so a node starts at byte (a2 x 289 + a1 x 17 + a0)
                // x 3. For indices 1, 2 and 16 that is byte 1017, holding 16, 32 and 255.
                table.push_back(level(a2));
                table.push_back(level(a1));
                table.push_back(level(a0));
            }
    return table;
}

std::vector<std::string> neutralParamLines()
{
    std::vector<std::string> lines;
    lines.reserve(kDataRows + 2);
    lines.emplace_back("# Neutral image-effect parameters; replace with the printer maker's calibration file");
    lines.emplace_back("row,lineOffset*3,gamma*3,fccLevel,ttdState*4,ttdLine*2,htd,speed,fcc,sharp,endFactor,rollerMark,ribbonLevel");
    // Each column group stops after its own number of rows, and no empty field marks a group that
    // has ended. A field's position therefore depends on the row: row 300 is just "300,0,0,0",
    // while in row 100 the end factor directly follows the four state values. A reader must apply
    // the same limits in the same order.
    for (int row = 0; row < kDataRows; ++row) {
        std::ostringstream s;
        s << row << ",0,0,0";
        if (row < 256) {
            // Multiplying by 257 spreads 0 to 255 over the full 16 bits: row 0 gives 65535, row
            // 128 gives 32639 and row 255 gives 0.
            int gamma = (255 - row) * 257;
            s << ',' << gamma << ',' << gamma << ',' << gamma << ",1.0";
        }
        if (row < 128)
            s << ",0,0,0,0";
        if (row < 11)
            s << ",0,0";
        if (row < 4)
            s << ',' << kHtdCoef[row];
        if (row < 3)
            s << ",0";
        if (row < 5)
            s << ',' << kFccCoef[row];
        if (row < 72)
            s << ",0";
        if (row < 101)
            s << ",1.0";
        if (row < 13)
            s << ",0";
        // The 76 rows hold four copies of the 19-value set, so row 19 starts the second copy.
        if (row < 76)
            s << ',' << kRibbonSet[row % 19];
        lines.push_back(s.str());
    }
    return lines;
}

std::vector<std::string> paramLines(const tagImageEffectParam70& r)
{
    // Two header lines come first, as in the neutral file, so data row r is at index r + 2.
    std::vector<std::string> lines = {"# Image-effect parameters", "row,columns as in the neutral file"};
    auto real = [](std::string& line, double v) {
        char text[40];
        // Seventeen significant digits are enough to restore any finite double exactly. The
        // longest result, such as a negative subnormal, stays well below 40 characters.
        std::snprintf(text, sizeof text, ",%.17g", v);
        line += text;
    };
    auto integer = [](std::string& line, int64_t v) { line += "," + std::to_string(v); };
    for (int row = 0; row < kDataRows; ++row) {
        std::string s = std::to_string(row);
        for (int k = 0; k < 3; ++k)
            integer(s, r.lineOffset[k][row]);
        if (row < 256) {
            for (int k = 0; k < 3; ++k)
                integer(s, r.gammaTbl[k][row]);
            real(s, r.fccLevelTbl[row]);
        }
        if (row < 128) {
            real(s, r.ttdStateGainPos[row]);
            real(s, r.ttdStateGainNeg[row]);
            real(s, r.ttdCorrPos[row]);
            real(s, r.ttdCorrNeg[row]);
        }
        if (row < 11) {
            real(s, r.ttdLineCoefPos[row]);
            real(s, r.ttdLineCoefNeg[row]);
        }
        if (row < 4)
            real(s, r.htdCoef[row]);
        if (row < 3)
            integer(s, r.speedThreshold[row]);
        if (row < 5)
            real(s, r.fccCoef[row]);
        // The two-dimensional table is flattened with 8 values per group: row 19 writes
        // sharpCoef[2][3].
        if (row < 72)
            real(s, r.sharpCoef[row / 8][row % 8]);
        if (row < 101)
            real(s, r.endFactor[row]);
        if (row < 13)
            integer(s, r.rollerMark[row]);
        if (row < 76)
            integer(s, r.ribbonLevel[row]);
        lines.push_back(s);
    }
    return lines;
}

std::string joinLines(const std::vector<std::string>& lines)
{
    std::string text;
    // The last line gets a line feed too.
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}

bool writeFile(const std::string& path, const std::string& bytes)
{
    // Binary mode keeps the bytes as given, which the colour table needs.
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose comes first in the test so that the file is closed even after a short write. It also
    // reports data that could not be flushed. A file that fails part way is left in place.
    return std::fclose(f) == 0 && ok;
}

namespace {

// The colour table under lutName, then every parameter file under its name.
bool writeModelFiles(const std::string& folder, const char* lutName, std::initializer_list<const char*> paramNames,
                     std::string* failed)
{
    const std::vector<uint8_t> table = identityColorTable();
    const std::string params = joinLines(neutralParamLines());
    // All contents are ready before the first file is opened, and each parameter file receives the
    // same text.
    std::vector<std::pair<std::string, std::string>> files{{lutName, std::string(table.begin(), table.end())}};
    for (const char* name : paramNames)
        files.emplace_back(name, params);
    // Writing stops at the first failure; files already written stay.
    for (const auto& [name, bytes] : files)
        if (!writeFile(folder + "/" + name, bytes)) {
            if (failed != nullptr)
                *failed = folder + "/" + name;
            return false;
        }
    return true;
}

} // namespace

bool writeNeutralCP80Files(const std::string& folder, std::string* failed)
{
    return writeModelFiles(folder, "CP80D_COL.lut", {"CP80D_01.csv", "CP80D_02.csv", "CP80D_03.csv", "CP80D_04.csv"},
                           failed);
}

bool writeNeutralCP70Files(const std::string& folder, std::string* failed)
{
    return writeModelFiles(folder, "CP70D_COL.lut", {"CP70_01.csv", "CP70_02.csv"}, failed);
}

bool writeNeutralCP60Files(const std::string& folder, std::string* failed)
{
    return writeModelFiles(folder, "CP60D_COL.lut", {"CP60_01.csv", "CP60_03.csv"}, failed);
}

} // namespace pixavon_data
