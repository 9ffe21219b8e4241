// The three ink planes of a DNP page: one 8-bit BMP per ink, bottom row first, with a grey palette,
// built once as a template and copied, then filled in one pass over the rendered bitmap.
#include <cstring>

#include "dnp/WENDRO_PrintPageDNP.h"
#include "dnp/WENDRO_USBPrinterDNP.h"
#include "platform/base/Format.h"
#include "support/Logger.h"

using zelo::Format;

namespace YMCDataPlanes {

namespace {

constexpr double kInchesPerMetre = 39.3700787402;

void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

const char* fileName() {
  const char* f = __FILE__;
  const char* slash = std::strrchr(f, '/');
  return slash ? slash + 1 : f;
}

}  // namespace

// Writes the header by byte offset, low byte first through put16 and put32, so neither struct
// padding nor host byte order matters. Fields not written keep the zero set at construction.
zelo::Data planeTemplate(const Geometry& g) {
  const size_t pixels = size_t{g.headWidth} * g.sheetHeight;
  zelo::Data d(kHeaderSize + pixels, 0);
  uint8_t* h = d.data();
  h[0] = 'B';
  h[1] = 'M';
  put32(h + 2, static_cast<uint32_t>(kHeaderSize + pixels));
  put32(h + 10, kHeaderSize);
  put32(h + 14, 40);
  put32(h + 18, g.headWidth);
  put32(h + 22, g.sheetHeight);
  put16(h + 26, 1);
  put16(h + 28, 8);
  put32(h + 34, static_cast<uint32_t>(pixels));
  // BMP states resolution in pixels per metre: 300 per inch gives 300 * 39.37 = 11811.02,
  // truncated to 11811.
  put32(h + 38, static_cast<uint32_t>(g.resolution.width * kInchesPerMetre));
  put32(h + 42, static_cast<uint32_t>(g.resolution.height * kInchesPerMetre));
  // The palette runs backwards: index 0 is grey 255, index 254 is grey 1. Only three bytes of each
  // entry are set; the fourth stays zero.
  put32(h + 46, 256);
  // Entry 255 stays zero.
  for (int k = 0; k < 255; ++k) std::memset(h + 54 + 4 * k, 255 - k, 3);
  // 255 is also what a white source pixel leaves in each plane, so margins that build() does not
  // cover match white.
  std::memset(h + kHeaderSize, 255, pixels);
  return d;
}

std::optional<std::vector<zelo::Data>> build(const Geometry& g, const Raster& r, size_t blank) {
  const size_t W = g.headWidth, H = g.sheetHeight;
  // The blank planes are copies of the template from before any picture is copied in.
  std::vector<zelo::Data> planes;
  planes.reserve(3 + blank);
  zelo::Data cyan = planeTemplate(g);
  planes.push_back(cyan);  // yellow
  planes.push_back(cyan);  // magenta
  for (size_t i = 0; i < blank; ++i) planes.push_back(cyan);

  if (!r.bytes || r.bytes->empty() || r.width == 0 || r.height == 0) {
    Logger::setError("FAILED to raster data");
    return std::nullopt;
  }
  // Bytes are read as 8-bit components, 3 or 4 to a pixel, as many as the alpha kind says; any other
  // layout would be read as the wrong colours or past the end of the rows.
  size_t o = 0;
  // o is the offset of the first colour byte in a pixel: 1 when the extra byte leads, otherwise 0.
  // Premultiplied colours are used as they are, without dividing by alpha.
  switch (r.alphaInfo) {
    case 0:
    case 3:
    case 5: o = 0; break;
    case 4:
    case 6: o = 1; break;
    case 1:
      Logger::setDebug("Premultiplied Alpha may produce unexpected output");
      o = 0;
      break;
    case 2:
      Logger::setDebug("Premultiplied Alpha may produce unexpected output");
      o = 1;
      break;
    default:
      Logger::setError(Format("ERROR: unsupported image alpha %d (%s:line %d)", static_cast<int>(r.alphaInfo),
                              fileName(), __LINE__));
      return std::nullopt;
  }
  const size_t wantComponents = r.alphaInfo == 0 ? 3 : 4;
  const size_t rows = std::min(r.height, H);
  // The last row needs only its pixels, not a full stride: 5 rows of 10 four-byte pixels at stride
  // 64 need 4 * 64 + 40 = 296 bytes.
  if (r.bitsPerComponent != 8 || r.components != wantComponents || r.bytesPerRow < r.width * r.components ||
      (rows > 0 && r.bytes->size() < (rows - 1) * r.bytesPerRow + r.width * r.components)) {
    Logger::setError(Format("ERROR: unsupported bitmap layout: %lu bits, %lu components, alpha %u, %lu bytes per row "
                            "for %lu x %lu pixels in %lu bytes",
                            r.bitsPerComponent, r.components, r.alphaInfo, r.bytesPerRow, r.width, r.height,
                            r.bytes->size()));
    return std::nullopt;
  }

  // Signed, because an unsigned difference would wrap for a wide picture. Width 1840 on a head of
  // 1844 gives a left margin of 2; width 1850 gives -3, so 3 pixels are cropped from each side.
  int64_t m = (static_cast<int64_t>(W) - static_cast<int64_t>(r.width)) / 2;
  size_t s = 0;
  if (m < 0) {
    Logger::setError(Format("ERROR: Bad input image width; too wide by %lu pixels (this should be a crasher).",
                            static_cast<unsigned long>(static_cast<double>(r.width) - g.sheetWidth)));
    s = static_cast<size_t>(-m);
    m = 0;
  }
  // The min also covers an excess of one pixel: -1 / 2 truncates to 0, so nothing is skipped on
  // the left and the last pixel is dropped.
  const size_t n = std::min(r.width - s, W);  // pixels each row contributes
  const size_t c = r.components;
  uint8_t* Y = planes[0].data() + kHeaderSize;
  uint8_t* M = planes[1].data() + kHeaderSize;
  uint8_t* C = cyan.data() + kHeaderSize;
  for (size_t row = 0; row < rows; ++row) {
    const uint8_t* src = r.bytes->data() + row * r.bytesPerRow + s * c + o;
    // Source rows run top down and plane rows bottom up. A picture shorter than the sheet
    // therefore sits at the bottom; a taller one loses its lower rows.
    const size_t at = (rows - 1 - row) * W + static_cast<size_t>(m);
    uint8_t *y = Y + at, *mg = M + at, *cy = C + at;
    for (size_t j = 0; j < n; ++j, src += c) {
      cy[j] = src[0];
      mg[j] = src[1];
      y[j] = src[2];
    }
  }
  // Inserted after yellow and magenta, ahead of the blanks, so the order is yellow, magenta, cyan,
  // then blanks.
  planes.insert(planes.begin() + 2, std::move(cyan));
  return planes;
}

}  // namespace YMCDataPlanes

