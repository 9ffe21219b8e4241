/*
 * Draws a laid-out page into a four-component bitmap and packs it down to three components per
 * pixel for a printer. WENDRO_rasterInLayout writes a layout's keys into a copy of the properties
 * and calls the raster function it is given; WENDRO_imageRasterWithProperties reads such keys,
 * draws, and passes the bitmap to WENDRO_packRaster. The same dictionary carries the request in
 * and the result out, so the request has to be read before the result replaces it.
 * WENDRO_rasterData is a separate route that hands over a finished bitmap unpacked.
 */
#include "core/WENDRO_RasterFormats.h"

#include <cmath>
#include <cstring>

#include "core/WENDRO_Rendering.h"
#include "platform/base/Format.h"

using zelo::Bitmap;
using zelo::Value;

std::string WENDRO_RasterProperties::description() const {
  // Merged into a copy, so describing the properties leaves the stored values unchanged.
  Value v(values);
  if (colorSpace) v.set(kRasterColorSpace, colorSpace->description());
  if (error) v.set(kRasterError, error->description());
  return v.description();
}

namespace {

// T is the sample type, uint8_t or uint16_t. Relies on the format checks in WENDRO_packRaster:
// each pixel is read as four samples and the fourth is dropped.
template <class T>
Value packPlanar(const Bitmap& b, bool cmy) {
  const size_t w = b.width, h = b.height;
  // The complement is computed as an int, so the outer cast is needed to get 255 or 65535 instead
  // of -1.
  const T max = T(~T(0));
  zelo::Data planes[3];
  for (auto& p : planes) p.assign(w * h * sizeof(T), 0);
  T* out[3] = {reinterpret_cast<T*>(planes[0].data()), reinterpret_cast<T*>(planes[1].data()),
               reinterpret_cast<T*>(planes[2].data())};
  // Runs on across rows, since the planes have no row structure of their own, while px is set anew
  // for each row.
  size_t i = 0;
  for (size_t y = 0; y < h; ++y) {
    const T* px = reinterpret_cast<const T*>(b.row(y));
    for (size_t x = 0; x < w; ++x, px += 4, ++i) {
      if (cmy) {
        // Inverted blue, green, red give yellow, magenta, cyan: 8-bit RGB (200, 100, 0) becomes
        // 255, 155, 55.
        out[0][i] = T(max - px[2]);
        out[1][i] = T(max - px[1]);
        out[2][i] = T(max - px[0]);
      } else {
        out[0][i] = px[0];
        out[1][i] = px[1];
        out[2][i] = px[2];
      }
    }
  }
  return Value(Value::Array{Value(std::move(planes[0])), Value(std::move(planes[1])), Value(std::move(planes[2]))});
}

// In place: the write position never overtakes the read position.
template <class T>
void packChunky(Bitmap& b, bool cmy) {
  const size_t w = b.width, h = b.height;
  const T max = T(~T(0));
  T* out = reinterpret_cast<T*>(b.bytes.data());
  for (size_t y = 0; y < h; ++y) {
    const T* px = reinterpret_cast<const T*>(b.row(y));
    for (size_t x = 0; x < w; ++x, px += 4, out += 3) {
      // All three samples are read before any is written, because source and target overlap: at
      // the first pixel out[0] is px[0], and the inverted order still needs that red for out[2].
      T r = px[0], g = px[1], bl = px[2];
      if (cmy) {
        out[0] = T(max - bl);
        out[1] = T(max - g);
        out[2] = T(max - r);
      } else {
        out[0] = r;
        out[1] = g;
        out[2] = bl;
      }
    }
  }
}

}  // namespace

Value WENDRO_packRaster(Bitmap&& bitmap, bool planar, bool cmy) {
  const bool sixteen = bitmap.bitsPerComponent == 16;
  const size_t bytes = sixteen ? 2 : 1;
  // The depth needs its own test, as bytes is 1 for anything but 16 bits. A bitmap that fails
  // gives null before a sample is touched.
  if (bitmap.components != 4 || (bitmap.bitsPerComponent != 8 && !sixteen) ||
      bitmap.bytesPerRow != bitmap.width * 4 * bytes || bitmap.bytes.size() < bitmap.bytesPerRow * bitmap.height)
    return Value();
  if (planar) return sixteen ? packPlanar<uint16_t>(bitmap, cmy) : packPlanar<uint8_t>(bitmap, cmy);
  if (sixteen) packChunky<uint16_t>(bitmap, cmy);
  else packChunky<uint8_t>(bitmap, cmy);
  // Packing leaves old four-component data at the end, which is cut off here: 100 by 50 pixels at
  // 8 bits shrink from 20000 to 15000 bytes.
  bitmap.bytes.resize(bitmap.width * bitmap.height * 3 * bytes);
  return Value(std::move(bitmap.bytes));
}

