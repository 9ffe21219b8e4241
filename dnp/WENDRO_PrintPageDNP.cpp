/*
 * Holds the print settings of a DNP page, archives and copies them, converts jobs of the old
 * format and lays the page's images out on the sheet. The multicut value is the centre of it: the
 * sheet's pixels and the frames for the images follow from it, and 0 means that the page has no
 * layout. Quality and the attached printer together decide whether the high resolution applies, so
 * the geometry can change with the printer. The operator's choices are positions in lists that
 * come from the printer, with the media's own list as a fallback for papers. Setters pass on the
 * names of dependent properties, while decoding and copying write the fields directly.
 */
#include "dnp/WENDRO_PrintPageDNP.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <mutex>

#include "dnp/WENDRO_USBPrinterDNP.h"
#include "platform/base/Format.h"
#include "core/WENDRO_Rendering.h"
#include "support/Logger.h"

using zelo::Format;
using zelo::Value;
using zelo::archive::KeyedArchiver;
using zelo::archive::KeyedUnarchiver;
using zelo::archive::Object;

namespace {

constexpr const char* kKeyMediaSize = "self.mediaSize";
constexpr const char* kKeyMulticut = "self.multicut";
constexpr const char* kKeyOvercoat = "self.overcoat";
constexpr const char* kKeyCutMode = "self.cutMode";
// Records of earlier versions hold the cut mode under this key only.
constexpr const char* kKeyCutModeLower = "self.cutmode";
constexpr const char* kKeyQuality = "self.quality";
constexpr const char* kKeySheetFed = "self.sheetFed";
constexpr const char* kKeyOvercoatBackside = "self.overcoatBackside";
constexpr const char* kKeyDecurl = "self.decurl";

// The platform's not-found marker, handed out as an unsigned number.
constexpr uint64_t kNotFound = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

// ---- old-format value maps

std::optional<std::string> modelNameForOldZeloPrinterIndex(int64_t code) {
  // A code outside this list leaves the page without a required model. Code 0 has a name here but
  // no media in oldZelo_media, so its jobs end up marked as unsupported.
  switch (code) {
    case 0: return "DNP DP-DS80D";
    case 45: return "DNP DS40";
    case 46: return "DNP DS80";
    case 48: return "DNP RX1";
    case 54: return "DNP DS620";
    case 55: return "DNP DS820";
    case 58: return "DNP QW410";
    default: return std::nullopt;
  }
}

int32_t oldZelo_media(int64_t printer, int64_t mediaType) {
  switch (printer) {
    case 45:
    case 48:
    case 54: {
      // Media types count from 1, so type 3 reads t[2] and gives 21. The range test guards the
      // table, and 0 stands for no media.
      static constexpr int32_t t[] = {20, 30, 21, 31, 40};
      return mediaType >= 1 && mediaType <= 5 ? t[mediaType - 1] : 0;
    }
    case 46:
    case 55: return mediaType == 1 ? 50 : mediaType == 2 ? 51 : 0;
    case 58: return mediaType == 1 ? 15 : mediaType == 2 ? 16 : 0;
    default: return 0;
  }
}

int32_t oldZelo_multicut(int32_t media, int64_t cutInHalf) {
  struct Entry {
    int64_t cut;
    int32_t multicut;
  };
  // Returns the multicut of the first entry with the job's cut, or the second argument when none
  // matches. For media 40, cut 3 gives 4, while cut 1 or an unknown cut gives 5.
  auto pick = [cutInHalf](std::initializer_list<Entry> entries, int32_t otherwise) {
    for (const auto& e : entries)
      if (e.cut == cutInHalf) return e.multicut;
    return otherwise;
  };
  switch (media) {
    case 15: return pick({{2, 48}}, 47);
    case 16: return pick({{2, 51}, {3, 52}}, 50);
    // Media 20 and 30 have a single layout here, whatever the cut.
    case 20: return 1;
    case 21: return pick({{2, 1}}, 3);
    case 30: return 2;
    case 31: return pick({{2, 12}}, 4);
    case 40: return pick({{2, 12}, {3, 4}, {4, 2}}, 5);
    case 50: return pick({{2, 14}, {3, 13}, {4, 17}, {5, 16}, {6, 11}}, 6);
    case 51:
      return pick({{2, 6}, {3, 15}, {4, 14}, {5, 20}, {6, 13}, {7, 18}, {8, 17}, {9, 16}, {10, 19}, {11, 11}, {12, 21}},
                  7);
    default: return 0;
  }
}

int32_t oldZelo_cutmode(int32_t media, int64_t cutInHalf) {
  // For these two pairs oldZelo_multicut gives the same layout as without that cut (2 for media
  // 30, 4 for media 31), so the cut survives only in this value.
  return (media == 30 && cutInHalf == 2) || (media == 31 && cutInHalf == 3) ? 120 : 0;
}

std::vector<uint64_t> asArray(const std::optional<dnp::IndexSet>& set) {
  // A missing set becomes an empty list, so the lookups below find nothing in it and need no case
  // of their own.
  return set ? std::vector<uint64_t>(set->begin(), set->end()) : std::vector<uint64_t>{};
}

Value positionIn(const std::optional<dnp::IndexSet>& set, int32_t value) {
  auto a = asArray(set);
  // Negative values are ruled out before the cast, which would turn them into huge unsigned
  // numbers. In a list of 2, 4, 12 the value 4 gives position 1.
  auto it = value < 0 ? a.end() : std::find(a.begin(), a.end(), static_cast<uint64_t>(value));
  return Value(it == a.end() ? kNotFound : static_cast<uint64_t>(it - a.begin()));
}

// The entry at the position, when the position lies inside the list.
std::optional<int32_t> entryAt(const std::optional<dnp::IndexSet>& set, const Value& index) {
  uint64_t i = 0;
  // A negative index becomes a huge number in the cast and fails the range test below, as the
  // not-found marker does too.
  if (auto u = index.asUInt()) i = *u;
  else if (auto n = index.asInt()) i = static_cast<uint64_t>(*n);
  auto a = asArray(set);
  if (i >= a.size()) return std::nullopt;
  return static_cast<int32_t>(a[i]);
}

std::optional<dnp::IndexSet> toDnpSet(const std::optional<WENDRO_USBPrinter::IndexSet>& set) {
  // No set and an empty set stay different: availableMulticutModes falls back to the media's list
  // only when there is no set at all.
  if (!set) return std::nullopt;
  dnp::IndexSet out;
  for (int64_t v : *set)
    if (v >= 0) out.insert(static_cast<uint64_t>(v));
  return out;
}


}  // namespace

