// The print page's rendering: its layout, colour space and bitmap, and the thumbnail and preview
// rendered on the rendering queues for the windows.
#include "core/WENDRO_PrintPage.h"
#include "core/WENDRO_USBPrinter.h"
#include "platform/base/Format.h"
#include "support/WENDRO_Dispatch.h"

using zelo::Bitmap;
using zelo::Value;

std::optional<zelo::Image> WENDRO_PrintPage::imagePreProcessWithOptions(const WENDRO_ImageOptions* options) {
  WENDRO_LayoutPage page;
  if (auto images = inputImages(); images && !images->empty()) page.firstInputImage = images->front();
  // A copy of the filters: layouts of this page may run on several queues at once.
  if (auto filters = imageFilters(); filters && !filters->empty()) page.filters = filters->front();
  page.gravity = imageGravity();
  page.autoRotate = autoRotate();
  page.applyImageFilters = applyImageFilters();
  page.outputSize = outputSize();
  page.outputResolution = outputResolution();
  return WENDRO_layoutImage(page, options);
}

std::optional<zelo::ColorSpace> WENDRO_PrintPage::outputColorSpace() {
  int32_t cm = colorManagement();
  std::optional<zelo::Url> file = printerProfileICC();
  std::optional<zelo::Data> printerProfile;
  if (auto p = printer()) printerProfile = p->dataICCProfile();
  WENDRO_ColorSpaceChoice choice = WENDRO_chooseOutputColorSpace(cm, printerProfile, file);
  if (choice.resetPageChoice) {
    std::weak_ptr<WENDRO_PrintPage> weak = weak_from_this();
    WENDRO_Dispatch::performSyncOnMainQueue([&] {
      auto self = weak.lock();
      // Only the refused file is given up: a profile chosen since then stays.
      if (!self || self->printerProfileICC() != file || self->colorManagement() != cm) return;
      self->setPrinterProfileICC(std::nullopt);
      self->setColorManagement(1);
    });
  }
  return choice.colorSpace;
}

zelo::BitmapFormat WENDRO_PrintPage::rasterContextFormatWorking() const { return zelo::BitmapFormat::rgba8(); }
zelo::BitmapFormat WENDRO_PrintPage::rasterContextFormatOutput() const { return zelo::BitmapFormat::rgba8(); }

std::optional<Bitmap> WENDRO_PrintPage::imageRaster() {
  auto layout = imagePreProcessWithOptions(nullptr);
  if (!layout) return std::nullopt;
  return WENDRO_renderBitmap(*layout, outputColorSpace(), rasterContextFormatWorking());
}

zelo::Size WENDRO_PrintPage::thumbnailSize() { return WENDRO_thumbnailSize(); }
const dispatch::QueuePtr& WENDRO_PrintPage::atomicQueue() { return WENDRO_RenderingQueues::atomicQueue(); }
dispatch::QueuePtr WENDRO_PrintPage::renderingQueue() { return WENDRO_RenderingQueues::shared().next(); }

const std::set<std::string, std::less<>>& WENDRO_PrintPage::keyPathsForValuesAffectingImagePreview() {
  static const std::set<std::string, std::less<>> keys{
      "multicut",        "quality",    "inputImages", "imageFilters", "printerProfileICC", "imageGravity",
      "colorManagement", "autoRotate", "applyImageFilters", "printer",  "outputSize",        "outputResolution"};
  return keys;
}

void WENDRO_PrintPage::willChangeValueForKey(std::string_view key) {
  Observable::willChangeValueForKey(key);
  if (keyPathsForValuesAffectingImagePreview().contains(key)) Observable::willChangeValueForKey("imagePreview");
}

void WENDRO_PrintPage::didChangeValueForKey(std::string_view key) {
  if (keyPathsForValuesAffectingImagePreview().contains(key)) {
    // Counted before the observers hear of it, so that their reads see the stored preview as old.
    ++picturedGeneration_;
    Observable::didChangeValueForKey("imagePreview");
  }
  Observable::didChangeValueForKey(key);
}

void WENDRO_PrintPage::setPicture(std::string_view key, std::shared_ptr<const Bitmap> picture) {
  willChangeValueForKey(key);
  {
    std::lock_guard g(mutex_);
    (key == "imagePreview" ? imagePreview_ : imageThumbnail_) = std::move(picture);
  }
  didChangeValueForKey(key);
}

