#include "core/WENDRO_Rendering.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>

#include "core/WENDRO_ApplicationServices.h"
#include "platform/base/Format.h"
#include "platform/image/ImageFilters.h"
#include "platform/settings/Settings.h"
#include "support/Logger.h"
#include "support/WENDRO_Dispatch.h"
#include "support/WENDRO_SystemInfo.h"

using zelo::Color;
using zelo::ColorSpace;
using zelo::Format;
using zelo::Image;
using zelo::Rect;
using zelo::Size;
using zelo::archive::Object;

// ---- size text ----

Size WENDRO_sizeFromString(std::string_view text) {
  // As the platform reads it: the first two numbers after the opening brace.
  std::string s(text);
  size_t brace = s.find('{');
  if (brace == std::string::npos) return {};
  const char* p = s.c_str() + brace + 1;
  char* end = nullptr;
  double w = zelo::parseReal(p, &end);
  if (end == p) return {};
  p = end;
  while (*p == ' ') ++p;
  if (*p != ',') return {};
  ++p;
  double h = zelo::parseReal(p, &end);
  if (end == p || !std::isfinite(w) || !std::isfinite(h)) return {};
  return {w, h};
}

std::string WENDRO_stringFromSize(const Size& size) { return Format("{%@, %@}", size.width, size.height); }

// ---- layout ----

namespace {

const Object* option(const WENDRO_ImageOptions* options, std::string_view key) {
  if (!options) return nullptr;
  auto it = options->find(key);
  return it == options->end() || it->second.isNil() ? nullptr : &it->second;
}

std::optional<bool> boolOption(const WENDRO_ImageOptions* options, std::string_view key) {
  const Object* o = option(options, key);
  if (!o || !o->asValue()) return std::nullopt;
  return o->asValue()->asBool();
}

std::optional<std::string> stringOption(const WENDRO_ImageOptions* options, std::string_view key) {
  const Object* o = option(options, key);
  if (!o || !o->asString()) return std::nullopt;
  return *o->asString();
}

std::optional<std::vector<zelo::ImageFilter>> filtersOption(const WENDRO_ImageOptions* options) {
  const Object* o = option(options, kImageImageFilters);
  if (!o || !o->asArray()) return std::nullopt;
  std::vector<zelo::ImageFilter> filters;
  for (const Object& f : *o->asArray())
    if (auto filter = f.as<zelo::ImageFilter>()) filters.push_back(*filter);
  return filters;
}

// Each filter in turn; one this system does not implement is logged and passed over.
Image applyFilters(Image image, const std::vector<zelo::ImageFilter>& filters) {
  for (const zelo::ImageFilter& filter : filters) {
    auto out = zelo::applyImageFilter(filter, image);
    if (!out) {
      Logger::setError(Format("image filter %@ cannot be applied; left out", filter.name()));
      continue;
    }
    image = std::move(*out);
  }
  return image;
}

}  // namespace

