// Pages from job dictionaries of the older format: the family page of the job's printer code, the
// keys all families share, and the colour adjustments as image filters.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "core/WENDRO_ApplicationServices.h"
#include "core/WENDRO_PrintPage.h"
#include "platform/base/Format.h"
#include "platform/image/ImageFilters.h"
#include "platform/settings/Settings.h"
#include "support/Logger.h"
#include "support/WENDRO_Dispatch.h"
#include "support/WENDRO_Extras_NSURL.h"

namespace fs = std::filesystem;
using zelo::Format;
using zelo::Url;
using zelo::Value;

namespace {

// Stripped from the front of a key before lookup, so "colorAdjustHue" and "Hue" both reach the hue
// filter.
constexpr const char* kAdjustPrefix = "colorAdjust";

// The filters in the order their adjustments apply, with the names each takes.
struct AdjustmentFilter {
  const char* filter;
  // Compared exactly and case-sensitively with the job's key once its prefix is gone.
  std::vector<std::string> names;
};
// Row order matters: filtersForOLDZELOColorAdjustments emits its filters in this order, so moving
// a row changes the order in which they are listed. No name stands in two rows, which lets the
// lookup there stop at the first match.
const std::vector<AdjustmentFilter>& adjustmentFilters() {
  static const std::vector<AdjustmentFilter> t = {
      {zelo::kCIColorControls, {"Brightness", "Contrast", "Saturation"}},
      {zelo::kCIExposureAdjust, {"Exposure"}},
      {zelo::kCIHueAdjust, {"Hue"}},
      {zelo::kCIGammaAdjust, {"Gamma"}},
      {zelo::kCISharpenLuminance, {"Sharpness"}},
      {zelo::kCIColorMatrix, {"Red", "Blue", "Green"}},
  };
  return t;
}

// The translation of the adjustment names of one filter for the value v.
Value translationFor(const char* filter, double v) {
  // Held as a std::string so that the comparisons below compare text, not pointers.
  std::string f = filter;
  if (f == zelo::kCIExposureAdjust) return Value(Value::Dict{{"Exposure", "EV"}});
  if (f == zelo::kCIHueAdjust) return Value(Value::Dict{{"Hue", "Angle"}});
  if (f == zelo::kCIGammaAdjust) return Value(Value::Dict{{"Gamma", "Power"}});
  // Each colour scales its own channel, so v goes on the diagonal of the matrix: Red at 1.2
  // becomes RVector (1.2, 0, 0, 0). All three entries are built from the same v, but
  // setFilterForKey picks only the one for its key.
  if (f == zelo::kCIColorMatrix) {
    auto entry = [](const char* key, std::vector<double> vec) {
      return Value(Value::Dict{{"key", key}, {"value", zelo::vectorValue(vec)}});
    };
    return Value(Value::Dict{{"Red", entry("RVector", {v, 0, 0, 0})},
                             {"Green", entry("GVector", {0, v, 0, 0})},
                             {"Blue", entry("BVector", {0, 0, v, 0})}});
  }
  // Null means that the names need no translation: Contrast is simply set as inputContrast.
  return Value();
}

// Converting a double outside the range of int64_t is undefined, so the ends are clamped first.
// The upper literal rounds to 2^63, one more than INT64_MAX, hence >= and not >. NaN and the
// infinities give 0; the rest is cut towards zero, 2.9 to 2 and -2.9 to -2.
int64_t integerOfReal(double d) {
  if (!std::isfinite(d)) return 0;
  if (d >= 9223372036854775807.0) return INT64_MAX;
  if (d <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(d);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Reading old-format jobs

std::optional<Value> WENDRO_PrintPage::oldZeloJobDictionary(const Url& jobFile) {
  if (!jobFile.isFileURL()) return std::nullopt;
  // Never a named pipe, a device or a huge file: a job is read whole, and at once.
  std::string why;
  auto data = zelo::readRegularFile(jobFile.path(), kMaxJobFileSize, &why, false);
  if (!data) {
    // Only an oversized file is logged; other failures return none quietly. The test relies on the
    // wording that readRegularFile puts into why, so the two must change together.
    if (why.rfind("it is too large", 0) == 0) Logger::setError(Format("job file %@ is no job: %@", jobFile, why));
    return std::nullopt;
  }
  auto job = zelo::readPlist(*data);
  if (!job || !job->isDict()) return std::nullopt;
  return job;
}

// A missing value, an unsuitable type and a real 0 all give 0, so callers cannot tell them apart.
// Text is read as decimal up to the first character that does not fit: "57x" gives 57, "x57" gives
// 0.
int64_t WENDRO_PrintPage::oldZeloInteger(const Value* v) {
  if (!v) return 0;
  if (auto b = v->asBool(); b && v->isBool()) return *b ? 1 : 0;
  if (v->type() == Value::Type::Int) return *v->asInt();
  if (v->type() == Value::Type::UInt) return static_cast<int64_t>(*v->asUInt());
  if (v->type() == Value::Type::Real) return integerOfReal(*v->asReal());
  if (auto* s = v->asString()) return std::strtoll(s->c_str(), nullptr, 10);
  return 0;
}

// Some keys may sit in a nested dictionary, and there they win over the same key at the top level.
// The top level is consulted only when the container or the key in it is missing; a nested value
// that is unreadable as a number counts as 0 and does not fall back.
int64_t WENDRO_PrintPage::oldZeloFamilyValue(const Value& job, std::string_view key) {
  const char* container = nullptr;
  if (key == "printingMode" || key == "lamination") container = "mitsubishiSettings";
  else if (key == "cutInHalf" || key == "mediaType") container = "mediaSettings";
  if (container)
    if (const Value* d = job.find(container); d && d->isDict())
      if (const Value* v = d->find(key)) return oldZeloInteger(v);
  return oldZeloInteger(job.find(key));
}

// Every refusal comes before init(), so no property is set here for a job that is turned down.
bool WENDRO_PrintPage::initWithOLDZELO(const Url& jobFile) {
  auto job = oldZeloJobDictionary(jobFile);
  if (!job) return false;
  Url folder = jobFile.URLByDeletingLastPathComponent();
  const Value::Array* images = job->array("inputImages");
  const std::string* name = images && !images->empty() ? (*images)[0].asString() : nullptr;
  // Without a usable name the folder stands in, which gives the message below a path to show.
  Url image = name && !name->empty() ? folder.URLByAppendingPathComponent(*name) : folder;
  if (!name || !WENDRO_Extras_NSURL::conformsToUTType(image, WENDRO_Extras_NSURL::kUTTypeImage)) {
    Logger::setError(Format("ERROR: cannot init a print page;no Image available at %@", image));
    return false;
  }
  std::string why;
  // The name comes from the job and may be absolute or contain "..", so it is checked before the
  // page keeps it.
  auto within = fileURLWithinFolder(image, folder, &why);
  if (!within) {
    Logger::setError(Format("ERROR: cannot init a print page;the image %@ is no file of the job's folder %@: %@",
                            image, folder, why));
    return false;
  }
  // From here on the resolved name counts: if a.jpg is a link to b.jpg in the same folder, the
  // page holds b.jpg.
  image = *within;

  init();
  if (auto modified = WENDRO_Extras_NSURL::dateModified(jobFile)) setPropertyForKey(Value(*modified), "dateInit");
  setFileURLs(std::vector<Url>{jobFile, image});
  setInputImages(std::vector<Url>{image});
  setImageFilters(filtersForOLDZELOColorAdjustments(job->find("colorAdjustSettings")));

  std::optional<std::string> label = job->string("destinationLabel");
  if (!label)
    if (const Value* web = job->find("webServerDictionary"))
      if (const Value* xml = web->find("originalxmljob")) label = xml->string("ipaddress");
  // The call is synchronous, so label, captured by reference, is still alive when the block
  // changes it.
  WENDRO_Dispatch::performSyncOnMainQueue([&] {
    if (!zelo::Settings::standard().boolForKey(kPrefUseDestinationLabel)) label.reset();
  });
  setDestinationLabel(label && !label->empty() ? label : std::nullopt);

  setRequiresIdealMedia(true);
  // Only 0 means one copy in the format; a negative count is no usable count either.
  int64_t quantity = oldZeloInteger(job->find("printQuantity"));
  setCopies(quantity > 0 ? quantity : 1);
  return true;
}

WENDRO_PrintPagePtr WENDRO_PrintPage::printPageForOldZelo(const Url& jobFile) {
  registerClasses();
  auto job = oldZeloJobDictionary(jobFile);
  std::string className = kClassName;
  int64_t code = 0;
  if (job) {
    // An unreadable job keeps the base class name and code 0; initWithOLDZELO reads the file again
    // and does the refusing.
    code = oldZeloInteger(job->find("printer"));
    className = pageClassNameForOldPrinterCode(code);
  }
  auto page = makeNamed(className);
  if (!page) {
    Logger::setError(Format("cannot read the job %@: the page class %@ for printer %@ is not available", jobFile,
                            className, code));
    return nullptr;
  }
  if (!page->initWithOLDZELO(jobFile)) return nullptr;
  page->setPrinterModel(static_cast<uint64_t>(code));
  return page;
}

WENDRO_PrintPagePtr WENDRO_PrintPage::printPageForOldZelo(const Value&) {
  // The base initialiser reads job files only: a dictionary gives no folder, date or files.
  return nullptr;
}

WENDRO_PrintPagePtr WENDRO_PrintPage::printPageForModel(const std::string& modelName) {
  std::string lower;
  // The unsigned char matters: std::tolower is undefined for negative values, which plain char can
  // yield for non-ASCII bytes.
  for (unsigned char c : modelName) lower += static_cast<char>(std::tolower(c));
  int64_t code = 0;
  // "90" is tried before "80", so a name with both gives 57. "Mitsu D80" gives 56, a "mitsu" name
  // with neither gives 47, and any other name keeps 0.
  if (lower.rfind("mitsu", 0) == 0) code = lower.find("90") != std::string::npos ? 57 : lower.find("80") != std::string::npos ? 56 : 47;
  auto page = printPageForOldZelo(Value(Value::Dict{{"printer", code}}));
  if (page) page->setRequiredModel(modelName);
  return page;
}

// ---------------------------------------------------------------------------------------------------
// Colour adjustments

zelo::ImageFilter* WENDRO_PrintPage::filterNamed(const std::string& name, WENDRO_FilterCollection& collection) {
  // One filter per name and collection: Brightness and Contrast end up as two inputs of the same
  // filter. The pointer returned belongs to the collection and must not outlive it.
  if (auto it = collection.find(name); it != collection.end()) return &it->second;
  auto f = zelo::makeImageFilter(name);
  if (!f) return nullptr;
  return &collection.emplace(name, std::move(*f)).first->second;
}

bool WENDRO_PrintPage::setFilterForKey(const std::string& key, const std::optional<Value>& value,
                                       WENDRO_FilterCollection& collection, const std::string& filterName,
                                       const std::vector<std::string>& possibleKeys, const Value* translation) {
  // Tested before filterNamed, which would otherwise add a filter that no adjustment asked for.
  if (!value || std::find(possibleKeys.begin(), possibleKeys.end(), key) == possibleKeys.end()) return false;
  zelo::ImageFilter* filter = filterNamed(filterName, collection);
  if (!filter) return false;
  std::string name = key;
  Value v = *value;
  // A text translation renames the input only, so Hue 0.5 is set as inputAngle 0.5. A dictionary
  // can also replace the value, so Red 1.2 is set as inputRVector with a vector.
  if (const Value* t = translation ? translation->find(key) : nullptr) {
    if (auto* s = t->asString()) {
      name = *s;
    } else if (t->isDict()) {
      if (auto k = t->string("key")) name = *k;
      if (const Value* tv = t->find("value")) v = *tv;
    }
  }
  filter->setValueForKey("input" + name, v);
  return true;
}

WENDRO_FilterLists WENDRO_PrintPage::filtersForOLDZELOColorAdjustments(const Value* adjustments) {
  WENDRO_FilterCollection collection;
  if (adjustments && adjustments->isDict()) {
    for (const auto& [key, raw] : *adjustments->asDict()) {
      std::string name = key.rfind(kAdjustPrefix, 0) == 0 ? key.substr(std::strlen(kAdjustPrefix)) : key;
      std::optional<Value> value;
      if (raw.isNumber()) value = raw;
      else if (auto* s = raw.asString()) value = Value(zelo::parseReal(s->c_str()));
      // NaN and infinity are treated like a wrong type: the entry is logged and skipped, and the
      // remaining adjustments still count.
      if (value && !std::isfinite(value->asReal().value_or(0))) value.reset();
      if (!value) {
        Logger::setError(Format("bad value type (%@) passed via plist into %s",
                                zelo::archive::Object(raw).archiveClassName(),
                                "-[WENDRO_PrintPage filtersForOLDZELOColorAdjustments:]"));
        continue;
      }
      double v = value->asReal().value_or(0);
      // A name found in no row passes through the loop without effect or message.
      for (const auto& f : adjustmentFilters()) {
        Value translation = translationFor(f.filter, v);
        if (setFilterForKey(name, value, collection, f.filter, f.names, translation.isNull() ? nullptr : &translation))
          break;
      }
    }
  }
  // One fixed order, that of the table, whatever order the job's dictionary gives.
  WENDRO_FilterList list;
  // Filters that no adjustment touched are not in the collection and are left out; a job with
  // Gamma and Exposure gives exposure first, then gamma.
  for (const auto& f : adjustmentFilters())
    if (auto it = collection.find(f.filter); it != collection.end()) list.push_back(it->second);
  return WENDRO_FilterLists{std::move(list)};
}