std::optional<std::vector<zelo::Data>> WENDRO_PrintPage_DNP::YMCDataPlanes() {
  const zelo::Size sheet = outputSize();
  // A name before :: is looked up among namespaces and types only, so this finds the namespace
  // although the method has the same name.
  YMCDataPlanes::Geometry g;
  g.headWidth = headWidth();
  g.sheetHeight = sheet.height > 0 ? static_cast<uint32_t>(sheet.height) : 0;
  g.sheetWidth = sheet.width;
  g.resolution = outputResolution();
  auto p = printer();
  Logger::setError(Format("%@: sending %u x %u bitmap", p ? std::optional<std::string>(p->debugDescription()) : std::nullopt,
                          g.headWidth, g.sheetHeight));
  const size_t blank = isDuplex() || overcoatBackside() ? 3 : 0;
  std::optional<std::vector<zelo::Data>> planes;
  // Tells a callback that never ran from a build() that failed and has already logged its reason.
  bool called = false;
  rasterData([&](size_t width, size_t height, size_t bytesPerRow, size_t bitsPerComponent, size_t components,
                 uint32_t alphaInfo, bool, const zelo::Data& data) {
    called = true;
    planes = YMCDataPlanes::build(g, {width, height, bytesPerRow, bitsPerComponent, components, alphaInfo, &data}, blank);
  });
  if (!called) Logger::setError("FAILED to raster data");
  return planes;
}