std::optional<Image> WENDRO_layoutImage(const WENDRO_LayoutPage& page, const WENDRO_ImageOptions* options,
                                        WENDRO_LayoutTrace* trace) {
  WENDRO_LayoutTrace local;
  WENDRO_LayoutTrace& t = trace ? *trace : local;
  t = {};

  bool preview = boolOption(options, kImageIsPreview).value_or(false);
  bool drawsCanvas = boolOption(options, kImageDrawsCanvas).value_or(true);
  std::optional<zelo::Url> url = page.firstInputImage;
  if (const Object* o = option(options, kImageURLImage)) url = o->asUrl() ? std::optional(*o->asUrl()) : std::nullopt;
  std::vector<zelo::ImageFilter> filters = filtersOption(options).value_or(page.filters);
  std::string gravity = stringOption(options, kImageImageGravity).value_or(page.gravity);
  Size target = page.outputSize;
  if (auto s = stringOption(options, kImageOutputSize)) target = WENDRO_sizeFromString(*s);
  double W = target.width, H = target.height;

  // A page without a resolution has no ratio: its pixels are taken as square.
  double resX = page.outputResolution.width, resY = page.outputResolution.height;
  if (!(resX > 0 && resY > 0 && std::isfinite(resX) && std::isfinite(resY))) resX = resY = 1;
  double r = resY / resX;

  if (auto box = stringOption(options, kImagePreviewSize)) {
    Size b = WENDRO_sizeFromString(*box);
    if (W == 0 || H == 0) {
      W = b.width;
      H = b.height;
      gravity = kCAGravityResizeAspect;
    } else {
      // Square pixels at the lower resolution, then into the box.
      if (r < 1) W *= r;
      else if (r > 1) H /= r;
      r = 1;
      if (b.width > 9 && b.height > 9) {
        double m = std::min(b.width / W, b.height / H);
        W *= m;
        H *= m;
      }
    }
  }
  t.target = {W, H};

  if (!url || !url->isFileURL()) return std::nullopt;
  auto loaded = zelo::loadImage(url->path(), true);
  if (!loaded) return std::nullopt;
  Image image = std::move(*loaded);

  Rect e = image.extent();
  double a = e.size.width / e.size.height;
  double p = W / (H == 0 ? 1 : H) * r;
  if (page.autoRotate && ((a < 1 && p > 1) || (a > 1 && p < 1))) {
    image = image.oriented(6);
    t.turned = true;
  }

  bool filtersDone = false;
  if (gravity.rfind(kCAGravityResize, 0) == 0) {
    t.resized = true;
    e = image.extent();
    double sx, sy;
    if (resX > resY) {
      sx = W / e.size.width;
      sy = H / e.size.height / r;
    } else {
      sx = W / e.size.width * r;
      sy = H / e.size.height;
    }
    t.fill = gravity == kCAGravityResizeAspectFill;
    double s = t.fill ? std::max(sx, sy) : std::min(sx, sy);
    t.scale = s;
    if (s > 1 && page.applyImageFilters) {
      // Filters run at the smaller size: before an enlargement.
      image = applyFilters(image, filters);
      filtersDone = t.filtersBeforeScale = true;
    }
    // Scaled for the higher resolution, then shrunk along the axis of the lower one so that each pixel
    // is one printer dot; both in one resampling. Previews keep square pixels.
    double hx = 1, vy = 1;
    if (!preview && resX != resY) {
      if (resX > resY) vy = r;
      else hx = 1 / r;
    }
    image = image.lanczosScaled(s * vy, hx / vy);
    if (image.isEmpty()) return std::nullopt;
    e = t.scaled = image.extent();

    // The target rectangle about the centre, on the picture's pixel grid: the image layer crops and
    // composes on whole pixels, so a half pixel of the centring falls to one side.
    double dx = (e.size.width - W) / 2, dy = (e.size.height - H) / 2;
    Rect crop = Rect::make(e.minX() + std::floor(dx + 0.5), e.minY() + std::floor(dy + 0.5), double(std::lround(W)),
                           double(std::lround(H)));
    t.crop = crop;
    if (!(e == crop)) {
      t.cropped = true;
      Image cut = image.cropped(crop);
      if (cut.isEmpty()) return std::nullopt;
      Rect c = cut.extent();
      // A picture short of a fractional target by less than half a pixel covers it.
      if (drawsCanvas && (c.size.width + 0.5 < W || c.size.height + 0.5 < H)) {
        cut = cut.sourceOver(Image::constantColor(Color::white(), crop));
        t.canvas = true;
      }
      // The target goes where the scaled image began; without a canvas, along an axis the picture
      // does not fill, the picture stays centred in the target's coordinates.
      c = cut.extent();
      double mx = t.canvas || e.size.width > W ? e.minX() - c.minX() : -dx;
      double my = t.canvas || e.size.height > H ? e.minY() - c.minY() : -dy;
      image = cut.translated(mx, my);
    }
  }
  if (!filtersDone && page.applyImageFilters) image = applyFilters(image, filters);
  // A bitmap starts out black: what the picture leaves transparent must print as paper, whatever
  // the gravity. Without a canvas the caller lays the page on its own.
  if (drawsCanvas && image.hasAlpha()) image = image.sourceOver(Image::constantColor(Color::white(), image.extent()));
  if (image.isEmpty()) return std::nullopt;
  t.extent = image.extent();
  return image;
}

// ---- colour ----

