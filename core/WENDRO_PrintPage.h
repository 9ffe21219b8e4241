#pragma once
// One page of a print job: its image files and filters, its colour choice, the printer it is given to,
// the state and status the operator sees, the reason it cannot print, and the blocks through which the
// application learns of its result. Archived as a keyed archive with secure coding; family pages
// derive from it and override the virtual operations below.
//
// Settings are read on rendering queues and the printer's I/O queue while the main queue may change
// them, so every accessor is safe from any thread; containers are returned as copies.
#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/WENDRO_RasterFormats.h"
#include "core/WENDRO_Rendering.h"
#include "platform/archive/KeyedArchive.h"
#include "platform/base/Date.h"
#include "platform/base/Error.h"
#include "platform/base/Observable.h"
#include "platform/base/Url.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/image/Bitmap.h"
#include "platform/image/ColorSpace.h"
#include "platform/image/Geometry.h"
#include "platform/image/Image.h"
#include "platform/image/ImageFilter.h"
#include "platform/plist/Value.h"

class WENDRO_USBPrinter;
class WENDRO_PrintPage;
using WENDRO_PrintPagePtr = std::shared_ptr<WENDRO_PrintPage>;

// Old printer code of a page that names no model; every family accepts it.
inline constexpr uint64_t WENDRO_PrinterModelAny = UINT64_MAX;

// A job fails only for what is in the job itself: its files, its image, a setting no model can give,
// the printer's refusal of this page. A condition of the station (the conversion service, a printer
// that needs the operator, a pause, a folder, the disk) never fails it: the job waits, is offered
// again when the condition ends, and goes at once to any other printer that can print it.
//
// How one try of a page on a printer ended. Every exit of a driver's outputPage is one of these four,
// decided by what the printer said, and the printing step alone turns it into what becomes of the
// page (core/WENDRO_USBPrinterPages.cpp):
//   NotSent         nothing that could print went to the printer: the printer left, a write failed
//                   before the start command, a wait was given up, the printer needs the operator
//                   (cover open, paper end, a jam), an earlier page left the roll short, the start
//                   could not be recorded. The page waits again, offered at once to every
//                   printer; the job hears nothing.
//   Failed          the printer refused the page or cannot make it: the job fails with the reason.
//   Printed         the printer confirmed it (each section, each copy).
//   MayHavePrinted  nobody can tell (the printer left or fell silent after the start command): the
//                   job is filed with the failed ones, told as "may have printed", never printed again.
enum class WENDRO_PageOutcome { NotSent, Failed, Printed, MayHavePrinted };

struct WENDRO_PageResult {
  WENDRO_PageOutcome outcome = WENDRO_PageOutcome::Failed;
  // Why, in the printer's words where it gave them; none for a printed page.
  std::optional<zelo::Error> error;
  bool printed() const { return outcome == WENDRO_PageOutcome::Printed; }
  static WENDRO_PageResult make(WENDRO_PageOutcome outcome, std::optional<zelo::Error> error = std::nullopt) {
    return WENDRO_PageResult{outcome, std::move(error)};
  }
};

// One ordered filter list per input image.
using WENDRO_FilterList = std::vector<zelo::ImageFilter>;
using WENDRO_FilterLists = std::vector<WENDRO_FilterList>;
// Filters by name, as the old-format reader collects them.
using WENDRO_FilterCollection = std::map<std::string, zelo::ImageFilter, std::less<>>;

