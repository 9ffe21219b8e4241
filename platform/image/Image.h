#pragma once
// Images of the rendering pipeline: immutable values that describe pixels lazily (libvips underneath);
// pixels are computed only when an image is drawn into a bitmap. Every operation returns a new image;
// an operation with unusable arguments returns an empty image.
//
// Coordinates are those of Geometry.h (y upwards). Pixels sit on a whole-pixel grid; an image may lie
// at a fractional origin, which drawing snaps to the nearest pixel.
//
// Pixels keep their source encoding (8 or 16 bits in the file's profile, sRGB when it has none) while
// only geometry is applied, so that a reduction costs what a thumbnailer costs; the colour filters
// move an image into the working space, linear sRGB in float.
#include <memory>
#include <optional>
#include <string>

#include "platform/base/Error.h"
#include "platform/image/ColorSpace.h"
#include "platform/image/Geometry.h"
#include "platform/plist/Value.h"

namespace zelo {

// A colour with sRGB-encoded components from 0 to 1 and alpha, as the platform's colours are given.
struct Color {
  double red = 0, green = 0, blue = 0, alpha = 1;
  static Color white() { return {1, 1, 1, 1}; }
  bool operator==(const Color&) const = default;
};

struct ImageRep;

class Image {
 public:
  Image() = default;  // empty
  bool isEmpty() const { return !rep_; }

  Rect extent() const;
  size_t pixelWidth() const;
  size_t pixelHeight() const;
  bool hasAlpha() const;
  // Whether the pixels are in the linear working space (a colour filter has run).
  bool isLinear() const;

  // A constant colour covering the rectangle (snapped to whole pixels).
  static Image constantColor(const Color& color, const Rect& extent);

  // The transform of an EXIF/TIFF orientation value (1-8) applied: 6 turns the picture a quarter
  // turn clockwise. A value outside 1-8 gives the image unchanged.
  Image oriented(int orientation) const;
  // Lanczos resampling by `scale` vertically and scale × aspectRatio horizontally; the extent's
  // origin is scaled with it. An image that comes straight from a file (with orientations only)
  // is decoded again at a reduced size when the file format allows it.
  Image lanczosScaled(double scale, double aspectRatio = 1) const;
  // Moves are exact; axis-aligned scales are resampled with Lanczos, quarter turns and mirrors are
  // exact, anything else is interpolated.
  Image transformed(const AffineTransform& t) const;
  Image translated(double dx, double dy) const { return transformed(AffineTransform::translation(dx, dy)); }
  // The part inside the rectangle (snapped to whole pixels); empty when they do not meet.
  Image cropped(const Rect& rect) const;
  // This image over the background: the result covers both extents.
  Image sourceOver(const Image& background) const;
  // This image in the linear working space (no change when it is already there).
  Image linear() const;

  // For the image layer's own files.
  const std::shared_ptr<const ImageRep>& rep() const { return rep_; }
  explicit Image(std::shared_ptr<const ImageRep> rep) : rep_(std::move(rep)) {}

 private:
  std::shared_ptr<const ImageRep> rep_;
};

// What a file says about its first image, read from its header without decoding the pixels.
struct ImageProperties {
  size_t pixelWidth = 0;   // as stored, before the orientation
  size_t pixelHeight = 0;
  int orientation = 1;     // EXIF/TIFF orientation, 1 when the file has none
  double dpiWidth = 72;    // 72 when the file names no resolution
  double dpiHeight = 72;
  size_t colorComponents = 3;  // 1 grey, 3 RGB, 4 CMYK
  bool hasAlpha = false;
  size_t bitsPerComponent = 8;
  Data iccProfile;          // empty when none is embedded
  std::string format;       // the decoder: "jpeg", "png", "tiff", ...
};

// An image file, opened for its properties and its image. Only the common photographic formats
// are decoded (JPEG, PNG, TIFF, WebP, GIF, HEIF where available).
class ImageSource {
 public:
  static std::optional<ImageSource> open(const std::string& path, Error* error = nullptr);

  const ImageProperties& properties() const;
  // The pixel size once the orientation is applied.
  Size orientedSize() const;
  // The whole image at its own pixel size with its lower-left corner at the origin; with
  // applyOrientation its orientation is applied. Decoding happens when it is drawn.
  Image image(bool applyOrientation = true) const;

  struct Impl;

 private:
  std::shared_ptr<const Impl> impl_;
};

// ImageSource::open(path) and its image; none when the file cannot be read as an image.
std::optional<Image> loadImage(const std::string& path, bool applyOrientation = true, Error* error = nullptr);

}  // namespace zelo
