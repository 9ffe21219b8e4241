#include "platform/image/ImageFilters.h"

#include <array>
#include <cmath>
#include <functional>

#include "platform/image/ImageInternal.h"

namespace zelo {

using vips::VError;
using vips::VImage;

namespace {

using Vec4 = std::array<double, 4>;

Value vec(const Vec4& v) { return vectorValue({v[0], v[1], v[2], v[3]}); }

// The platform's defaults, parameter by parameter.
std::optional<Value> defaultsFor(std::string_view name) {
  Value p = Value::dict();
  if (name == kCIColorControls) {
    p.set("inputSaturation", 1.0);
    p.set("inputBrightness", 0.0);
    p.set("inputContrast", 1.0);
  } else if (name == kCIExposureAdjust) {
    p.set("inputEV", 0.5);  // the identity is 0
  } else if (name == kCIHueAdjust) {
    p.set("inputAngle", 0.0);
  } else if (name == kCIGammaAdjust) {
    p.set("inputPower", 0.75);  // the identity is 1
  } else if (name == kCIColorMatrix) {
    p.set("inputRVector", vec({1, 0, 0, 0}));
    p.set("inputGVector", vec({0, 1, 0, 0}));
    p.set("inputBVector", vec({0, 0, 1, 0}));
    p.set("inputAVector", vec({0, 0, 0, 1}));
    p.set("inputBiasVector", vec({0, 0, 0, 0}));
  } else if (name == kCISharpenLuminance) {
    p.set("inputSharpness", 0.4);
    p.set("inputRadius", 1.69);
  } else if (name == kCILanczosScaleTransform) {
    // Lanczos-3 resampling: x scaled by scale · aspect ratio, y by scale (Image::lanczosScaled).
    p.set("inputScale", 1.0);
    p.set("inputAspectRatio", 1.0);
  } else if (name == kCIAffineTransform) {
    // (x, y) -> (a x + c y + tx, b x + d y + ty) (Image::transformed).
    p.set("inputTransform", transformValue(AffineTransform::identity()));
  } else if (name == kCISourceOverCompositing) {
    // Its two parameters are images: out = src + dst · (1 - src alpha), premultiplied, in linear
    // light (Image::sourceOver).
  } else if (name == kCIConstantColorGenerator) {
    // Every pixel the colour (Image::constantColor).
    p.set("inputColor", colorValue({1, 0, 0, 1}));
  } else {
    return std::nullopt;
  }
  return p;
}

// The parameter's value, or the filter's default when it is missing or not a number.
double number(const ImageFilter& f, std::string_view key) {
  const Value* v = f.valueForKey(key);
  auto d = v ? v->asReal() : std::nullopt;
  if (d && std::isfinite(*d)) return *d;
  auto defaults = defaultsFor(f.name());
  return defaults ? defaults->real(key).value_or(0) : 0;
}

std::optional<std::vector<double>> numbers(const Value* v) {
  const Value::Array* a = v ? v->asArray() : nullptr;
  if (!a) return std::nullopt;
  std::vector<double> out;
  for (const Value& e : *a) {
    auto d = e.asReal();
    if (!d || !std::isfinite(*d)) return std::nullopt;
    out.push_back(*d);
  }
  return out;
}

// A vector parameter, or the filter's default when it is missing or not a vector; missing components
// are 0, as the platform's vectors read them.
Vec4 vector4(const ImageFilter& f, std::string_view key) {
  auto n = numbers(f.valueForKey(key));
  if (!n || n->empty()) {
    auto defaults = defaultsFor(f.name());
    n = numbers(defaults ? defaults->find(key) : nullptr);
  }
  Vec4 v{0, 0, 0, 0};
  for (size_t i = 0; n && i < 4 && i < n->size(); ++i) v[i] = (*n)[i];
  return v;
}

using Matrix3 = std::array<std::array<double, 3>, 3>;

// Rec. 709 luma weights, the platform's for linear sRGB.
constexpr double kLuma[3] = {0.2125, 0.7154, 0.0721};

VImage matrixImage(int w, int h, std::vector<double> m) {
  return VImage::new_matrix(w, h, m.data(), int(m.size()));
}

// Applies fn to the colour bands, leaving alpha as it is.
Image onColour(const Image& in, std::function<VImage(const VImage&)> fn) {
  auto lin = toLinear(in.rep());
  auto out = std::make_shared<ImageRep>(*lin);
  out->source.reset();
  out->orientations.clear();
  out->constant.reset();
  bool alpha = lin->alpha;
  out->setStep(*lin, [alpha, fn](const VImage& px) {
    VImage colour = alpha ? px.extract_band(0, VImage::option()->set("n", 3)) : px;
    VImage c = fn(colour).cast(VIPS_FORMAT_FLOAT);
    if (alpha) c = c.bandjoin(px[3]);
    return c.copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_scRGB));
  });
  return Image(out);
}

