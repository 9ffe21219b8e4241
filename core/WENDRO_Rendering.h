#pragma once
// From a page's image file to a printer bitmap: the option keys of the layout, the layout over plain
// inputs (the page and its families call it with their own settings), the choice of the output colour
// space, the drawing into a bitmap, and the pool of serial queues that render pictures of pages.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/archive/KeyedArchive.h"
#include "platform/base/Url.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/image/Bitmap.h"
#include "platform/image/ColorSpace.h"
#include "platform/image/Image.h"
#include "platform/image/ImageFilter.h"

// ---- options of the layout; every key is optional ----
inline constexpr const char* kImageOutputSize = "outputSize";      // size text "{w, h}" in pixels
inline constexpr const char* kImagePreviewSize = "previewSize";    // size text: the box a preview fits
inline constexpr const char* kImageURLImage = "urlImage";          // file URL of the image
inline constexpr const char* kImageImageFilters = "imageFilters";  // array of image filters
inline constexpr const char* kImageImageGravity = "imageGravity";  // a layer gravity name
inline constexpr const char* kImageIsPreview = "isPreviewImage";   // boolean, NO when absent
inline constexpr const char* kImageDrawsCanvas = "DrawsCanvas";    // boolean, YES when absent

// The options of a layout, keys as above.
using WENDRO_ImageOptions = zelo::archive::Object::Dictionary;

// ---- the platform's layer gravities, as pages store them under "gravity" ----
inline constexpr const char* kCAGravityCenter = "center";
inline constexpr const char* kCAGravityResize = "resize";
inline constexpr const char* kCAGravityResizeAspect = "resizeAspect";          // fit
inline constexpr const char* kCAGravityResizeAspectFill = "resizeAspectFill";  // fill

// The platform's size notation, "{1844, 1240}". Text that holds no size reads as zero by zero.
zelo::Size WENDRO_sizeFromString(std::string_view text);
std::string WENDRO_stringFromSize(const zelo::Size& size);

// ---- layout ----

// What the layout reads of the page.
struct WENDRO_LayoutPage {
  std::optional<zelo::Url> firstInputImage;
  std::vector<zelo::ImageFilter> filters;  // the filter list of the first input image
  std::string gravity = kCAGravityResizeAspectFill;
  bool autoRotate = true;
  bool applyImageFilters = false;
  zelo::Size outputSize;        // pixels
  zelo::Size outputResolution;  // dots per inch, horizontal and vertical
};

// The steps a layout took (the geometry the tests check).
struct WENDRO_LayoutTrace {
  zelo::Size target;            // W × H after the preview box
  bool turned = false;          // a quarter turn clockwise for the page's orientation
  bool resized = false;         // a resize gravity
  bool fill = false;
  double scale = 0;             // s
  bool filtersBeforeScale = false;
  zelo::Rect scaled;            // the extent after the scale and the resolution correction
  bool cropped = false;
  zelo::Rect crop;              // the crop rectangle
  bool canvas = false;
  zelo::Rect extent;            // of the result
};

// The page's image laid out for its print: oriented, turned to the page's orientation, scaled to fit
// or fill, corrected for unequal resolutions, cropped about its centre, on a white canvas where it
// does not cover the target, with the page's filters, and laid on white where it is transparent (both
// left to the caller with DrawsCanvas NO). None without an image URL, for a file that is not
// an image, or for a page without a usable size.
std::optional<zelo::Image> WENDRO_layoutImage(const WENDRO_LayoutPage& page, const WENDRO_ImageOptions* options,
                                              WENDRO_LayoutTrace* trace = nullptr);

// ---- colour ----

struct WENDRO_ColorSpaceChoice {
  zelo::ColorSpace colorSpace;  // sRGB when no profile could be used
  // The page's own profile file was refused: the page's choice goes back to the printer's profile
  // (colorManagement 1) with no file.
  bool resetPageChoice = false;
};

// colorManagement 1: the printer's profile, else the page's profile file; 2: the page's file, and
// when that is refused the printer's profile; anything else: sRGB. A profile that is not RGB or
// monochrome, or cannot be rendered into, is logged and passed over; a refused printer profile
// leaves the page's choice as it is. Data or a file that is no profile is passed over silently.
WENDRO_ColorSpaceChoice WENDRO_chooseOutputColorSpace(int64_t colorManagement,
                                                      const std::optional<zelo::Data>& printerProfile,
                                                      const std::optional<zelo::Url>& profileFile);

// The space a page's bitmap is drawn in: the output space when it is RGB, else sRGB (for none, and for
// a monochrome space, whose one-component bitmap a printer's three-component formats cannot read).
zelo::ColorSpace WENDRO_renderingColorSpace(const std::optional<zelo::ColorSpace>& outputColorSpace);

// The laid-out image's whole extent in a bitmap of the rendering context's format (8-bit RGBA,
// premultiplied, for the base page) in the rendering colour space. The format sets the bitmap's depth
// only: the image layer computes at the source's precision, in float once a colour filter has run.
std::optional<zelo::Bitmap> WENDRO_renderBitmap(const zelo::Image& layout,
                                                const std::optional<zelo::ColorSpace>& outputColorSpace,
                                                const zelo::BitmapFormat& format = zelo::BitmapFormat::rgba8(),
                                                zelo::Error* error = nullptr);

// ---- pictures of pages ----

// "thumbnailSizeCustom" as size text, read anew each time; 64 × 64 when unset or zero by zero.
zelo::Size WENDRO_thumbnailSize();

// Serial queues "printPage.rendering.0" ... handed out in turn; at least one, also for a count of 0.
class WENDRO_RenderingQueues {
 public:
  explicit WENDRO_RenderingQueues(int64_t count);
  size_t count() const { return queues_.size(); }
  // The next queue in turn, chosen on the atomic queue.
  dispatch::QueuePtr next();

  // One queue per logical processor, made on first use.
  static WENDRO_RenderingQueues& shared();
  // "shared.atomic.printPage".
  static const dispatch::QueuePtr& atomicQueue();

 private:
  std::vector<dispatch::QueuePtr> queues_;
  size_t index_ = 0;  // on the atomic queue
};
