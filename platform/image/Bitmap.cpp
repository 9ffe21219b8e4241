#include "platform/image/Bitmap.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/base/SignalStack.h"
#include "platform/image/ImageInternal.h"

namespace zelo {

using vips::VError;
using vips::VImage;

namespace {

bool fail(Error* error, const std::string& why) {
  if (error) *error = Error(kCocoaErrorDomain, -1, why);
  return false;
}

size_t colourCountFor(const ColorSpace& cs) { return cs.isMonochrome() ? 1 : cs.isRGB() ? 3 : 0; }

// Drawings at the same time share the machine: at most two run at once, each with its share of the
// cores, so that eight printers rendering together cost no more CPU than the same pages in turn and
// their memory stays bounded. A drawing alone takes the few threads that help it; more would each hold
// buffers of their own.
class DrawSlot {
 public:
  static constexpr int kSlots = 2, kThreadsPerDrawing = 4;
  DrawSlot() {
    std::unique_lock lock(mutex());
    cv().wait(lock, [] { return active() < kSlots; });
    ++active();
    // A photograph's decode runs on a thread of its own; a few more keep up with its resampling.
    int cores = std::max(1, int(std::thread::hardware_concurrency()));
    threads_ = std::clamp(cores / active(), 1, std::clamp(vips_concurrency_get(), 1, kThreadsPerDrawing));
  }
  ~DrawSlot() {
    std::lock_guard g(mutex());
    --active();
    cv().notify_one();
  }
  DrawSlot(const DrawSlot&) = delete;
  DrawSlot& operator=(const DrawSlot&) = delete;
  int threads() const { return threads_; }

 private:
  static std::mutex& mutex() {
    static auto* m = new std::mutex;
    return *m;
  }
  static std::condition_variable& cv() {
    static auto* c = new std::condition_variable;
    return *c;
  }
  static int& active() {
    static int n = 0;
    return n;
  }
  int threads_ = 1;
};

}  // namespace

std::optional<Bitmap> Bitmap::make(size_t width, size_t height, const BitmapFormat& format,
                                   const ColorSpace& colorSpace, size_t bytesPerRow, Error* error) {
  auto none = [&](const std::string& why) -> std::optional<Bitmap> {
    fail(error, why);
    return std::nullopt;
  };
  if (width == 0 || height == 0) return none("a bitmap needs a width and a height");
  if (format.bitsPerComponent != 8 && format.bitsPerComponent != 16) return none("bits per component must be 8 or 16");
  size_t colour = colourCountFor(colorSpace);
  if (!colour) return none("a bitmap's colour space must be RGB or monochrome");
  switch (format.alphaInfo) {
    case AlphaInfo::None: case AlphaInfo::PremultipliedLast: case AlphaInfo::PremultipliedFirst:
    case AlphaInfo::NoneSkipLast: case AlphaInfo::NoneSkipFirst:
      break;
    default:
      return none("unsupported alpha kind for drawing");
  }
  Bitmap b;
  b.width = width;
  b.height = height;
  b.bitsPerComponent = format.bitsPerComponent;
  b.alphaInfo = format.alphaInfo;
  b.components = colour + (format.alphaInfo == AlphaInfo::None ? 0 : 1);
  b.colorSpace = colorSpace;
  size_t pixelBytes = b.components * format.bitsPerComponent / 8;
  // Pixels beyond libvips' coordinate range could not be drawn anyway.
  if (width > size_t(VIPS_MAX_COORD) || height > size_t(VIPS_MAX_COORD)) return none("bitmap too large");
  size_t minRow = width * pixelBytes;
  b.bytesPerRow = bytesPerRow ? bytesPerRow : minRow;
  if (b.bytesPerRow < minRow) return none("bytes per row too small for the width");
  // The largest print is a few hundred megabytes; anything near this is a wrong size, not a page.
  constexpr size_t kMaxBytes = size_t(2) << 30;
  if (b.bytesPerRow > kMaxBytes / height) return none("bitmap too large");
  b.bytes.assign(b.bytesPerRow * height, 0);
  return b;
}

size_t Bitmap::colorComponents() const { return components - (alphaInfo == AlphaInfo::None ? 0 : 1); }
bool Bitmap::hasAlpha() const {
  return alphaInfo == AlphaInfo::PremultipliedLast || alphaInfo == AlphaInfo::PremultipliedFirst ||
         alphaInfo == AlphaInfo::Last || alphaInfo == AlphaInfo::First;
}
bool Bitmap::alphaFirst() const {
  return alphaInfo == AlphaInfo::PremultipliedFirst || alphaInfo == AlphaInfo::First ||
         alphaInfo == AlphaInfo::NoneSkipFirst;
}

namespace {

// Where a pixel's components go in a bitmap.
struct PixelLayout {
  size_t components, colour, colourOffset;
  long alphaOffset;  // -1: no alpha to write (none or a filler)
  double max;

