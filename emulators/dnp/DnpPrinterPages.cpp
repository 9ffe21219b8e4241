// The page data of a DNP printer: the ink planes it decodes, the check START makes of a page against
// the model and its roll, and the sheets it prints (kept for tests, and written out as pictures when
// asked). It never answers the host: replies are the command side's.
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "emulators/PngFile.h"
#include "emulators/dnp/DnpCapabilities.h"
#include "emulators/dnp/DnpPrinter.h"
#include "platform/base/Format.h"
#include "support/Logger.h"

using zelo::Format;

namespace emu {

namespace {
constexpr std::int32_t kBadData = 1600;
}  // namespace

zelo::Data DnpSheet::rgb() const {
  zelo::Data out(std::size_t{width} * height * 3);
  for (std::size_t i = 0, n = std::size_t{width} * height; i < n && i < cyan.size(); ++i) {
    out[3 * i] = static_cast<std::uint8_t>(255 - cyan[i]);
    out[3 * i + 1] = static_cast<std::uint8_t>(255 - magenta[i]);
    out[3 * i + 2] = static_cast<std::uint8_t>(255 - yellow[i]);
  }
  return out;
}

std::string DnpSheet::settingsText() const {
  auto value = [](const std::optional<std::int32_t>& v) {
    return v ? std::to_string(*v) : std::string("printer's own");
  };
  return Format("size: %u x %u\nresolution: %u x %u dpi\ncopies: %d\nmulticut: %s\novercoat: %s\n"
                "print speed: %s\ncut mode: %s\ndecurl: %s\nprint retry: %s\n",
                width, height, dpiX, dpiY, settings.copies, value(settings.multicut), value(settings.overcoat),
                value(settings.printSpeed), value(settings.cutMode),
                settings.decurl.value_or("printer's own"), settings.printRetry ? "on" : "off");
}


// ---- ink planes

namespace {

std::uint32_t le32(const zelo::Data& d, std::size_t at) {
  return std::uint32_t{d[at]} | std::uint32_t{d[at + 1]} << 8 | std::uint32_t{d[at + 2]} << 16 |
         std::uint32_t{d[at + 3]} << 24;
}
std::uint16_t le16(const zelo::Data& d, std::size_t at) {
  return static_cast<std::uint16_t>(d[at] | d[at + 1] << 8);
}

std::uint32_t dpiFor(std::uint32_t pixelsPerMetre) {
  return static_cast<std::uint32_t>(std::lround(pixelsPerMetre / 39.3700787402));
}



// One ink plane: an uncompressed 8-bit Windows bitmap whose grey palette gives the ink of each pixel
// value. Any row order and row padding of the format is read; the header must hold together.
// Tests run unoptimised builds, and every page of theirs passes through here pixel by pixel.
__attribute__((optimize("O2"))) std::optional<std::string> decodePlane(const zelo::Data& d, std::uint32_t& width, std::uint32_t& height,
                                       std::uint32_t& dpiX, std::uint32_t& dpiY, zelo::Data& ink) {
  if (d.size() < 54 || d[0] != 'B' || d[1] != 'M') return "not a bitmap";
  if (le32(d, 2) != d.size()) return Format("file size field %u for %zu bytes", le32(d, 2), d.size());
  std::uint32_t offset = le32(d, 10), infoSize = le32(d, 14);
  auto w = static_cast<std::int32_t>(le32(d, 18)), h = static_cast<std::int32_t>(le32(d, 22));
  if (infoSize < 40 || infoSize > d.size() - 14) return Format("information header of %u bytes", infoSize);
  if (le16(d, 26) != 1 || le16(d, 28) != 8 || le32(d, 30) != 0)
    return Format("%u planes, %u bits, compression %u", le16(d, 26), le16(d, 28), le32(d, 30));
  if (w <= 0 || w > 20000 || h == 0 || h < -40000 || h > 40000) return Format("size %d x %d", w, h);
  std::uint32_t colours = le32(d, 46) ? le32(d, 46) : 256;
  std::uint64_t paletteEnd = 14 + std::uint64_t{infoSize} + 4 * std::uint64_t{colours};
  if (colours > 256 || paletteEnd > offset) return Format("palette of %u colours before offset %u", colours, offset);
  const std::uint64_t rows = static_cast<std::uint64_t>(std::abs(h));
  const std::uint64_t stride = (static_cast<std::uint64_t>(w) + 3) / 4 * 4;
  if (offset + stride * rows > d.size()) return Format("pixel data beyond the end (offset %u)", offset);

  std::uint8_t lut[256] = {};
  bool inPalette[256] = {};
  for (std::uint32_t k = 0; k < colours; ++k) {
    std::size_t e = 14 + infoSize + 4 * k;
    lut[k] = static_cast<std::uint8_t>((d[e] + d[e + 1] + d[e + 2]) / 3);
    inPalette[k] = true;
  }
  width = static_cast<std::uint32_t>(w);
  height = static_cast<std::uint32_t>(rows);
  dpiX = dpiFor(le32(d, 38));
  dpiY = dpiFor(le32(d, 42));
  ink.assign(std::size_t{width} * height, 0);
  for (std::uint64_t s = 0; s < rows; ++s) {
    const std::uint8_t* src = d.data() + offset + s * stride;
    std::uint64_t row = h > 0 ? rows - 1 - s : s;  // positive heights store the bottom row first
    std::uint8_t* dst = ink.data() + row * width;
    for (std::uint32_t x = 0; x < width; ++x) {
      if (!inPalette[src[x]]) return Format("pixel value %u outside the palette", src[x]);
      dst[x] = lut[src[x]];
    }
  }
  return std::nullopt;
}

}  // namespace

// A plane that arrives again starts a new page, so that a page sent without START (the host's test
// mode) is replaced by the next one. A plane the printer cannot take is Bad Data (1600), which
// it reports until it is cleared or switched off, and the page is dropped.
void DnpPrinter::takePlane(int index, const zelo::Data& bmp) {
  static constexpr const char* kNames[] = {"Y", "M", "C"};
  if (planes_[index])
    for (auto& p : planes_) p.reset();
  Plane plane;
  auto why = decodePlane(bmp, plane.width, plane.height, plane.dpiX, plane.dpiY, plane.ink);
  if (!why && plane.width != info_.headWidth)
    why = Format("%u pixels wide for a head of %u", plane.width, info_.headWidth);
  for (const auto& other : planes_)
    if (!why && other && (other->width != plane.width || other->height != plane.height ||
                          other->dpiX != plane.dpiX || other->dpiY != plane.dpiY))
      why = Format("%u x %u at %u x %u dpi after %u x %u at %u x %u dpi", plane.width, plane.height, plane.dpiX,
                   plane.dpiY, other->width, other->height, other->dpiX, other->dpiY);
  if (why) {
    protocolError(Format("%s plane: %s", kNames[index], *why));
    for (auto& p : planes_) p.reset();
    statusCode_ = kBadData;
    paperOut_ = false;
    return;
  }
  planes_[index] = std::move(plane);
}

// The sheet goes into a print buffer and prints as soon as the mechanism is free; its settings are
// used up, so the next page starts from the printer's own.
void DnpPrinter::start() {
  if (!planes_[0] || !planes_[1] || !planes_[2]) {
    protocolError("START without the three planes of a page");
    return;
  }
  if (firmwareUpdate_ || (statusCode_ && *statusCode_ >= 1000)) {
    // A printer in trouble takes no page; what it says is the trouble.
    protocolError(firmwareUpdate_ ? std::string("START refused in firmware-update mode")
                                  : Format("START refused in error %05d", *statusCode_));
  } else if (auto refusal = refusalOfPage()) {
    protocolError("START refused: " + refusal->second);
    statusCode_ = refusal->first;
    paperOut_ = false;
  } else if (freeBuffersLocked() == 0) {
    // A page it has no room for is data it cannot take: it says so, as for planes it cannot read.
    protocolError("START with no free print buffer; the page is dropped");
    statusCode_ = kBadData;
    paperOut_ = false;
  } else if (freeBuffersLocked() == 1 && !fitsOneBufferLocked()) {
    protocolError(Format("START with one free print buffer for a page of %u rows at %u dpi%s, which needs two; the "
                         "page is dropped",
                         planes_[0]->height, planes_[0]->dpiY, settings_.overcoat.value_or(0) != 0 ? " with overcoat" : ""));
    statusCode_ = kBadData;
    paperOut_ = false;
  } else {
    auto sheet = std::make_shared<DnpSheet>();
    sheet->width = planes_[0]->width;
    sheet->height = planes_[0]->height;
    sheet->dpiX = planes_[0]->dpiX;
    sheet->dpiY = planes_[0]->dpiY;
    sheet->yellow = std::move(planes_[0]->ink);
    sheet->magenta = std::move(planes_[1]->ink);
    sheet->cyan = std::move(planes_[2]->ink);
    sheet->settings = settings_;
    sheets_.push_back(sheet);
    queue_.push_back({sheet, static_cast<unsigned>(sheets_.total())});
  }
  for (auto& p : planes_) p.reset();
  settings_ = {};
}

// A print buffer holds a 300-dpi page of any size. At 600 dpi a page takes both buffers unless it is
// short: on a 1920-pixel head under 2139 rows without overcoat, at most 1240 with it; on a 2560-pixel
// head any page without overcoat, at most 3402 rows with it; on other heads none.
bool DnpPrinter::fitsOneBufferLocked() const {
  const Plane& plane = *planes_[0];
  if (plane.dpiY == 300) return true;
  const bool overcoat = settings_.overcoat.value_or(0) != 0;
  switch (info_.headWidth) {
    case 1920: return overcoat ? plane.height <= 1240 : plane.height < 2139;
    case 2560: return overcoat ? plane.height <= 3402 : true;
    default: return false;
  }
}

std::optional<std::pair<std::int32_t, std::string>> DnpPrinter::refusalOfPage() const {
  constexpr std::int32_t kWrongPaper = 1500;
  using Refusal = std::pair<std::int32_t, std::string>;
  const double fw = dnpFirmwareNumber(firmware_);
  const DnpModel model = info_.model;
  const std::int32_t multicut = settings_.multicut.value_or(dnpMediaDefaultMulticut(media_));
  const std::optional<DnpSheetSize> sheet = dnpPrinterSheet(multicut);
  if (!sheet || !dnpModelTakesMulticut(model, fw, multicut))
    return Refusal{kBadData, Format("multicut %d is not a layout of the %s", multicut, info_.name)};
  if (!dnpMediaAllowsMulticut(media_, multicut))
    return Refusal{kWrongPaper, Format("multicut %d cannot be cut from media %d", multicut, media_)};
  const Plane& plane = *planes_[0];
  const bool dpiOK = plane.dpiX == 300 && (plane.dpiY == 300 || (plane.dpiY == 600 && dnpModelPrints600Dpi(model)));
  if (!dpiOK) return Refusal{kBadData, Format("planes at %u x %u dpi", plane.dpiX, plane.dpiY)};
  if (plane.height != sheet->height * (plane.dpiY / 300))
    return Refusal{kBadData, Format("planes %u rows high for multicut %d (%u rows at 300 dpi)", plane.height, multicut,
                                    sheet->height)};
  if (settings_.overcoat && !dnpModelTakesOvercoat(model, fw, *settings_.overcoat))
    return Refusal{kBadData, Format("overcoat %d", *settings_.overcoat)};
  if (settings_.printSpeed && !dnpModelTakesPrintSpeed(model, *settings_.printSpeed))
    return Refusal{kBadData, Format("print speed %d", *settings_.printSpeed)};
  if (settings_.cutMode && !dnpModelTakesCutMode(model, fw, *settings_.cutMode))
    return Refusal{kBadData, Format("cut mode %d", *settings_.cutMode)};
  if (settings_.decurl && !dnpModelTakesDecurl(model, *settings_.decurl))
    return Refusal{kBadData, Format("decurl %s", *settings_.decurl)};
  if (settings_.copies > 1 && settings_.copies > remaining_)
    return Refusal{kBadData, Format("%d copies with %lld prints left", settings_.copies,
                                    static_cast<long long>(remaining_))};
  return std::nullopt;
}

void DnpPrinter::writeSheets(const std::vector<Pending>& sheets) const {
  for (const auto& [sheet, number] : sheets)
    writeSheetFiles(info_.name, serialNumber(), number, sheet->width, sheet->height, sheet->rgb(), sheet->settingsText());
}

}  // namespace emu
