#pragma once
// Bitmaps in memory and the drawing of images into them, with colour matching into the bitmap's
// colour space. Rows are stored top row first; 16-bit components are words in host byte order.
#include <cstdint>
#include <optional>

#include "platform/base/Error.h"
#include "platform/image/ColorSpace.h"
#include "platform/image/Geometry.h"
#include "platform/plist/Value.h"

namespace zelo {

class Image;

// The platform's alpha kinds (the low five bits of a bitmap's information).
enum class AlphaInfo : uint32_t {
  None = 0,
  PremultipliedLast = 1,
  PremultipliedFirst = 2,
  Last = 3,
  First = 4,
  NoneSkipLast = 5,
  NoneSkipFirst = 6,
  Only = 7,
};

struct BitmapFormat {
  size_t bitsPerComponent = 8;  // 8 or 16
  AlphaInfo alphaInfo = AlphaInfo::NoneSkipLast;

  static BitmapFormat rgba8() { return {8, AlphaInfo::PremultipliedLast}; }
  static BitmapFormat rgbx8() { return {8, AlphaInfo::NoneSkipLast}; }
  static BitmapFormat rgbx16() { return {16, AlphaInfo::NoneSkipLast}; }
};

struct Bitmap {
  size_t width = 0;
  size_t height = 0;
  size_t bytesPerRow = 0;
  size_t bitsPerComponent = 8;
  size_t components = 4;  // per pixel, alpha or filler included
  AlphaInfo alphaInfo = AlphaInfo::NoneSkipLast;
  Data bytes;
  ColorSpace colorSpace;

  // A zero-filled bitmap in the colour space, which must be RGB or monochrome. bytesPerRow 0 means
  // packed rows. None (with the reason) for a zero or overflowing size, bits other than 8 and 16, a
  // straight or alpha-only kind (which cannot be drawn into, as on the platform), or rows too short.
  static std::optional<Bitmap> make(size_t width, size_t height, const BitmapFormat& format,
                                    const ColorSpace& colorSpace, size_t bytesPerRow = 0,
                                    Error* error = nullptr);

  size_t colorComponents() const;  // 3 for RGB, 1 for monochrome
  bool hasAlpha() const;           // a real alpha component (not a filler)
  bool alphaFirst() const;         // the alpha or filler component comes before the colour
  uint8_t* row(size_t y) { return bytes.data() + y * bytesPerRow; }
  const uint8_t* row(size_t y) const { return bytes.data() + y * bytesPerRow; }
};

// Draws the image into the bitmap with source-over, the image's coordinates taken as the bitmap's
// (lower-left corner at the origin, so the bitmap's top row is y = height - 1 .. height). Colours are
// matched into the bitmap's colour space. Parts outside the bitmap are clipped.
bool drawImage(Bitmap& bitmap, const Image& image, Error* error = nullptr);
// Draws the image's rectangle `from` (snapped to whole pixels) into a new bitmap of its size.
std::optional<Bitmap> renderImage(const Image& image, const Rect& from, const BitmapFormat& format,
                                  const ColorSpace& colorSpace, Error* error = nullptr);

// The same pixels matched into another colour space (the layout of the result follows the source's,
// with the colour components of the new space).
std::optional<Bitmap> convertBitmap(const Bitmap& bitmap, const ColorSpace& to, Error* error = nullptr);

}  // namespace zelo
