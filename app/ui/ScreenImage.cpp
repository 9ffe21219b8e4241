// The windows' pictures are matched into sRGB with the image layer's own colour management (lcms2),
// never drawn from device values: a printer profile's numbers are not screen colours.
#include "app/ui/ScreenImage.h"

#include <algorithm>
#include <cstring>

#include "platform/image/Image.h"

namespace ui {

namespace {

// One component as 8 bits.
template <class T>
inline uint32_t to8(T v) {
  // Scales 0..65535 to 0..255 with rounding: 32768 gives 128 and 65535 gives 255. The largest
  // product plus the rounding term is 16744192, well within 32 bits.
  if constexpr (sizeof(T) == 1) return v;
  else return (uint32_t(v) * 255u + 32767u) / 65535u;
}

template <class T>
void pack(const zelo::Bitmap& b, QImage& out) {
  const size_t comps = b.components, colour = b.colorComponents();
  const size_t first = b.alphaFirst() ? 1 : 0;
  // Position of alpha within a pixel: 0 when it leads, just after the colours when it trails, -1
  // when there is none.
  const long alpha = b.hasAlpha() ? long(b.alphaFirst() ? 0 : colour) : -1;
  const uint32_t max = sizeof(T) == 1 ? 255u : 65535u;
  for (size_t y = 0; y < b.height; ++y) {
    const T* src = reinterpret_cast<const T*>(b.row(y));
    auto* dst = reinterpret_cast<QRgb*>(out.scanLine(int(y)));
    for (size_t x = 0; x < b.width; ++x, src += comps) {
      // Premultiplied colour over white: c + (1 - a) × white.
      uint32_t under = alpha >= 0 ? max - src[alpha] : 0;
      uint32_t c[3];
      // Grey repeats its one component three times. The sum is capped before it narrows to T, or
      // it would wrap: in 8 bits, 200 with 127 of white makes 327, which becomes 255 and not 71.
      for (size_t k = 0; k < 3; ++k) c[k] = to8(T(std::min<uint32_t>(max, src[first + (colour == 1 ? 0 : k)] + under)));
      dst[x] = qRgb(int(c[0]), int(c[1]), int(c[2]));
    }
  }
}

}  // namespace

QImage screenImage(const zelo::Bitmap& bitmap) {
  // pack() reads the rows through raw pointers, so the bytes must cover the whole height and a row
  // all its pixels: 100 pixels of four 16-bit components need 800 bytes a row.
  if (bitmap.width == 0 || bitmap.height == 0 || (bitmap.bitsPerComponent != 8 && bitmap.bitsPerComponent != 16) ||
      bitmap.bytes.size() < bitmap.bytesPerRow * bitmap.height ||
      bitmap.bytesPerRow < bitmap.width * bitmap.components * (bitmap.bitsPerComponent / 8))
    return {};
  std::optional<zelo::Bitmap> converted;
  const zelo::Bitmap* b = &bitmap;
  if (!bitmap.colorSpace.isBuiltInSRGB()) {
    converted = zelo::convertBitmap(bitmap, zelo::ColorSpace::sRGB());
    if (!converted) return {};
    b = &*converted;
  }
  QImage out(int(b->width), int(b->height), QImage::Format_RGB32);
  if (out.isNull()) return {};
  if (b->bitsPerComponent == 16) pack<uint16_t>(*b, out);
  else pack<uint8_t>(*b, out);
  return out;
}

QImage screenImageOfFile(const std::string& path, QSize box) {
  auto image = zelo::loadImage(path, true);
  if (!image || image->isEmpty() || image->pixelWidth() == 0 || image->pixelHeight() == 0) return {};
  double w = double(image->pixelWidth()), h = double(image->pixelHeight());
  // The 1.0 keeps small pictures at their own size. A 6000 × 4000 picture in a 600 × 600 box gives
  // min(1, 0.1, 0.15) = 0.1, so 600 × 400.
  double s = std::min({1.0, box.width() / w, box.height() / h});
  zelo::Image shown = s < 1.0 ? image->lanczosScaled(s) : *image;
  if (shown.isEmpty()) return {};
  auto bitmap = zelo::renderImage(shown, shown.extent(), zelo::BitmapFormat::rgba8(), zelo::ColorSpace::sRGB());
  return bitmap ? screenImage(*bitmap) : QImage();
}

}  // namespace ui
