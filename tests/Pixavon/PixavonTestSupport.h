#pragma once

#include "Pixavon/ImageEffect70.h"
#include "Pixavon/ImgEffectPrmsUtility.h"
#include "Pixavon/tools/NeutralData.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace pixavon_test {

class TempDir {
public:
    TempDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "pixavon-test-XXXXXX").string();
        path_ = mkdtemp(pattern.data());
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Points the framework at folder for the life of the object.
class ScopedDataDir {
public:
    explicit ScopedDataDir(const std::string& folder)
    {
        if (const char* old = std::getenv("PIXAVON_DATA_DIR"))
            old_ = old;
        setenv("PIXAVON_DATA_DIR", folder.c_str(), 1);
    }
    ~ScopedDataDir()
    {
        if (old_)
            setenv("PIXAVON_DATA_DIR", old_->c_str(), 1);
        else
            unsetenv("PIXAVON_DATA_DIR");
    }

private:
    std::optional<std::string> old_;
};

// Coefficients under which the line pipeline hands every sample through unchanged.
inline std::unique_ptr<tagImageEffectParam70> passThroughRecord()
{
    auto r = std::make_unique<tagImageEffectParam70>();
    for (int k = 0; k < 3; ++k)
        for (int i = 0; i < 256; ++i)
            r->gammaTbl[k][i] = uint16_t((255 - i) * 257);
    for (double& v : r->fccLevelTbl)
        v = 1.0;
    for (double& v : r->endFactor)
        v = 1.0;
    r->fccCoef[0] = r->fccCoef[1] = 1.0;
    r->htdCoef[0] = 0.5;
    return r;
}

// A 16-bit band stored top-down (negative stride) or bottom-up.
struct Band16 {
    Band16(int64_t width, int64_t height, bool topDown = true)
        : samples(size_t(width * height * 3)),
          band{reinterpret_cast<uint8_t*>(samples.data()), (topDown ? -6 : 6) * width, {0, 0, width, height}}
    {
    }
    uint16_t* px(int64_t x, int64_t y) { return reinterpret_cast<uint16_t*>(bandRow(band, y)) + x * 3; }
    std::vector<uint16_t> topDownSamples()
    {
        std::vector<uint16_t> v;
        for (int64_t y = 0; y < bandHeight(band); ++y)
            v.insert(v.end(), px(0, y), px(0, y) + bandWidth(band) * 3);
        return v;
    }
    std::vector<uint16_t> samples;
    tagCPDBandImageParamsWin band;
};

// An 8-bit band stored top-down.
struct Band8 {
    Band8(int64_t width, int64_t height, uint8_t fill = 0)
        : bytes(size_t(width * height * 3), fill), band{bytes.data(), -3 * width, {0, 0, width, height}}
    {
    }
    uint8_t* px(int64_t x, int64_t y) { return bandRow(band, y) + x * 3; }
    std::vector<uint8_t> bytes;
    tagCPDBandImageParamsWin band;
};

// Effect settings of version ver: no colour table, sharpness 4, no gamma change.
inline tagCPAImageEffectParams effectParams(uint64_t ver, int16_t printMode = 257)
{
    tagCPAImageEffectParams p{};
    p.ver = ver;
    p.DLLColorTable = -1;
    p.sharpness0 = 4;
    p.gamma = -1;
    p.printMode = printMode;
    return p;
}

// A caller's 8-bit RGB page stored top-down, mid-grey unless painted.
struct Page {
    Page(int width, int height, std::function<void(int x, int y, uint8_t* rgb)> paint = nullptr)
        : rgb(size_t(width * height * 3), 128), band{rgb.data(), width * 3, {0, 0, int16_t(height), int16_t(width)}}
    {
        if (paint)
            for (int y = 0; y < height; ++y)
                for (int x = 0; x < width; ++x)
                    paint(x, y, &rgb[size_t((y * width + x) * 3)]);
    }
    std::vector<uint8_t> rgb;
    tagCPDBandImageParams band;
};

// Print data of three planes of big-endian samples, plane bytes apart; filled with 0xAA before a call.
struct PrintData {
    explicit PrintData(size_t planeBytes) : out(3 * planeBytes, 0xAA), plane(planeBytes) {}
    // Sample k of pixel index i.
    uint16_t sample(int k, size_t i) const { return uint16_t(out[k * plane + 2 * i] << 8 | out[k * plane + 2 * i + 1]); }
    bool all(uint8_t v) const { return std::all_of(out.begin(), out.end(), [v](uint8_t b) { return b == v; }); }
    bool allZero() const { return all(0); }
    std::vector<uint8_t> out;
    size_t plane;
};

// Line index of data row r in a parameter file's lines.
inline size_t dataLine(int row) { return size_t(row) + 2; }

// Replaces token index (0 = the row label) of a comma-separated line.
inline void setToken(std::string& line, size_t index, const std::string& value)
{
    std::vector<std::string> tokens;
    std::stringstream s(line);
    for (std::string t; std::getline(s, t, ',');)
        tokens.push_back(t);
    tokens.at(index) = value;
    line.clear();
    for (size_t i = 0; i < tokens.size(); ++i)
        line += (i ? "," : "") + tokens[i];
}

inline size_t tokenCount(const std::string& line)
{
    return size_t(std::count(line.begin(), line.end(), ',')) + 1;
}

// Neutral parameter lines whose gamma tables map every input to value.
inline std::vector<std::string> constantGammaLines(int value)
{
    std::vector<std::string> lines = pixavon_data::neutralParamLines();
    for (int row = 0; row < 256; ++row)
        for (size_t t = 4; t <= 6; ++t)
            setToken(lines[dataLine(row)], t, std::to_string(value));
    return lines;
}

inline void writeLines(const std::string& path, const std::vector<std::string>& lines)
{
    pixavon_data::writeFile(path, pixavon_data::joinLines(lines));
}

} // namespace pixavon_test
