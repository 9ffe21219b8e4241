// Panorama slices and seam blending.
//
// Slice j starts at panorama row j x (max - overlap) and has max rows, the last one the rest, so that
// neighbours share `overlap` rows. At a seam, overlap row k of a slice's side (0: the upper slice's
// bottom rows, 1: the lower slice's top rows) becomes, per sample c of white level W[c],
//     s' = W[c] + trunc((s - W[c]) x B(s, k, c, side) x E[c]),   clamped to 0..65,535,
// (a change that is no number, from a damaged table, leaves s as it is),
// with B the base coefficient interpolated between the two base levels around s, and E[c] the
// extension factor interpolated trilinearly in the grid of extension levels around the pixel's three
// samples (each step a + (b - a) x t).
#include "Pixavon/PanoramaFilter.h"

#include "Pixavon/ImageEffectPano.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr int kBaseLevels = 16, kExtLevels = 17;

tagCPDBandImageParamsWin winBand(const CPanoramaFilter::PanoramaImageData& r)
{
    return tagCPDBandImageParamsWin{r.data, r.stride, tagRECT{0, 0, int64_t(r.width), int64_t(r.height)}};
}

} // namespace

CPanoramaFilter::~CPanoramaFilter()
{
    DeleteData();
}

uint32_t CPanoramaFilter::u32(size_t offset) const
{
    const uint8_t* p = m_table + offset;
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

double CPanoramaFilter::real(size_t offset) const
{
    uint64_t bits = 0;
    for (int i = 7; i >= 0; --i)
        bits = bits << 8 | m_table[offset + i];
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

int CPanoramaFilter::GetSplitSize(int64_t, int64_t height, std::vector<int64_t>* sizes) const
{
    if (sizes != nullptr)
        sizes->clear();
    // A slice no taller than the overlap would never move on.
    if (m_maxHeight <= m_overlap)
        return 0;
    std::vector<int64_t> heights;
    for (int64_t rest = height; rest > 0;) {
        if (rest > m_maxHeight) {
            heights.push_back(m_maxHeight);
            rest -= m_maxHeight - m_overlap;
        } else {
            heights.push_back(rest);
            rest = 0;
        }
    }
    if (heights.size() < 2)
        return 0;
    if (sizes != nullptr)
        *sizes = heights;
    return int(heights.size());
}

int CPanoramaFilter::SplitImage(const tagCPDBandImageParamsWin* band8)
{
    Delete8bitData(-1);
    const int64_t width = bandWidth(*band8), height = bandHeight(*band8);
    std::vector<int64_t> heights;
    if (GetSplitSize(width, height, &heights) == 0)
        return 0;
    const int64_t step = absStride(*band8);
    int64_t start = 0;
    for (int64_t rows : heights) {
        const size_t bytes = size_t(rows * step);
        auto* data = static_cast<uint8_t*>(std::malloc(bytes == 0 ? 1 : bytes));
        if (data == nullptr) {
            Delete8bitData(-1);
            return -1;
        }
        // Top-down storage (negative stride) holds the slice from its start row on; bottom-up storage
        // holds it counted back from the end.
        const uint8_t* from = band8->stride < 0 ? band8->baseAddr + start * step
                                                : band8->baseAddr + (height - start - rows) * step;
        std::memcpy(data, from, bytes);
        PanoramaImageData r;
        r.data = data;
        r.size = bytes;
        r.stride = band8->stride;
        r.width = uint64_t(width);
        r.height = uint64_t(rows);
        m_list8.push_back(r);
        start += rows - m_overlap;
    }
    return int(m_list8.size());
}

int CPanoramaFilter::Convert8to16(const std::vector<std::string>& gammaPaths)
{
    Delete16bitData(-1);
    tagImageEffectParamPano table;
    std::memset(&table, 0, sizeof table);
    for (size_t i = 0; i < m_list8.size(); ++i) {
        if (i < gammaPaths.size() && !CImageEffectPano::ReadParamFile(gammaPaths[i].c_str(), &table)) {
            Delete16bitData(-1);
            return kPixavonFailure;
        }
        PanoramaImageData& slice8 = m_list8[i];
        PanoramaImageData r;
        const int64_t stride = int64_t(slice8.width) * 6;
        r.size = uint64_t(stride) * slice8.height;
        r.data = static_cast<uint8_t*>(std::malloc(r.size == 0 ? 1 : r.size));
        if (r.data == nullptr) {
            Delete16bitData(-1);
            return kPixavonOutOfMemory;
        }
        r.stride = slice8.stride < 0 ? -stride : stride;
        r.width = slice8.width;
        r.height = slice8.height;
        for (int k = 0; k < 3; ++k)
            r.white[k] = table.gammaTbl[k][255];
        const tagCPDBandImageParamsWin b8 = winBand(slice8);
        tagCPDBandImageParamsWin b16 = winBand(r);
        (void)CImageEffectPano::DoGamma(&b8, &b16, &table);
        std::free(slice8.data);
        slice8.data = nullptr;
        m_list16.push_back(r);
    }
    return kPixavonSuccess;
}

int CPanoramaFilter::ReadPanoramaTable(const char* path)
{
    FILE* f = path != nullptr ? std::fopen(path, "rb") : nullptr;
    if (f == nullptr)
        return kPixavonFailure;
    // The size and the header are checked before the table in use goes, so that a short file keeps it
    // and two tables are never held at once.
    struct stat st;
    uint8_t header[kBaseCoefOffset];
    const bool usable = ::fstat(::fileno(f), &st) == 0 && uint64_t(st.st_size) >= kSeamTableBytes &&
                        std::fread(header, 1, sizeof header, f) == sizeof header;
    // One extension level has no grid cell to interpolate in: the lookup would read before the table.
    const uint32_t extLevels = uint32_t(header[kExtLevelsCountOffset]) | uint32_t(header[kExtLevelsCountOffset + 1]) << 8 |
                               uint32_t(header[kExtLevelsCountOffset + 2]) << 16 |
                               uint32_t(header[kExtLevelsCountOffset + 3]) << 24;
    if (!usable || extLevels == 1) {
        std::fclose(f);
        return kPixavonFailure;
    }
    delete[] m_table;
    m_table = new (std::nothrow) uint8_t[kSeamTableBytes];
    if (m_table == nullptr) {
        std::fclose(f);
        return kPixavonOutOfMemory;
    }
    std::memcpy(m_table, header, sizeof header);
    const size_t rest = kSeamTableBytes - sizeof header;
    const bool complete = std::fread(m_table + sizeof header, 1, rest, f) == rest;
    std::fclose(f);
    if (!complete) {
        delete[] m_table;
        m_table = nullptr;
        return kPixavonFailure;
    }
    return kPixavonSuccess;
}

double CPanoramaFilter::CalcBaseCoef(uint16_t v, int k, int c, int side) const
{
    if (m_table == nullptr || k > m_overlap || c >= 3 || c < 0 || side >= 2 || side < 0 || k < 0)
        return 1.0;
    const uint32_t count = u32(0);
    if (count == 0)
        return 1.0;
    const int n = int(std::min<uint32_t>(count, kBaseLevels));
    auto level = [&](int i) { return int32_t(u32(kBaseLevelsOffset + size_t(c * kBaseLevels + i) * 4) & 0xFFFF); };
    auto node = [&](int i) {
        return real(kBaseCoefOffset + ((size_t(i * 2 + side) * 3 + size_t(c)) * 600 + size_t(k)) * 8);
    };
    for (int i = 0; i < n; ++i) {
        const int32_t L = level(i);
        if (L == v)
            return node(i);
        if (L < v) {
            if (i == 0)
                return node(0);
            const double upper = node(i - 1), lower = node(i);
            return (upper - lower) * double(v - L) / double(level(i - 1) - L) + lower;
        }
    }
    return node(n - 1);
}

void CPanoramaFilter::CalcExtentionCoef(const uint16_t pixel[3], int k, double E[3]) const
{
    if (m_table == nullptr || k > m_overlap || k < 0)
        return;
    const uint32_t count = u32(kExtLevelsCountOffset);
    if (count == 0) {
        E[0] = E[1] = E[2] = 1.0;
        return;
    }
    const int n = int(std::min<uint32_t>(count, kExtLevels));
    int g[3];
    double t[3];
    for (int c = 0; c < 3; ++c) {
        auto level = [&](int i) { return int32_t(u32(kExtLevelsOffset + size_t(c * kExtLevels + i) * 4) & 0xFFFF); };
        const int32_t v = pixel[c];
        int lower = 0, upper = 0;
        for (int i = 0; i < n; ++i) {
            const int32_t X = level(i);
            if (X == v) {
                lower = upper = i;
                break;
            }
            if (X > v) {
                upper = i;
                break;
            }
            lower = upper = i;
        }
        if (lower == upper) {
            g[c] = lower == n - 1 ? lower - 1 : lower;
            t[c] = lower == n - 1 ? 1.0 : 0.0;
        } else {
            g[c] = lower;
            t[c] = double(v - level(lower)) / double(level(upper) - level(lower));
        }
    }
    for (int s = 0; s < 3; ++s) {
        auto N = [&](int d0, int d1, int d2) {
            const size_t cell = (size_t(g[2] + d2) * kExtLevels + size_t(g[1] + d1)) * kExtLevels + size_t(g[0] + d0);
            return real(kExtCoefOffset + ((cell * 3 + size_t(s)) * 600 + size_t(k)) * 8);
        };
        auto lerp = [](double a, double b, double f) { return a + (b - a) * f; };
        double e[2];
        for (int d2 = 0; d2 < 2; ++d2) {
            const double a = lerp(N(0, 0, d2), N(1, 0, d2), t[0]);
            const double b = lerp(N(0, 1, d2), N(1, 1, d2), t[0]);
            e[d2] = lerp(a, b, t[1]);
        }
        const double r = lerp(e[0], e[1], t[2]);
        E[s] = r < 0.0 ? 0.0 : r;
    }
}

void CPanoramaFilter::blend(const PanoramaImageData& slice, int64_t firstRow, int side)
{
    const tagCPDBandImageParamsWin band = winBand(slice);
    for (int k = 0; k < m_overlap; ++k) {
        const int64_t y = firstRow + k;
        if (y < 0 || y >= int64_t(slice.height))
            continue;
        auto* px = reinterpret_cast<uint16_t*>(bandRow(band, y));
        for (uint64_t x = 0; x < slice.width; ++x, px += 3) {
            double E[3] = {1.0, 1.0, 1.0};
            CalcExtentionCoef(px, k, E);
            uint16_t out[3];
            for (int c = 0; c < 3; ++c) {
                const double b = CalcBaseCoef(px[c], k, c, side);
                const int32_t white = slice.white[c];
                double change = (double(int32_t(px[c]) - white) * b) * E[c];
                // A coefficient that is no number (a damaged table) has no change to give: the sample stays.
                if (std::isnan(change)) {
                    out[c] = px[c];
                    continue;
                }
                change = std::clamp(std::trunc(change), -2147483648.0, 2147483647.0);
                // The sum is clamped to what a sample holds, never wrapped.
                out[c] = uint16_t(std::clamp<int64_t>(int64_t(white) + int64_t(change), 0, 65535));
            }
            std::memcpy(px, out, sizeof out);
        }
    }
}

int CPanoramaFilter::DoFilter(const std::vector<std::string>& seamPaths)
{
    const size_t n = m_list16.size();
    for (size_t s = 0; s < n; ++s) {
        const PanoramaImageData& slice = m_list16[s];
        if (s + 1 < n) {
            if (s < seamPaths.size()) {
                const int r = ReadPanoramaTable(seamPaths[s].c_str());
                if (r != kPixavonSuccess)
                    return r;
            }
            blend(slice, int64_t(slice.height) - m_overlap, 0);
        }
        if (s > 0)
            blend(slice, 0, 1);
    }
    delete[] m_table;
    m_table = nullptr;
    return kPixavonSuccess;
}

void CPanoramaFilter::ConvertImageData(const PanoramaImageData& record, tagCPDBandImageParams* band)
{
    band->baseAddr = record.data;
    band->rowBytes = record.stride;
    band->rect = Rect{0, 0, int16_t(record.height), int16_t(record.width)};
}

bool CPanoramaFilter::GetPanoramaImage(size_t i, tagCPDBandImageParams* band) const
{
    if (band == nullptr || i >= m_list16.size() || m_list16[i].height == 0)
        return false;
    ConvertImageData(m_list16[i], band);
    band->rowBytes = int64_t(m_list16[i].size / m_list16[i].height);
    return true;
}

namespace {

void deleteSlices(std::vector<CPanoramaFilter::PanoramaImageData>& list, int64_t i)
{
    if (i < 0) {
        for (auto& r : list)
            std::free(r.data);
        list.clear();
    } else if (size_t(i) < list.size()) {
        std::free(list[size_t(i)].data);
        list[size_t(i)].data = nullptr;
    }
}

} // namespace

void CPanoramaFilter::Delete8bitData(int64_t i)
{
    deleteSlices(m_list8, i);
}

void CPanoramaFilter::Delete16bitData(int64_t i)
{
    deleteSlices(m_list16, i);
}

void CPanoramaFilter::DeleteData()
{
    Delete8bitData(-1);
    Delete16bitData(-1);
    delete[] m_table;
    m_table = nullptr;
}