std::shared_ptr<const Bitmap> WENDRO_PrintPage::imageThumbnail() {
  {
    std::lock_guard g(mutex_);
    if (imageThumbnail_) return imageThumbnail_;
  }
  auto self = weak_from_this().lock();
  if (!self) return nullptr;  // a page no one holds is never pictured
  bool start = false;
  WENDRO_Dispatch::performSyncOnMainQueue([&] {
    if (didUpdateImageThumbnail()) return;
    setDidUpdateImageThumbnail(true);
    start = true;
  });
  if (start) {
    renderingQueue()->async([self] {
      WENDRO_ImageOptions options{{kImageIsPreview, Value(true)},
                                  {kImagePreviewSize, WENDRO_stringFromSize(thumbnailSize())}};
      auto layout = self->imagePreProcessWithOptions(&options);
      // Without a picture the flag stays up: the page is not tried again.
      if (!layout) return;
      auto bitmap = WENDRO_renderBitmap(*layout, self->outputColorSpace(), zelo::BitmapFormat::rgba8());
      if (!bitmap) return;
      auto picture = std::make_shared<const Bitmap>(std::move(*bitmap));
      WENDRO_Dispatch::performAsyncOnMainQueue([self, picture] {
        self->setPicture("imageThumbnail", picture);
        self->setDidUpdateImageThumbnail(false);
      });
    });
  }
  std::lock_guard g(mutex_);
  return imageThumbnail_;
}

namespace {

// Why a page gives no picture: the first image that cannot be read, else its layout.
std::string noPictureReason(const WENDRO_PrintPage& page) {
  auto images = page.inputImages().value_or(std::vector<zelo::Url>{});
  if (images.empty()) return "The page has no image.";
  for (const zelo::Url& u : images)
    if (!u.isFileURL() || !zelo::ImageSource::open(u.path()))
      return zelo::Format("\"%@\" cannot be read as an image.", u.lastPathComponent());
  return "The page cannot be laid out for its print size.";
}

}  // namespace

std::shared_ptr<const Bitmap> WENDRO_PrintPage::imagePreview() {
  auto self = weak_from_this().lock();
  if (self && !didUpdateImagePreview() && previewGeneration_ != picturedGeneration_)
    WENDRO_Dispatch::performSyncOnMainQueue([&] { startPreviewRendering(); });
  std::lock_guard g(mutex_);
  return imagePreview_;
}

std::optional<std::string> WENDRO_PrintPage::imagePreviewError() const {
  std::lock_guard g(mutex_);
  return imagePreviewError_;
}

void WENDRO_PrintPage::startPreviewRendering() {
  auto self = weak_from_this().lock();
  if (!self || didUpdateImagePreview() || previewGeneration_ == picturedGeneration_) return;
  setDidUpdateImagePreview(true);
  {
    // The next thumbnail read renders anew; nobody is told, as nothing has been drawn yet.
    std::lock_guard g(mutex_);
    imageThumbnail_.reset();
  }
  // Begun once the main queue is done with what it is doing, so that settings changed together (a
  // profile and its colour management) are drawn in one rendering.
  WENDRO_Dispatch::performAsyncOnMainQueue([self] { self->renderPreview(); });
}

void WENDRO_PrintPage::renderPreview() {
  auto self = shared_from_this();
  const uint64_t generation = picturedGeneration_;
  renderingQueue()->async([self, generation] {
    auto raster = self->imageRaster();
    std::shared_ptr<const Bitmap> picture = raster ? std::make_shared<const Bitmap>(std::move(*raster)) : nullptr;
    std::optional<std::string> error;
    if (!picture) error = noPictureReason(*self);
    WENDRO_Dispatch::performSyncOnMainQueue([&] {
      self->previewGeneration_ = generation;
      {
        std::lock_guard g(self->mutex_);
        self->imagePreviewError_ = std::move(error);
      }
      // Told while the flag is still up, so that observers' reads start nothing.
      self->setPicture("imagePreview", picture);
      self->setDidUpdateImagePreview(false);
      // The page changed while it was drawn: what was stored is already old.
      self->startPreviewRendering();
    });
  });
}