// ---------------------------------------------------------------------------------------------------
// Class

void WENDRO_PrintPage_DNP::registerClass() {
  static std::once_flag once;
  // The flag lets several threads call this while the class is registered once.
  std::call_once(once, [] { registerPageClass<WENDRO_PrintPage_DNP>(kClassName); });
}

std::shared_ptr<WENDRO_PrintPage_DNP> WENDRO_PrintPage_DNP::make() {
  // Registering here means that a page made this way has its class known before it can be
  // archived.
  registerClass();
  return WENDRO_PrintPage::make<WENDRO_PrintPage_DNP>();
}

std::shared_ptr<WENDRO_USBPrinterDNP> WENDRO_PrintPage_DNP::dnpPrinter() const {
  // Gives null without a printer and also for a printer of another class, so callers must test the
  // result.
  return std::dynamic_pointer_cast<WENDRO_USBPrinterDNP>(printer());
}

void WENDRO_PrintPage_DNP::setMediaSize(int32_t v) { setField(mediaSize_, v, {"mediaSize"}); }
void WENDRO_PrintPage_DNP::setMulticut(int32_t v) {
  // The further names are properties computed from this field, so they change whenever it does.
  setField(multicut_, v, {"multicut", "selectedPaperIndex", "outputSize"});
}
void WENDRO_PrintPage_DNP::setOvercoat(int32_t v) { setField(overcoat_, v, {"overcoat", "selectedOvercoatIndex"}); }
void WENDRO_PrintPage_DNP::setCutMode(int32_t v) { setField(cutMode_, v, {"cutMode"}); }
void WENDRO_PrintPage_DNP::setQuality(int32_t v) {
  // Quality takes part in hiRes, and through it in both the size and the resolution of the output.
  setField(quality_, v, {"quality", "selectedPrintQualityIndex", "outputSize", "outputResolution"});
}
void WENDRO_PrintPage_DNP::setSheetFed(bool b) { setField(sheetFed_, b, {"sheetFed"}); }
void WENDRO_PrintPage_DNP::setOvercoatBackside(bool b) { setField(overcoatBackside_, b, {"overcoatBackside"}); }
void WENDRO_PrintPage_DNP::setDecurl(bool b) { setField(decurl_, b, {"decurl"}); }

