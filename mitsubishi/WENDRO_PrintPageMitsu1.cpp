/*
 * Turns the numeric settings of a Mitsubishi page (media, layout, overcoat, quality) into names,
 * pixel sizes, selection lists and verdicts on whether the page can print. The lookup helpers and
 * the layout table come first, and the page's methods are mostly thin calls into them. The
 * settings arrive from an archive, an old job file, a paper name or an operator's selection, and
 * the layout code then decides the size and the models that can cut it. Code 0 stands for no
 * layout or no media throughout, and the reason methods turn it into text. Print data is handed on
 * to VarnixClient, with the page supplying only its rendering.
 */
#include "mitsubishi/WENDRO_PrintPageMitsu1.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>

#include "core/WENDRO_Resources.h"
#include "mitsubishi/VarnixClient.h"
#include "mitsubishi/WENDRO_USBPrinterMitsu1.h"
#include "platform/base/Format.h"
#include "support/Logger.h"

using zelo::Format;
using zelo::Value;
using zelo::archive::KeyedArchiver;
using zelo::archive::KeyedUnarchiver;

namespace {

// These strings are the field names inside saved archives. encodeWithCoder and initWithCoder share
// them, so changing one makes archives already written lose that field on reading.
constexpr const char* kKeyMediaSize = "self.mediaSize";
constexpr const char* kKeyMulticut = "self.multicut";
constexpr const char* kKeyOvercoat = "self.overcoat";
constexpr const char* kKeyQuality = "self.quality";

// The platform's not-found marker, handed out as an unsigned number.
constexpr uint64_t kNotFound = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

std::optional<std::string> mitsu_mediaNameForCode(uint8_t code) {
  switch (code) {
    case 1: return "5 x 3.5";
    case 2: return "6 x 4";
    case 4: return "5 x 7";
    case 5: return "6 x 9";
    case 15: return "6 x 8";
    default: return std::nullopt;
  }
}

// One layout: its name, the paper-name suffixes that choose it, its width (code 57, other codes) and
// rows (code 57, other codes).
struct Layout {
  // The key of the table. The code-57 columns apply to the CP-D90DW and the plain ones to the
  // other models.
  uint64_t multicut;
  const char* name;
  uint64_t width57, width, rows57, rows;
};
// Layout 1024 has a size but no name, so it can be printed while mitsu_printNameForMulticut gives
// none for it. Code that needs a text for it must bring its own.
constexpr Layout kLayouts[] = {
    {1, "6 x 4 (x2)", 1852, 1864, 2488, 2730},
    {5, "6 x 2 (x2)", 1852, 1864, 1226, 1228},
    {16, "5 x 3.5", 1550, 1864, 1076, 1076},
    {32, "5 x 5", 1550, 1568, 1527, 1524},
    {64, "5 x 7", 1550, 1568, 2128, 2128},
    {128, "6 x 4", 1852, 1864, 1226, 1228},
    {256, "6 x 6", 1852, 1864, 1827, 1820},
    {512, "6 x 8", 1852, 1864, 2428, 2422},
    {1024, nullptr, 1852, 1864, 2568, 2568},
    {2048, "6 x 9", 1852, 1864, 2729, 2729},
    {4232, "6 x 14 Panorama", 1852, 1864, 4232, 4232},
    {6036, "6 x 20 Panorama", 1852, 1864, 6036, 6036},
};

// The result points into the constant table, so it stays valid and nobody frees it. Null means the
// code has no print size, and that includes 0, which no row uses.
const Layout* layoutFor(uint64_t multicut) {
  for (const auto& l : kLayouts)
    if (l.multicut == multicut) return &l;
  return nullptr;
}

std::optional<std::string> mitsu_printNameForMulticut(uint64_t multicut) {
  const Layout* l = layoutFor(multicut);
  if (!l || !l->name) return std::nullopt;
  return std::string(l->name);
}

// Every code other than 0, 3 and 4 reads as Automatic, so a quality always has a name, unlike an
// overcoat or a media code.
std::string mitsu_nameForQuality(uint8_t q) {
  switch (q) {
    case 0: return "Fine";
    case 3: return "Super Fine";
    case 4: return "Ultra Fine";
    default: return "Automatic";
  }
}

std::optional<std::string> mitsu_nameForOvercoat(uint8_t o) {
  switch (o) {
    case 0: return "Glossy";
    case 2: return "Matte";
    default: return std::nullopt;
  }
}

// A suffix is listed before every shorter suffix it ends with.
uint64_t mitsu_multicutForNamedPaperSize(const std::string& size) {
  // The first match wins, so order matters: "2-4x6" also ends with "4x6" and must give 1, not 128,
  // and "35x5" also ends with "5x5" and must give 16, not 32.
  static const std::pair<const char*, uint64_t> kSuffixes[] = {
      {"6x8", 512},   {"6x14", 4232}, {"6x20", 6036}, {"2-4x6", 1}, {"4x6", 128}, {"6x4", 128},  {"6x9", 2048},
      {"6x8.5", 1024}, {"6x6", 256},  {"5x7", 64},    {"35x5", 16}, {"5x5", 32},  {"2-2x6", 5},
  };
  auto endsWith = [&](const std::string& suffix) {
    // The length test has to come first: for a shorter name the unsigned subtraction would wrap to
    // a huge position and compare would throw.
    return size.size() >= suffix.size() && size.compare(size.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  for (const auto& [suffix, code] : kSuffixes)
    if (endsWith(suffix)) return code;
  // 0 is no layout. The page stores it, and reasonNoPrinterCanEverPrint later reports it.
  return 0;
}

uint8_t mitsu_mediaCodeForPaperName(const std::string& name) {
  static const std::pair<const char*, uint8_t> kMedia[] = {
      {"Media6x9", 5}, {"Media5x7", 4}, {"Media35x5", 1}, {"Media4x6", 2}};
  // The text may stand anywhere in the name, because a cut usually follows the media. A name with
  // none of these texts counts as 6 x 8 media, code 15.
  for (const auto& [text, code] : kMedia)
    if (name.find(text) != std::string::npos) return code;
  return 15;
}

// Every available layout gets an entry, so that the list's positions are the set's; 1024 has no name
// of its own and is called by its paper size.
std::vector<std::string> mitsu_paperNamesForMulticutModes(const mitsu::IndexSet& modes) {
  std::vector<std::string> names;
  for (int64_t m : modes) names.push_back(mitsu_printNameForMulticut(static_cast<uint64_t>(m)).value_or(m == 1024 ? "6 x 8.5" : ""));
  return names;
}

// An overcoat without a name still gets an empty entry, so that a position in this list is the
// same position in the set, as the selected index requires.
std::vector<std::string> mitsu_overcoatNamesForValues(const mitsu::IndexSet& values) {
  std::vector<std::string> names;
  for (int64_t v : values) names.push_back(mitsu_nameForOvercoat(static_cast<uint8_t>(v)).value_or(""));
  return names;
}

std::optional<std::string> modelNameForOldZeloPrinterIndex(int64_t code) {
  switch (code) {
    case 47: return mitsu::kModelCPD70DW;
    case 56: return mitsu::kModelCPD80DW;
    case 57: return mitsu::kModelCPD90DW;
    default: return std::nullopt;
  }
}

uint8_t oldZelo_media(int64_t printer, int64_t mediaType) {
  if (printer == 47 || printer == 57) {
    static constexpr uint8_t t[] = {1, 2, 4, 15, 5};
    // Media types count from 1: type 4 reads t[3], which is 15 (6 x 8). A type outside 1 to 5
    // gives 0, which initWithOLDZELO treats as unsupported.
    return mediaType >= 1 && mediaType <= 5 ? t[mediaType - 1] : 0;
  }
  if (printer == 56) return mediaType == 1 ? 4 : mediaType == 2 ? 15 : 0;
  return 0;
}

// Code 47 (CP-D70DW) takes the layouts of code 57 for the same media and cut: the two models print the
// same media with the same cuts. Its panorama cuts stay panoramas, which the CP-D70DW does not cut:
// such a page fails with its reason rather than printing another picture.
uint64_t oldZelo_multicut(int64_t printer, uint8_t media, int64_t cut) {
  // Cuts 1 to 6 and then any other cut.
  auto pick = [cut](std::initializer_list<uint64_t> byCut, uint64_t other) -> uint64_t {
    // Cuts count from 1. For code 57 with media 15, cut 4 takes the fourth entry, layout 1 (two 6
    // x 4), while cut 0 or 7 falls to the other value, 256.
    if (cut >= 1 && cut <= static_cast<int64_t>(byCut.size())) return *(byCut.begin() + (cut - 1));
    return other;
  };
  if (printer == 56) {
    switch (media) {
      // Only cuts 1 and 2 exist here. Any other cut gives 0, so the job is marked unsupported
      // instead of getting a default layout.
      case 4: return pick({32, 64, 0, 0, 0, 0}, 0);
      case 15: return pick({256, 512, 128, 1, 256, 256}, 256);
      default: return 0;
    }
  }
  if (printer == 57 || printer == 47) {
    switch (media) {
      // This media has a single layout, so the cut is not looked at.
      case 1: return 16;
      case 2: return pick({128, 1, 128, 128, 128, 128}, 128);
      case 4: return pick({32, 64, 64, 64, 64, 64}, 64);
      case 5: return pick({256, 512, 1024, 2048, 256, 256}, 256);
      case 15: return pick({256, 512, 128, 1, 4232, 6036}, 256);
      default: return 0;
    }
  }
  return 0;
}

// Positions everywhere in this code are places in this iteration order. The name lists walk the
// same sets, which keeps names and indexes in step.
std::vector<int64_t> asArray(const mitsu::IndexSet& set) { return std::vector<int64_t>(set.begin(), set.end()); }

// A value that is not in the set gives kNotFound, not an error. Handing that marker back to
// entryAt is harmless, as it lies beyond the end of the list.
Value positionIn(const mitsu::IndexSet& set, uint64_t value) {
  auto a = asArray(set);
  auto it = std::find(a.begin(), a.end(), static_cast<int64_t>(value));
  return Value(it == a.end() ? kNotFound : static_cast<uint64_t>(it - a.begin()));
}

std::optional<int64_t> entryAt(const mitsu::IndexSet& set, const Value& index) {
  uint64_t i = 0;
  // A negative index becomes a huge unsigned number in the cast, so the single bounds test below
  // refuses it too. A value that is no integer gives none.
  if (auto u = index.asUInt()) i = *u;
  else if (auto n = index.asInt()) i = static_cast<uint64_t>(*n);
  else return std::nullopt;
  auto a = asArray(set);
  if (i >= a.size()) return std::nullopt;
  return a[i];
}

// A missing name is written as the platform writes a missing object.
std::string nameOrNull(const std::optional<std::string>& s) { return s.value_or("(null)"); }

}  // namespace

// The same layout differs by model: 128 is 1852 x 1226 for code 57 and 1864 x 1228 for every other
// code.
MitsuPrintSize mitsu_printSizeForMulticut(uint64_t multicut, uint64_t printerModel) {
  const bool cpd90 = printerModel == mitsu::kOldCodeCPD90DW;
  const Layout* l = layoutFor(multicut);
  // An unknown layout keeps the full width but has 0 rows, so callers must take a height of 0 as
  // no size. The unsigned suffixes are needed, since a signed int would be a narrowing conversion
  // inside the braces.
  if (!l) return {cpd90 ? 1852u : 1864u, 0};
  return {cpd90 ? l->width57 : l->width, cpd90 ? l->rows57 : l->rows};
}

// ---------------------------------------------------------------------------------------------------
// Class

void WENDRO_PrintPageMitsu1::registerClass() {
  static std::once_flag once;
  std::call_once(once, [] { registerPageClass<WENDRO_PrintPageMitsu1>(kClassName); });
}

std::optional<std::string> WENDRO_PrintPageMitsu1::mediaNameForCode(uint8_t code) {
  return mitsu_mediaNameForCode(code);
}

std::shared_ptr<WENDRO_PrintPageMitsu1> WENDRO_PrintPageMitsu1::make() {
  // Registering here means that a page made this way has its class known to archives without any
  // set-up by the caller.
  registerClass();
  return WENDRO_PrintPage::make<WENDRO_PrintPageMitsu1>();
}

void WENDRO_PrintPageMitsu1::setMediaSize(uint8_t v) { setField(mediaSize_, v, {"mediaSize"}); }
void WENDRO_PrintPageMitsu1::setMulticut(uint64_t v) {
  // The list names the property and the values computed from it: the selected index and the output
  // size both follow from multicut. The other setters do the same for theirs.
  setField(multicut_, v, {"multicut", "selectedPaperIndex", "outputSize"});
}
void WENDRO_PrintPageMitsu1::setOvercoat(uint8_t v) { setField(overcoat_, v, {"overcoat", "selectedOvercoatIndex"}); }
void WENDRO_PrintPageMitsu1::setQuality(uint8_t v) { setField(quality_, v, {"quality", "selectedPrintQualityIndex"}); }

// ---------------------------------------------------------------------------------------------------
// Archive and copy

void WENDRO_PrintPageMitsu1::encodeWithCoder(KeyedArchiver& coder) const {
  // The base page's part goes first, in the same order as initWithCoder reads it. The job number
  // and the decurl flag are not written, so a restored page starts with 0 and false.
  WENDRO_PrintPage::encodeWithCoder(coder);
  coder.encodeInt64(mediaSize(), kKeyMediaSize);
  coder.encodeUInt64(multicut(), kKeyMulticut);
  coder.encodeInt64(overcoat(), kKeyOvercoat);
  coder.encodeInt64(quality(), kKeyQuality);
}

bool WENDRO_PrintPageMitsu1::initWithCoder(KeyedUnarchiver& coder) {
  if (!WENDRO_PrintPage::initWithCoder(coder)) return false;
  const int64_t media = coder.decodeInt64(kKeyMediaSize), multicut = coder.decodeInt64(kKeyMulticut),
                overcoat = coder.decodeInt64(kKeyOvercoat), quality = coder.decodeInt64(kKeyQuality);
  // All four values are decoded before any is stored, so a failed archive leaves this class's
  // fields as they were.
  if (coder.error()) return false;
  // The fields are written directly, not through the setters, so loading does not pass through
  // setField.
  mediaSize_ = static_cast<uint8_t>(media);
  multicut_ = static_cast<uint64_t>(multicut);
  overcoat_ = static_cast<uint8_t>(overcoat);
  quality_ = static_cast<uint8_t>(quality);
  return true;
}

void WENDRO_PrintPageMitsu1::copyInto(WENDRO_PrintPage& target) const {
  WENDRO_PrintPage::copyInto(target);
  // The target is known only as a base page. If it is of another class, it keeps just what the
  // base copied.
  auto* t = dynamic_cast<WENDRO_PrintPageMitsu1*>(&target);
  if (!t) return;
  t->mediaSize_ = mediaSize();
  t->multicut_ = multicut();
  t->overcoat_ = overcoat();
  t->quality_ = quality();
}

// ---------------------------------------------------------------------------------------------------
// Texts

std::string WENDRO_PrintPageMitsu1::description() const {
  // Layout 512, quality 0, overcoat 2 and media 15 with no required model read "Any Printer 6 x 8,
  // Fine, Matte", then "( 6 x 8 media )" on a second line.
  return Format("%@ %@, %@, %@\n( %@ media )", requiredModel().value_or("Any Printer"),
                nameOrNull(mitsu_printNameForMulticut(multicut())), mitsu_nameForQuality(quality()),
                nameOrNull(mitsu_nameForOvercoat(overcoat())), nameOrNull(mitsu_mediaNameForCode(mediaSize())));
}

std::optional<std::string> WENDRO_PrintPageMitsu1::mediaName() const {
  return Format("( %@ media )", nameOrNull(mitsu_mediaNameForCode(mediaSize())));
}

std::optional<std::string> WENDRO_PrintPageMitsu1::reason() const {
  // A stored reason wins. Otherwise a text is always built, so this method never returns none, and
  // code that must know whether a reason was stored has to ask the base class.
  if (auto stored = WENDRO_PrintPage::reason()) return stored;
  return Format("Missing %@ with %@ media%@", requiredModel().value_or("printer"),
                nameOrNull(mitsu_mediaNameForCode(mediaSize())), "");
}

// ---------------------------------------------------------------------------------------------------
// Old format and paper names

bool WENDRO_PrintPageMitsu1::initWithOLDZELO(const zelo::Url& jobFile) {
  if (!WENDRO_PrintPage::initWithOLDZELO(jobFile)) return false;
  auto job = oldZeloJobDictionary(jobFile);
  // Without a job dictionary the page still counts as loaded, with its Mitsubishi settings
  // untouched.
  if (!job) return true;
  const int64_t printingMode = oldZeloFamilyValue(*job, "printingMode");
  const int64_t lamination = oldZeloFamilyValue(*job, "lamination");
  const int64_t printer = oldZeloInteger(job->find("printer"));
  const int64_t cutInHalf = oldZeloFamilyValue(*job, "cutInHalf");
  const int64_t mediaType = oldZeloFamilyValue(*job, "mediaType");

  setRequiredModel(modelNameForOldZeloPrinterIndex(printer));
  const uint8_t media = oldZelo_media(printer, mediaType);
  setMediaSize(media);
  // The page loads all the same and carries the reason, so the job stays visible with its
  // explanation. The layout, overcoat and quality are not set in this case. An unknown printer
  // code ends here too, as its media is 0.
  if (media == 0) {
    setReason(std::string("Unsupported Printer/Media"));
    return true;
  }
  // Printer 57 with media type 4 and cut 5 gives media 15 and then layout 4232, the 6 x 14
  // panorama. The media must be worked out first, because the same cut number means different
  // layouts on different media.
  setMulticut(oldZelo_multicut(printer, media, cutInHalf));
  // A cut the job's media has no layout for is as unsupported as the media.
  if (multicut() == 0) setReason(std::string("Unsupported Printer/Media"));
  setOvercoat(lamination == 2 ? 2 : 0);
  setQuality(printingMode == 2 ? 10 : 0);
  return true;
}

void WENDRO_PrintPageMitsu1::configureNamedPaper(const std::string& paperName) {
  WENDRO_PrintPage::configureNamedPaper(paperName);
  const size_t cut = paperName.rfind("Cut");
  // The size is what follows the last "Cut", 3 being the length of that word: "Media6x9Cut6x8.5"
  // gives layout 1024 on media 5. Without a cut the whole name serves, so "Media5x7" gives layout
  // 64 on media 4.
  const std::string size = cut == std::string::npos ? paperName : paperName.substr(cut + 3);
  setMulticut(mitsu_multicutForNamedPaperSize(size));
  setMediaSize(mitsu_mediaCodeForPaperName(paperName));
  // A reason left from before no longer fits the new settings. From here reason() answers with its
  // built text until another is stored.
  setReason(std::nullopt);
}

// ---------------------------------------------------------------------------------------------------
// Whether it can ever print

std::optional<std::vector<uint16_t>> WENDRO_PrintPageMitsu1::productsItMayGoTo(std::string* whyNone) const {
  std::vector<uint16_t> products;
  // A required model decides alone, and the old printer code counts only when none is required.
  // whyNone may be null, as modelsThatCutItsLayout passes it.
  if (auto model = requiredModel()) {
    for (uint16_t product : {mitsu::kProductCPD70DW, mitsu::kProductCPD80DW, mitsu::kProductCPD90DW})
      if (*model == mitsu::modelNameForProduct(product)) products.push_back(product);
    if (products.empty() && whyNone) *whyNone = Format("No Mitsubishi printer is a %@", *model);
  } else {
    products = mitsu::productsTakingOldCode(printerModel());
    if (products.empty() && whyNone) *whyNone = "No compatible printer available";
  }
  if (products.empty()) return std::nullopt;
  return products;
}

// The list is empty both when no product fits and when none of them cuts the layout.
// reasonNoPrinterCanEverPrint therefore asks productsItMayGoTo first, to tell the two apart.
std::vector<std::string> WENDRO_PrintPageMitsu1::modelsThatCutItsLayout() const {
  std::vector<std::string> models;
  // Every layout of the table comes off some media, so a model that offers it can print it.
  for (uint16_t product : productsItMayGoTo(nullptr).value_or(std::vector<uint16_t>{}))
    if (mitsu::multicutModesForProduct(product).contains(static_cast<int64_t>(multicut())))
      models.push_back(mitsu::modelNameForProduct(product));
  return models;
}

std::string WENDRO_PrintPageMitsu1::layoutName() const {
  return mitsu_printNameForMulticut(multicut()).value_or(std::to_string(multicut()));
}

std::optional<std::string> WENDRO_PrintPageMitsu1::reasonNoPrinterCanEverPrint() const {
  // The field is atomic and may change meanwhile, so one reading serves both the test and the
  // message.
  const uint64_t layout = multicut();
  if (!layoutFor(layout)) {
    // The base class is asked because this class's reason() always has a text and would hide the
    // layout message. A stored one, such as that of an unsupported old job, says more than a bare
    // number.
    if (auto stored = WENDRO_PrintPage::reason(); stored && !stored->empty()) return stored;
    return Format("The layout %llu has no print size", static_cast<unsigned long long>(layout));
  }
  std::string whyNone;
  if (!productsItMayGoTo(&whyNone)) return whyNone;
  if (!modelsThatCutItsLayout().empty()) return std::nullopt;
  return Format("No %@ cuts the layout %@", requiredModel().value_or("printer of its model"), layoutName());
}

// ---------------------------------------------------------------------------------------------------
// Geometry

uint64_t WENDRO_PrintPageMitsu1::geometryPrinterModel() const {
  const uint64_t code = printerModel();
  // A page with a definite code keeps that model's size, whatever printer it is given to.
  if (code != WENDRO_PrinterModelAny) return code;
  // A page written for any model (as the hot folders write them) prints at its printer's size.
  if (auto p = std::dynamic_pointer_cast<WENDRO_USBPrinterMitsu1>(printer())) return p->oldZeloModel();
  // With no Mitsubishi printer assigned the any-model code stays. The size can thus change on
  // assignment: layout 16 goes from 1864 to 1550 pixels wide on a CP-D90DW.
  return code;
}

uint64_t WENDRO_PrintPageMitsu1::pixelsWide() const {
  return mitsu_printSizeForMulticut(multicut(), geometryPrinterModel()).width;
}
uint64_t WENDRO_PrintPageMitsu1::pixelsHigh() const { return pixelsHighForMulticut(multicut()); }
uint64_t WENDRO_PrintPageMitsu1::pixelsHighForMulticut(uint64_t m) const {
  return mitsu_printSizeForMulticut(m, geometryPrinterModel()).height;
}
zelo::Size WENDRO_PrintPageMitsu1::outputSize() const {
  // One lookup gives both numbers, so width and height belong to the same layout and model even if
  // a setting changes meanwhile.
  const MitsuPrintSize s = mitsu_printSizeForMulticut(multicut(), geometryPrinterModel());
  return {static_cast<double>(s.width), static_cast<double>(s.height)};
}

std::optional<zelo::ColorSpace> WENDRO_PrintPageMitsu1::outputColorSpace() {
  auto path = WENDRO_Resources::pathForResource("CPD70_SF", "icc");
  if (!path) return std::nullopt;
  return zelo::ColorSpace::fromICCFile(*path);
}

// ---------------------------------------------------------------------------------------------------
// Lists for the operator

mitsu::IndexSet WENDRO_PrintPageMitsu1::availableMulticutModes() const {
  // An assigned printer has the last word: if it reports no modes the list is empty, and the
  // page's media is consulted only when there is no printer.
  if (auto p = printer()) return p->multicutModes().value_or(mitsu::IndexSet{});
  return mitsu_multicutModesForMedia(mediaSize()).value_or(mitsu::IndexSet{});
}
std::vector<std::string> WENDRO_PrintPageMitsu1::paperNames() const {
  return mitsu_paperNamesForMulticutModes(availableMulticutModes());
}
// The set is fetched anew on each call, so an index holds only while the printer, or the media of
// a page without one, stays the same.
Value WENDRO_PrintPageMitsu1::selectedPaperIndex() const { return positionIn(availableMulticutModes(), multicut()); }
void WENDRO_PrintPageMitsu1::setSelectedPaperIndex(const Value& index) {
  // An index outside the list is ignored, and choosing the current layout again does not call the
  // setter.
  if (auto v = entryAt(availableMulticutModes(), index); v && static_cast<uint64_t>(*v) != multicut())
    setMulticut(static_cast<uint64_t>(*v));
}

mitsu::IndexSet WENDRO_PrintPageMitsu1::availableOvercoats() const {
  // Without a printer there are no overcoats to offer, so the selected index is kNotFound and
  // setting one does nothing. The stored overcoat stays as it is.
  if (auto p = printer()) return p->overcoats().value_or(mitsu::IndexSet{});
  return {};
}
std::vector<std::string> WENDRO_PrintPageMitsu1::overcoatNames() const {
  return mitsu_overcoatNamesForValues(availableOvercoats());
}
Value WENDRO_PrintPageMitsu1::selectedOvercoatIndex() const { return positionIn(availableOvercoats(), overcoat()); }
void WENDRO_PrintPageMitsu1::setSelectedOvercoatIndex(const Value& index) {
  if (auto v = entryAt(availableOvercoats(), index); v && static_cast<uint8_t>(*v) != overcoat())
    setOvercoat(static_cast<uint8_t>(*v));
}

Value WENDRO_PrintPageMitsu1::selectedPrintQualityIndex() const {
  return positionIn(availablePrintQualities(), quality());
}
void WENDRO_PrintPageMitsu1::setSelectedPrintQualityIndex(const Value& index) {
  // The choices are 0 and 4, so index 1 sets quality 4, and index 2 or above changes nothing.
  if (auto v = entryAt(availablePrintQualities(), index); v && static_cast<uint8_t>(*v) != quality())
    setQuality(static_cast<uint8_t>(*v));
}

// ---------------------------------------------------------------------------------------------------
// Print data

std::optional<zelo::Data> WENDRO_PrintPageMitsu1::YMCData(VarnixClient::Conversion& conversion) {
  // The lambda holds a bare pointer to this page, so the page must live until the call returns,
  // which can take as long as the client's bound on waiting.
  return VarnixClient::YMCData([this](WENDRO_RasterProperties* p) { return rgb_8_chunky(p); }, conversion);
}

std::optional<std::vector<zelo::Data>> WENDRO_PrintPageMitsu1::panoramaData(VarnixClient::Conversion& conversion) {
  // The rows of the rendering decide the number of buffers: 4232 rows are within the 4,256 limit
  // and make 2 sections, 6036 rows make 3.
  return VarnixClient::panoramaData([this](WENDRO_RasterProperties* p) { return rgb_8_chunky(p); }, conversion);
}