Value WENDRO_imageRasterWithProperties(const std::optional<zelo::Image>& layout,
                                       const std::optional<zelo::ColorSpace>& outputColorSpace,
                                       WENDRO_RasterProperties* properties) {
  if (!layout || layout->isEmpty()) return Value();
  zelo::Rect e = layout->extent();
  // Part pixels are dropped, so a width of 2480.7 gives 2480; a negative or NaN size becomes 0.
  double fw = std::trunc(e.size.width), fh = std::trunc(e.size.height);
  size_t w = fw > 0 ? size_t(fw) : 0, h = fh > 0 ? size_t(fh) : 0;
  bool planar = false, cmy = false;
  size_t bits = 8;
  if (properties) {
    const Value in(properties->values);
    // Any other depth, or none, means 8: a request for 12 bits is drawn with 8.
    if (in.integer(kRasterBitsPerComponent) == 16) bits = 16;
    planar = in.boolean(kRasterPlanar).value_or(false);
    cmy = in.boolean(kRasterCMY).value_or(false);
  }
  // Four components without padding, as WENDRO_packRaster demands: 100 pixels at 16 bits take 800
  // bytes.
  size_t bytesPerRow = w * 4 * bits / 8;
  // A monochrome or absent output space becomes sRGB here, since the bitmap has three colour
  // components.
  zelo::ColorSpace cs = WENDRO_renderingColorSpace(outputColorSpace);

  WENDRO_RasterProperties out;
  out.values = {
      {kRasterWidth, Value(uint64_t(w))},
      {kRasterHeight, Value(uint64_t(h))},
      {kRasterNumberOfComponents, Value(3)},
      {kRasterBytesPerRow, Value(uint64_t(bytesPerRow))},
      {kRasterBitsPerComponent, Value(uint64_t(bits))},
      {kRasterAlphaInfo, Value(uint32_t(zelo::AlphaInfo::NoneSkipLast))},
  };
  out.colorSpace = cs;

  zelo::Error error;
  auto bitmap = Bitmap::make(w, h, {bits, zelo::AlphaInfo::NoneSkipLast}, cs, bytesPerRow, &error);
  // Replaces the whole dictionary, so that the error is its only entry; out stays intact for the
  // message text.
  auto failWith = [&](const std::string& text) {
    if (!properties) return;
    WENDRO_RasterProperties failed;
    failed.error = zelo::Error(zelo::kCocoaErrorDomain, -1, text);
    *properties = std::move(failed);
  };
  if (!bitmap) {
    failWith(zelo::Format("FAILED to get a context for properties:%@", out));
    return Value();
  }
  // Copied rather than moved, because a failed drawing still prints out, and then overwrites this
  // result with the error.
  if (properties) *properties = out;
  // The image at its own coordinates, as the platform draws it from its extent into the same rectangle.
  if (!zelo::drawImage(*bitmap, *layout, &error)) {
    failWith(zelo::Format("FAILED to draw the page for properties:%@ (%@)", out, error.localizedDescription));
    return Value();
  }
  return WENDRO_packRaster(std::move(*bitmap), planar, cmy);
}

Value WENDRO_rasterInLayout(WENDRO_RasterLayout layout, const WENDRO_ImageRasterWithProperties& raster,
                            WENDRO_RasterProperties* properties) {
  struct Keys {
    int bits;
    bool planar, cmy;
  };
  Keys k{8, false, false};
  switch (layout) {
    case WENDRO_RasterLayout::rgb_8_chunky: k = {8, false, false}; break;
    case WENDRO_RasterLayout::rgb_8_planar: k = {8, true, false}; break;
    case WENDRO_RasterLayout::cmy_8_chunky: k = {8, false, true}; break;
    case WENDRO_RasterLayout::cmy_8_planar: k = {8, true, true}; break;
    case WENDRO_RasterLayout::rgb_16_chunky: k = {16, false, false}; break;
    case WENDRO_RasterLayout::cmy_16_chunky: k = {16, false, true}; break;
    case WENDRO_RasterLayout::rgb_16_planar: k = {16, true, false}; break;
    case WENDRO_RasterLayout::cmy_16_planar: k = {16, true, true}; break;
  }
  // The raster function works on this copy, so the caller's dictionary keeps its contents until
  // the raster is done.
  WENDRO_RasterProperties copy = properties ? *properties : WENDRO_RasterProperties{};
  copy.values[kRasterBitsPerComponent] = Value(k.bits);
  if (k.planar) copy.values[kRasterPlanar] = Value(true);
  if (k.cmy) copy.values[kRasterCMY] = Value(true);
  Value result = raster ? raster(&copy) : Value();
  // Handed back even when the result is null. If the raster function left the copy alone, the
  // caller finds its own entries plus the layout's keys.
  if (properties) *properties = std::move(copy);
  return result;
}

void WENDRO_rasterData(const std::optional<Bitmap>& bitmap, const WENDRO_RasterDataBlock& block) {
  if (!block || !bitmap) return;
  // Only the low five bits name the alpha kind.
  uint32_t alpha = uint32_t(bitmap->alphaInfo) & 0x1F;
  // A skipped fourth component still counts: NoneSkipLast gives 4, as the filler is present in the
  // bytes.
  size_t components = alpha == uint32_t(zelo::AlphaInfo::None) ? 3 : alpha == uint32_t(zelo::AlphaInfo::Only) ? 1 : 4;
  // The data belongs to the bitmap, so a block that needs it after the call must copy it.
  block(bitmap->width, bitmap->height, bitmap->bytesPerRow, bitmap->bitsPerComponent, components, alpha, false,
        bitmap->bytes);
}