// ---------------------------------------------------------------------------------------------------
// Archive and copy

void WENDRO_PrintPage_DNP::encodeWithCoder(KeyedArchiver& coder) const {
  // A setting added to this class has to be handled here, in initWithCoder and in copyInto, or it
  // is lost when a page is saved or copied.
  WENDRO_PrintPage::encodeWithCoder(coder);
  coder.encodeInt32(mediaSize(), kKeyMediaSize);
  coder.encodeInt32(multicut(), kKeyMulticut);
  coder.encodeInt32(overcoat(), kKeyOvercoat);
  coder.encodeInt32(cutMode(), kKeyCutMode);
  coder.encodeInt32(quality(), kKeyQuality);
  coder.encodeBool(sheetFed(), kKeySheetFed);
  coder.encodeBool(overcoatBackside(), kKeyOvercoatBackside);
  coder.encodeBool(decurl(), kKeyDecurl);
}

bool WENDRO_PrintPage_DNP::initWithCoder(KeyedUnarchiver& coder) {
  if (!WENDRO_PrintPage::initWithCoder(coder)) return false;
  // Values are decoded as 64-bit integers and narrowed to the 32 bits they were written with.
  auto int32 = [&](const char* key) { return static_cast<int32_t>(coder.decodeInt64(key)); };
  const int32_t media = int32(kKeyMediaSize), multicut = int32(kKeyMulticut), overcoat = int32(kKeyOvercoat),
                quality = int32(kKeyQuality);
  // The cut mode is written under one key and was read under another; either one is the page's.
  const int32_t cutMode =
      coder.containsValueForKey(kKeyCutModeLower) ? int32(kKeyCutModeLower) : int32(kKeyCutMode);
  const bool sheetFed = coder.decodeBool(kKeySheetFed), backside = coder.decodeBool(kKeyOvercoatBackside),
             decurl = coder.decodeBool(kKeyDecurl);
  // Everything is read into locals first, so an archive with an error leaves the fields of this
  // class untouched.
  if (coder.error()) return false;
  mediaSize_ = media;
  multicut_ = multicut;
  overcoat_ = overcoat;
  cutMode_ = cutMode;
  quality_ = quality;
  sheetFed_ = sheetFed;
  overcoatBackside_ = backside;
  decurl_ = decurl;
  return true;
}

void WENDRO_PrintPage_DNP::copyInto(WENDRO_PrintPage& target) const {
  WENDRO_PrintPage::copyInto(target);
  // A target of another class still receives the base part; the DNP settings have no place in it.
  auto* t = dynamic_cast<WENDRO_PrintPage_DNP*>(&target);
  if (!t) return;
  t->mediaSize_ = mediaSize();
  t->multicut_ = multicut();
  t->overcoat_ = overcoat();
  t->cutMode_ = cutMode();
  t->quality_ = quality();
  t->sheetFed_ = sheetFed();
  t->overcoatBackside_ = overcoatBackside();
  t->decurl_ = decurl();
}

// ---------------------------------------------------------------------------------------------------
// Texts

std::string WENDRO_PrintPage_DNP::description() const {
  return Format("%@ %@, %@, %@\n( %@ media )", requiredModel().value_or("Any Printer"),
                dnp_paperNameForMulticut(multicut()), dnp_nameForQuality(quality()), dnp_nameForOvercoat(overcoat()),
                dnp_mediaNameForSize(mediaSize()));
}

