// The panorama splitter: cuts a panorama's 8-bit work band into overlapping slices, turns each into
// 16 bits through its slice gamma table, and reshapes the rows of every seam with the coefficients of
// a seam table so that the printed sections join. One object serves one entry call and owns every
// slice and table it makes; nothing of it outlives DeleteData.
#pragma once

#include "Pixavon/ImgEffectPrmsUtility.h"

#include <cstdint>
#include <string>
#include <vector>

class CPanoramaFilter {
public:
    struct PanoramaImageData {
        uint8_t* data = nullptr;  // owned by the filter
        uint64_t size = 0;        // rows x |stride|
        int64_t stride = 0;       // of the inner band form, with the panorama band's sign
        uint64_t width = 0;
        uint64_t height = 0;
        uint16_t white[3] = {0, 0, 0};  // 16-bit slices: the gamma table's entry 255 of samples 0, 1, 2
    };

    // Seam table file: the size read, and where its parts lie (little-endian throughout).
    static constexpr size_t kSeamTableBytes = 71208416;
    static constexpr size_t kBaseLevelsOffset = 4, kExtLevelsCountOffset = 200, kExtLevelsOffset = 204;
    static constexpr size_t kBaseCoefOffset = 408, kExtCoefOffset = 461208;
    static constexpr int kOverlapRows = 600;

    CPanoramaFilter() = default;
    CPanoramaFilter(const CPanoramaFilter&) = delete;
    CPanoramaFilter& operator=(const CPanoramaFilter&) = delete;
    virtual ~CPanoramaFilter();

    void SetMaxHeight(int32_t rows) { m_maxHeight = rows; }
    // Number of slices (0 when the panorama fits one), their heights in order into sizes when given.
    int GetSplitSize(int64_t width, int64_t height, std::vector<int64_t>* sizes) const;
    // Number of 8-bit slices; 0 when the band fits one slice, -1 when a slice cannot be allocated
    // (no slice is kept either way).
    int SplitImage(const tagCPDBandImageParamsWin* band8);
    // 0, 1 (a slice gamma file could not be read) or 202; no 16-bit slice is kept after a failure.
    int Convert8to16(const std::vector<std::string>& gammaPaths);
    // 0, 1 (a seam table missing or short) or 202.
    int DoFilter(const std::vector<std::string>& seamPaths);
    // 0 (the table replaced), 1 (not openable, short, or a single extension level, for which the
    // lookup has no cell: the table in use is kept; a read failing part-way leaves none), 202.
    // Only one table is ever held.
    int ReadPanoramaTable(const char* path);

    void CalcExtentionCoef(const uint16_t pixel[3], int row, double factors[3]) const;
    double CalcBaseCoef(uint16_t value, int row, int sample, int side) const;

    size_t GetPanoramaImageDataListSize() const { return m_list16.size(); }
    PanoramaImageData GetPanoramaImageData(size_t i) const { return m_list16.at(i); }
    static void ConvertImageData(const PanoramaImageData& record, tagCPDBandImageParams* band);
    bool GetPanoramaImage(size_t i, tagCPDBandImageParams* band) const;

    // Free slice i's buffer (its record stays); i < 0: free all and empty the list.
    void Delete8bitData(int64_t i);
    void Delete16bitData(int64_t i);
    void DeleteData();

private:
    uint32_t u32(size_t offset) const;
    double real(size_t offset) const;
    void blend(const PanoramaImageData& slice, int64_t firstRow, int side);

    int32_t m_overlap = kOverlapRows;
    int32_t m_maxHeight = 2428;
    uint8_t* m_table = nullptr;
    std::vector<PanoramaImageData> m_list8;
    std::vector<PanoramaImageData> m_list16;
};