  explicit PixelLayout(const Bitmap& b)
      : components(b.components),
        colour(b.colorComponents()),
        colourOffset(b.alphaFirst() ? 1 : 0),
        alphaOffset(b.hasAlpha() ? (b.alphaFirst() ? 0 : long(b.colorComponents())) : -1),
        max(b.bitsPerComponent == 16 ? 65535.0 : 255.0) {}
};

// Source-over of n pixels of straight colour (packed, the bitmap's component size) with coverage
// alpha[i] (nullptr: opaque) onto a bitmap row, whose colour is premultiplied or opaque.
template <class T>
void compose(const PixelLayout& l, const T* colour, const float* alpha, T* dst, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    T* p = dst + i * l.components;
    const T* c = colour + i * l.colour;
    float a = alpha ? alpha[i] : 1.0f;
    if (a >= 1.0f) {
      for (size_t k = 0; k < l.colour; ++k) p[l.colourOffset + k] = c[k];
      if (l.alphaOffset >= 0) p[l.alphaOffset] = T(l.max);
    } else if (a > 0.0f) {
      for (size_t k = 0; k < l.colour; ++k)
        p[l.colourOffset + k] = T(c[k] * a + p[l.colourOffset + k] * (1.0f - a) + 0.5f);
      if (l.alphaOffset >= 0) p[l.alphaOffset] = T(l.max * a + p[l.alphaOffset] * (1.0f - a) + 0.5f);
    }
  }
}

struct DrawScratch {
  std::vector<uint8_t> colour;
  std::vector<float> alpha;
};

// Rows that came before the colour transform was ready, packed, waiting for it.
struct PendingRows {
  int left, top, width, height;
  std::vector<uint8_t> pixels;
};

struct MadeTransform {
  std::shared_ptr<const ColorTransform> transform;
  std::string error;
};

// A printer profile's transform takes about as long to make as a photograph takes to decode: it is
// made while the pipeline decodes and resamples, and the rows that are ready before it wait.
struct DrawJob {
  Bitmap* bitmap;
  long left, top;  // where the region's (0, 0) goes in the bitmap
  PixelLayout layout;
  size_t outBytes;
  bool srcAlpha;
  int srcBands;
  VipsBandFormat srcFormat;
  size_t srcPixel;

  DrawJob(Bitmap* b, long l, long t, size_t out, bool alpha, int bands, VipsBandFormat format, size_t pixel)
      : bitmap(b), left(l), top(t), layout(*b), outBytes(out), srcAlpha(alpha), srcBands(bands), srcFormat(format),
        srcPixel(pixel) {}
  std::future<MadeTransform> making;
  std::atomic<const ColorTransform*> ready{nullptr};
  std::mutex mutex;
  MadeTransform made;               // guarded by mutex until ready is set
  bool madeTaken = false;           // guarded by mutex
  std::deque<PendingRows> pending;  // guarded by mutex

