#pragma once
// Private to the image layer: the representation of an image, libvips start-up, the lcms2 transform
// cache, and the lazy colour-transform stage.
#include <lcms2.h>
#include <vips/vips8>

#include <functional>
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
// Loads the HEIF loader, which libvips starts without, once; false where it is not installed.
bool loadHeifLoader();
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

// A JPEG decoded by libjpeg-turbo top to bottom, pixel for pixel as libvips' loader gives it, with
// the loader's header (the lazily opened image) for its sizes and metadata; nothing for what it does
// not take (not 8-bit grey or RGB, or a shrink other than 1, 2, 4, 8), which the loader then reads.
std::optional<vips::VImage> decodeJpegSequential(const std::string& path, int shrink, const vips::VImage& header);

struct ImageSource::Impl {
  std::string path;
  std::string loader;  // libvips' loader, "jpegload_source" and the like
  ImageProperties properties;
  // Decodes with a pre-shrink factor (1 = full size; only JPEG uses more) into the image layer's
  // encoding: 8/16-bit RGB or grey-with-grey-profile, straight alpha last.
  SourceDecode decode(int shrink, bool sequential) const;
};

// How to build an image's pixels. A libvips pipeline that decodes a file top to bottom can be read
// only once, so every drawing builds a pipeline of its own from the recipe; randomAccess asks the
// decoder for pixels that can be read in any order (for turns and flips).
using PixelRecipe = std::function<vips::VImage(bool randomAccess)>;

struct ImageRep {
  vips::VImage pixels;  // the pipeline built once, for its sizes and formats; never read
  PixelRecipe recipe;
  bool randomAccess = false;  // a step reads its input out of order
  double x = 0, y = 0;  // lower-left corner
  PixelSpace space = PixelSpace::Encoded;
  ColorSpace profile;   // of Encoded pixels
  bool alpha = false;   // last band, straight (not premultiplied)
  std::optional<Color> constant;  // a constant-colour image
  // Set while the pixels are the source decoded at full size with `orientations` applied.
  std::shared_ptr<const ImageSource::Impl> source;
  std::vector<int> orientations;

  int width() const { return pixels.width(); }
  int height() const { return pixels.height(); }
  int colorBands() const { return pixels.bands() - (alpha ? 1 : 0); }
  double maxValue() const;  // of a component: 255, 65535 or 1
  vips::VImage build() const { return recipe(randomAccess); }

  // Sets the pixels (prototype and recipe) from a recipe.
  void setRecipe(PixelRecipe r, bool random) {
    randomAccess = random;
    recipe = std::move(r);
    pixels = recipe(randomAccess);
  }
  // The pixels of `from` with a step applied.
  template <class F>
  void setStep(const ImageRep& from, F step, bool needsRandomAccess = false) {
    PixelRecipe r = from.recipe;
    vips::VImage proto = step(from.pixels);
    recipe = [r, step](bool random) { return step(r(random)); };
    randomAccess = from.randomAccess || needsRandomAccess;
    pixels = proto;
  }
  // The pixels of two images combined by a step.
  template <class F>
  void setStep2(const ImageRep& a, const ImageRep& b, F step) {
    PixelRecipe ra = a.recipe, rb = b.recipe;
    vips::VImage proto = step(a.pixels, b.pixels);
    recipe = [ra, rb, step](bool random) { return step(ra(random), rb(random)); };
    randomAccess = a.randomAccess || b.randomAccess;
    pixels = proto;
  }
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