// rgb' = M·rgb + offset
Image affineColour(const Image& in, const Matrix3& m, const std::array<double, 3>& offset) {
  return onColour(in, [=](const VImage& c) {
    VImage r = c.recomb(matrixImage(3, 3, {m[0][0], m[0][1], m[0][2], m[1][0], m[1][1], m[1][2], m[2][0], m[2][1], m[2][2]}));
    return r.linear({1, 1, 1}, {offset[0], offset[1], offset[2]});
  });
}

// CIColorControls (saturation 1, brightness 0, contrast 1), in this order:
//   saturation: rgb = mix(luma, rgb, s), luma = 0.2125 r + 0.7154 g + 0.0721 b
//   brightness: rgb = rgb + b
//   contrast:   rgb = (rgb - 0.5) · c + 0.5
Image colorControls(const ImageFilter& f, const Image& in) {
  double s = number(f, "inputSaturation"), b = number(f, "inputBrightness"), c = number(f, "inputContrast");
  Matrix3 m{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) m[i][j] = c * ((1 - s) * kLuma[j] + (i == j ? s : 0));
  double o = c * b + 0.5 * (1 - c);
  return affineColour(in, m, {o, o, o});
}

// CIExposureAdjust (EV 0.5): rgb = rgb · 2^EV
Image exposureAdjust(const ImageFilter& f, const Image& in) {
  double k = std::exp2(number(f, "inputEV"));
  return affineColour(in, {{{k, 0, 0}, {0, k, 0}, {0, 0, k}}}, {0, 0, 0});
}

// CIHueAdjust (angle 0, radians): rgb rotated by the angle about the grey axis (1, 1, 1), so greys
// stay and +120° takes red to green:
//   M = cos·I + (1 - cos)/3 · J + sin/√3 · K, J all ones, K = [0 -1 1; 1 0 -1; -1 1 0]
Image hueAdjust(const ImageFilter& f, const Image& in) {
  double a = number(f, "inputAngle");
  double cs = std::cos(a), sn = std::sin(a) / std::sqrt(3.0), j = (1 - cs) / 3;
  Matrix3 m{{{cs + j, j - sn, j + sn}, {j + sn, cs + j, j - sn}, {j - sn, j + sn, cs + j}}};
  return affineColour(in, m, {0, 0, 0});
}

// CIGammaAdjust (power 0.75): rgb = sign(rgb) · |rgb|^power
Image gammaAdjust(const ImageFilter& f, const Image& in) {
  double p = number(f, "inputPower");
  return onColour(in, [=](const VImage& c) { return c.abs().pow(p) * c.sign(); });
}

// CIColorMatrix (R (1,0,0,0), G (0,1,0,0), B (0,0,1,0), A (0,0,0,1), bias (0,0,0,0)), on straight
// colour: r = R·rgba + bias.r, g = G·rgba + bias.g, b = B·rgba + bias.b, a = A·rgba + bias.a (a clamped
// to 0…1).
Image colorMatrix(const ImageFilter& f, const Image& in) {
  Vec4 R = vector4(f, "inputRVector"), G = vector4(f, "inputGVector");
  Vec4 B = vector4(f, "inputBVector"), A = vector4(f, "inputAVector");
  Vec4 bias = vector4(f, "inputBiasVector");
  auto lin = toLinear(in.rep());
  bool alphaChanges = A != Vec4{0, 0, 0, 1} || bias[3] != 0;
  bool usesAlpha = R[3] != 0 || G[3] != 0 || B[3] != 0 || A[3] != 1;
  if (!alphaChanges && (!usesAlpha || !lin->alpha)) {
    // Alpha is 1 or ignored: a colour transform.
    double ka = lin->alpha ? 0 : 1;
    return affineColour(in, {{{R[0], R[1], R[2]}, {G[0], G[1], G[2]}, {B[0], B[1], B[2]}}},
                        {R[3] * ka + bias[0], G[3] * ka + bias[1], B[3] * ka + bias[2]});
  }
  auto out = std::make_shared<ImageRep>(*lin);
  out->source.reset();
  out->orientations.clear();
  out->constant.reset();
  bool alpha = lin->alpha;
  std::vector<double> m{R[0], R[1], R[2], R[3], G[0], G[1], G[2], G[3], B[0], B[1], B[2], B[3], A[0], A[1], A[2], A[3]};
  out->setStep(*lin, [alpha, m, bias](const VImage& px) {
    VImage rgba = alpha ? px : px.bandjoin_const({1.0});
    VImage r = rgba.recomb(matrixImage(4, 4, m)).linear({1, 1, 1, 1}, {bias[0], bias[1], bias[2], bias[3]});
    VImage a = r[3];
    a = (a < 0).ifthenelse(0.0, (a > 1).ifthenelse(1.0, a));
    return r.extract_band(0, VImage::option()->set("n", 3)).bandjoin(a).cast(VIPS_FORMAT_FLOAT)
        .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_scRGB));
  });
  out->alpha = true;
  return Image(out);
}