  // The transform once it is made, else null; `failed` tells a transform that could not be made.
  const ColorTransform* transformIfReady(bool wait, bool* failed) {
    *failed = false;
    if (const ColorTransform* t = ready.load(std::memory_order_acquire)) return t;
    std::lock_guard g(mutex);
    if (!madeTaken) {
      if (!wait && making.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return nullptr;
      made = making.get();
      madeTaken = true;
      if (made.transform) ready.store(made.transform.get(), std::memory_order_release);
    }
    *failed = !made.transform;
    return made.transform.get();
  }
  std::optional<PendingRows> takePending() {
    std::lock_guard g(mutex);
    if (pending.empty()) return std::nullopt;
    PendingRows rows = std::move(pending.front());
    pending.pop_front();
    return rows;
  }
};

void* drawStart(VipsImage*, void*, void*) { return new DrawScratch; }
int drawStop(void* seq, void*, void*) {
  delete static_cast<DrawScratch*>(seq);
  return 0;
}

float alphaOf(const uint8_t* px, VipsBandFormat f, int band) {
  switch (f) {
    case VIPS_FORMAT_UCHAR: return px[band] / 255.0f;
    case VIPS_FORMAT_USHORT: return reinterpret_cast<const uint16_t*>(px)[band] / 65535.0f;
    default: return std::clamp(reinterpret_cast<const float*>(px)[band], 0.0f, 1.0f);
  }
}

// Rows of source pixels (`stride` bytes apart) at (left, top) of the region, matched and composed
// into the bitmap.
void drawRows(const DrawJob& job, const ColorTransform& t, DrawScratch& s, const uint8_t* rows, size_t stride,
              int left, int top, int width, int height) {
  size_t n = static_cast<size_t>(width);
  s.colour.resize(n * job.layout.colour * job.outBytes);
  if (job.srcAlpha) s.alpha.resize(n);
  size_t dstPixel = job.layout.components * job.outBytes;
  for (int y = 0; y < height; ++y) {
    const uint8_t* src = rows + size_t(y) * stride;
    t.run(src, s.colour.data(), n);
    if (job.srcAlpha)
      for (size_t i = 0; i < n; ++i) s.alpha[i] = alphaOf(src + i * job.srcPixel, job.srcFormat, job.srcBands - 1);
    uint8_t* dst = job.bitmap->row(size_t(job.top + top + y)) + size_t(job.left + left) * dstPixel;
    const float* alpha = job.srcAlpha ? s.alpha.data() : nullptr;
    if (job.outBytes == 2)
      compose(job.layout, reinterpret_cast<const uint16_t*>(s.colour.data()), alpha, reinterpret_cast<uint16_t*>(dst), n);
    else
      compose(job.layout, s.colour.data(), alpha, dst, n);
  }
}

void drawPending(const DrawJob& job, const ColorTransform& t, DrawScratch& s, const PendingRows& p) {
  drawRows(job, t, s, p.pixels.data(), size_t(p.width) * job.srcPixel, p.left, p.top, p.width, p.height);
}

int drawGenerate(VipsRegion* region, void* seq, void* a, void*, gboolean*) {
  DrawJob& job = *static_cast<DrawJob*>(a);
  DrawScratch& s = *static_cast<DrawScratch*>(seq);
  const VipsRect& r = region->valid;
  bool failed = false;
  const ColorTransform* t = job.transformIfReady(false, &failed);
  if (failed) {
    vips_error("draw", "%s", job.made.error.c_str());
    return -1;
  }
  if (!t) {
    PendingRows p{r.left, r.top, r.width, r.height, {}};
    size_t rowBytes = size_t(r.width) * job.srcPixel;
    p.pixels.resize(rowBytes * size_t(r.height));
    for (int y = 0; y < r.height; ++y) memcpy(p.pixels.data() + size_t(y) * rowBytes, VIPS_REGION_ADDR(region, r.left, r.top + y), rowBytes);
    std::lock_guard g(job.mutex);
    job.pending.push_back(std::move(p));
    return 0;
  }
  // One waiting piece along with each new one spreads them over the pipeline's threads.
  if (auto p = job.takePending()) drawPending(job, *t, s, *p);
  drawRows(job, *t, s, VIPS_REGION_ADDR(region, r.left, r.top), size_t(VIPS_REGION_LSKIP(region)), r.left, r.top,
           r.width, r.height);
  return 0;
}

// What still waits once the pipeline is done, on `threads` threads.
void drawAllPending(DrawJob& job, const ColorTransform& t, int threads) {
  size_t count;
  {
    std::lock_guard g(job.mutex);
    count = job.pending.size();
  }
  auto work = [&job, &t] {
    DrawScratch s;
    while (auto p = job.takePending()) drawPending(job, t, s, *p);
  };
  std::vector<std::thread> helpers;
  for (int i = 1; i < threads && size_t(i) < count; ++i)
    helpers.emplace_back([&work] {
      zelo::ensureSignalStack();
      work();
    });
  work();
  for (auto& h : helpers) h.join();
}

bool drawAt(Bitmap& bitmap, const Image& image, long dx, long dy, Error* error) {
  if (image.isEmpty()) return true;
  if (bitmap.bytes.size() < bitmap.bytesPerRow * bitmap.height || !colourCountFor(bitmap.colorSpace) ||
      bitmap.colorComponents() != colourCountFor(bitmap.colorSpace))
    return fail(error, "the bitmap does not match its colour space");
  const ImageRep& rep = *image.rep();
  long w = rep.width(), h = rep.height();
  long left = snapToPixel(rep.x) + dx, bottom = snapToPixel(rep.y) + dy;
  long top = long(bitmap.height) - (bottom + h);
  long c0 = std::max(0L, left), c1 = std::min(long(bitmap.width), left + w);
  long r0 = std::max(0L, top), r1 = std::min(long(bitmap.height), top + h);
  if (c1 <= c0 || r1 <= r0) return true;
  DrawSlot slot;
  bool linear = rep.space == PixelSpace::Linear;
  ColorSpace from = linear ? linearSRGB() : rep.profile, to = bitmap.colorSpace;
  size_t srcBytes = linear ? 4 : rep.pixels.format() == VIPS_FORMAT_USHORT ? 2 : 1;
  size_t outBytes = bitmap.bitsPerComponent / 8;
  DrawJob job(&bitmap, c0, r0, outBytes, rep.alpha, rep.pixels.bands(), rep.pixels.format(),
              VIPS_IMAGE_SIZEOF_PEL(rep.pixels.get_image()));
  cmsUInt32Number fromFormat = lcmsFormat(from, srcBytes, rep.alpha), toFormat = lcmsFormat(to, outBytes, false);
  job.making = std::async(std::launch::async, [from, to, fromFormat, toFormat] {
    zelo::ensureSignalStack();
    Error e;
    auto t = colorTransform(from, fromFormat, to, toFormat, kOutputIntent, &e);
    return MadeTransform{t, t ? std::string() : e.localizedDescription};
  });
  try {
    // A pipeline of its own: the file is decoded for this drawing. A file replaced since the layout
    // may have another size, and would be drawn outside the rectangle laid out for it.
    VImage px = rep.build();
    if (px.width() != rep.pixels.width() || px.height() != rep.pixels.height() ||
        px.bands() != rep.pixels.bands() || px.format() != rep.pixels.format())
      return fail(error, "the image file changed while the page was laid out");
    if (c0 != left || r0 != top || c1 - c0 != w || r1 - r0 != h)
      px = px.extract_area(int(c0 - left), int(r0 - top), int(c1 - c0), int(r1 - r0));
    px = px.copy();
    px.set(VIPS_META_CONCURRENCY, slot.threads());
    int sunk = vips_sink(px.get_image(), drawStart, drawGenerate, drawStop, &job, nullptr);
    bool failed = false;
    const ColorTransform* t = job.transformIfReady(true, &failed);
    if (failed) {
      vips_error_clear();
      return fail(error, job.made.error);
    }
    if (sunk != 0) return fail(error, takeVipsError());
    drawAllPending(job, *t, slot.threads());
    return true;
  } catch (const VError& e) {
    vips_error_clear();
    return fail(error, e.what());
  }
}

}  // namespace

bool drawImage(Bitmap& bitmap, const Image& image, Error* error) { return drawAt(bitmap, image, 0, 0, error); }

std::optional<Bitmap> renderImage(const Image& image, const Rect& from, const BitmapFormat& format,
                                  const ColorSpace& colorSpace, Error* error) {
  long x0 = snapToPixel(from.minX()), x1 = snapToPixel(from.maxX());
  long y0 = snapToPixel(from.minY()), y1 = snapToPixel(from.maxY());
  if (x1 <= x0 || y1 <= y0) {
    fail(error, "a bitmap needs a width and a height");
    return std::nullopt;
  }
  auto bitmap = Bitmap::make(size_t(x1 - x0), size_t(y1 - y0), format, colorSpace, 0, error);
  if (!bitmap) return std::nullopt;
  if (!drawAt(*bitmap, image, -x0, -y0, error)) return std::nullopt;
  return bitmap;
}

namespace {

template <class T>
void convertRows(const Bitmap& in, Bitmap& out, const ColorTransform& t, size_t y0, size_t y1) {
  PixelLayout li(in), lo(out);
  std::vector<T> colour(in.width * li.colour), converted(in.width * lo.colour);
  std::vector<float> alpha(in.width);
  for (size_t y = y0; y < y1; ++y) {
    const T* src = reinterpret_cast<const T*>(in.row(y));
    T* dst = reinterpret_cast<T*>(out.row(y));
    for (size_t i = 0; i < in.width; ++i) {
      const T* p = src + i * li.components;
      float a = li.alphaOffset >= 0 ? float(p[li.alphaOffset] / li.max) : 1.0f;
      alpha[i] = a;
      for (size_t k = 0; k < li.colour; ++k) {
        // Colour is converted straight, not premultiplied.
        float v = p[li.colourOffset + k];
        colour[i * li.colour + k] = a > 0 && a < 1 ? T(std::min<float>(li.max, v / a + 0.5f)) : T(v);
      }
    }
    t.run(colour.data(), converted.data(), in.width);
    compose(lo, converted.data(), lo.alphaOffset >= 0 ? alpha.data() : nullptr, dst, in.width);
  }
}

}  // namespace

std::optional<Bitmap> convertBitmap(const Bitmap& bitmap, const ColorSpace& to, Error* error) {
  if (bitmap.bytes.size() < bitmap.bytesPerRow * bitmap.height || bitmap.colorComponents() != colourCountFor(bitmap.colorSpace)) {
    fail(error, "the bitmap does not match its colour space");
    return std::nullopt;
  }
  auto out = Bitmap::make(bitmap.width, bitmap.height, {bitmap.bitsPerComponent, bitmap.alphaInfo}, to, 0, error);
  if (!out) return std::nullopt;
  size_t bytes = bitmap.bitsPerComponent / 8;
  Error e;
  auto t = colorTransform(bitmap.colorSpace, lcmsFormat(bitmap.colorSpace, bytes, false), to,
                          lcmsFormat(to, bytes, false), kOutputIntent, &e);
  if (!t) {
    fail(error, e.localizedDescription);
    return std::nullopt;
  }
  // Fillers keep their value; an alpha is carried over.
  if (!bitmap.hasAlpha() && bitmap.alphaInfo != AlphaInfo::None) {
    PixelLayout li(bitmap), lo(*out);
    for (size_t y = 0; y < bitmap.height; ++y)
      for (size_t i = 0; i < bitmap.width; ++i)
        std::memcpy(out->row(y) + (i * lo.components + (bitmap.alphaFirst() ? 0 : lo.colour)) * bytes,
                    bitmap.row(y) + (i * li.components + (bitmap.alphaFirst() ? 0 : li.colour)) * bytes, bytes);
  }
  ensureVips();
  size_t threads = std::clamp<size_t>(bitmap.height / 64, 1, size_t(std::max(1, vips_concurrency_get())));
  std::vector<std::thread> pool;
  size_t step = (bitmap.height + threads - 1) / threads;
  for (size_t y = 0; y < bitmap.height; y += step) {
    size_t y1 = std::min(bitmap.height, y + step);
    pool.emplace_back([&, y, y1] {
      zelo::ensureSignalStack();
      if (bytes == 2) convertRows<uint16_t>(bitmap, *out, *t, y, y1);
      else convertRows<uint8_t>(bitmap, *out, *t, y, y1);
    });
  }
  for (auto& th : pool) th.join();
  return out;
}

}  // namespace zelo
