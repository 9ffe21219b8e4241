/*
 * Encodes pixels as PNG files with zlib and stores each printed sheet as a picture with a text
 * file of its settings beside it. Both go to the folder named by ZELO_USB_EMULATE_OUT; without it
 * nothing is stored and the count of earlier prints is 0. That count is read back from the text
 * files, so the file names and the prefix searched for must be built alike.
 */
#include "emulators/PngFile.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "platform/base/Format.h"
#include "support/Logger.h"

namespace emu {

namespace {

// Most significant byte first, as PNG requires: 640 is written as 00 00 02 80.
void put32(zelo::Data& d, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) d.push_back(static_cast<std::uint8_t>(v >> shift));
}

void chunk(zelo::Data& out, const char* type, const zelo::Data& body) {
  put32(out, static_cast<std::uint32_t>(body.size()));
  // The checksum covers the type and the body but not the length, so it starts after the four
  // length bytes.
  size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), body.begin(), body.end());
  uLong crc = crc32(0, out.data() + start, static_cast<uInt>(out.size() - start));
  put32(out, static_cast<std::uint32_t>(crc));
}

bool fail(std::string* error, std::string why) {
  if (error) *error = std::move(why);
  return false;
}

// components 3 (truecolour) or 4 (truecolour with alpha).
bool writePng(const std::string& path, std::uint32_t width, std::uint32_t height, unsigned components,
              const zelo::Data& rgb, std::string* error) {
  // Widened before multiplying, so that the product is not computed in 32 bits. An image of 2 by 2
  // pixels with 3 components needs exactly 12 bytes.
  const size_t rowBytes = size_t{width} * components;
  if (width == 0 || height == 0 || rgb.size() != rowBytes * height) return fail(error, "bad image size");

  // Each row gets filter byte 0 (none).
  zelo::Data raw;
  raw.reserve((rowBytes + 1) * height);
  for (std::uint32_t y = 0; y < height; ++y) {
    raw.push_back(0);
    raw.insert(raw.end(), rgb.begin() + static_cast<std::ptrdiff_t>(y * rowBytes),
               rgb.begin() + static_cast<std::ptrdiff_t>((y + 1) * rowBytes));
  }
  // packedSize goes in as the room available and comes back as the bytes used, hence the resize
  // after compressing.
  uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
  zelo::Data packed(packedSize);
  if (compress2(packed.data(), &packedSize, raw.data(), static_cast<uLong>(raw.size()), Z_BEST_SPEED) != Z_OK)
    return fail(error, "compression failed");
  packed.resize(packedSize);

  zelo::Data png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  zelo::Data header;
  put32(header, width);
  put32(header, height);
  // 8 bits, truecolour (with alpha), deflate, no filter set, no interlace
  header.insert(header.end(), {8, std::uint8_t(components == 4 ? 6 : 2), 0, 0, 0});
  chunk(png, "IHDR", header);
  chunk(png, "IDAT", packed);
  chunk(png, "IEND", {});

  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "wb"), &std::fclose);
  if (!f) return fail(error, std::strerror(errno));
  if (std::fwrite(png.data(), 1, png.size(), f.get()) != png.size()) return fail(error, std::strerror(errno));
  // release() gives up ownership first, or the file would be closed twice. The result matters
  // because buffered bytes may reach the disk only now, and a full disk shows up here.
  if (std::fclose(f.release()) != 0) return fail(error, std::strerror(errno));
  return true;
}

}  // namespace

bool writeRgbPng(const std::string& path, std::uint32_t width, std::uint32_t height, const zelo::Data& rgb,
                 std::string* error) {
  return writePng(path, width, height, 3, rgb, error);
}

bool writeRgbaPng(const std::string& path, std::uint32_t width, std::uint32_t height, const zelo::Data& rgba,
                  std::string* error) {
  return writePng(path, width, height, 4, rgba, error);
}

namespace {
std::string safeSerial(std::string serial) {
  // The cast is needed because isalnum is undefined for negative char values. "AB/12 3" becomes
  // "AB_12_3", which cannot name a subfolder.
  for (char& c : serial)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') c = '_';
  return serial;
}
}  // namespace

std::int64_t printsOfSheetsWritten(const std::string& model, const std::string& serial) {
  const char* folder = std::getenv("ZELO_USB_EMULATE_OUT");
  if (!folder || !*folder) return 0;
  namespace fs = std::filesystem;
  const std::string prefix = model + "-" + safeSerial(serial) + "-";
  std::int64_t prints = 0;
  std::error_code ec;
  // The error_code forms do not throw on a folder that cannot be read; the loop just ends with
  // what was counted so far.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(prefix, 0) != 0 || it->path().extension() != ".txt") continue;
    FILE* f = std::fopen(it->path().c_str(), "r");
    if (!f) continue;
    long copies = 1;
    unsigned section = 0, sections = 0;
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      long n = 0;
      if (std::sscanf(line, "copies: %ld", &n) == 1) copies = n;
      std::sscanf(line, "section: %u of %u", &section, &sections);
    }
    std::fclose(f);
    // A sheet made in sections counts once, at its last: "section: 1 of 3" adds nothing, "section:
    // 3 of 3" adds its copies. Without a section line both numbers stay 0 and the sheet counts. A
    // copy count below 1 counts as 1.
    if (section == sections) prints += std::max(copies, 1L);
  }
  return prints;
}

void writeSheetFiles(const std::string& model, const std::string& serial, unsigned number, std::uint32_t width,
                     std::uint32_t height, const zelo::Data& rgb, const std::string& settings) {
  using zelo::Format;
  const char* folder = std::getenv("ZELO_USB_EMULATE_OUT");
  if (!folder || !*folder) return;
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(folder, ec);
  const std::string safe = safeSerial(serial);
  const std::string base = Format("%s-%s-%04u", model, safe, number);
  fs::path png = fs::path(folder) / (base + ".png");
  // A number already used by an earlier run gets a suffix, "-2" first, so existing pictures are
  // kept. The suffix follows the prefix, so such sheets are still counted.
  for (int n = 2; fs::exists(png, ec); ++n) png = fs::path(folder) / Format("%s-%d.png", base, n);
  fs::path text = png;
  text.replace_extension(".txt");
  std::string error;
  // The picture comes first: if it fails, no text file is written and the sheet is not counted as
  // printed.
  if (!writeRgbPng(png.string(), width, height, rgb, &error)) {
    Logger::setError(Format("emulated %s: cannot write %s: %s", model, png.string(), error));
    return;
  }
  const std::string all = Format("printer: %s %s\nsheet: %u\n", model, serial, number) + settings;
  FILE* f = std::fopen(text.string().c_str(), "w");
  if (!f || std::fwrite(all.data(), 1, all.size(), f) != all.size())
    Logger::setError(Format("emulated %s: cannot write %s", model, text.string()));
  if (f) std::fclose(f);
}

}  // namespace emu