std::optional<std::string> WENDRO_PrintPage_DNP::mediaName() const {
  return Format("( %@ media )", dnp_mediaNameForSize(mediaSize()));
}

std::optional<std::string> WENDRO_PrintPage_DNP::reason() const {
  // A stored reason wins. Otherwise a text is composed on each call, so this method gives a reason
  // even for a page on which none was ever set.
  if (auto stored = WENDRO_PrintPage::reason()) return stored;
  return Format("Missing %@ with %@ media%@", requiredModel().value_or("printer"), dnp_mediaNameForSize(mediaSize()),
                "");
}

// ---------------------------------------------------------------------------------------------------
// Old format, paper names, decurl

bool WENDRO_PrintPage_DNP::initWithOLDZELO(const zelo::Url& jobFile) {
  if (!WENDRO_PrintPage::initWithOLDZELO(jobFile)) return false;
  auto job = oldZeloJobDictionary(jobFile);
  // Without a job dictionary the page keeps the settings it has, and loading still counts as
  // successful.
  if (!job) return true;
  const int64_t printer = oldZeloInteger(job->find("printer"));
  const int64_t printingMode = oldZeloFamilyValue(*job, "printingMode");
  const int64_t lamination = oldZeloFamilyValue(*job, "lamination");
  const int64_t cutInHalf = oldZeloFamilyValue(*job, "cutInHalf");
  const int64_t mediaType = oldZeloFamilyValue(*job, "mediaType");

  // The model must be set before the quality is chosen, because that check below reads
  // requiredModel().
  setRequiredModel(modelNameForOldZeloPrinterIndex(printer));
  const int32_t media = oldZelo_media(printer, mediaType);
  setMediaSize(media);
  // The page is kept rather than rejected. It carries the reason, and its multicut, cut mode,
  // overcoat and quality are not set; reasonNoPrinterCanEverPrint can hand the same words on
  // later.
  if (media == 0) {
    setReason(std::string("Unsupported Printer/Media"));
    return true;
  }
  setMulticut(oldZelo_multicut(media, cutInHalf));
  setCutMode(oldZelo_cutmode(media, cutInHalf));
  // Only lamination 2 selects overcoat 1; every other value, a missing one included, gives 0.
  setOvercoat(lamination == 2 ? 1 : 0);
  // The old format's High Quality mode names no quality of a model without one (a QW410): such a job
  // always printed at its printer's own quality, and still does rather than fail.
  const int32_t quality = printingMode == 2 ? 10 : 0;
  // Overcoat and cut mode are passed as 0 and the layout as none, so the question is about the
  // quality and the model alone. No objection means that the quality can be given.
  const bool given = !WENDRO_USBPrinterDNP::settingNoPrinterCanEverGive(0, quality, 0, std::nullopt, requiredModel());
  setQuality(given ? quality : 0);
  return true;
}

void WENDRO_PrintPage_DNP::configureNamedPaper(const std::string& paperName) {
  WENDRO_PrintPage::configureNamedPaper(paperName);
  // The name decides the multicut, and the media size is derived from that multicut so that the
  // two agree.
  const int32_t m = dnp_multicutForNamedPaperSize(paperName);
  setMulticut(m);
  setMediaSize(dnp_mediaCodeForMultiCut(m));
  // A reason kept from the earlier paper, such as "Unsupported Printer/Media", would no longer fit
  // the new one.
  setReason(std::nullopt);
}

bool WENDRO_PrintPage_DNP::supportsDecurl() const {
  // This model code is enough by itself; for any other, an attached DNP printer has to confirm it.
  if (printerModel() == 58) return true;
  auto p = dnpPrinter();
  return p && p->supportsDecurl();
}

// ---------------------------------------------------------------------------------------------------
// Geometry

bool WENDRO_PrintPage_DNP::hiRes() const {
  const int32_t q = quality();
  // Only qualities 10 and 30 can use the high resolution, and only while a DNP printer that
  // supports 600 DPI is attached. Without one the same page reports its normal size.
  if (q != 10 && q != 30) return false;
  auto p = dnpPrinter();
  return p && p->supports600DPI();
}

