/*
 * Opens ICC profiles as shared colour spaces and turns pairs of them into cached lcms2 transforms.
 * A ColorSpace is a handle on an Impl, which holds the open profile, its ICC bytes and the facts
 * read from it. lcmsMutex() guards the profiles and the transform cache; it is not recursive, so a
 * function that takes it must not be called with it held. Callers describe their pixels with
 * lcmsFormat(), get a transform from colorTransform(), then call run() on rows, which takes no
 * lock, or pass it to lcmsStage() for a lazy libvips pipeline.
 */
#include "platform/image/ColorSpace.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <list>

#include "platform/image/ImageInternal.h"
#include "platform/plist/Value.h"

namespace zelo {

namespace {

// The hash only screens out different profiles quickly: operator== and the transform cache compare
// the ICC bytes too, so a collision costs time but cannot mix up two profiles.
uint64_t fnv1a(const Data& d) {
  uint64_t h = 1469598103934665603ull;
  for (uint8_t b : d) h = (h ^ b) * 1099511628211ull;
  return h;
}

// Both families of multi-ink signatures fold into DeviceN. Indexed and Pattern have no ICC
// signature here, so an opened profile does not get those models.
ColorSpaceModel modelOf(cmsColorSpaceSignature sig) {
  switch (sig) {
    case cmsSigGrayData: return ColorSpaceModel::Monochrome;
    case cmsSigRgbData: return ColorSpaceModel::RGB;
    case cmsSigCmykData: return ColorSpaceModel::CMYK;
    case cmsSigLabData: return ColorSpaceModel::Lab;
    case cmsSigXYZData: return ColorSpaceModel::XYZ;
    case cmsSigMCH2Data: case cmsSigMCH3Data: case cmsSigMCH4Data: case cmsSigMCH5Data:
    case cmsSigMCH6Data: case cmsSigMCH7Data: case cmsSigMCH8Data: case cmsSigMCH9Data:
    case cmsSigMCHAData: case cmsSigMCHBData: case cmsSigMCHCData: case cmsSigMCHDData:
    case cmsSigMCHEData: case cmsSigMCHFData:
    case cmsSig2colorData: case cmsSig3colorData: case cmsSig4colorData: case cmsSig5colorData:
    case cmsSig6colorData: case cmsSig7colorData: case cmsSig8colorData: case cmsSig9colorData:
    case cmsSig10colorData: case cmsSig11colorData: case cmsSig12colorData: case cmsSig13colorData:
    case cmsSig14colorData: case cmsSig15colorData:
      return ColorSpaceModel::DeviceN;
    default: return ColorSpaceModel::Unknown;
  }
}

const char* modelName(ColorSpaceModel m) {
  switch (m) {
    case ColorSpaceModel::Monochrome: return "Monochrome";
    case ColorSpaceModel::RGB: return "RGB";
    case ColorSpaceModel::CMYK: return "CMYK";
    case ColorSpaceModel::Lab: return "Lab";
    case ColorSpaceModel::DeviceN: return "DeviceN";
    case ColorSpaceModel::Indexed: return "Indexed";
    case ColorSpaceModel::Pattern: return "Pattern";
    case ColorSpaceModel::XYZ: return "XYZ";
    default: return "Unknown";
  }
}

// Fills in everything but `icc` from the open profile; call with lcmsMutex() held.
void describeProfile(ColorSpace::Impl& impl) {
  cmsHPROFILE p = impl.profile;
  impl.model = modelOf(cmsGetColorSpace(p));
  impl.components = cmsChannelsOf(cmsGetColorSpace(p));
  cmsProfileClassSignature cls = cmsGetDeviceClass(p);
  // Device links, abstract and named-colour profiles do not describe a device that pixels can be
  // converted to, so they are ruled out before the intents are asked about.
  bool convertible = cls != cmsSigLinkClass && cls != cmsSigAbstractClass && cls != cmsSigNamedColorClass;
  impl.output = convertible && (cmsIsIntentSupported(p, INTENT_PERCEPTUAL, LCMS_USED_AS_OUTPUT) ||
                                cmsIsIntentSupported(p, INTENT_RELATIVE_COLORIMETRIC, LCMS_USED_AS_OUTPUT));
  // The description is cut to fit the buffer; if the profile has none, the field keeps its earlier
  // value.
  char buf[512] = {};
  if (cmsGetProfileInfoASCII(p, cmsInfoDescription, "en", "US", buf, sizeof buf) > 0) impl.description = buf;
  // Reads the ICC bytes, so they must be stored before this function is called.
  impl.hash = fnv1a(impl.icc);
}

// The first call, without a buffer, only measures; the second writes. Returns empty data if either
// fails. Call with lcmsMutex() held.
Data saveProfile(cmsHPROFILE p) {
  cmsUInt32Number n = 0;
  if (!cmsSaveProfileToMem(p, nullptr, &n) || n == 0) return {};
  Data d(n);
  if (!cmsSaveProfileToMem(p, d.data(), &n)) return {};
  d.resize(n);
  return d;
}

// Takes over the profile handle, which ~Impl closes. Call with lcmsMutex() held.
std::shared_ptr<const ColorSpace::Impl> makeBuiltIn(cmsHPROFILE p, bool srgb) {
  auto impl = std::make_shared<ColorSpace::Impl>();
  impl->profile = p;
  impl->icc = saveProfile(p);
  impl->builtInSRGB = srgb;
  describeProfile(*impl);
  return impl;
}

}  // namespace

// The shared profiles, the transforms' cache and their lock are never destroyed: rendering and the
// colour-profile scan may run beside exit().
std::mutex& lcmsMutex() {
  static auto* m = new std::mutex;
  return *m;
}

// Takes the lock itself, so the last reference to an Impl with an open profile must not be dropped
// while lcmsMutex() is held: that would deadlock.
ColorSpace::Impl::~Impl() {
  if (profile) {
    std::lock_guard lk(lcmsMutex());
    cmsCloseProfile(profile);
  }
}

ColorSpace ColorSpace::sRGB() {
  static const auto* impl = new std::shared_ptr<const Impl>([] {
    std::lock_guard lk(lcmsMutex());
    return makeBuiltIn(cmsCreate_sRGBProfile(), true);
  }());
  return ColorSpace(*impl);
}

// A default colour space is sRGB rather than empty, so the accessors can use impl_ without a null
// check.
ColorSpace::ColorSpace() : ColorSpace(sRGB()) {}

// The profile is built in memory, saved to ICC bytes and reopened through fromICCData(), which
// gives it the same bytes, hash and facts as a loaded one. The inner block releases the lock
// first, because fromICCData() takes it again.
const ColorSpace& linearSRGB() {
  static const auto* cs = new ColorSpace([] {
    Data icc;
    {
      std::lock_guard lk(lcmsMutex());
      cmsCIExyY d65 = {0.3127, 0.3290, 1.0};
      cmsCIExyYTRIPLE primaries = {{0.6400, 0.3300, 1.0}, {0.3000, 0.6000, 1.0}, {0.1500, 0.0600, 1.0}};
      cmsToneCurve* linear = cmsBuildGamma(nullptr, 1.0);
      cmsToneCurve* curves[3] = {linear, linear, linear};
      cmsHPROFILE p = cmsCreateRGBProfile(&d65, &primaries, curves);
      // One curve serves all three channels and is freed once; the profile keeps its own copies.
      cmsFreeToneCurve(linear);
      icc = saveProfile(p);
      cmsCloseProfile(p);
    }
    return ColorSpace::fromICCData(icc).value();
  }());
  return *cs;
}

std::optional<ColorSpace> ColorSpace::fromICCData(const Data& icc, Error* error) {
  auto fail = [&](const char* why) -> std::optional<ColorSpace> {
    if (error) *error = Error(kCocoaErrorDomain, -1, why);
    return std::nullopt;
  };
  // 128-byte header and a tag count at the least; lcms2 checks the rest.
  if (icc.size() < 132) return fail("not an ICC profile");
  // Declared before the lock so that, on an early exit, it is destroyed after the lock is
  // released; ~Impl may need the same mutex.
  auto impl = std::make_shared<Impl>();
  impl->icc = icc;
  std::lock_guard lk(lcmsMutex());
  impl->profile = cmsOpenProfileFromMem(impl->icc.data(), static_cast<cmsUInt32Number>(impl->icc.size()));
  if (!impl->profile) return fail("not an ICC profile");
  describeProfile(*impl);
  return ColorSpace(std::move(impl));
}

std::optional<ColorSpace> ColorSpace::fromICCFile(const std::string& path, Error* error) {
  // Profiles are small; a large file is not one. Only a regular file is opened, and never waited for:
  // a named pipe under a profile's name would hold its reader for good.
  std::string why;
  auto d = readRegularFile(path, 64 * 1024 * 1024, &why);
  if (!d) {
    if (error) *error = Error(kCocoaErrorDomain, 260, "The file \"" + path + "\" couldn't be opened: " + why);
    return std::nullopt;
  }
  return fromICCData(*d, error);
}

ColorSpaceModel ColorSpace::model() const { return impl_->model; }
size_t ColorSpace::numberOfComponents() const { return impl_->components; }
bool ColorSpace::supportsOutput() const { return impl_->output; }
bool ColorSpace::isBuiltInSRGB() const { return impl_->builtInSRGB; }
// Follows the flag set by makeBuiltIn(), not the bytes: fromICCData() does not set it, even for
// identical ICC data.
std::string ColorSpace::name() const { return impl_->builtInSRGB ? "kCGColorSpaceSRGB" : ""; }
std::string ColorSpace::profileDescription() const { return impl_->description; }
const Data& ColorSpace::iccData() const { return impl_->icc; }

std::string ColorSpace::description() const {
  std::string s = "<ColorSpace> (";
  s += impl_->builtInSRGB ? "sRGB" : "ICC-based";
  s += "; ";
  s += modelName(impl_->model);
  if (!impl_->description.empty()) s += "; " + impl_->description;
  return s + ")";
}

bool ColorSpace::operator==(const ColorSpace& o) const {
  return impl_ == o.impl_ || (impl_->hash == o.impl_->hash && impl_->icc == o.impl_->icc);
}

// ---- transforms ----

ColorTransform::~ColorTransform() {
  if (t_) cmsDeleteTransform(t_);
}

// Converts one packed run of pixels; the buffers must not overlap. An identity copies whole
// pixels, extra channel included: 8-bit RGB with one extra is 1 * (3 + 1) = 4 bytes, so 100 pixels
// copy 400.
void ColorTransform::run(const void* in, void* out, size_t pixels) const {
  if (identity_) {
    std::memcpy(out, in, pixels * T_BYTES(cmsGetTransformInputFormat(t_)) *
                             (T_CHANNELS(cmsGetTransformInputFormat(t_)) + T_EXTRA(cmsGetTransformInputFormat(t_))));
    return;
  }
  cmsDoTransform(t_, in, out, static_cast<cmsUInt32Number>(pixels));
}

// Any space that is not monochrome is described as three-channel RGB, so callers must settle the
// model first. Four bytes per component means float. An extra channel is stepped over, not
// converted: 16-bit RGB with one is 2 * (3 + 1) = 8 bytes a pixel.
cmsUInt32Number lcmsFormat(const ColorSpace& cs, size_t bytesPerComponent, bool extra) {
  bool grey = cs.isMonochrome();
  cmsUInt32Number f = COLORSPACE_SH(grey ? PT_GRAY : PT_RGB) | CHANNELS_SH(grey ? 1 : 3) | EXTRA_SH(extra ? 1 : 0);
  if (bytesPerComponent == 4) return f | FLOAT_SH(1) | BYTES_SH(4);
  return f | BYTES_SH(bytesPerComponent);
}

namespace {

// Keeps copies of the ICC bytes instead of the colour spaces. Holding an Impl here could make its
// last release happen during eviction, under the lock that ~Impl needs.
struct CacheEntry {
  uint64_t fromHash, toHash;
  Data fromICC, toICC;
  cmsUInt32Number fromFormat, toFormat, intent;
  std::shared_ptr<const ColorTransform> transform;
};

}  // namespace

std::shared_ptr<const ColorTransform> colorTransform(const ColorSpace& from, cmsUInt32Number fromFormat,
                                                     const ColorSpace& to, cmsUInt32Number toFormat,
                                                     cmsUInt32Number intent, Error* error) {
  // Printer profiles take a while to precompute, and every page asks for the same few.
  static auto& cache = *new std::list<CacheEntry>;
  constexpr size_t kCacheSize = 16;
  const auto& fi = *from.impl();
  const auto& ti = *to.impl();
  // Held through creation as well, so a second thread asking for the same pair waits and then
  // finds the first one's entry. Failures are not cached.
  std::lock_guard lk(lcmsMutex());
  for (auto it = cache.begin(); it != cache.end(); ++it) {
    if (it->fromHash == fi.hash && it->toHash == ti.hash && it->fromFormat == fromFormat &&
        it->toFormat == toFormat && it->intent == intent && it->fromICC == fi.icc && it->toICC == ti.icc) {
      // Moves the hit to the front without copying it, which keeps the list ordered from most to
      // least recently used.
      cache.splice(cache.begin(), cache, it);
      return cache.front().transform;
    }
  }
  // The transform is shared by the rendering threads: no one-pixel cache.
  cmsHTRANSFORM t = cmsCreateTransform(fi.profile, fromFormat, ti.profile, toFormat, intent,
                                       cmsFLAGS_NOCACHE);
  if (!t) {
    if (error) *error = Error(kCocoaErrorDomain, -1, "cannot convert between these colour spaces");
    return nullptr;
  }
  // Equal formats and equal profile bytes allow a plain copy. Float pixels still go through lcms2.
  bool identity = fromFormat == toFormat && fi.icc == ti.icc && T_FLOAT(fromFormat) == 0;
  auto transform = std::make_shared<const ColorTransform>(t, identity);
  cache.push_front({fi.hash, ti.hash, fi.icc, ti.icc, fromFormat, toFormat, intent, transform});
  // The 17th entry pushes out the least recently used one; callers still holding its transform
  // keep it alive.
  if (cache.size() > kCacheSize) cache.pop_back();
  return transform;
}

// ---- the lazy stage ----

namespace {

struct StageData {
  std::shared_ptr<const ColorTransform> transform;
};

int stageGenerate(VipsRegion* out, void* seq, void* a, void* b, gboolean* stop) {
  auto* in = static_cast<VipsRegion*>(seq);
  auto* data = static_cast<StageData*>(b);
  VipsRect* r = &out->valid;
  // The conversion is pixel for pixel, so the input area needed is exactly the output area. Rows
  // are then run singly, since a region's rows may have gaps between them.
  if (vips_region_prepare(in, r)) return -1;
  for (int y = 0; y < r->height; ++y) {
    data->transform->run(VIPS_REGION_ADDR(in, r->left, r->top + y), VIPS_REGION_ADDR(out, r->left, r->top + y),
                         static_cast<size_t>(r->width));
  }
  return 0;
}

void stageFree(VipsImage*, StageData* data) { delete data; }

}  // namespace

// Nothing is converted here; rows are computed when something downstream asks for them. The bands
// and format must match the transform's output format, because run() writes that many bytes per
// pixel into the output region.
vips::VImage lcmsStage(const vips::VImage& in, std::shared_ptr<const ColorTransform> t, int bands,
                       VipsBandFormat format, VipsInterpretation interpretation) {
  VipsImage* input = in.get_image();
  VipsImage* out = vips_image_new();
  if (vips_image_pipelinev(out, VIPS_DEMAND_STYLE_THINSTRIP, input, nullptr)) {
    g_object_unref(out);
    throw vips::VError(takeVipsError());
  }
  out->Bands = bands;
  out->BandFmt = format;
  out->Type = interpretation;
  auto* data = new StageData{std::move(t)};
  // From here the image owns the data, so the error path below frees it just by dropping the
  // image.
  g_signal_connect(out, "close", G_CALLBACK(stageFree), data);
  // The output holds its input for as long as it lives.
  g_object_ref(input);
  // Hands the extra reference to the output, which releases it on closing; the caller's own
  // reference stays untouched.
  vips_object_local(out, input);
  if (vips_image_generate(out, vips_start_one, stageGenerate, vips_stop_one, input, data)) {
    g_object_unref(out);
    throw vips::VError(takeVipsError());
  }
  return vips::VImage(out, vips::STEAL);
}

}  // namespace zelo
