// Neutral data files for the framework: valid in format, with no colour correction of their own.
// The printer maker's calibration files replace them for true colour.
#pragma once

#include "Pixavon/ImageEffect70.h"

#include <cstdint>
#include <string>
#include <vector>

namespace pixavon_data {

// 17 x 17 x 17 nodes whose outputs are their own grid inputs (16 x index, 255 at index 16).
std::vector<uint8_t> identityColorTable();

// The two header lines and the 2,730 data rows of a parameter file with both optional columns:
// straight gamma curves (255 - v) x 257, no state compensation, no sharpening, unit gains and
// thresholds that never refuse the reverse-skip ribbon. Lines carry no line feed.
std::vector<std::string> neutralParamLines();

// The lines of a parameter file that reads back as record (every real written to round-trip, including
// infinities, NaNs and subnormals; the two optional columns present), for tests and benchmarks.
std::vector<std::string> paramLines(const tagImageEffectParam70& record);

bool writeFile(const std::string& path, const std::string& bytes);
std::string joinLines(const std::vector<std::string>& lines);

// The files of the CP-D80 road into folder (which must exist): "CP80D_COL.lut", "CP80D_01.csv" to "CP80D_04.csv".
bool writeNeutralCP80Files(const std::string& folder, std::string* failed);
// The CP-D70 road: "CP70D_COL.lut", "CP70_01.csv", "CP70_02.csv". Their speed thresholds are 0, so the
// print-speed judgement always keeps the first file.
bool writeNeutralCP70Files(const std::string& folder, std::string* failed);
// The CP-K60 road: "CP60D_COL.lut", "CP60_01.csv", "CP60_03.csv", with both optional columns.
bool writeNeutralCP60Files(const std::string& folder, std::string* failed);

// The CP-D90 panorama road: "CP90D_COL.lut", the slice gamma files "CP90_3_1.csv" and "CP90_3_2.csv"
// (straight curves, as above) and the seam tables "CP90PAN01.dat" and "CP90PAN02.dat": all zeros, so no
// base or extension levels and blending leaves every sample as it is, written as sparse files.
inline constexpr uint64_t kNeutralSeamTableBytes = 71208416;
std::vector<std::string> neutralSliceGammaLines();
// A file of size zero bytes that takes no disk space where the file system allows holes.
bool writeZeroFile(const std::string& path, uint64_t size);
bool writeNeutralCP90Files(const std::string& folder, std::string* failed);

} // namespace pixavon_data