zelo::Size WENDRO_PrintPage_DNP::outputSize() const {
  const int32_t m = multicut();
  // Without a layout the size is empty, and headWidth then falls to its smallest value.
  if (m == 0) return {};
  // The pixel table and outputResolution both depend on hiRes(), so the size always belongs to the
  // resolution reported with it.
  dnp::Size s = hiRes() ? dnp_pixelsForMulticutHiRes(m) : dnp_pixelsForMulticut(m);
  return {s.width, s.height};
}

zelo::Size WENDRO_PrintPage_DNP::outputResolution() const { return hiRes() ? zelo::Size{300, 600} : zelo::Size{300, 300}; }

uint32_t WENDRO_PrintPage_DNP::headWidth() const {
  // The width is raised to one of three steps: 1200 gives 1408, 1844 gives 1920 and 2400 gives
  // 2560.
  const double w = outputSize().width;
  if (w <= 1408) return 1408;
  if (w < 1920) return 1920;
  return 2560;
}

// ---------------------------------------------------------------------------------------------------
// Layout

std::optional<zelo::Image> WENDRO_PrintPage_DNP::imagePreProcessWithOptions(const WENDRO_ImageOptions* options) {
  if (multicut() != 0) {
    auto images = inputImages();
    // A single image is left to the base class as one picture for the sheet. Any other number,
    // none included, is placed frame by frame.
    if (images && images->size() == 1) return WENDRO_PrintPage::imagePreProcessWithOptions(options);
    return imagePreProcessMultiWithOptions(options);
  }
  // Without a layout there is no sheet to compose, so only a preview is rendered, and a print
  // request gets nothing.
  if (options) {
    auto it = options->find(kImageIsPreview);
    if (it != options->end())
      if (auto* v = it->second.asValue(); v && v->asBool().value_or(false))
        return WENDRO_PrintPage::imagePreProcessWithOptions(options);
  }
  return std::nullopt;
}

std::optional<zelo::Image> WENDRO_PrintPage_DNP::imagePreProcessMultiWithOptions(const WENDRO_ImageOptions* options) {
  const int32_t m = multicut();
  if (m == 0) return std::nullopt;
  const zelo::Size sheet = outputSize();
  // The sheet starts out white, so whatever the frames leave uncovered stays white.
  zelo::Image canvas = zelo::Image::constantColor(zelo::Color::white(), zelo::Rect::make(0, 0, sheet.width, sheet.height));
  const auto frames = dnp_framesForMulticut(m, hiRes());
  // The loop changes this copy for each frame, so the caller's options remain as they were passed
  // in.
  WENDRO_ImageOptions opts = options ? *options : WENDRO_ImageOptions{};
  const auto images = inputImages().value_or(std::vector<zelo::Url>{});
  const auto filters = imageFilters().value_or(WENDRO_FilterLists{});
  for (size_t i = 0; i < frames.size(); ++i) {
    const dnp::Rect& f = frames[i];
    // When there are fewer images than frames, the last one fills the rest: two images on four
    // frames are used as 0, 1, 1, 1. Without images the URL is empty.
    zelo::Url url = images.empty() ? zelo::Url() : images[std::min(i, images.size() - 1)];
    Object::Array list;
    // Filters go by frame, not by image, so a repeated image can have different ones. The list is
    // set even when empty; otherwise the filters of the previous frame would still be in opts.
    if (i < filters.size())
      for (const auto& filter : filters[i]) list.emplace_back(std::make_shared<zelo::ImageFilter>(filter));
    opts[kImageURLImage] = Object(url);
    opts[kImageImageFilters] = Object(std::move(list));
    // Each image is rendered at the size of its frame and only afterwards moved to the frame's
    // position.
    opts[kImageOutputSize] = Object(WENDRO_stringFromSize({f.width, f.height}));
    opts[kImageDrawsCanvas] = Object(Value(false));
    auto image = WENDRO_PrintPage::imagePreProcessWithOptions(&opts);
    // One frame that cannot be rendered gives up the whole sheet, so no page comes out with a gap.
    if (!image || image->isEmpty()) return std::nullopt;
    zelo::Image placed = (f.x != 0 || f.y != 0) ? image->translated(f.x, f.y) : *image;
    canvas = placed.sourceOver(canvas);
  }
  return canvas;
}

