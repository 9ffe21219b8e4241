// The image-conversion framework's data files (the CSV parameter files and the .lut colour tables) and
// its entries with fuzzed band records, print sizes and effect settings. The band and the output are
// always as large as the caller's contract says; the framework may refuse, never overrun.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "Pixavon/CsvUtil.h"
#include "Pixavon/ImgUtil.h"
#include "Pixavon/Pixavon.h"
#include "Pixavon/tools/NeutralData.h"
#include "fuzz/FuzzSupport.h"

namespace {

// The input picks a file by its index here, and the CSV files must stay in front: an index below
// kCsvFiles also goes to the CSV loader.
const char* const kFiles[] = {"CP80D_01.csv", "CP80D_02.csv", "CP80D_03.csv", "CP80D_04.csv", "CP70_01.csv",
                              "CP70_02.csv",  "CP60_01.csv",  "CP60_03.csv",  "CP80D_COL.lut", "CP70D_COL.lut",
                              "CP60D_COL.lut"};
constexpr size_t kCsvFiles = 8;

// Written once and then only copied from, this folder is what restore() takes its unchanged files
// from; without it no input can run, hence the abort.
const std::string& neutralFolder() {
  static const std::string f = [] {
    std::string d = fuzz::scratchFolder() + "/neutral";
    std::filesystem::create_directories(d);
    if (!pixavon_data::writeNeutralCP80Files(d, nullptr) || !pixavon_data::writeNeutralCP70Files(d, nullptr) ||
        !pixavon_data::writeNeutralCP60Files(d, nullptr))
      std::abort();
    return d;
  }();
  return f;
}
// The framework is pointed at this folder, whose files the inputs overwrite.
const std::string& dataFolder() {
  static const std::string f = fuzz::scratchFolder() + "/data";
  return f;
}

void write(const std::string& path, const zelo::Data& d) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(d.data()), static_cast<std::streamsize>(d.size()));
}

void restore(size_t file) {
  fuzz::copyFile(neutralFolder() + "/" + kFiles[file], dataFolder() + "/" + kFiles[file]);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::filesystem::create_directories(dataFolder());
  for (size_t f = 0; f < std::size(kFiles); ++f) restore(f);
  setenv("PIXAVON_DATA_DIR", dataFolder().c_str(), 1);
  return 0;
}

