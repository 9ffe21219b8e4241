/*
 * Builds pictures from image files and flat colours, then orients, scales, transforms, crops and
 * composites them with libvips. ImageSource::open inspects a file, and image() wraps a decode of
 * it in a recipe whose pixels pass through normalise. Each Image operation leaves its own ImageRep
 * untouched and returns a new one that adds a step or a fresh recipe. A rep that is still just the
 * file, possibly turned or moved, keeps its source so that lanczosScaled can decode again at a
 * smaller size; other results go through derived, which drops it. libvips failures inside an
 * operation surface as an empty Image.
 */
#include "platform/image/Image.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>

#include "platform/image/ImageInternal.h"

namespace zelo {

using vips::VError;
using vips::VImage;
using vips::VSource;

// Full-scale alpha for this encoding, passed to libvips as max_alpha. Linear pixels are floats
// with opaque at 1; encoded ones use the whole integer range, so 255 is opaque in 8 bits but
// nearly transparent in 16.
double ImageRep::maxValue() const {
  if (space == PixelSpace::Linear) return 1;
  return pixels.format() == VIPS_FORMAT_USHORT ? 65535 : 255;
}

namespace {

VipsInterpretation encodedInterpretation(bool grey, VipsBandFormat f) {
  if (f == VIPS_FORMAT_USHORT) return grey ? VIPS_INTERPRETATION_GREY16 : VIPS_INTERPRETATION_RGB16;
  return grey ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB;
}

// Changes only the tag that says how the numbers are to be read; no pixel value is converted.
// Arithmetic can leave a different tag on its result, so callers set it again afterwards.
VImage withInterpretation(const VImage& in, VipsInterpretation i) {
  return in.copy(VImage::option()->set("interpretation", i));
}

// Orientations 5 to 8 include a quarter turn, so a stored 4000 x 3000 picture comes out 3000 x
// 4000.
bool swapsAxes(int orientation) { return orientation >= 5 && orientation <= 8; }
// Everything but a mirror left to right reads the rows out of order.
bool needsRandomAccess(int orientation) { return orientation >= 3 && orientation <= 8; }

// The transform of EXIF/TIFF orientation n, which turns the stored picture upright.
VImage orientPixels(const VImage& in, int n) {
  switch (n) {
    case 2: return in.fliphor();
    case 3: return in.rot180();
    case 4: return in.flipver();
    // The order matters: a clockwise turn moves row r, column c to row c, column H-1-r, and the
    // mirror then makes that column r, which is the transpose. Case 7 does the same from the
    // opposite turn.
    case 5: return in.rot90().fliphor();   // transpose
    case 6: return in.rot90();             // a quarter turn clockwise
    case 7: return in.rot270().fliphor();  // transverse
    case 8: return in.rot270();
    default: return in;
  }
}

// As the thumbnailer chooses: the decoder's block shrink leaves at least a factor of two for Lanczos.
int jpegShrinkFor(double factor) {
  // A reduction of 10 gives a block shrink of 4, leaving 2.5 for the resampler. Below 4 even a
  // block shrink of 2 would leave less than two, so the decoder works at full size.
  if (factor >= 16) return 8;
  if (factor >= 8) return 4;
  if (factor >= 4) return 2;
  return 1;
}

// Bits in one number of a band; for complex formats that is one of the two parts. The default
// covers the 32-bit integers, float and single-precision complex.
int bitsOf(VipsBandFormat f) {
  switch (f) {
    case VIPS_FORMAT_UCHAR: case VIPS_FORMAT_CHAR: return 8;
    case VIPS_FORMAT_USHORT: case VIPS_FORMAT_SHORT: return 16;
    case VIPS_FORMAT_DOUBLE: case VIPS_FORMAT_DPCOMPLEX: return 64;
    default: return 32;
  }
}

// Looks for the metadata field before fetching it, because get_blob throws when the field is
// absent. A profile that is empty or that lcms2 cannot read gives nullopt, and the picture is then
// treated as having none.
std::optional<ColorSpace> embeddedProfile(const VImage& img) {
  if (!img.get_typeof(VIPS_META_ICC_NAME)) return std::nullopt;
  size_t n = 0;
  const void* p = img.get_blob(VIPS_META_ICC_NAME, &n);
  if (!p || n == 0) return std::nullopt;
  const auto* b = static_cast<const uint8_t*>(p);
  return ColorSpace::fromICCData(Data(b, b + n));
}

// Brings decoded pixels into the layer's encoding: 8- or 16-bit RGB in their profile (or grey with a
// grey profile), straight alpha last.
SourceDecode normalise(VImage img) {
  // Read before any conversion, while it still describes the pixels. The branches below that
  // convert the colours reset it, or the old profile would be applied to values already in another
  // space.
  std::optional<ColorSpace> embedded = embeddedProfile(img);
  VipsInterpretation interp = img.interpretation();
  if (interp == VIPS_INTERPRETATION_CMYK) {
    // Print files: into sRGB through their own profile, else a generic CMYK one.
    img = img.icc_transform("srgb", VImage::option()
                                        ->set("input_profile", "cmyk")
                                        ->set("embedded", embedded.has_value())
                                        ->set("intent", VIPS_INTENT_RELATIVE));
    embedded.reset();
  } else if (interp == VIPS_INTERPRETATION_LAB || interp == VIPS_INTERPRETATION_LABS ||
             interp == VIPS_INTERPRETATION_LABQ || interp == VIPS_INTERPRETATION_XYZ ||
             interp == VIPS_INTERPRETATION_LCH || interp == VIPS_INTERPRETATION_CMC ||
             interp == VIPS_INTERPRETATION_YXY) {
    img = img.colourspace(VIPS_INTERPRETATION_sRGB);
    embedded.reset();
  } else if (interp == VIPS_INTERPRETATION_scRGB) {
    // scRGB holds linear floats; going to 16 bits rather than 8 keeps more of the dark tones once
    // they are gamma encoded.
    img = img.colourspace(VIPS_INTERPRETATION_RGB16);
    embedded.reset();
  }
  // Later code tells encodings apart only as USHORT or not, so every other format has to become
  // one of these two here. Float, 32-bit integer and signed 16-bit data go to 16 bits, signed
  // 8-bit data to 8.
  if (img.format() != VIPS_FORMAT_UCHAR && img.format() != VIPS_FORMAT_USHORT)
    img = img.cast(bitsOf(img.format()) > 8 ? VIPS_FORMAT_USHORT : VIPS_FORMAT_UCHAR);

  bool alpha = vips_image_hasalpha(img.get_image());
  int colour = img.bands() - (alpha ? 1 : 0);
  // One or two colour bands count as grey and only the first is kept; with three or more the first
  // three are kept. Alpha is set aside beforehand, so a grey picture with alpha has two bands but
  // one colour.
  bool grey = colour < 3;
  VImage c = img.extract_band(0, VImage::option()->set("n", grey ? 1 : 3));
  ColorSpace profile = ColorSpace::sRGB();
  // The embedded profile is used only if its model fits the bands and a transform into linear
  // light can be built from it. An RGB profile on a grey picture fails the first test and sRGB
  // stands in, so a profile lcms2 can parse but not convert from does not make toLinear fail
  // later.
  if (embedded && (grey ? embedded->isMonochrome() : embedded->isRGB()) &&
      colorTransform(*embedded, lcmsFormat(*embedded, img.format() == VIPS_FORMAT_USHORT ? 2 : 1, false),
                     linearSRGB(), lcmsFormat(linearSRGB(), 4, false), kWorkingIntent))
    profile = *embedded;
  // Without a usable grey profile the profile is sRGB, which needs three components, so the grey
  // band is repeated. A one-colour-band result therefore always comes with a monochrome profile.
  if (grey && !profile.isMonochrome()) {
    c = VImage::bandjoin({c, c, c});
    grey = false;
  }
  // Alpha is taken from the image after the cast above, so it has the same format as the colour
  // bands it joins.
  VImage out = alpha ? c.bandjoin(img.extract_band(img.bands() - 1)) : c;
  return {withInterpretation(out, encodedInterpretation(grey, img.format())), profile, alpha};
}

VImage decodeFile(const std::string& path, int shrink, bool sequential, const std::string& loader) {
  VSource src = VSource::new_from_file(path.c_str());
  auto* opts = VImage::option()
                   ->set("access", sequential ? VIPS_ACCESS_SEQUENTIAL : VIPS_ACCESS_RANDOM)
                   // A cut-off file would print as a grey band: refuse it.
                   ->set("fail_on", VIPS_FAIL_ON_TRUNCATED);
  // Only the JPEG loader is given a shrink; for other formats the argument is ignored and the
  // picture comes back at full size. The test is a prefix match, so "jpegload_source" passes.
  if (shrink > 1 && loader.rfind("jpegload", 0) == 0) opts->set("shrink", shrink);
  return VImage::new_from_source(src, "", opts);
}

// Starts a result whose pixels are no longer a plain decode of the file or a flat colour. Keeping
// source would let lanczosScaled decode the file afresh and lose the new step; keeping constant
// would let later operations repaint the whole area in the old colour.
std::shared_ptr<ImageRep> derived(const ImageRep& r) {
  auto out = std::make_shared<ImageRep>(r);
  out->source.reset();
  out->orientations.clear();
  out->constant.reset();
  return out;
}

// Lanczos resampling by separate factors; alpha is premultiplied around it.
VImage resampled(const VImage& px, bool alpha, double max, double hscale, double vscale) {
  if (hscale == 1 && vscale == 1) return px;
  // A lambda because a libvips call consumes its option object, so each resize needs a new one.
  auto opts = [&] { return VImage::option()->set("kernel", VIPS_KERNEL_LANCZOS3)->set("vscale", vscale); };
  if (!alpha) return px.resize(hscale, opts());
  // Without premultiplying, the hidden colour of transparent pixels would bleed into visible
  // edges. The kernel then weights each colour by its coverage, and the division afterwards
  // restores straight alpha.
  VImage p = px.premultiply(VImage::option()->set("max_alpha", max)).resize(hscale, opts());
  p = p.unpremultiply(VImage::option()->set("max_alpha", max));
  if (px.format() == VIPS_FORMAT_FLOAT) return withInterpretation(p.cast(VIPS_FORMAT_FLOAT), px.interpretation());
  // The result is float here and a cast to an integer format truncates, so adding 0.5 rounds to
  // nearest: 127.6 becomes 128 and not 127.
  return withInterpretation(p.linear(1.0, 0.5).cast(px.format()), px.interpretation());
}

// Makes one band per value by computing 0 * black + value, then casts to the wanted format. The
// values must already be in that format's range.
VImage constantPixels(int w, int h, const std::vector<double>& values, VipsBandFormat format, VipsInterpretation interp) {
  VImage black = VImage::black(w, h, VImage::option()->set("bands", static_cast<int>(values.size())));
  std::vector<double> zeros(values.size(), 0.0);
  return withInterpretation(black.linear(zeros, values).cast(format), interp);
}

// The sRGB decoding curve, with its straight segment near black: 0.5 becomes about 0.214, while
// 0.04 is simply divided by 12.92 to give about 0.0031.
double srgbToLinear(double v) {
  return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}

// A flat colour in linear light. An opaque colour has three bands, one with alpha below 1 has
// four. The colour itself is kept in constant, so that turning, scaling or cropping can make a new
// flat picture of the right size instead of processing pixels.
std::shared_ptr<ImageRep> constantRep(const Color& c, long w, long h, double x, double y) {
  auto rep = std::make_shared<ImageRep>();
  rep->space = PixelSpace::Linear;
  rep->alpha = c.alpha < 1;
  std::vector<double> v{srgbToLinear(c.red), srgbToLinear(c.green), srgbToLinear(c.blue)};
  if (rep->alpha) v.push_back(std::clamp(c.alpha, 0.0, 1.0));
  int iw = int(w), ih = int(h);
  rep->setRecipe([iw, ih, v](bool) { return constantPixels(iw, ih, v, VIPS_FORMAT_FLOAT, VIPS_INTERPRETATION_scRGB); }, false);
  rep->constant = c;
  rep->x = x;
  rep->y = y;
  return rep;
}

// The constant's colour as values of an encoded image, converted once.
std::optional<std::shared_ptr<ImageRep>> constantLike(const ImageRep& constant, const ImageRep& like) {
  // The caller must have checked that constant holds a colour. A translucent one is refused, as it
  // has to be blended in linear light, and sourceOver then takes that route.
  const Color& c = *constant.constant;
  if (c.alpha < 1) return std::nullopt;
  size_t bytes = like.pixels.format() == VIPS_FORMAT_USHORT ? 2 : 1;
  auto t = colorTransform(ColorSpace::sRGB(), lcmsFormat(ColorSpace::sRGB(), 4, false), like.profile,
                          lcmsFormat(like.profile, bytes, false), kWorkingIntent);
  if (!t) return std::nullopt;
  float in[3] = {float(c.red), float(c.green), float(c.blue)};
  uint16_t out16[3] = {};
  uint8_t out8[3] = {};
  t->run(in, bytes == 2 ? static_cast<void*>(out16) : static_cast<void*>(out8), 1);
  std::vector<double> values;
  // One pixel has been converted; a grey target takes only the first value, an RGB target all
  // three.
  for (int i = 0; i < like.colorBands(); ++i) values.push_back(bytes == 2 ? out16[i] : out8[i]);
  // Copies the other picture for its profile and encoding, then replaces everything that ties it
  // to that picture's file, size and position.
  auto rep = std::make_shared<ImageRep>(like);
  rep->source.reset();
  rep->orientations.clear();
  rep->alpha = false;
  int w = constant.width(), h = constant.height();
  VipsBandFormat f = like.pixels.format();
  VipsInterpretation i = like.pixels.interpretation();
  rep->setRecipe([w, h, values, f, i](bool) { return constantPixels(w, h, values, f, i); }, false);
  rep->x = constant.x;
  rep->y = constant.y;
  return rep;
}

VImage withOpaqueAlpha(const VImage& px, bool alpha, double max) { return alpha ? px : px.bandjoin_const({max}); }

// Whether pixels of one can be pasted into the other unchanged. Linear pictures share one
// encoding; encoded ones must agree in depth, colour bands and profile bytes. Alpha is left out
// because sourceOver evens it up itself.
bool sameEncoding(const ImageRep& a, const ImageRep& b) {
  if (a.space != b.space) return false;
  if (a.space == PixelSpace::Linear) return true;
  return a.pixels.format() == b.pixels.format() && a.colorBands() == b.colorBands() && a.profile == b.profile;
}

}  // namespace

// ---- conversion into the working space ----

std::shared_ptr<const ImageRep> toLinear(const std::shared_ptr<const ImageRep>& r) {
  if (r->space == PixelSpace::Linear) return r;
  size_t bytes = r->pixels.format() == VIPS_FORMAT_USHORT ? 2 : 1;
  auto t = colorTransform(r->profile, lcmsFormat(r->profile, bytes, false), linearSRGB(),
                          lcmsFormat(linearSRGB(), 4, false), kWorkingIntent);
  // Callers run inside guarded, which turns this into an empty image.
  if (!t) throw VError("cannot convert the image's colours into the working space");
  auto out = derived(*r);
  out->space = PixelSpace::Linear;
  out->profile = linearSRGB();
  bool alpha = r->alpha;
  int colour = r->colorBands();
  double max = r->maxValue();
  out->setStep(*r, [t, alpha, colour, max](const VImage& px) {
    // Alpha is coverage, not colour, so it bypasses the colour transform and is only scaled to
    // 0..1: 128 of 255 becomes about 0.502. The transform always yields three bands, so grey
    // pictures become RGB here.
    VImage c = alpha ? px.extract_band(0, VImage::option()->set("n", colour)) : px;
    VImage lin = lcmsStage(c, t, 3, VIPS_FORMAT_FLOAT, VIPS_INTERPRETATION_scRGB);
    if (alpha) lin = lin.bandjoin(px.extract_band(px.bands() - 1).cast(VIPS_FORMAT_FLOAT).linear(1.0 / max, 0.0));
    return withInterpretation(lin, VIPS_INTERPRETATION_scRGB);
  });
  return out;
}

// ---- Image ----

namespace {

// Runs an operation on libvips images; libvips reports misuse by throwing, which gives an empty image.
template <class F>
Image guarded(F&& f) {
  try {
    return f();
  } catch (const VError&) {
    // libvips collects messages in a shared buffer; left there, this one would show up in the text
    // of the next failure. Exceptions other than VError pass through.
    vips_error_clear();
    return Image();
  }
}

}  // namespace

Rect Image::extent() const {
  if (!rep_) return Rect{};
  return Rect::make(rep_->x, rep_->y, rep_->width(), rep_->height());
}
size_t Image::pixelWidth() const { return rep_ ? static_cast<size_t>(rep_->width()) : 0; }
size_t Image::pixelHeight() const { return rep_ ? static_cast<size_t>(rep_->height()) : 0; }
bool Image::hasAlpha() const { return rep_ && rep_->alpha; }
bool Image::isLinear() const { return rep_ && rep_->space == PixelSpace::Linear; }

Image Image::constantColor(const Color& color, const Rect& extent) {
  ensureVips();
  // The rectangle's own origin, so that a canvas lines up with a picture at a fractional position.
  long w = std::lround(extent.size.width), h = std::lround(extent.size.height);
  // A width of 0.4 rounds to 0 and gives an empty image, as does anything above the largest size
  // libvips accepts.
  if (!std::isfinite(extent.origin.x) || !std::isfinite(extent.origin.y) || w < 1 || h < 1 ||
      w > VIPS_MAX_COORD || h > VIPS_MAX_COORD)
    return Image();
  return guarded([&] { return Image(constantRep(color, w, h, extent.origin.x, extent.origin.y)); });
}

Image Image::oriented(int orientation) const {
  if (!rep_ || orientation < 1 || orientation > 8 || orientation == 1) return *this;
  return guarded([&] {
    const ImageRep& r = *rep_;
    // A flat colour looks the same either way up, so only its width and height may trade places.
    if (r.constant) {
      bool swap = swapsAxes(orientation);
      return Image(constantRep(*r.constant, swap ? r.height() : r.width(), swap ? r.width() : r.height(), r.x, r.y));
    }
    // A plain copy and not derived: the source stays, and the turn is appended to orientations so
    // that lanczosScaled can repeat all of them, in order, after decoding again. The lower-left
    // corner stays where it was.
    auto out = std::make_shared<ImageRep>(r);
    out->setStep(r, [orientation](const VImage& px) { return orientPixels(px, orientation); },
                 needsRandomAccess(orientation));
    if (out->source) out->orientations.push_back(orientation);
    return Image(out);
  });
}

Image Image::lanczosScaled(double scale, double aspectRatio) const {
  if (!rep_) return *this;
  // The aspect ratio stretches only the width: scale 0.5 with ratio 2 keeps the width and halves
  // the height.
  double sx = scale * aspectRatio, sy = scale;
  if (!std::isfinite(sx) || !std::isfinite(sy) || sx <= 0 || sy <= 0) return Image();
  if (sx == 1 && sy == 1) return *this;
  const ImageRep& r = *rep_;
  long tw = std::lround(r.width() * sx), th = std::lround(r.height() * sy);
  if (tw < 1 || th < 1 || tw > VIPS_MAX_COORD || th > VIPS_MAX_COORD) return Image();
  return guarded([&] {
    if (r.constant) return Image(constantRep(*r.constant, tw, th, r.x * sx, r.y * sy));
    auto out = derived(r);
    out->x = r.x * sx;
    out->y = r.y * sy;
    bool alpha = r.alpha;
    double max = r.maxValue();
    // Only when both axes shrink, since a reduced decode would throw away detail that an enlarged
    // axis needs.
    if (r.source && sx < 1 && sy < 1) {
      // Decode again, reduced by the decoder where it can, then resample to the exact size.
      bool swap = false, random = false;
      // Two quarter turns cancel, hence the toggle, but a single turn that reads rows out of order
      // is enough to need random access.
      for (int o : r.orientations) {
        swap ^= swapsAxes(o);
        random = random || needsRandomAccess(o);
      }
      // Resampling happens before the turns, so the target size is put back into the stored
      // picture's axes.
      int stw = int(swap ? th : tw), sth = int(swap ? tw : th);
      const ImageProperties& p = r.source->properties;
      // The axis reduced least decides, so that neither is shrunk too far. From 6000 x 4000 to
      // 1500 x 1000 the factor is 4, the decoder halves to 3000 x 2000 and Lanczos does the
      // remaining half.
      int shrink = jpegShrinkFor(std::min(double(p.pixelWidth) / stw, double(p.pixelHeight) / sth));
      auto source = r.source;
      std::vector<int> orientations = r.orientations;
      out->setRecipe(
          [source, shrink, stw, sth, orientations, alpha, max](bool random) {
            SourceDecode d = source->decode(shrink, !random);
            // The factors come from the size actually decoded, which need not be an exact fraction
            // of the full size, so the result still lands on the target.
            VImage px = resampled(d.pixels, alpha, max, double(stw) / d.pixels.width(), double(sth) / d.pixels.height());
            for (int o : orientations) px = orientPixels(px, o);
            return px;
          },
          random);
      return Image(out);
    }
    int w = r.width(), h = r.height();
    // Uses the rounded target over the current size and not sx and sy, so the pixels match the
    // size computed above.
    out->setStep(r, [alpha, max, tw, th, w, h](const VImage& px) {
      return resampled(px, alpha, max, double(tw) / w, double(th) / h);
    });
    return Image(out);
  });
}

namespace {

// The orientation whose transform is the signed permutation (a b c d), if any.
int orientationForMatrix(int a, int b, int c, int d) {
  // Each row is a, b, c, d and then the orientation. With y upwards, (0, -1, 1, 0) sends (1, 0) to
  // (0, -1), a clockwise quarter turn, which is 6. No match gives 0, which oriented treats as no
  // change.
  struct M { int a, b, c, d, n; };
  static constexpr M table[] = {
      {1, 0, 0, 1, 1}, {-1, 0, 0, 1, 2}, {-1, 0, 0, -1, 3}, {1, 0, 0, -1, 4},
      {0, -1, -1, 0, 5}, {0, -1, 1, 0, 6}, {0, 1, 1, 0, 7}, {0, 1, -1, 0, 8},
  };
  for (const M& m : table)
    if (m.a == a && m.b == b && m.c == c && m.d == d) return m.n;
  return 0;
}

int signOf(double v) { return v > 0 ? 1 : v < 0 ? -1 : 0; }

// The bounding box of the four mapped corners. All four are needed because a mirror or turn
// changes which corner is lowest: x' = -x takes 0..100 to -100..0.
Rect transformedRect(const Rect& e, const AffineTransform& t) {
  Point p[4] = {t.apply({e.minX(), e.minY()}), t.apply({e.maxX(), e.minY()}), t.apply({e.minX(), e.maxY()}),
                t.apply({e.maxX(), e.maxY()})};
  double x0 = p[0].x, x1 = p[0].x, y0 = p[0].y, y1 = p[0].y;
  for (const Point& q : p) {
    x0 = std::min(x0, q.x), x1 = std::max(x1, q.x), y0 = std::min(y0, q.y), y1 = std::max(y1, q.y);
  }
  return Rect::make(x0, y0, x1 - x0, y1 - y0);
}

}  // namespace

Image Image::transformed(const AffineTransform& t) const {
  if (!rep_ || t.isIdentity()) return *this;
  const double vals[] = {t.a, t.b, t.c, t.d, t.tx, t.ty};
  for (double v : vals)
    if (!std::isfinite(v)) return Image();
  // A zero determinant flattens the picture to a line or point, which leaves no pixels to draw.
  if (t.a * t.d - t.b * t.c == 0) return Image();
  const ImageRep& r = *rep_;
  // A pure move changes only the origin, even by a fraction of a pixel, so nothing is resampled
  // and the file source is kept.
  if (t.a == 1 && t.b == 0 && t.c == 0 && t.d == 1) {
    auto out = std::make_shared<ImageRep>(r);
    out->x += t.tx;
    out->y += t.ty;
    return Image(out);
  }
  Rect to = transformedRect(extent(), t);
  bool axisAligned = t.b == 0 && t.c == 0;
  bool quarterTurn = t.a == 0 && t.d == 0;
  if (axisAligned || quarterTurn) {
    // A mirror or quarter turn, exact, then Lanczos along the axes of the result.
    int n = orientationForMatrix(signOf(t.a), signOf(t.b), signOf(t.c), signOf(t.d));
    // In a quarter turn x' depends on y through c, and y' on x through b, so those two give the
    // scales along the result's axes.
    double hscale = axisAligned ? std::abs(t.a) : std::abs(t.c);
    double vscale = axisAligned ? std::abs(t.d) : std::abs(t.b);
    // lanczosScaled takes the vertical scale and a width ratio: a = 2, d = 0.5 is passed as 0.5
    // and 4, which gives 2 across again.
    Image scaled = oriented(n).lanczosScaled(vscale, hscale / vscale);
    if (scaled.isEmpty()) return scaled;
    // oriented and lanczosScaled know nothing of the translation or of where a mirror lands, so
    // the origin is replaced with that of the mapped rectangle.
    auto out = std::make_shared<ImageRep>(*scaled.rep());
    out->x = to.minX();
    out->y = to.minY();
    return Image(out);
  }
  return guarded([&] {
    // Anything else: interpolated into the bounding box, transparent where the image does not reach.
    auto out = derived(r);
    out->alpha = true;
    int w = int(std::max(1L, std::lround(to.size.width))), h = int(std::max(1L, std::lround(to.size.height)));
    // In row-down pixel coordinates (u right, v down from the top edge) of input and output.
    double top = r.y + r.height();
    // Where the input's top-left corner falls, measured from the top-left of the output box. For a
    // 100 x 50 picture at the origin with x' = x + y and y' = y, the box is 150 wide and that
    // corner lands at column 50, row 0.
    double odx = t.a * r.x + t.c * top + t.tx - to.minX();
    double ody = to.maxY() - (t.b * r.x + t.d * top + t.ty);
    double max = r.maxValue();
    bool alpha = r.alpha;
    // Random access is requested because a tilted row of the output draws on many input rows. An
    // opaque picture gains alpha first, so that the corners it does not reach can be transparent.
    out->setStep(r, [=](const VImage& px) {
      VImage pre = withOpaqueAlpha(px, alpha, max).premultiply(VImage::option()->set("max_alpha", max));
      // libvips wants u' = a·u - c·v and v' = -b·u + d·v: turning the y axis downwards flips the
      // sign of the two cross terms and leaves a and d alone.
      VImage moved = pre.affine({t.a, -t.c, -t.b, t.d},
                                VImage::option()
                                    ->set("interpolate", vips::VInterpolate::new_from_name("bicubic"))
                                    ->set("oarea", std::vector<int>{0, 0, w, h})
                                    ->set("odx", odx)
                                    ->set("ody", ody)
                                    ->set("background", std::vector<double>{0}));
      VImage un = moved.unpremultiply(VImage::option()->set("max_alpha", max));
      if (px.format() == VIPS_FORMAT_FLOAT) return withInterpretation(un.cast(VIPS_FORMAT_FLOAT), px.interpretation());
      return withInterpretation(un.linear(1.0, 0.5).cast(px.format()), px.interpretation());
    }, true);
    out->x = to.minX();
    out->y = to.minY();
    return Image(out);
  });
}

Image Image::cropped(const Rect& rect) const {
  if (!rep_) return *this;
  const ImageRep& r = *rep_;
  long w = r.width(), h = r.height();
  // Edges are counted in pixels from the picture's own corner and clamped to it, so a rectangle
  // reaching outside is cut down and one entirely outside gives an empty image.
  long c0 = std::clamp(snapToPixel(rect.minX() - r.x), 0L, w), c1 = std::clamp(snapToPixel(rect.maxX() - r.x), 0L, w);
  long b0 = std::clamp(snapToPixel(rect.minY() - r.y), 0L, h), b1 = std::clamp(snapToPixel(rect.maxY() - r.y), 0L, h);
  if (c1 <= c0 || b1 <= b0) return Image();
  // A crop that removes nothing returns the same image, which also keeps its file source for later
  // scaling.
  if (c0 == 0 && b0 == 0 && c1 == w && b1 == h) return *this;
  return guarded([&] {
    if (r.constant) return Image(constantRep(*r.constant, c1 - c0, b1 - b0, r.x + c0, r.y + b0));
    auto out = derived(r);
    // Rows are stored from the top while b0 and b1 count from the bottom: in a picture 100 high,
    // keeping 10 to 30 starts at row 70 and takes 20 rows.
    int left = int(c0), top = int(h - b1), cw = int(c1 - c0), ch = int(b1 - b0);
    out->setStep(r, [=](const VImage& px) { return px.extract_area(left, top, cw, ch); });
    out->x = r.x + c0;
    out->y = r.y + b0;
    return Image(out);
  });
}

Image Image::linear() const {
  if (!rep_) return *this;
  return guarded([&] { return Image(toLinear(rep_)); });
}

Image Image::sourceOver(const Image& background) const {
  if (!rep_) return background;
  if (!background.rep_) return *this;
  return guarded([&]() -> Image {
    const ImageRep& f = *rep_;
    const ImageRep& b = *background.rep_;
    // The foreground is placed on the background's pixel grid.
    long dx = snapToPixel(f.x - b.x), db = snapToPixel(f.y - b.y);
    long fw = f.width(), fh = f.height(), bw = b.width(), bh = b.height();
    // The union of both pictures in background pixels, where left and bottom are zero or negative.
    // A 50 x 50 foreground at (80, -10) on a 100 x 100 background gives x 0..130 and y -10..100,
    // so 130 x 110.
    long left = std::min(0L, dx), bottom = std::min(0L, db);
    long right = std::max(bw, dx + fw), top = std::max(bh, db + fh);
    long W = right - left, H = top - bottom;
    if (W > VIPS_MAX_COORD || H > VIPS_MAX_COORD) return Image();
    double ox = b.x + left, oy = b.y + bottom;
    // An opaque foreground that covers the whole union hides the background, so it is returned as
    // it is, moved onto the background's grid and with its file source intact.
    if (!f.alpha && dx == left && db == bottom && fw == W && fh == H) {
      auto out = std::make_shared<ImageRep>(f);
      out->x = ox;
      out->y = oy;
      return Image(out);
    }
    bool fillsBackground = left == 0 && bottom == 0 && W == bw && H == bh;
    // Opaque where the background is: alpha only for a translucent background or uncovered parts.
    bool resultAlpha = b.alpha || !fillsBackground;
    bool needAlpha = f.alpha || resultAlpha;

    // Work in the foreground's encoding when an opaque picture is pasted; otherwise in linear light.
    std::shared_ptr<const ImageRep> fr = rep_, br = background.rep_;
    bool encoded = false;
    // Pasting in the original encoding leaves the foreground's values exactly as decoded. With
    // translucency the colours have to be mixed, which is done in linear light.
    if (!f.alpha && f.space == PixelSpace::Encoded) {
      if (sameEncoding(f, b)) {
        encoded = true;
      } else if (b.constant) {
        if (auto like = constantLike(b, f)) {
          br = *like;
          encoded = true;
        }
      }
    }
    if (!encoded) {
      fr = toLinear(rep_);
      br = toLinear(background.rep_);
    }
    bool fAlpha = fr->alpha, bAlpha = br->alpha;
    // Both pictures share one encoding from here on, so one maximum, interpretation and profile
    // serve for both.
    double max = fr->maxValue();
    VipsInterpretation interp = fr->pixels.interpretation();
    // Converts from rows counted upwards to rows counted downwards: in the example above the
    // foreground's top is at 40 and the union's at 100, so it starts at row 60.
    int fx = int(dx - left), fy = int(top - (db + fh));  // the foreground's top-left in the result
    int embedX = int(-left), embedY = int(top - bh), iw = int(W), ih = int(H);
    auto out = derived(*fr);
    out->setStep2(*fr, *br, [=](const VImage& fpx, const VImage& bpx) {
      // Alpha is added to both or to neither, so the band counts agree when one is inserted into
      // the other.
      VImage bgp = needAlpha ? withOpaqueAlpha(bpx, bAlpha, max) : bpx;
      VImage fgp = needAlpha ? withOpaqueAlpha(fpx, fAlpha, max) : fpx;
      // Black fills every band with 0, alpha included, so the parts the background does not cover
      // are transparent.
      if (!fillsBackground)
        bgp = bgp.embed(embedX, embedY, iw, ih, VImage::option()->set("extend", VIPS_EXTEND_BLACK));
      // An opaque foreground simply replaces what lies beneath. Past this point the foreground has
      // alpha, so both pictures are linear with three colour bands and alpha at index 3.
      if (!fAlpha) return withInterpretation(bgp.insert(fgp, fx, fy), interp);
      // Source over in linear light, straight alpha in and out.
      VImage fge = fgp.embed(fx, fy, iw, ih, VImage::option()->set("extend", VIPS_EXTEND_BLACK));
      VImage fa = fge[3], ba = bgp[3];
      VImage fc = fge.extract_band(0, VImage::option()->set("n", 3)) * fa;
      VImage bc = bgp.extract_band(0, VImage::option()->set("n", 3)) * ba;
      // Foreground at 0.5 over background at 0.5 covers 0.5 + 0.5 * 0.5 = 0.75. The colours are
      // summed already weighted by alpha and divided by this total to make them straight again.
      VImage oa = fa + ba * (1 - fa);
      VImage oc = fc + bc * (1 - fa);
      // Where nothing covers a pixel there is no colour to recover, and 0 is written instead of
      // dividing by zero.
      VImage c = (oa > 0).ifthenelse(oc / VImage::bandjoin({oa, oa, oa}), 0.0);
      // Alpha is dropped only when an opaque background fills the result, where it is 1
      // everywhere.
      return withInterpretation((resultAlpha ? c.bandjoin(oa) : c).cast(VIPS_FORMAT_FLOAT), interp);
    });
    out->alpha = resultAlpha;
    out->x = ox;
    out->y = oy;
    return Image(out);
  });
}

// ---- ImageSource ----

SourceDecode ImageSource::Impl::decode(int shrink, bool sequential) const {
  VImage loaded = decodeFile(path, shrink, sequential, loader);
  // The JPEG path reads rows strictly in order, so it is tried only for sequential access; when it
  // gives nothing, the libvips image already opened is used.
  if (sequential && loader.rfind("jpegload", 0) == 0)
    if (auto fast = decodeJpegSequential(path, shrink, loaded)) return normalise(*fast);
  return normalise(loaded);
}

std::optional<ImageSource> ImageSource::open(const std::string& path, Error* error) {
  ensureVips();
  // The caller may pass no error object; the result is nullopt either way.
  auto fail = [&](int64_t code, const std::string& why) -> std::optional<ImageSource> {
    if (error) *error = Error(kCocoaErrorDomain, code, why);
    return std::nullopt;
  };
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return fail(260, "The file \"" + path + "\" couldn't be opened because there is no such file.");
  if (!S_ISREG(st.st_mode)) return fail(259, "\"" + path + "\" is not an image file.");
  try {
    VSource src = VSource::new_from_file(path.c_str());
    const char* loader = vips_foreign_find_load_source(src.get_source());
    // The HEIF loader is brought in only when no loader recognises the file, and the search is
    // then repeated.
    if (!loader && loadHeifLoader()) {
      vips_error_clear();
      loader = vips_foreign_find_load_source(src.get_source());
    }
    if (!loader) {
      vips_error_clear();
      return fail(259, "\"" + path + "\" is not an image file.");
    }
    auto impl = std::make_shared<Impl>();
    impl->path = path;
    // The type name ("VipsForeignLoadJpegSource") by its nickname ("jpegload_source").
    const char* nick = vips_nickname_find(g_type_from_name(loader));
    // The nickname matters later: decodeFile and decode look for the "jpegload" prefix, and the
    // format name is cut from it.
    impl->loader = nick ? nick : loader;
    VImage img = decodeFile(path, 1, true, impl->loader);
    // These describe the file as stored, before normalise and before any turn: a CMYK file reports
    // four components although its pixels are delivered as RGB.
    ImageProperties& p = impl->properties;
    p.pixelWidth = static_cast<size_t>(img.width());
    p.pixelHeight = static_cast<size_t>(img.height());
    if (img.get_typeof(VIPS_META_ORIENTATION)) {
      int o = img.get_int(VIPS_META_ORIENTATION);
      // A value outside 1 to 8 counts as upright.
      p.orientation = o >= 1 && o <= 8 ? o : 1;
    }
    // libvips keeps pixels per millimetre and says 1 when the file names no resolution.
    bool named = img.get_typeof(VIPS_META_RESOLUTION_UNIT) != 0 || img.xres() != 1.0 || img.yres() != 1.0;
    if (named && img.xres() > 0 && img.yres() > 0) {
      // 25.4 millimetres to the inch: 11.811 pixels per millimetre is 300 dpi.
      p.dpiWidth = img.xres() * 25.4;
      p.dpiHeight = img.yres() * 25.4;
    }
    p.hasAlpha = vips_image_hasalpha(img.get_image());
    int colour = img.bands() - (p.hasAlpha ? 1 : 0);
    p.colorComponents = img.interpretation() == VIPS_INTERPRETATION_CMYK ? 4 : colour < 3 ? 1 : 3;
    p.bitsPerComponent = static_cast<size_t>(bitsOf(img.format()));
    if (img.get_typeof(VIPS_META_ICC_NAME)) {
      size_t n = 0;
      const auto* b = static_cast<const uint8_t*>(img.get_blob(VIPS_META_ICC_NAME, &n));
      if (b) p.iccProfile.assign(b, b + n);
    }
    std::string l = impl->loader;
    // "jpegload_source" becomes "jpeg"; a name without "load" is kept whole.
    p.format = l.substr(0, l.find("load"));
    ImageSource s;
    s.impl_ = std::move(impl);
    return s;
  } catch (const VError& e) {
    vips_error_clear();
    return fail(259, "\"" + path + "\" cannot be read as an image: " + e.what());
  }
}

const ImageProperties& ImageSource::properties() const { return impl_->properties; }

Size ImageSource::orientedSize() const {
  const ImageProperties& p = impl_->properties;
  bool swap = swapsAxes(p.orientation);
  return Size{double(swap ? p.pixelHeight : p.pixelWidth), double(swap ? p.pixelWidth : p.pixelHeight)};
}

Image ImageSource::image(bool applyOrientation) const {
  return guarded([&] {
    int n = applyOrientation ? impl_->properties.orientation : 1;
    // The recipe holds shared ownership of the source, so the image can still be decoded after the
    // ImageSource is gone.
    auto source = impl_;
    auto rep = std::make_shared<ImageRep>();
    // Profile and alpha must be known before any pixels are asked for. libvips computes pixels on
    // demand, so this decode mainly sets up the pipeline and is not kept.
    SourceDecode header = source->decode(1, true);
    rep->profile = header.profile;
    rep->alpha = header.alpha;
    rep->setRecipe([source, n](bool random) { return orientPixels(source->decode(1, !random).pixels, n); },
                   needsRandomAccess(n));
    // Together with the recorded turn this lets lanczosScaled start again from the file.
    // Orientation 1 changes nothing and is not recorded.
    rep->source = source;
    if (n != 1) rep->orientations.push_back(n);
    return Image(rep);
  });
}

std::optional<Image> loadImage(const std::string& path, bool applyOrientation, Error* error) {
  auto source = ImageSource::open(path, error);
  if (!source) return std::nullopt;
  Image image = source->image(applyOrientation);
  // image() reports failure only by returning an empty image, so the error is filled in here; open
  // has already filled in its own.
  if (image.isEmpty()) {
    if (error) *error = Error(kCocoaErrorDomain, 259, "\"" + path + "\" cannot be read as an image.");
    return std::nullopt;
  }
  return image;
}

}  // namespace zelo
