// JPEG files decoded by libjpeg-turbo on a thread of their own while the pipeline resamples the rows
// already done. libvips' own JPEG loader costs well over the decode itself, and its reading in order
// keeps the resampling threads waiting on one another. The pixels must be exactly those of libvips'
// loader (the same library with the same settings), so that the resampling and everything after it
// stay what they were. Used for 8-bit grey and RGB files; everything else goes through libvips.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>
#include <jerror.h>

#include "platform/base/SignalStack.h"
#include "platform/image/ImageInternal.h"

namespace zelo {

using vips::VImage;

namespace {

constexpr int kBatchRows = 16;

struct ErrorManager {
  jpeg_error_mgr pub;
  jmp_buf jump;
  bool truncated = false;
  char message[JMSG_LENGTH_MAX] = "";
};

void onError(j_common_ptr cinfo) {
  auto* e = reinterpret_cast<ErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, e->message);
  longjmp(e->jump, 1);
}

// A cut-off file would print as a grey band: premature end of data is a failure, as for libvips.
void onMessage(j_common_ptr cinfo, int level) {
  auto* e = reinterpret_cast<ErrorManager*>(cinfo->err);
  if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF) e->truncated = true;
}

// A decoding thread of its own runs ahead of the pipeline's requests at the decoder's full speed
// while the pipeline's threads resample the rows already done. Only a window of rows is kept: the
// decoder stays at most kLookahead rows ahead of the furthest request, and a request for rows that
// have already left the window (a thread far behind the others) decodes them again on its own.
constexpr int kWindow = 768, kLookahead = 384;

struct Decoder {
  std::string path;
  int shrink = 1;
  FILE* file = nullptr;
  jpeg_decompress_struct cinfo{};
  ErrorManager err;
  bool created = false;
  int width = 0, height = 0, bands = 0;
  size_t rowBytes = 0;

  std::once_flag start;
  std::thread thread;
  std::mutex mutex;
  std::condition_variable progress;  // rows decoded, or a request further down
  std::vector<uint8_t> window;       // row y in slot y % kWindow; guarded by mutex
  int rowsDone = 0;                  // rows decoded; guarded by mutex
  int validFrom = 0;                 // rows below have left the window; guarded by mutex
  int furthest = 0;                  // the end of the furthest request; guarded by mutex
  bool failed = false;
  std::string error;
  bool cancelled = false;

  ~Decoder() {
    {
      std::lock_guard g(mutex);
      cancelled = true;
    }
    progress.notify_all();
    if (thread.joinable()) thread.join();
    if (created) jpeg_destroy_decompress(&cinfo);
    if (file) fclose(file);
  }
};

// The libjpeg calls that may jump back here on an error; no object with a destructor lives in them.
bool openDecoder(Decoder& d, const char* path, int shrink) {
  d.file = fopen(path, "rb");
  if (!d.file) return false;
  d.cinfo.err = jpeg_std_error(&d.err.pub);
  d.err.pub.error_exit = onError;
  d.err.pub.emit_message = onMessage;
  if (setjmp(d.err.jump)) return false;
  jpeg_create_decompress(&d.cinfo);
  d.created = true;
  jpeg_stdio_src(&d.cinfo, d.file);
  jpeg_read_header(&d.cinfo, TRUE);
  if (d.cinfo.num_components == 1) d.cinfo.out_color_space = JCS_GRAYSCALE;
  else if (d.cinfo.num_components == 3 && (d.cinfo.jpeg_color_space == JCS_YCbCr || d.cinfo.jpeg_color_space == JCS_RGB))
    d.cinfo.out_color_space = JCS_RGB;
  else
    return false;
  d.cinfo.scale_num = 1;
  d.cinfo.scale_denom = static_cast<unsigned>(shrink);
  jpeg_calc_output_dimensions(&d.cinfo);
  d.width = int(d.cinfo.output_width);
  d.height = int(d.cinfo.output_height);
  d.bands = d.cinfo.output_components;
  return true;
}

// Skips to row `from` when it is ahead, then decodes n rows, each to where rowAt(y) says; false on
// an error. libjpeg jumps back into this frame on an error: nothing here needs destroying.
template <class RowAt>
bool decodeRows(Decoder& d, int from, int n, const RowAt& rowAt) {
  if (setjmp(d.err.jump)) return false;
  if (int(d.cinfo.output_scanline) < from) jpeg_skip_scanlines(&d.cinfo, JDIMENSION(from - int(d.cinfo.output_scanline)));
  JSAMPROW rows[kBatchRows];
  for (int done = 0; done < n;) {
    int want = std::min(kBatchRows, n - done);
    for (int i = 0; i < want; ++i) rows[i] = rowAt(from + done + i);
    JDIMENSION got = jpeg_read_scanlines(&d.cinfo, rows, JDIMENSION(want));
    if (got == 0 || d.err.truncated) return false;
    done += int(got);
  }
  return true;
}

bool startDecoding(Decoder& d) {
  if (setjmp(d.err.jump)) return false;
  jpeg_start_decompress(&d.cinfo);
  return true;
}

std::string failureText(const Decoder& d) {
  return d.err.truncated ? "premature end of JPEG file" : d.err.message[0] ? d.err.message : "JPEG read failed";
}