namespace {

enum class ProfileSource { Printer, PageFile };

// The colour space, if it is one a page can be rendered into; refusals are logged.
std::optional<ColorSpace> acceptable(std::optional<ColorSpace> cs, bool* refused) {
  if (!cs) return std::nullopt;
  if (!cs->isRGB() && !cs->isMonochrome()) {
    Logger::setError(Format("incompatible color space %d for color profile. must be RGB or monochrome!", int(cs->model())));
    *refused = true;
    return std::nullopt;
  }
  if (!cs->supportsOutput()) {
    Logger::setError("incompatible color profile does not produce output!");
    *refused = true;
    return std::nullopt;
  }
  return cs;
}

std::optional<ColorSpace> fromSource(ProfileSource source, const std::optional<zelo::Data>& printerProfile,
                                     const std::optional<zelo::Url>& profileFile) {
  if (source == ProfileSource::Printer) return printerProfile ? ColorSpace::fromICCData(*printerProfile) : std::nullopt;
  if (!profileFile || !profileFile->isFileURL()) return std::nullopt;
  return ColorSpace::fromICCFile(profileFile->path());
}

}  // namespace

WENDRO_ColorSpaceChoice WENDRO_chooseOutputColorSpace(int64_t colorManagement,
                                                      const std::optional<zelo::Data>& printerProfile,
                                                      const std::optional<zelo::Url>& profileFile) {
  WENDRO_ColorSpaceChoice choice;
  std::vector<ProfileSource> order;
  if (colorManagement == 1) order = {ProfileSource::Printer, ProfileSource::PageFile};
  else if (colorManagement == 2) order = {ProfileSource::PageFile};
  for (size_t i = 0; i < order.size(); ++i) {
    ProfileSource source = order[i];
    bool refused = false;
    if (auto cs = acceptable(fromSource(source, printerProfile, profileFile), &refused)) {
      choice.colorSpace = *cs;
      return choice;
    }
    if (refused && source == ProfileSource::PageFile) {
      // The page now uses its printer's profile, as its next rendering will.
      choice.resetPageChoice = true;
      if (colorManagement == 2) order.push_back(ProfileSource::Printer);
    }
  }
  choice.colorSpace = ColorSpace::sRGB();
  return choice;
}

ColorSpace WENDRO_renderingColorSpace(const std::optional<ColorSpace>& outputColorSpace) {
  if (outputColorSpace && outputColorSpace->isRGB()) return *outputColorSpace;
  return ColorSpace::sRGB();
}

std::optional<zelo::Bitmap> WENDRO_renderBitmap(const Image& layout, const std::optional<ColorSpace>& outputColorSpace,
                                                const zelo::BitmapFormat& format, zelo::Error* error) {
  if (layout.isEmpty()) return std::nullopt;
  return zelo::renderImage(layout, layout.extent(), format, WENDRO_renderingColorSpace(outputColorSpace), error);
}

// ---- pictures of pages ----

Size WENDRO_thumbnailSize() {
  zelo::Value v = zelo::Settings::standard().valueForKey(kThumbnailSizeCustom);
  Size s = v.asString() ? WENDRO_sizeFromString(*v.asString()) : Size{};
  if (s.width == 0 && s.height == 0) return {64, 64};
  return s;
}

WENDRO_RenderingQueues::WENDRO_RenderingQueues(int64_t count) {
  int64_t n = std::max<int64_t>(1, count);
  for (int64_t i = 0; i < n; ++i)
    queues_.push_back(WENDRO_Dispatch::dispatchQueueSerialWithDebugLabel(Format("printPage.rendering.%d", int(i))));
}

dispatch::QueuePtr WENDRO_RenderingQueues::next() {
  dispatch::QueuePtr q;
  auto take = [&] {
    q = queues_[index_];
    if (++index_ >= queues_.size()) index_ = 0;
  };
  // A real wait, also from the main queue: the atomic queue only ever runs this.
  const dispatch::QueuePtr& atomic = atomicQueue();
  if (WENDRO_Dispatch::isCurrentQueue(atomic)) take();
  else atomic->sync(take);
  return q;
}

WENDRO_RenderingQueues& WENDRO_RenderingQueues::shared() {
  // Never destroyed: pages may still render while the process ends.
  static WENDRO_RenderingQueues* queues = new WENDRO_RenderingQueues(WENDRO_SystemInfo().cpuCountLogical());
  return *queues;
}

const dispatch::QueuePtr& WENDRO_RenderingQueues::atomicQueue() {
  // Never destroyed: asked for by blocks that may run beside exit().
  static const auto* q =
      new dispatch::QueuePtr(WENDRO_Dispatch::dispatchQueueSerialWithDebugLabel("shared.atomic.printPage"));
  return *q;
}