// CISharpenLuminance (sharpness 0.4, radius 1.69): luma sharpened with an unsharp mask, chroma kept:
//   Y = 0.2125 r + 0.7154 g + 0.0721 b, rgb = rgb + sharpness · (Y - gauss_radius(Y))
// (the same amount is added to r, g and b, so their differences stay).
Image sharpenLuminance(const ImageFilter& f, const Image& in) {
  double s = number(f, "inputSharpness"), radius = number(f, "inputRadius");
  if (s == 0 || radius < 0.1) return in;
  return onColour(in, [=](const VImage& input) {
    // Both branches read the same pixels: computed once, kept for the blur's neighbourhood.
    VImage c = input.linecache(VImage::option()->set("threaded", true)->set("tile_height", 16));
    VImage y = c.recomb(matrixImage(3, 1, {kLuma[0], kLuma[1], kLuma[2]}));
    VImage blur = y.gaussblur(radius, VImage::option()->set("precision", VIPS_PRECISION_FLOAT));
    return c + (y - blur) * s;
  });
}

}  // namespace

Value vectorValue(const std::vector<double>& components) {
  Value v = Value::array();
  for (double d : components) v.push(d);
  return v;
}

Value transformValue(const AffineTransform& t) { return vectorValue({t.a, t.b, t.c, t.d, t.tx, t.ty}); }
Value colorValue(const Color& c) { return vectorValue({c.red, c.green, c.blue, c.alpha}); }

std::optional<ImageFilter> makeImageFilter(std::string_view name) {
  auto d = defaultsFor(name);
  if (!d) return std::nullopt;
  return ImageFilter(std::string(name), std::move(*d->asDict()));
}

bool isKnownImageFilter(std::string_view name) { return defaultsFor(name).has_value(); }

std::optional<Image> applyImageFilter(const ImageFilter& f, const Image& input) {
  if (input.isEmpty()) return std::nullopt;
  const std::string& n = f.name();
  try {
    if (n == kCIColorControls) return colorControls(f, input);
    if (n == kCIExposureAdjust) return exposureAdjust(f, input);
    if (n == kCIHueAdjust) return hueAdjust(f, input);
    if (n == kCIGammaAdjust) return gammaAdjust(f, input);
    if (n == kCIColorMatrix) return colorMatrix(f, input);
    if (n == kCISharpenLuminance) return sharpenLuminance(f, input);
    if (n == kCILanczosScaleTransform)
      return input.lanczosScaled(number(f, "inputScale"), number(f, "inputAspectRatio"));
    if (n == kCIAffineTransform) {
      auto m = numbers(f.valueForKey("inputTransform"));
      if (!m || m->size() != 6) return input;
      return input.transformed({(*m)[0], (*m)[1], (*m)[2], (*m)[3], (*m)[4], (*m)[5]});
    }
  } catch (const VError&) {
    vips_error_clear();
    return Image();
  }
  return std::nullopt;
}

Image constantColorGenerator(const ImageFilter& f, const Rect& extent) {
  Vec4 c = vector4(f, "inputColor");
  auto given = numbers(f.valueForKey("inputColor"));
  if (given && given->size() == 3) c[3] = 1;  // a colour without alpha is opaque
  return Image::constantColor({c[0], c[1], c[2], c[3]}, extent);
}

}  // namespace zelo
