// The framework's CP-D90 panorama road: its data files (the slice gamma files, the seam tables, the
// colour table) and its entry with fuzzed sizes, bands and effect settings. The entry's sizing call
// gives sections that cover the panorama, and a call that breaks its contract is refused before it
// writes anything. The stages run on narrow bands (a full-size panorama takes seconds to convert):
// the split, the 16-bit slices and the seam blending with fuzzed files, and the seam table's lookups.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "Pixavon/ColorConv3D.h"
#include "Pixavon/CsvUtil.h"
#include "Pixavon/ImageEffectPano.h"
#include "Pixavon/ImageFilter.h"
#include "Pixavon/PanoramaFilter.h"
#include "Pixavon/Pixavon.h"
#include "Pixavon/tools/NeutralData.h"
#include "fuzz/FuzzSupport.h"

namespace {

const char* const kFiles[] = {"CP90_3_1.csv", "CP90_3_2.csv", "CP90PAN01.dat", "CP90PAN02.dat", "CP90D_COL.lut"};
constexpr size_t kFirstSeamFile = 2, kLutFile = 4;
constexpr size_t kSeamBytes = CPanoramaFilter::kSeamTableBytes;

const std::string& neutralFolder() {
  static const std::string f = [] {
    std::string d = fuzz::scratchFolder() + "/neutral";
    std::filesystem::create_directories(d);
    if (!pixavon_data::writeNeutralCP90Files(d, nullptr)) std::abort();
    return d;
  }();
  return f;
}
const std::string& dataFolder() {
  static const std::string f = fuzz::scratchFolder() + "/data";
  return f;
}
std::string dataPath(size_t file) { return dataFolder() + "/" + kFiles[file]; }

// A seam table is tens of megabytes: the input's bytes lie at its start and again at an offset of
// its choice, over zeros. The file stays in place and only the pieces an input wrote are zeroed again,
// so that reading it stays a copy from the page cache.
struct Piece {
  off_t at;
  size_t length;
};
std::vector<Piece> seamPieces[2];

void writeAt(size_t file, const uint8_t* bytes, size_t n, off_t at) {
  const int fd = ::open(dataPath(file).c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0 || ::pwrite(fd, bytes, n, at) != ssize_t(n)) std::abort();
  ::close(fd);
}

void restore(size_t file) {
  if (file == kFirstSeamFile || file == kFirstSeamFile + 1) {
    for (const Piece& p : seamPieces[file - kFirstSeamFile]) {
      const std::vector<uint8_t> zeros(p.length);
      writeAt(file, zeros.data(), p.length, p.at);
    }
    seamPieces[file - kFirstSeamFile].clear();
    return;
  }
  std::filesystem::copy_file(neutralFolder() + "/" + kFiles[file], dataPath(file),
                             std::filesystem::copy_options::overwrite_existing);
}

void writeSeamTable(size_t file, const zelo::Data& bytes, uint32_t at) {
  const size_t n = std::min(bytes.size(), kSeamBytes);
  const off_t second = off_t(at % (kSeamBytes - n + 1));
  writeAt(file, bytes.data(), n, 0);
  writeAt(file, bytes.data(), n, second);
  seamPieces[file - kFirstSeamFile] = {{0, n}, {second, n}};
}

bool known(int r) {
  return r == kPixavonSuccess || r == kPixavonFailure || r == kPixavonBadParameter || r == kPixavonOutOfMemory;
}

std::vector<uint8_t> pattern(size_t bytes, uint8_t seed) {
  std::vector<uint8_t> v(bytes == 0 ? 1 : bytes);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(i * 37 + seed);
  return v;
}

// The entry: the sizing call, then a conversion call that breaks the contract (a value the sizing
// call did not give, or a missing section buffer), which must be refused without a write.
void entrySizes(fuzz::Input& in, uint8_t settings) {
  const bool panoramaWidth = in.byte() & 1;
  Point size{static_cast<int16_t>(panoramaWidth ? 1852 : in.u16()), static_cast<int16_t>(in.u16())};
  const int16_t left = static_cast<int8_t>(in.byte()), top = static_cast<int8_t>(in.byte());
  const uint8_t skew = in.byte();
  Rect rect{top, left, static_cast<int16_t>(top + size.v + (skew & 1)), static_cast<int16_t>(left + size.h - ((skew >> 1) & 1))};
  const int64_t w = rect.right - rect.left, h = rect.bottom - rect.top;
  if (w < 0 || h < 0 || w > 2048 || h > 6200) return;
  const int64_t rowBytes = (w * 3 + (skew >> 5)) * ((skew & 4) ? -1 : 1);
  std::unique_ptr<uint8_t[]> pixels(new uint8_t[size_t(std::abs(rowBytes) * h) + 1]);
  tagCPDBandImageParams band{pixels.get(), rowBytes, rect};

  static const int16_t kModes[] = {261, 261, 261, 261, 257, 260, 262, 0};
  tagCPAImageEffectParams params{};
  params.ver = 102 + (settings & 3);
  params.DLLColorTable = (settings & 4) ? 0 : -1;
  params.printMode = kModes[(settings >> 3) & 7];
  params.gamma = -1;
  params.sharpness0 = -1;

  uint8_t count = 0;
  int16_t first = 0, last = 0;
  const int16_t r = CP90PanoramaChangeImage(&band, &params, size, &count, &first, &last, nullptr, nullptr, nullptr);
  FUZZ_CHECK(known(r), "an unknown result code");
  if (r != kPixavonSuccess) return;
  FUZZ_CHECK(count == 2 || count == 3, "a panorama not in two or three sections");
  FUZZ_CHECK(first == 2428 && last >= 1 && last <= 2428, "sections of rows no section has");
  FUZZ_CHECK((count - 1) * (2428 - 600) + last == size.v, "the sections do not cover the panorama");

  uint8_t sentinel[3][16];
  std::memset(sentinel, 0xA5, sizeof sentinel);
  uint8_t* outs[3] = {sentinel[0], sentinel[1], sentinel[2]};
  const uint8_t breach = in.byte() % 4;
  if (breach == 0) outs[count - 1] = nullptr;
  if (breach == 1) ++count;
  if (breach == 2) --first;
  if (breach == 3) ++last;
  FUZZ_CHECK(CP90PanoramaChangeImage(&band, &params, size, &count, &first, &last, outs[0], outs[1], outs[2]) ==
                 kPixavonBadParameter,
             "a conversion call against the sizing call's values was not refused");
  for (auto& s : sentinel)
    for (uint8_t b : s) FUZZ_CHECK(b == 0xA5, "a refused call wrote into a section");
}

// The stages on a narrow band: slices of the split's heights, 16-bit slices of the same shape, blending.
void stages(fuzz::Input& in) {
  const int64_t width = 1 + in.byte() % 4;
  const int32_t maxHeight = 900 + 4 * in.byte();  // taller than the overlap, so that slices move on
  const int64_t height = 1 + in.u16() % 2600;
  const bool bottomUp = in.byte() & 1;
  auto pixels = pattern(size_t(width * 3 * height), in.byte());
  tagCPDBandImageParamsWin band8{pixels.data(), width * 3 * (bottomUp ? 1 : -1), tagRECT{0, 0, width, height}};

  CPanoramaFilter filter;
  filter.SetMaxHeight(maxHeight);
  std::vector<int64_t> heights;
  const int count = filter.GetSplitSize(width, height, &heights);
  const int slices = filter.SplitImage(&band8);
  FUZZ_CHECK(slices == count, "the split is not of the sizes it announced");
  if (slices <= 0) return;
  int64_t covered = 0;
  for (int64_t rows : heights) covered += rows - 600;
  FUZZ_CHECK(covered + 600 == height, "the slices do not cover the band");

  const std::vector<std::string> gammas = {dataPath(0), dataPath(1)};
  const std::vector<std::string> seams = {dataPath(kFirstSeamFile), dataPath(kFirstSeamFile + 1)};
  const int r16 = filter.Convert8to16(gammas);
  FUZZ_CHECK(known(r16), "an unknown result code");
  if (r16 != kPixavonSuccess) {
    FUZZ_CHECK(filter.GetPanoramaImageDataListSize() == 0, "a failed conversion kept slices");
    return;
  }
  FUZZ_CHECK(filter.GetPanoramaImageDataListSize() == size_t(slices), "not one 16-bit slice per slice");
  for (int i = 0; i < slices; ++i) {
    const auto s = filter.GetPanoramaImageData(size_t(i));
    FUZZ_CHECK(s.width == uint64_t(width) && s.height == uint64_t(heights[size_t(i)]), "a 16-bit slice of another shape");
    FUZZ_CHECK(s.size == s.width * s.height * 6 && (s.stride < 0) == !bottomUp, "a 16-bit slice of another layout");
  }
  FUZZ_CHECK(known(filter.DoFilter(seams)), "an unknown result code");
  tagCPDBandImageParams out{};
  for (int i = 0; i < slices; ++i)
    FUZZ_CHECK(filter.GetPanoramaImage(size_t(i), &out) && out.rowBytes == width * 6, "a slice is not handed out");
}

// The seam table's lookups for fuzzed samples and rows, on the table as read.
void seamLookups(fuzz::Input& in) {
  CPanoramaFilter filter;
  const int r = filter.ReadPanoramaTable(dataPath(kFirstSeamFile).c_str());
  FUZZ_CHECK(known(r), "an unknown result code");
  while (in.left() >= 8) {
    const uint16_t pixel[3] = {in.u16(), in.u16(), in.u16()};
    const int row = in.u16() % 602;  // the last one past the overlap
    double factors[3] = {1, 1, 1};
    filter.CalcExtentionCoef(pixel, row, factors);
    for (int c = 0; c < 3; ++c) (void)filter.CalcBaseCoef(pixel[c], row, c, row & 1);
  }
}

// The colour table as the entry uses it: read, then applied to a small band.
void colorTable(fuzz::Input& in) {
  const int64_t width = 1 + in.byte() % 16, height = 1 + in.byte() % 16;
  std::vector<uint8_t> table(CColorConv3D::kTableBytes);
  if (!CColorConv3D::Get3DColorTable(table.data(), dataPath(kLutFile).c_str())) return;
  auto pixels = pattern(size_t(width * 3 * height), in.byte());
  tagCPDBandImageParamsWin band{pixels.data(), width * 3, tagRECT{0, 0, width, height}};
  (void)CImageFilter::DoConvert(&band, table.data(), nullptr, nullptr, 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::filesystem::create_directories(dataFolder());
  for (size_t f = 0; f < std::size(kFiles); ++f) restore(f);
  for (size_t f : {kFirstSeamFile, kFirstSeamFile + 1})
    if (!pixavon_data::writeZeroFile(dataPath(f), kSeamBytes)) std::abort();
  setenv("PIXAVON_DATA_DIR", dataFolder().c_str(), 1);
  return 0;
}

// The input: the stage, a byte of settings, which data file the input replaces (none above 4), for a
// seam table the offset of its second copy, the length of the file's part, that part, then what the
// stage draws.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t stage = in.byte(), settings = in.byte(), fileChoice = in.byte();
  const uint32_t at = fileChoice == kFirstSeamFile || fileChoice == kFirstSeamFile + 1 ? in.u32() : 0;
  size_t length = in.u16();
  zelo::Data file;
  while (length-- > 0 && in.left() > 0) file.push_back(in.byte());

  // The file the last input replaced is neutral again; this input's replaces one (or none).
  static size_t replaced = 0;
  restore(replaced);
  replaced = fileChoice < std::size(kFiles) ? fileChoice : 0;
  if (fileChoice == kFirstSeamFile || fileChoice == kFirstSeamFile + 1) {
    writeSeamTable(fileChoice, file, at);
  } else if (fileChoice < std::size(kFiles)) {
    std::ofstream(dataPath(fileChoice), std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    if (fileChoice < kFirstSeamFile) {
      tagImageEffectParamPano record;
      const int r = LoadFile_IE70Params(dataPath(fileChoice).c_str(), &record);
      FUZZ_CHECK(r == kIE70LoadOk || r == kIE70LoadNotOpenable || r == kIE70LoadMalformed, "an unknown load result");
    }
  }

  switch (stage % 4) {
    case 0: entrySizes(in, settings); break;
    case 1: stages(in); break;
    case 2: seamLookups(in); break;
    default: colorTable(in);
  }
  return 0;
}