std::optional<std::string> WENDRO_PrintPage_DNP::reasonNoPrinterCanEverPrint() const {
  // The layout is worked out by the printer class, so this check and the printer judge a page by
  // the same value.
  const int32_t layout = WENDRO_USBPrinterDNP::layoutOfPage(*this);
  auto why = WENDRO_USBPrinterDNP::settingNoPrinterCanEverGive(overcoat(), quality(), cutMode(), layout, requiredModel());
  // No layout: an old-format job whose printer code and media type give no media says so in its words.
  if (why && layout == 0)
    if (auto stored = WENDRO_PrintPage::reason(); stored && !stored->empty()) return stored;
  return why;
}

// ---------------------------------------------------------------------------------------------------
// Lists for the operator

std::optional<dnp::IndexSet> WENDRO_PrintPage_DNP::availableMulticutModes() const {
  auto p = printer();
  // The attached printer's list comes first, even when it is empty. Only without a printer, or
  // when it gives no list, do the modes follow from the page's media size.
  if (auto modes = p ? toDnpSet(p->multicutModes()) : std::nullopt) return modes;
  return dnp_multicutModesForMedia(mediaSize());
}

std::optional<dnp::IndexSet> WENDRO_PrintPage_DNP::availablePrintQualities() const {
  auto p = printer();
  // Qualities and overcoats have no fallback by media, so without a printer their name lists are
  // empty and their selected index is the not-found marker.
  return p ? toDnpSet(p->printQualities()) : std::nullopt;
}

std::optional<dnp::IndexSet> WENDRO_PrintPage_DNP::availableOvercoats() const {
  auto p = printer();
  return p ? toDnpSet(p->overcoats()) : std::nullopt;
}

std::vector<std::string> WENDRO_PrintPage_DNP::paperNames() const {
  auto s = availableMulticutModes();
  // The names come from the same set that selectedPaperIndex searches, so both must keep using
  // availableMulticutModes().
  return s ? dnp_paperNamesForMulticutModes(*s) : std::vector<std::string>{};
}
std::vector<std::string> WENDRO_PrintPage_DNP::printQualityNames() const {
  auto s = availablePrintQualities();
  return s ? dnp_printQualityNamesForValues(*s) : std::vector<std::string>{};
}
std::vector<std::string> WENDRO_PrintPage_DNP::overcoatNames() const {
  auto s = availableOvercoats();
  return s ? dnp_overcoatNamesForValues(*s) : std::vector<std::string>{};
}

// The index is worked out anew on each call, so it can change with the printer or the media while
// the multicut stays the same.
Value WENDRO_PrintPage_DNP::selectedPaperIndex() const { return positionIn(availableMulticutModes(), multicut()); }
Value WENDRO_PrintPage_DNP::selectedPrintQualityIndex() const {
  return positionIn(availablePrintQualities(), quality());
}
Value WENDRO_PrintPage_DNP::selectedOvercoatIndex() const { return positionIn(availableOvercoats(), overcoat()); }

void WENDRO_PrintPage_DNP::setSelectedPaperIndex(const Value& index) {
  // A position outside the list is ignored, and choosing the current paper again does not call the
  // setter. Unlike configureNamedPaper, this leaves the media size and the reason alone.
  if (auto v = entryAt(availableMulticutModes(), index); v && *v != multicut()) setMulticut(*v);
}
void WENDRO_PrintPage_DNP::setSelectedPrintQualityIndex(const Value& index) {
  if (auto v = entryAt(availablePrintQualities(), index); v && *v != quality()) setQuality(*v);
}
void WENDRO_PrintPage_DNP::setSelectedOvercoatIndex(const Value& index) {
  // Without a printer there is no list to choose from, so the page keeps its overcoat.
  if (auto v = entryAt(availableOvercoats(), index); v && *v != overcoat()) setOvercoat(*v);
}