void decodeAll(Decoder* d) {
  bool ok = startDecoding(*d);
  std::vector<uint8_t*> slots(kBatchRows);
  for (int row = 0; ok && row < d->height;) {
    int n = std::min(kBatchRows, d->height - row);
    {
      std::unique_lock lock(d->mutex);
      d->progress.wait(lock, [&] { return d->cancelled || row < d->furthest + kLookahead; });
      if (d->cancelled) return;
      // The slots about to be written hold rows that leave the window now; a request reads the
      // window only under the lock, so none is reading them.
      d->validFrom = std::max(d->validFrom, row + n - kWindow);
    }
    ok = decodeRows(*d, row, n, [&](int y) { return d->window.data() + size_t(y % kWindow) * d->rowBytes; });
    if (!ok) break;
    std::lock_guard g(d->mutex);
    row += n;
    d->rowsDone = row;
    d->progress.notify_all();
  }
  std::lock_guard g(d->mutex);
  if (!ok) {
    d->failed = true;
    d->error = failureText(*d);
  }
  d->progress.notify_all();
}

// Rows that have left the window, decoded again from the file by a decoder of the request's own.
bool decodeAgain(const Decoder& d, VipsRegion* region) {
  const VipsRect& r = region->valid;
  auto again = std::make_unique<Decoder>();
  if (!openDecoder(*again, d.path.c_str(), d.shrink) || again->width != d.width || again->height != d.height) {
    vips_error("jpegload", "%s", "the file changed while it was read");
    return false;
  }
  again->rowBytes = d.rowBytes;
  std::vector<uint8_t> rows(d.rowBytes * size_t(r.height));
  uint8_t* base = rows.data();
  const size_t rowBytes = d.rowBytes;
  const int top = r.top;
  if (!startDecoding(*again) ||
      !decodeRows(*again, r.top, r.height, [base, rowBytes, top](int y) { return base + size_t(y - top) * rowBytes; })) {
    vips_error("jpegload", "%s", failureText(*again).c_str());
    return false;
  }
  for (int y = 0; y < r.height; ++y)
    memcpy(VIPS_REGION_ADDR(region, r.left, r.top + y), rows.data() + size_t(y) * d.rowBytes + size_t(r.left) * size_t(d.bands),
           size_t(r.width) * size_t(d.bands));
  return true;
}

int generate(VipsRegion* region, void*, void* a, void*, gboolean*) {
  auto& d = *static_cast<Decoder*>(a);
  const VipsRect& r = region->valid;
  const int end = r.top + r.height;
  std::call_once(d.start, [&] {
    {
      std::lock_guard g(d.mutex);
      d.window.resize(d.rowBytes * kWindow);
    }
    d.thread = std::thread([&d] {
      zelo::ensureSignalStack();
      decodeAll(&d);
    });
  });
  {
    std::unique_lock lock(d.mutex);
    if (end > d.furthest) {
      d.furthest = end;
      d.progress.notify_all();
    }
    d.progress.wait(lock, [&] { return d.rowsDone >= end || d.failed; });
    if (d.rowsDone < end) {
      vips_error("jpegload", "%s", d.error.c_str());
      return -1;
    }
    if (r.top >= d.validFrom) {
      for (int y = r.top; y < end; ++y)
        memcpy(VIPS_REGION_ADDR(region, r.left, y), d.window.data() + size_t(y % kWindow) * d.rowBytes + size_t(r.left) * size_t(d.bands),
               size_t(r.width) * size_t(d.bands));
      return 0;
    }
  }
  return decodeAgain(d, region) ? 0 : -1;
}

void freeDecoder(VipsImage*, Decoder* d) { delete d; }

}  // namespace

std::optional<VImage> decodeJpegSequential(const std::string& path, int shrink, const VImage& header) {
  if (header.format() != VIPS_FORMAT_UCHAR || header.coding() != VIPS_CODING_NONE ||
      (header.bands() != 1 && header.bands() != 3) || (shrink != 1 && shrink != 2 && shrink != 4 && shrink != 8))
    return std::nullopt;
  auto d = std::make_unique<Decoder>();
  d->path = path;
  d->shrink = shrink;
  // A reduced decode rounds its size up where libvips' loader crops to the size rounded down.
  if (!openDecoder(*d, path.c_str(), shrink) || d->bands != header.bands() || d->width < header.width() ||
      d->height < header.height() || d->width - header.width() > (shrink > 1) || d->height - header.height() > (shrink > 1))
    return std::nullopt;
  d->rowBytes = size_t(d->width) * size_t(d->bands);
  VipsImage* out = vips_image_new();
  // The loader's header, metadata and all, without its pixels.
  if (vips_image_pipelinev(out, VIPS_DEMAND_STYLE_THINSTRIP, header.get_image(), nullptr)) {
    g_object_unref(out);
    return std::nullopt;
  }
  Decoder* raw = d.release();
  g_signal_connect(out, "close", G_CALLBACK(freeDecoder), raw);
  if (vips_image_generate(out, nullptr, generate, nullptr, raw, nullptr)) {
    g_object_unref(out);
    return std::nullopt;
  }
  return VImage(out);
}

}  // namespace zelo