class WENDRO_PrintPage : public zelo::archive::Codable,
                         public zelo::Observable,
                         public std::enable_shared_from_this<WENDRO_PrintPage> {
 public:
  using StatusBlock = std::function<void(const std::string& status)>;
  // Called with each outcome of the page but NotSent (which is no outcome): once by the printing step,
  // and by the application's own refusals (a page no printer can ever print).
  using ResultBlock = std::function<void(const WENDRO_PageResult& result)>;

  static constexpr const char* kClassName = "WENDRO_PrintPage";
  // A job file (a page archive, an old-format job dictionary) is a few kilobytes: one larger than this
  // is no job, and is refused without being read. A package's images are not job files.
  static constexpr size_t kMaxJobFileSize = size_t{16} << 20;

  // The bare object (the platform's base initialiser only): no defaults. New pages come from make().
  WENDRO_PrintPage();
  ~WENDRO_PrintPage() override;

  // `init`: colour management 1, autoRotate YES, "dateInit" now, one copy.
  void init();
  // A new page of class T, made and initialised.
  template <class T = WENDRO_PrintPage>
  static std::shared_ptr<T> make() {
    registerClasses();
    auto p = std::make_shared<T>();
    p->init();
    return p;
  }
  // A new initialised page of the registered page class of that name; none for an unknown name.
  static WENDRO_PrintPagePtr makeNamed(std::string_view className);

  // ---- the class registry ----
  // Registers the base page (and the image filter) once; every entry point below calls it.
  static void registerClasses();
  // Registers a page class for archives and for lookup by name. A family calls it once, from code that
  // is sure to run before its pages are read (its driver's registration); false when the name is taken.
  template <class T>
  static bool registerPageClass(const std::string& name, const std::string& superclass = kClassName) {
    return registerPageClassErased(name, superclass, [] { return std::make_shared<T>(); });
  }
  static bool registerPageClassErased(const std::string& name, const std::string& superclass,
                                      std::function<WENDRO_PrintPagePtr()> alloc);
  static bool isPageClassRegistered(std::string_view name);
  // The page class of an old printer code: "WENDRO_PrintPageMitsu1" for 47, 56, 57, else "WENDRO_PrintPage_DNP".
  static std::string pageClassNameForOldPrinterCode(int64_t code);

  // ---- archive ----
  std::string archiveClassName() const override { return kClassName; }
  void encodeWithCoder(zelo::archive::KeyedArchiver& coder) const override;
  // Reads the base keys into a bare page; false (with the coder's error set) for values of the wrong
  // kind. Families call it first and then read their own keys.
  virtual bool initWithCoder(zelo::archive::KeyedUnarchiver& coder);
  static bool supportsSecureCoding() { return true; }
  std::optional<zelo::Data> archivedData(zelo::Error* error = nullptr) const;
  // A page record that came from outside: its root must be a page of a registered page class.
  static WENDRO_PrintPagePtr printPageWithArchiveData(const zelo::Data& data, zelo::Error* error = nullptr);

  // `copyWithZone:`: a new page of the same class with init, the same images, filters, profile,
  // colour management and printer, and a copy of the named values. Families extend copyInto.
  WENDRO_PrintPagePtr copy() const;

  // ---- overridable operations ----
  virtual std::string description() const;
  virtual std::optional<std::string> mediaName() const;
  virtual std::optional<std::string> reason() const;
  virtual uint64_t pixelsWide() const;
  virtual uint64_t pixelsHigh() const;
  // Rendering (core/WENDRO_PrintPageRendering.cpp). The layout of the first input image for the page's
  // print with the options' overrides; none without an image or a usable size.
  virtual std::optional<zelo::Image> imagePreProcessWithOptions(const WENDRO_ImageOptions* options);
  // The profile the page's colour choice names, or sRGB; a refused profile file resets the choice.
  virtual std::optional<zelo::ColorSpace> outputColorSpace();
  // Whether the colour choice (the page's profile, its printer's) decides what the page prints in;
  // a family that prints in a profile of its own whatever is chosen answers false.
  virtual bool followsColorProfileChoice() const { return true; }
  // The format of the page's bitmap (8-bit RGBA); the output format is read by no step of the base.
  virtual zelo::BitmapFormat rasterContextFormatWorking() const;
  virtual zelo::BitmapFormat rasterContextFormatOutput() const;
  // Reads an old-format job file; false when it yields no page. Families call it first.
  virtual bool initWithOLDZELO(const zelo::Url& jobFile);
  virtual void configureNamedPaper(const std::string& paperName);
  virtual bool supportsDecurl() const;
  virtual zelo::Size outputResolution() const;
  virtual zelo::Size outputSize() const;

  // ---- old-format jobs ----
  // The factory: the family page of the job's printer code, read with initWithOLDZELO, with that code
  // as its printerModel; none when the job cannot be read (logged).
  static WENDRO_PrintPagePtr printPageForOldZelo(const zelo::Url& jobFile);
  // A dictionary names no folder, date or files: such a job yields none, as the base reads files only.
  static WENDRO_PrintPagePtr printPageForOldZelo(const zelo::Value& job);
  static WENDRO_PrintPagePtr printPageForModel(const std::string& modelName);
  // The job dictionary of a job file; none for a missing or oversized file or one without a dictionary.
  static std::optional<zelo::Value> oldZeloJobDictionary(const zelo::Url& jobFile);
  // A family key ("printingMode", "lamination" under "mitsubishiSettings"; "cutInHalf", "mediaType"
  // under "mediaSettings"; else the top level) as an integer, 0 when absent.
  static int64_t oldZeloFamilyValue(const zelo::Value& job, std::string_view key);
  // The platform's integerValue of a plist value: numbers truncated, texts by their leading integer.
  static int64_t oldZeloInteger(const zelo::Value* v);
  // One list with at most one filter per adjusted filter, in the fixed order of the adjustments.
  static WENDRO_FilterLists filtersForOLDZELOColorAdjustments(const zelo::Value* adjustments);
  // Sets "input" + the (translated) name on the collection's filter when the filter takes the name.
  static bool setFilterForKey(const std::string& key, const std::optional<zelo::Value>& value,
                              WENDRO_FilterCollection& collection, const std::string& filterName,
                              const std::vector<std::string>& possibleKeys, const zelo::Value* translation);
  // The collection's filter of that name, made with its defaults when missing; none for an unknown name.
  static zelo::ImageFilter* filterNamed(const std::string& name, WENDRO_FilterCollection& collection);

  // ---- file references ----
  // The file url names, as an absolute file URL below folder, when it is an existing plain file strictly
  // inside folder once ".." and symbolic links are resolved (a link may lead only to a file of the
  // folder); a URL without a scheme names a file relative to folder, never to the working folder.
  // Otherwise none, with the reason in why. Never folder itself, nor a folder within it.
  static std::optional<zelo::Url> fileURLWithinFolder(const zelo::Url& url, const zelo::Url& folder,
                                                      std::string* why = nullptr);
  static bool fileURLLiesWithinFolder(const zelo::Url& url, const zelo::Url& folder);
  // The first of fileURLs and inputImages that is no file of folder; none when all are.
  std::optional<zelo::Url> fileReferenceOutsideFolder(const zelo::Url& folder) const;

  // ---- printing ----
  // Hands the page to its printer; nothing without a printer.
  void print();
  // Why no printer of any model of the page's family could ever print it (no print size, a layout no
  // model it may go to cuts); none while one could. A page that only no attached printer can print
  // waits instead. The family pages know; the base page knows of nothing.
  virtual std::optional<std::string> reasonNoPrinterCanEverPrint() const { return std::nullopt; }
  static constexpr int64_t kErrorCannotEverPrint = -20;
  // When no printer can ever print the page: its reason kept and its failure reported through its
  // result block at once, as a printer's; true then.
  bool failIfNoPrinterCanEverPrint();
  std::shared_ptr<WENDRO_USBPrinter> printer() const;
  void setPrinter(const std::shared_ptr<WENDRO_USBPrinter>& printer);

  // ---- named values (properties) ----
  zelo::Value::Dict properties() const;
  void setProperties(zelo::Value::Dict properties);
  zelo::Value propertyForKey(std::string_view key) const;
  // Null removes the key.
  void setPropertyForKey(const zelo::Value& value, std::string_view key);
  std::optional<zelo::Date> dateInit() const;
  std::optional<zelo::Date> datePrintStart() const;
  std::optional<zelo::Date> datePrintComplete() const;
  void setReason(const std::optional<std::string>& reason);
  std::string imageGravity() const;
  void setImageGravity(const std::optional<std::string>& gravity);
  bool autoRotate() const;
  void setAutoRotate(bool b);
  bool applyImageFilters() const;
  void setApplyImageFilters(bool b);
  bool requiresIdealMedia() const;
  void setRequiresIdealMedia(bool b);

  // ---- stored fields ----
  void setSupportsDecurl(bool b);
  bool isPrinting() const { return isPrinting_.load(); }
  void setIsPrinting(bool b);
  bool isDuplex() const { return isDuplex_.load(); }
  void setIsDuplex(bool b) { isDuplex_ = b; }
  bool didUpdateImagePreview() const { return didUpdateImagePreview_.load(); }
  void setDidUpdateImagePreview(bool b);
  bool didUpdateImageThumbnail() const { return didUpdateImageThumbnail_.load(); }
  void setDidUpdateImageThumbnail(bool b);
  int32_t colorManagement() const { return colorManagement_.load(); }
  void setColorManagement(int32_t v);
  int64_t previewItemIndex() const { return previewItemIndex_.load(); }
  void setPreviewItemIndex(int64_t i);
  std::optional<std::vector<zelo::Url>> fileURLs() const;
  void setFileURLs(std::optional<std::vector<zelo::Url>> urls);
  std::optional<std::vector<zelo::Url>> inputImages() const;
  void setInputImages(std::optional<std::vector<zelo::Url>> urls);
  std::optional<WENDRO_FilterLists> imageFilters() const;
  void setImageFilters(std::optional<WENDRO_FilterLists> filters);
  std::optional<zelo::Url> printerProfileICC() const;
  void setPrinterProfileICC(std::optional<zelo::Url> url);
  std::optional<std::string> requiredModel() const;
  void setRequiredModel(std::optional<std::string> model);
  std::optional<std::string> destinationLabel() const;
  void setDestinationLabel(std::optional<std::string> label);
  std::optional<std::string> destinationSerialNumber() const;
  void setDestinationSerialNumber(std::optional<std::string> serial);
  uint64_t printerModel() const { return printerModel_.load(); }
  void setPrinterModel(uint64_t code);
  std::optional<int64_t> printerQueuePosition() const;
  void setPrinterQueuePosition(std::optional<int64_t> position);
  std::optional<std::string> status() const;
  void setStatus(std::optional<std::string> status);
  std::optional<zelo::Color> colorStatus() const;
  void setColorStatus(std::optional<zelo::Color> color);
  int64_t copies() const { return copies_.load(); }
  void setCopies(int64_t copies);
  StatusBlock statusBlock() const;
  void setStatusBlock(StatusBlock b);
  ResultBlock resultBlock() const;
  void setResultBlock(ResultBlock b);
  // ---- the outcome of one try (see WENDRO_PageOutcome) ----
  // What the printer behind `by` noted for the try it runs; none while it noted nothing. Each printer's
  // first note of a try stands: a later one (a driver's generic failure after a refused start) is
  // dropped. A printer that gave the page up while another tries it notes only for itself.
  std::optional<WENDRO_PageResult> tryOutcome(const WENDRO_USBPrinter* by) const;
  bool noteTryOutcome(const WENDRO_USBPrinter* by, WENDRO_PageResult result);
  // Before each try: its notes and its start mark are those of that try alone.
  void beginTry(const WENDRO_USBPrinter* by);
  // Why the current try of `by` went back to waiting before anything printable was sent; none else.
  std::optional<std::string> startRefusal(const WENDRO_USBPrinter* by) const;
  // Set once the page's start command may have reached a printer in the current try: from then on the
  // page is never offered elsewhere before its outcome is known.
  bool startMayHaveBeenSent() const { return startMayHaveBeenSent_.load(); }
  void setStartMayHaveBeenSent(bool b) { startMayHaveBeenSent_ = b; }
  int64_t printerUSBProductID() const { return printerUSBProductID_.load(); }
  void setPrinterUSBProductID(int64_t id) { printerUSBProductID_ = id; }
  std::shared_ptr<dispatch::Group> groupPrint();
  void setOutputResolution(zelo::Size dpi);
  void setOutputSize(zelo::Size pixels);

  // ---- preview item ----
  std::optional<zelo::Url> previewItemURL() const;
  int64_t previewItemsCount() const;

  // ---- rendering (core/WENDRO_PrintPageRendering.cpp) ----
  // The page's bitmap: the layout with default options in the output colour space.
  std::optional<zelo::Bitmap> imageRaster();
  // The current pictures (bitmaps, a point per pixel), none at first. A read starts a rendering on the
  // next rendering queue; the picture and its flag change on the main queue. The preview is rendered
  // once for each change of what it shows (the keys below, the printer's own profile), however often
  // it is read; a change while it renders renders it once more.
  std::shared_ptr<const zelo::Bitmap> imageThumbnail();
  std::shared_ptr<const zelo::Bitmap> imagePreview();
  // Why the page has no preview for what it shows now, once a rendering found none.
  std::optional<std::string> imagePreviewError() const;
  static zelo::Size thumbnailSize();
  static const dispatch::QueuePtr& atomicQueue();
  static dispatch::QueuePtr renderingQueue();
  // Observers of imagePreview are told of a change of each of these keys: the settings of the layout
  // and the colour, the printer (whose profile the page may use) and the print size.
  static const std::set<std::string, std::less<>>& keyPathsForValuesAffectingImagePreview();
  // The change announcements of the page's keys, with imagePreview for the keys above.
  void willChangeValueForKey(std::string_view key);
  void didChangeValueForKey(std::string_view key);
  std::optional<zelo::Image> maskImage1ForFrameCount(const zelo::Rect&, int64_t) const { return std::nullopt; }

  // ---- raster output (core/WENDRO_PrintPageRaster.cpp) ----
  // Calls the block once with the page's bitmap, when there is one.
  void rasterData(const WENDRO_RasterDataBlock& block);
  // The page packed as the dictionary asks; see core/WENDRO_RasterFormats.h.
  zelo::Value imageRasterWithProperties(WENDRO_RasterProperties* properties);
  zelo::Value rgb_8_chunky(WENDRO_RasterProperties* properties);
  zelo::Value rgb_8_planar(WENDRO_RasterProperties* properties);
  zelo::Value cmy_8_chunky(WENDRO_RasterProperties* properties);
  zelo::Value cmy_8_planar(WENDRO_RasterProperties* properties);
  zelo::Value rgb_16_chunky(WENDRO_RasterProperties* properties);
  zelo::Value cmy_16_chunky(WENDRO_RasterProperties* properties);
  zelo::Value rgb_16_planar(WENDRO_RasterProperties* properties);
  zelo::Value cmy_16_planar(WENDRO_RasterProperties* properties);

  // A layout action that only logs its name.
  void showPrintPanel();
  uint64_t bytesPerRow() const { return 0; }

 protected:
  // Copies what copy() carries over into a new page of this class; families call it first.
  virtual void copyInto(WENDRO_PrintPage& target) const;
  // A family's own stored field, announced under its keys (and the keys that depend on it) around
  // the store, outer key first in and last out.
  template <class T>
  void setField(std::atomic<T>& field, T v, std::initializer_list<std::string_view> keys) {
    for (auto k : keys) willChangeValueForKey(k);
    field = v;
    for (auto it = std::rbegin(keys); it != std::rend(keys); ++it) didChangeValueForKey(*it);
  }

 private:
  // Stores a picture ("imageThumbnail" or "imagePreview") and announces it.
  void setPicture(std::string_view key, std::shared_ptr<const zelo::Bitmap> picture);
  // Main queue: renders the preview unless one is under way or the stored one shows the page as it is.
  void startPreviewRendering();
  void renderPreview();
  // Announces a change of key (and of keys that depend on it) around the change.
  template <class F>
  void change(std::initializer_list<std::string_view> keys, F&& f);

  mutable std::mutex mutex_;
  std::optional<std::vector<zelo::Url>> fileURLs_, inputImages_;
  std::optional<WENDRO_FilterLists> imageFilters_;
  std::optional<zelo::Url> printerProfileICC_;
  std::optional<std::string> requiredModel_, destinationLabel_, destinationSerialNumber_, status_;
  std::optional<int64_t> printerQueuePosition_;
  std::optional<zelo::Color> colorStatus_;
  StatusBlock statusBlock_;
  ResultBlock resultBlock_;
  std::vector<std::pair<const WENDRO_USBPrinter*, WENDRO_PageResult>> tryOutcomes_;
  std::weak_ptr<WENDRO_USBPrinter> printer_;
  std::optional<zelo::Value::Dict> properties_;
  std::shared_ptr<dispatch::Group> groupPrint_;
  zelo::Size outputResolution_, outputSize_;
  std::shared_ptr<const zelo::Bitmap> imageThumbnail_, imagePreview_;
  std::optional<std::string> imagePreviewError_;
  // Its printer's choice of profile changes what the page shows.
  zelo::ObservationToken printerProfileObservation_;

  std::atomic<bool> supportsDecurl_{false}, isPrinting_{false}, isDuplex_{false}, didUpdateImagePreview_{false},
      didUpdateImageThumbnail_{false}, startMayHaveBeenSent_{false};
  std::atomic<int32_t> colorManagement_{0};
  std::atomic<int64_t> previewItemIndex_{0}, copies_{0}, printerUSBProductID_{0};
  std::atomic<uint64_t> printerModel_{0};
  // What the page shows, counted up by every change of it; the stored preview (or its failure) shows
  // the count it was rendered at.
  std::atomic<uint64_t> picturedGeneration_{1}, previewGeneration_{0};
};

// A converter between a gravity name and a number for the window layouts: 1 fit, 0 fill.
namespace WENDRO_GravityValueTransformer {
zelo::Value transformedValue(const zelo::Value& v);
zelo::Value reverseTransformedValue(const zelo::Value& v);
inline bool allowsReverseTransformation() { return true; }
}  // namespace WENDRO_GravityValueTransformer

// A placeholder for jobs of several pages; nothing uses it yet.
class WENDRO_PrintJob {
 public:
  static std::shared_ptr<WENDRO_PrintJob> convertToJob(const zelo::archive::Object&) { return nullptr; }
  void writeToURL(const zelo::Url&, const std::function<void(bool)>&) {}
  const std::optional<std::vector<WENDRO_PrintPagePtr>>& pages() const { return pages_; }

 private:
  std::optional<std::vector<WENDRO_PrintPagePtr>> pages_;
};