// The input: the band (width, height, row padding and direction, its rectangle's corner), the print
// size, the effect settings, the entry, which data file the rest of the input replaces, then that file.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  // Both sides lie in 1 to 48, so the band is never empty: a byte of 48 gives 1, a byte of 47
  // gives 48.
  const int width = 1 + in.byte() % 48, height = 1 + in.byte() % 48;
  const uint8_t pad = in.byte();
  // Going through int8_t keeps the sign, so the corner lies in -128 to 127 and a byte of 0xFF
  // gives -1.
  const int16_t left = static_cast<int16_t>(static_cast<int8_t>(in.byte())), top = static_cast<int16_t>(static_cast<int8_t>(in.byte()));
  Point printSize{static_cast<int16_t>(in.byte() % 64), static_cast<int16_t>(in.byte() % 64)};
  if (in.byte() & 1) printSize = {static_cast<int16_t>(in.u16()), static_cast<int16_t>(in.u16())};  // refused or tiny
  const uint8_t modes = in.byte(), tables = in.byte();
  const uint8_t entry = in.byte();
  const uint8_t fileChoice = in.byte();
  zelo::Data file = in.rest();

  // The file the last input replaced is neutral again; this input's replaces one (or none).
  static size_t replaced = 0;
  // Restoring comes before writing, since both may concern the same file. With a choice past the
  // list nothing is replaced, and index 0 merely gets copied again next time.
  restore(replaced);
  replaced = fileChoice < std::size(kFiles) ? fileChoice : 0;
  if (fileChoice < std::size(kFiles)) write(dataFolder() + "/" + kFiles[fileChoice], file);
  if (fileChoice < kCsvFiles) {
    auto record = std::make_unique<tagImageEffectParam70>();
    (void)LoadFile_IE70Params((dataFolder() + "/" + kFiles[fileChoice]).c_str(), record.get());
  }

  // The low three bits of pad add 0 to 7 bytes to a row and bit 3 turns the sign: width 10 with
  // pad 0x0B gives 30 + 3 = 33, then -33. The buffer is sized by the absolute value.
  const int64_t rowBytes = (int64_t(width) * 3 + (pad & 7)) * ((pad & 8) ? -1 : 1);
  std::vector<uint8_t> pixels(size_t(std::abs(rowBytes)) * size_t(height));
  // The pattern depends only on position and file length, so an input replays identically.
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 37 + file.size());
  tagCPDBandImageParams band{pixels.data(), rowBytes,
                             Rect{top, left, static_cast<int16_t>(top + height), static_cast<int16_t>(left + width)}};

  // Eight entries match the three-bit indexes below. The two indexes share bit 5 of modes: 0x48
  // gives gamma entry 1 (257) and printMode entry 2 (258).
  static const int16_t kModes[] = {-1, 257, 258, 259, 260, 261, 262, 0};
  tagCPAImageEffectParams params{};
  params.ver = 102 + (modes & 3);
  params.DLLColorTable = (modes & 4) ? 0 : -1;
  params.sharpness0 = static_cast<int16_t>(int(tables % 12) - 1);
  params.gamma = kModes[(modes >> 3) & 7];
  params.printMode = kModes[(modes >> 5) & 7];
  params.overcoatMode = (tables & 0x10) ? 259 : 0;
  // The tables are declared at function level because params holds only pointers to them, which
  // must stay valid through the calls below.
  tagCPDContrastTable contrast;
  for (int k = 0; k < 3; ++k)
    for (int i = 0; i < 256; ++i) contrast.table[k][i] = static_cast<uint8_t>(255 - i);
  std::vector<tagCPDGammaTable> gammas(4);
  // The factor runs from 16 to 23, so the largest value, 255 * 23 + 2 = 5867, fits 16 bits. Its
  // bits are the same ones that choose the tables below: 0x40 alone gives a factor of 18.
  for (auto& g : gammas)
    for (int k = 0; k < 3; ++k)
      for (int i = 0; i < 256; ++i) g.table[k][i] = static_cast<uint16_t>(i * (16 + (tables >> 5)) + k);
  if (tables & 0x20) params.pContTbl = &contrast;
  if (tables & 0x40) params.pGammaTbl1 = &gammas[0], params.pGammaTbl2 = &gammas[1];
  if (tables & 0x80) params.pGammaTbl3 = &gammas[2], params.pGammaTbl4 = &gammas[3];

  auto known = [](int16_t r) {
    return r == kPixavonSuccess || r == kPixavonFailure || r == kPixavonBadParameter || r == kPixavonOutOfMemory;
  };
  // Negative sizes pass the limit below and still reach the entries, with an output of a single
  // byte.
  const bool sizeOk = printSize.h >= 0 && printSize.v >= 0;
  if (printSize.h > 1024 || printSize.v > 1024) return 0;  // long prints only take longer to convert
  switch (entry % 6) {
    case 0: case 1: case 2: {
      const int64_t plane = sizeOk ? PlaneSize70(printSize.h, printSize.v) : 0;
      if (plane > (int64_t(1) << 16)) return 0;  // larger prints only take longer to convert
      // Three planes, and one byte more so that the pointer is valid even when the plane size is
      // 0.
      std::vector<uint8_t> out(size_t(plane) * 3 + 1);
      uint8_t flag1 = 0, flag2 = 0;
      int16_t r = entry % 6 == 0   ? CP80ChangeImage(&band, &params, printSize, out.data(), &flag1)
                  : entry % 6 == 1 ? CP70ChangeImage(&band, &params, printSize, out.data(), &flag1)
                                   : CP60ChangeImage(&band, &params, printSize, out.data(), &flag1, &flag2);
      FUZZ_CHECK(known(r), "an unknown result code");
      break;
    }
    case 3: {
      // Six bytes for each pixel: 147 by 147 needs 129654 and runs, 148 by 148 needs 131424 and is
      // skipped.
      const int64_t bytes = sizeOk ? int64_t(printSize.h) * printSize.v * 6 : 0;
      if (bytes > (int64_t(1) << 17)) return 0;
      std::vector<uint8_t> out(size_t(bytes) + 1);
      FUZZ_CHECK(known(CP98ChangeImage(&band, &params, printSize, out.data())), "an unknown result code");
      break;
    }
    case 4: {
      // The ranges reach below zero on purpose: radius -2 to 125, threshold -10 to 500, while
      // amount stays within 0 to 6.3.
      const double radius = (tables & 0x7F) * 1.0 - 2.0, amount = (modes & 0x3F) / 10.0;
      const int16_t threshold = static_cast<int16_t>(int(pad) * 2 - 10);
      FUZZ_CHECK(known(CP95ChangeImage(&band, (tables & 0x80) ? &contrast.table[0][0] : nullptr, radius, amount,
                                       threshold)),
                 "an unknown result code");
      break;
    }
    default:
      // The first argument runs from -1 to 3.
      FUZZ_CHECK(known(CPColorChange(static_cast<int16_t>(int(modes % 5) - 1), &band)), "an unknown result code");
  }
  return 0;
}
