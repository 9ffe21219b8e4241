#pragma once
// Private to the image layer: the representation of an image, libvips start-up, the lcms2 transform
// cache, and the lazy colour-transform stage.
#include <lcms2.h>
#include <vips/vips8>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/image/Bitmap.h"
#include "platform/image/ColorSpace.h"
#include "platform/image/Image.h"

namespace zelo {

// Starts libvips once per process: bounded thread pool and operation cache, untrusted loaders blocked.
void ensureVips();
// libvips' last error text, taken off its buffer.
std::string takeVipsError();

// Where `v` falls on the pixel grid.
inline long snapToPixel(double v) { return static_cast<long>(std::floor(v + 0.5)); }

enum class PixelSpace {
  Encoded,  // 8- or 16-bit values in `profile` (RGB or grey)
  Linear,   // float linear sRGB, alpha 0..1
};

// The decoded source behind an image that has had nothing but orientations applied, so that a
// reduction can decode it again at a smaller size.
struct SourceDecode {
  vips::VImage pixels;
  ColorSpace profile;
  bool alpha = false;
};

struct ImageSource::Impl {
  std::string path;
  std::string loader;  // libvips' loader, "jpegload_source" and the like
  ImageProperties properties;
  // Decodes with a pre-shrink factor (1 = full size; only JPEG uses more) into the image layer's
  // encoding: 8/16-bit RGB or grey-with-grey-profile, straight alpha last.
  SourceDecode decode(int shrink, bool sequential) const;
};

struct ImageRep {
  vips::VImage pixels;  // top row first
  double x = 0, y = 0;  // lower-left corner
  PixelSpace space = PixelSpace::Encoded;
  ColorSpace profile;   // of Encoded pixels
  bool alpha = false;   // last band, straight (not premultiplied)
  std::optional<Color> constant;  // a constant-colour image
  // Set while the pixels are the source decoded at full size with `orientations` applied.
  std::shared_ptr<const ImageSource::Impl> source;
  std::vector<int> orientations;
  bool sequential = false;  // read top to bottom only: decoded in one pass

  int width() const { return pixels.width(); }
  int height() const { return pixels.height(); }
  int colorBands() const { return pixels.bands() - (alpha ? 1 : 0); }
  double maxValue() const;  // of a component: 255, 65535 or 1
};

// The image in the working space (the same image when it is there already).
std::shared_ptr<const ImageRep> toLinear(const std::shared_ptr<const ImageRep>& r);

// ---- lcms2 ----
struct ColorSpace::Impl {
  cmsHPROFILE profile = nullptr;  // used under lcmsMutex() only
  Data icc;
  uint64_t hash = 0;
  ColorSpaceModel model = ColorSpaceModel::Unknown;
  size_t components = 0;
  bool output = false;
  bool builtInSRGB = false;
  std::string description;
  ~Impl();
};

std::mutex& lcmsMutex();
// Linear sRGB with float components: the working space.
const ColorSpace& linearSRGB();

class ColorTransform {
 public:
  ColorTransform(cmsHTRANSFORM t, bool identity) : t_(t), identity_(identity) {}
  ~ColorTransform();
  ColorTransform(const ColorTransform&) = delete;
  ColorTransform& operator=(const ColorTransform&) = delete;
  // Safe from several threads at once.
  void run(const void* in, void* out, size_t pixels) const;
  // The formats and the profiles are the same, so values pass unchanged.
  bool identity() const { return identity_; }

 private:
  cmsHTRANSFORM t_;
  bool identity_;
};

inline constexpr cmsUInt32Number kOutputIntent = INTENT_PERCEPTUAL;         // photographs into a device
inline constexpr cmsUInt32Number kWorkingIntent = INTENT_RELATIVE_COLORIMETRIC;  // into the working space

// lcms2 pixel formats for packed colour components (plus one extra channel when `extra`).
cmsUInt32Number lcmsFormat(const ColorSpace& cs, size_t bytesPerComponent, bool extra);
std::shared_ptr<const ColorTransform> colorTransform(const ColorSpace& from, cmsUInt32Number fromFormat,
                                                     const ColorSpace& to, cmsUInt32Number toFormat,
                                                     cmsUInt32Number intent, Error* error = nullptr);

// A lazy stage that runs the transform over every line; the output has `bands` bands of `format`.
vips::VImage lcmsStage(const vips::VImage& in, std::shared_ptr<const ColorTransform> t, int bands,
                       VipsBandFormat format, VipsInterpretation interpretation);

}  // namespace zelo
