/*
 * Holds the settings, state and results of one page to print, shares them between threads behind
 * one mutex, and saves and restores the page through a keyed archive. A stored field is changed
 * through change(), which tells observers before and after the store but never while the lock is
 * held; optional settings such as gravity or rotation live in a properties dictionary with
 * defaults applied on reading. Page classes are registered by name, in the archive registry and in
 * a local map, and this has to happen before a page of that class can be decoded, made by name or
 * copied as its own class. Each print try starts with beginTry, after which the printer's first
 * note is the outcome that tryOutcome and startRefusal read.
 */
#include "core/WENDRO_PrintPage.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>

#include "core/WENDRO_USBPrinter.h"
#include "platform/base/Format.h"
#include "support/Logger.h"
#include "support/WENDRO_Dispatch.h"

using zelo::Error;
using zelo::Format;
using zelo::Url;
using zelo::Value;
using zelo::archive::ClassSet;
using zelo::archive::KeyedArchiver;
using zelo::archive::KeyedUnarchiver;
using zelo::archive::Object;

namespace {

constexpr int64_t kCoderReadCorruptError = 4864;

// These strings are the archive's format: encodeWithCoder writes them and initWithCoder looks them
// up. Renaming one makes that field of an archive already saved read as absent, without an error
// for the object fields.
constexpr const char* kKeyInputImages = "self.inputImages";
constexpr const char* kKeyFileURLs = "self.fileURLs";
constexpr const char* kKeyImageFilters = "self.imageFilters";
constexpr const char* kKeyProperties = "self.properties";
constexpr const char* kKeyPrinterProfileICC = "self.printerProfileICC";
constexpr const char* kKeyRequiredModel = "self.requiredModel";
constexpr const char* kKeyDestinationLabel = "self.destinationLabel";
constexpr const char* kKeyColorManagement = "self.colorManagement";
constexpr const char* kKeyPrinterModel = "self.printerModel";
constexpr const char* kKeyCopies = "self.copies";

// Keys inside the properties dictionary, which is archived whole under self.properties, so these
// names end up in saved pages too.
constexpr const char* kPropDateInit = "dateInit";
constexpr const char* kPropDatePrintStart = "datePrintStart";
constexpr const char* kPropDatePrintComplete = "datePrintComplete";
constexpr const char* kPropReason = "reason";
constexpr const char* kPropGravity = "gravity";
constexpr const char* kPropAutoRotate = "autoRotate";
constexpr const char* kPropApplyImageFilters = "applyImageFilters";
constexpr const char* kPropRequiresIdealMedia = "requiresIdealMedia";
constexpr const char* kPropPaperName = "paperName";

// The page classes by name, with their plain allocation (the archive registry keeps the rest).
std::mutex gPageClassesMutex;
// The map is allocated once and never freed, so it stays usable while other static objects are
// destroyed at exit. Callers hold gPageClassesMutex. The transparent comparator lets a string_view
// be looked up without building a string.
std::map<std::string, std::function<WENDRO_PrintPagePtr()>, std::less<>>& pageClasses() {
  static auto* m = new std::map<std::string, std::function<WENDRO_PrintPagePtr()>, std::less<>>();
  return *m;
}

// Returns a copy of the allocator, so the caller runs it after the mutex is released; an empty
// function means the name is unknown.
std::function<WENDRO_PrintPagePtr()> allocatorFor(std::string_view name) {
  std::lock_guard g(gPageClassesMutex);
  auto it = pageClasses().find(name);
  return it == pageClasses().end() ? nullptr : it->second;
}

// Puts the error on the coder and always returns false, so a decoder can refuse a value and leave
// in one statement.
bool refuse(KeyedUnarchiver& coder, std::string_view key, const Object& o, const char* expected) {
  coder.failWithError(Error(zelo::kCocoaErrorDomain, kCoderReadCorruptError,
                            Format("value for key '%@' was of unexpected class '%@' (expected %s)", std::string(key),
                                   o.archiveClassName(), expected)));
  return false;
}

// A URL entry as archives hold it: a URL, or a bare file name.
std::optional<Url> urlEntry(const Object& o) {
  if (auto* u = o.asUrl()) return *u;
  // A bare name is percent-encoded before it is parsed as a URL, since a path may hold characters
  // a URL cannot. An empty string gives none, which makes decodeUrlList refuse the whole list.
  if (auto* s = o.asString(); s && !s->empty()) return Url::withString(Url::percentEncodePath(*s));
  return std::nullopt;
}

// Returns false only with an error set on the coder. An absent or nil entry is no error: the
// result is true and out stays as it was, so "no list" remains distinct from an empty list.
bool decodeUrlList(KeyedUnarchiver& coder, std::string_view key, std::optional<std::vector<Url>>& out) {
  static const ClassSet classes{"NSArray", "NSURL"};
  Object o = coder.decodeObjectOfClasses(classes, key);
  if (coder.error()) return false;
  if (o.isNil()) return true;
  const Object::Array* a = o.asArray();
  if (!a) return refuse(coder, key, o, "an array of URLs");
  std::vector<Url> urls;
  for (const auto& e : *a) {
    auto u = urlEntry(e);
    if (!u) return refuse(coder, key, e, "a URL");
    urls.push_back(std::move(*u));
  }
  // Assigned only after each entry has been read, so a bad entry leaves no partial list behind.
  out = std::move(urls);
  return true;
}

// Reads a two-level array, the outer one holding lists and each inner one filters, with the same
// contract as decodeUrlList: nil leaves out alone, and one wrong element at either level refuses
// the whole value.
bool decodeFilterLists(KeyedUnarchiver& coder, std::optional<WENDRO_FilterLists>& out) {
  static const ClassSet classes{"NSArray", zelo::ImageFilter::kArchiveClassName};
  Object o = coder.decodeObjectOfClasses(classes, kKeyImageFilters);
  if (coder.error()) return false;
  if (o.isNil()) return true;
  const Object::Array* lists = o.asArray();
  if (!lists) return refuse(coder, kKeyImageFilters, o, "an array of filter lists");
  WENDRO_FilterLists result;
  for (const auto& l : *lists) {
    const Object::Array* filters = l.asArray();
    if (!filters) return refuse(coder, kKeyImageFilters, l, "an array of image filters");
    WENDRO_FilterList list;
    for (const auto& f : *filters) {
      auto filter = f.as<zelo::ImageFilter>();
      if (!filter) return refuse(coder, kKeyImageFilters, f, "an image filter");
      list.push_back(*filter);
    }
    result.push_back(std::move(list));
  }
  out = std::move(result);
  return true;
}

// Decodes a single object and hands it to take, which converts it or returns none for the wrong
// kind. Nil is accepted and leaves out empty; only a value that is present but cannot be converted
// is refused.
template <class T>
bool decodeOne(KeyedUnarchiver& coder, std::string_view key, const char* cls, const char* expected,
               const std::function<std::optional<T>(const Object&)>& take, std::optional<T>& out) {
  Object o = coder.decodeObjectOfClass(cls, key);
  if (coder.error()) return false;
  if (o.isNil()) return true;
  auto v = take(o);
  if (!v) return refuse(coder, key, o, expected);
  out = std::move(*v);
  return true;
}

// A missing list is encoded as nil and an empty one as an empty array, so both come back from the
// archive as they were.
Object urlArray(const std::optional<std::vector<Url>>& urls) {
  if (!urls) return Object();
  Object::Array a;
  for (const auto& u : *urls) a.emplace_back(u);
  return Object(std::move(a));
}

// The class an archive names for its root object and the chain it gives, without decoding anything.
std::optional<std::pair<std::string, std::vector<std::string>>> archivedRootClass(const zelo::Data& data) {
  if (data.size() > zelo::archive::ArchiveLimits{}.maxBytes) return std::nullopt;  // the reader refuses it
  auto archive = zelo::readPlist(data);
  if (!archive) return std::nullopt;
  const Value* top = archive->find("$top");
  const Value::Array* objects = archive->array("$objects");
  if (!top || !objects) return std::nullopt;
  // A reference to an entry of $objects is either a native UID or, as in the XML form of a
  // property list, a dictionary with an integer CF$UID. A negative integer is rejected before the
  // cast would turn it into a huge index.
  auto uidOf = [](const Value* v) -> std::optional<uint64_t> {
    if (!v) return std::nullopt;
    if (auto u = v->asUid()) return u->value;
    if (auto i = v->integer("CF$UID"); i && *i >= 0) return static_cast<uint64_t>(*i);
    return std::nullopt;
  };
  // Follows the references by hand: with root = 1, $objects[1] names its $class, say 5, and
  // $objects[5] holds $classname and $classes. Each index is checked against the array's size
  // before it is used, as the data may be damaged.
  auto root = uidOf(top->find("root"));
  if (!root || *root >= objects->size()) return std::nullopt;
  auto cls = uidOf((*objects)[*root].find("$class"));
  if (!cls || *cls >= objects->size()) return std::nullopt;
  const Value& record = (*objects)[*cls];
  auto name = record.string("$classname");
  if (!name) return std::nullopt;
  std::vector<std::string> chain;
  // Without $classes the chain stays empty; printPageWithArchiveData then does not take the root
  // for a page and leaves the verdict to the unarchiver.
  if (const auto* cs = record.array("$classes"))
    for (const auto& c : *cs)
      if (auto* s = c.asString()) chain.push_back(*s);
  return std::make_pair(*name, std::move(chain));
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Construction and the class registry

WENDRO_PrintPage::WENDRO_PrintPage() { registerClasses(); }
WENDRO_PrintPage::~WENDRO_PrintPage() = default;

// Sets the defaults directly, without telling observers. The two counters are atomic and need no
// lock; the dictionary does.
void WENDRO_PrintPage::init() {
  colorManagement_ = 1;
  copies_ = 1;
  std::lock_guard g(mutex_);
  // An existing dictionary is kept, and only the two keys below are overwritten.
  if (!properties_) properties_.emplace();
  (*properties_)[kPropAutoRotate] = Value(true);
  (*properties_)[kPropDateInit] = Value(zelo::Date::now());
}

namespace {
// Builds the two ways the archive registry can create a page and records the same allocator for
// lookup by name. False for an empty name, a missing allocator or a name the archive registry does
// not accept.
bool addPageClass(const std::string& name, const std::string& superclass, std::function<WENDRO_PrintPagePtr()> alloc) {
  if (name.empty() || !alloc) return false;
  zelo::archive::ClassInfo info;
  info.name = name;
  info.superclass = superclass;
  info.supportsSecureCoding = true;
  // A page made fresh gets the defaults of init.
  info.make = [alloc]() -> zelo::archive::CodablePtr {
    auto p = alloc();
    if (p) p->init();
    return p;
  };
  // A decoded page skips init, so it holds just what its archive gave, for example no new
  // dateInit. A page that fails to decode, or leaves an error on the coder, is dropped.
  info.decode = [alloc](KeyedUnarchiver& coder) -> zelo::archive::CodablePtr {
    auto p = alloc();
    if (!p || !p->initWithCoder(coder) || coder.error()) return nullptr;
    return p;
  };
  // The archive registry decides first; when it refuses, the local map is left untouched and the
  // two cannot disagree about who owns a name.
  if (!zelo::archive::ClassRegistry::shared().add(std::move(info))) return false;
  std::lock_guard g(gPageClassesMutex);
  pageClasses().emplace(name, std::move(alloc));
  return true;
}
}  // namespace

void WENDRO_PrintPage::registerClasses() {
  static std::once_flag once;
  // The allocator is only stored here, not called: the page's constructor calls registerClasses
  // itself, and entering the same call_once again from inside it would hang.
  std::call_once(once, [] {
    zelo::ImageFilter::registerArchiveClass();
    addPageClass(kClassName, "NSObject", [] { return std::make_shared<WENDRO_PrintPage>(); });
  });
}

bool WENDRO_PrintPage::registerPageClassErased(const std::string& name, const std::string& superclass,
                                               std::function<WENDRO_PrintPagePtr()> alloc) {
  // Registers the base class first, so a family that names it as superclass finds it already
  // there.
  registerClasses();
  return addPageClass(name, superclass, std::move(alloc));
}

bool WENDRO_PrintPage::isPageClassRegistered(std::string_view name) {
  registerClasses();
  return allocatorFor(name) != nullptr;
}

WENDRO_PrintPagePtr WENDRO_PrintPage::makeNamed(std::string_view className) {
  registerClasses();
  auto alloc = allocatorFor(className);
  if (!alloc) return nullptr;
  // Runs outside the registry lock. init is not virtual, so the call through the base pointer
  // below applies the base defaults for a family page as well.
  auto p = alloc();
  if (p) p->init();
  return p;
}

std::string WENDRO_PrintPage::pageClassNameForOldPrinterCode(int64_t code) {
  return (code == 47 || code == 56 || code == 57) ? "WENDRO_PrintPageMitsu1" : "WENDRO_PrintPage_DNP";
}

// ---------------------------------------------------------------------------------------------------
// Archive

void WENDRO_PrintPage::encodeWithCoder(KeyedArchiver& coder) const {
  // Reads through the accessors, each of which locks mutex_ for itself. The mutex is not
  // recursive, so this method must not be called with it held.
  coder.encodeObject(urlArray(inputImages()), kKeyInputImages);
  coder.encodeObject(urlArray(fileURLs()), kKeyFileURLs);
  Object filters;
  // Filters are copied into shared objects of their own, keeping the nesting of lists that
  // decodeFilterLists expects. Without lists the object stays nil.
  if (auto lists = imageFilters()) {
    Object::Array outer;
    for (const auto& list : *lists) {
      Object::Array inner;
      for (const auto& f : list) inner.emplace_back(std::make_shared<zelo::ImageFilter>(f));
      outer.emplace_back(std::move(inner));
    }
    filters = Object(std::move(outer));
  }
  coder.encodeObject(filters, kKeyImageFilters);
  // properties() returns an empty dictionary when there is none, so a dictionary is written in
  // either case. It is marked mutable because initWithCoder asks for the class
  // NSMutableDictionary.
  coder.encodeObject(Object(Value(properties())).setMutable(true), kKeyProperties);
  auto profile = printerProfileICC();
  coder.encodeObject(profile ? Object(*profile) : Object(), kKeyPrinterProfileICC);
  auto model = requiredModel();
  coder.encodeObject(model ? Object(*model) : Object(), kKeyRequiredModel);
  auto label = destinationLabel();
  coder.encodeObject(label ? Object(*label) : Object(), kKeyDestinationLabel);
  coder.encodeInt32(colorManagement(), kKeyColorManagement);
  coder.encodeUInt64(printerModel(), kKeyPrinterModel);
  coder.encodeInt64(copies(), kKeyCopies);
}

bool WENDRO_PrintPage::initWithCoder(KeyedUnarchiver& coder) {
  // Everything is decoded into locals first and stored only once all of it has been read, so a
  // failed decode leaves the page as it was.
  std::optional<std::vector<Url>> inputImages, fileURLs;
  std::optional<WENDRO_FilterLists> filters;
  std::optional<Value::Dict> properties;
  std::optional<Url> profile;
  std::optional<std::string> model, label;
  std::function<std::optional<std::string>(const Object&)> text = [](const Object& o) -> std::optional<std::string> {
    if (auto* s = o.asString()) return *s;
    return std::nullopt;
  };
  std::function<std::optional<Value::Dict>(const Object&)> dict = [](const Object& o) -> std::optional<Value::Dict> {
    if (!o.asDictionary()) return std::nullopt;
    // The conversion to a plain value can fail when the dictionary holds objects that have no such
    // form; the entry is then refused like a wrong type.
    auto v = o.toValue();
    if (!v || !v->asDict()) return std::nullopt;
    return *v->asDict();
  };
  std::function<std::optional<Url>(const Object&)> url = [](const Object& o) -> std::optional<Url> {
    if (auto* u = o.asUrl()) return *u;
    return std::nullopt;
  };
  // The chain stops at the first failure, so the coder keeps the error of the first bad entry and
  // later keys are not read.
  bool ok = decodeUrlList(coder, kKeyInputImages, inputImages) && decodeUrlList(coder, kKeyFileURLs, fileURLs) &&
            decodeFilterLists(coder, filters) &&
            decodeOne(coder, kKeyProperties, "NSMutableDictionary", "a dictionary", dict, properties) &&
            decodeOne(coder, kKeyPrinterProfileICC, "NSURL", "a URL", url, profile) &&
            decodeOne(coder, kKeyRequiredModel, "NSString", "a string", text, model) &&
            decodeOne(coder, kKeyDestinationLabel, "NSString", "a string", text, label);
  if (!ok) return false;
  int32_t colorManagement = coder.decodeInt32(kKeyColorManagement);
  uint64_t printerModel = coder.decodeUInt64(kKeyPrinterModel);
  int64_t copies = coder.decodeInt64(kKeyCopies);
  // The numbers report a wrong type only through the coder, so one check after the three reads
  // covers them all.
  if (coder.error()) return false;

  colorManagement_ = colorManagement;
  printerModel_ = printerModel;
  // A count of 0, which is also what an archive without the key decodes to, becomes one copy; 3
  // stays 3.
  copies_ = copies == 0 ? 1 : copies;
  std::lock_guard g(mutex_);
  inputImages_ = std::move(inputImages);
  fileURLs_ = std::move(fileURLs);
  imageFilters_ = std::move(filters);
  properties_ = std::move(properties);
  printerProfileICC_ = std::move(profile);
  requiredModel_ = std::move(model);
  destinationLabel_ = std::move(label);
  return true;
}

std::optional<zelo::Data> WENDRO_PrintPage::archivedData(Error* error) const {
  // The archive's object wrapper takes a pointer to a non-const page, though encoding changes
  // nothing. The page must be owned by a shared_ptr, or shared_from_this throws.
  auto self = std::const_pointer_cast<WENDRO_PrintPage>(shared_from_this());
  return KeyedArchiver::archivedDataWithRootObject(Object(self), true, error);
}

// Looks at the root's class name before decoding, then decodes and checks the type. On failure it
// logs, fills error when one was passed, and returns null.
WENDRO_PrintPagePtr WENDRO_PrintPage::printPageWithArchiveData(const zelo::Data& data, Error* error) {
  registerClasses();
  // A page of a family this program has not registered would come back as a bare base page and lose
  // the family's settings; refuse it by name instead.
  if (auto root = archivedRootClass(data)) {
    const auto& [name, chain] = *root;
    // Only a root that claims WENDRO_PrintPage among its classes is judged here; anything else
    // goes on to the unarchiver, which reports its own error.
    bool isPage = std::find(chain.begin(), chain.end(), kClassName) != chain.end();
    if (isPage && !isPageClassRegistered(name)) {
      Error e(zelo::kCocoaErrorDomain, kCoderReadCorruptError,
              Format("The archived page is of class %@, which this program cannot read.", name));
      Logger::setError(Format("cannot read page archive: %@", e.localizedDescription));
      if (error) *error = e;
      return nullptr;
    }
  }
  Error e;
  Object root = KeyedUnarchiver::unarchivedObjectOfClass(kClassName, data, &e);
  auto page = root.as<WENDRO_PrintPage>();
  if (!page) {
    // Decoding can yield no page without saying why, for instance when the root is nil; the caller
    // still gets a message then.
    if (e.localizedDescription.empty())
      e = Error(zelo::kCocoaErrorDomain, kCoderReadCorruptError, "The archive does not hold a print page.");
    Logger::setError(Format("cannot read page archive: %@", e.localizedDescription));
    if (error) *error = e;
  }
  return page;
}

// ---------------------------------------------------------------------------------------------------
// Copy

WENDRO_PrintPagePtr WENDRO_PrintPage::copy() const {
  // archiveClassName is virtual, so a family page is copied as its own class as long as that class
  // is registered.
  auto target = makeNamed(archiveClassName());
  if (!target) {
    Logger::setError(Format("page class %@ is not registered; copied as %s", archiveClassName(), kClassName));
    target = make<WENDRO_PrintPage>();
  }
  // The call reaches the override of the source's class, while after the fallback above the target
  // is a plain base page. An override therefore has to check the target's type before it touches
  // family fields.
  copyInto(*target);
  return target;
}

void WENDRO_PrintPage::copyInto(WENDRO_PrintPage& target) const {
  target.colorManagement_ = colorManagement();
  // Takes both mutexes together without a fixed order, so two pages copied into each other at the
  // same time cannot deadlock. The target must be another page, since one mutex cannot be taken
  // twice.
  std::scoped_lock g(mutex_, target.mutex_);
  target.inputImages_ = inputImages_;
  target.imageFilters_ = imageFilters_;
  target.printerProfileICC_ = printerProfileICC_;
  // Replaces the dictionary that init made, so the copy carries the source's dateInit, reason and
  // other named values. Fields not listed here, such as the number of copies, keep what the target
  // already has.
  target.properties_ = properties_ ? *properties_ : Value::Dict{};
  target.printer_ = printer_;
}

// ---------------------------------------------------------------------------------------------------
// Overridable operations: the base answers

std::string WENDRO_PrintPage::description() const {
  std::optional<std::string> image;
  if (auto images = inputImages(); images && !images->empty()) image = images->front().lastPathComponent();
  return Format("%@ - %@", printer(), image);
}

std::optional<std::string> WENDRO_PrintPage::mediaName() const { return std::nullopt; }

std::optional<std::string> WENDRO_PrintPage::reason() const {
  // A stored value that is not a string reads as no reason.
  Value v = propertyForKey(kPropReason);
  if (auto* s = v.asString()) return *s;
  return std::nullopt;
}

uint64_t WENDRO_PrintPage::pixelsWide() const {
  // outputSize is virtual, so a family that overrides it changes the pixel counts too. The
  // fraction is dropped, 1844.9 giving 1844, and zero, negative or NaN sizes give 0 instead of an
  // undefined conversion to unsigned.
  double w = outputSize().width;
  return w > 0 ? static_cast<uint64_t>(w) : 0;
}

uint64_t WENDRO_PrintPage::pixelsHigh() const {
  double h = outputSize().height;
  return h > 0 ? static_cast<uint64_t>(h) : 0;
}

void WENDRO_PrintPage::configureNamedPaper(const std::string& paperName) {
  // Stores the name only and announces nothing, as setPropertyForKey does not.
  setPropertyForKey(Value(paperName), kPropPaperName);
}

bool WENDRO_PrintPage::supportsDecurl() const { return supportsDecurl_.load(); }

zelo::Size WENDRO_PrintPage::outputResolution() const {
  std::lock_guard g(mutex_);
  return outputResolution_;
}

zelo::Size WENDRO_PrintPage::outputSize() const {
  std::lock_guard g(mutex_);
  return outputSize_;
}

// ---------------------------------------------------------------------------------------------------
// Printing

void WENDRO_PrintPage::print() {
  // printer() returns a strong pointer, so the printer cannot go away during the call. The page
  // must be owned by a shared_ptr here.
  if (auto p = printer()) p->printPage(shared_from_this());
}

bool WENDRO_PrintPage::failIfNoPrinterCanEverPrint() {
  // Asked once and kept, so the log, the reason shown and the reported error all carry the same
  // text.
  const std::optional<std::string> why = reasonNoPrinterCanEverPrint();
  if (!why) return false;
  Logger::setError(Format("Page(%@) can never print: %@", description(), *why));
  // The windows observe a page on the main queue only.
  WENDRO_Dispatch::performSyncOnMainQueue([&] {
    setReason(*why);
    setStatus(std::string("Error Printing"));
  });
  // Reported after the synchronous block above, so whoever is told already finds the reason and
  // status on the page. The block is a copy called without the lock, so it may use the page's
  // accessors.
  if (auto result = resultBlock())
    result(WENDRO_PageResult::make(WENDRO_PageOutcome::Failed, zelo::Error(archiveClassName(), kErrorCannotEverPrint, *why)));
  return true;
}

std::shared_ptr<WENDRO_USBPrinter> WENDRO_PrintPage::printer() const {
  std::lock_guard g(mutex_);
  // The page holds its printer weakly: this is null once the printer is gone, even if it was set.
  return printer_.lock();
}

void WENDRO_PrintPage::setPrinter(const std::shared_ptr<WENDRO_USBPrinter>& printer) {
  zelo::ObservationToken profile;
  if (printer) {
    // The observer captures the page weakly, so the printer's list of observers does not keep a
    // page alive.
    std::weak_ptr<WENDRO_PrintPage> weak = weak_from_this();
    profile = zelo::observe(*printer, "urlICCProfile", [weak](const zelo::Change&) {
      auto self = weak.lock();
      if (!self) return;
      // Announces imagePreview directly through the base class, as no key of the page itself has
      // changed. The generation is raised between the two calls, so an observer that reads the
      // preview in response finds the stored one out of date.
      self->Observable::willChangeValueForKey("imagePreview");
      ++self->picturedGeneration_;
      self->Observable::didChangeValueForKey("imagePreview");
    });
  }
  // The observation of the former printer ends outside the lock.
  change({"printer"}, [&] {
    printer_ = printer;
    // After the swap the local holds the former token, which is released when the method returns.
    // With a null printer the new token is empty, so nothing is observed any more.
    std::swap(printerProfileObservation_, profile);
  });
}

// ---------------------------------------------------------------------------------------------------
// Named values

template <class F>
void WENDRO_PrintPage::change(std::initializer_list<std::string_view> keys, F&& f) {
  // Observers are called without the lock, so they may read the page; f runs with it and must not
  // call an accessor that locks. For the keys printerModel and outputSize the order is: will
  // printerModel, will outputSize, the store, did outputSize, did printerModel.
  for (auto k : keys) willChangeValueForKey(k);
  {
    std::lock_guard g(mutex_);
    f();
  }
  for (auto it = std::rbegin(keys); it != std::rend(keys); ++it) didChangeValueForKey(*it);
}

Value::Dict WENDRO_PrintPage::properties() const {
  std::lock_guard g(mutex_);
  return properties_ ? *properties_ : Value::Dict{};
}

void WENDRO_PrintPage::setProperties(Value::Dict properties) {
  change({"properties"}, [&] { properties_ = std::move(properties); });
}

// Returns a copy, and a null value both for a missing key and for a page without a dictionary, so
// the typed getters need only one fallback.
Value WENDRO_PrintPage::propertyForKey(std::string_view key) const {
  std::lock_guard g(mutex_);
  if (!properties_) return Value();
  auto it = properties_->find(key);
  return it == properties_->end() ? Value() : it->second;
}

// Makes no announcement; the named setters below put theirs around this call. Storing null erases
// the key, which brings back the getter's default.
void WENDRO_PrintPage::setPropertyForKey(const Value& value, std::string_view key) {
  std::lock_guard g(mutex_);
  if (!properties_) properties_.emplace();
  if (value.isNull()) {
    auto it = properties_->find(key);
    if (it != properties_->end()) properties_->erase(it);
  } else {
    properties_->insert_or_assign(std::string(key), value);
  }
}

std::optional<zelo::Date> WENDRO_PrintPage::dateInit() const { return propertyForKey(kPropDateInit).asDate(); }
std::optional<zelo::Date> WENDRO_PrintPage::datePrintStart() const {
  return propertyForKey(kPropDatePrintStart).asDate();
}
std::optional<zelo::Date> WENDRO_PrintPage::datePrintComplete() const {
  return propertyForKey(kPropDatePrintComplete).asDate();
}

void WENDRO_PrintPage::setReason(const std::optional<std::string>& reason) {
  // change() cannot be used here: it would hold mutex_ while setPropertyForKey locks it again. The
  // announcements are made by hand around the call, as in the other setters of named values.
  willChangeValueForKey("reason");
  setPropertyForKey(reason ? Value(*reason) : Value(), kPropReason);
  didChangeValueForKey("reason");
}

std::string WENDRO_PrintPage::imageGravity() const {
  Value v = propertyForKey(kPropGravity);
  if (auto* s = v.asString()) return *s;
  // Aspect fill is the default for a missing or non-string value, so setImageGravity with none
  // returns the page to it.
  return kCAGravityResizeAspectFill;
}

void WENDRO_PrintPage::setImageGravity(const std::optional<std::string>& gravity) {
  willChangeValueForKey("imageGravity");
  setPropertyForKey(gravity ? Value(*gravity) : Value(), kPropGravity);
  didChangeValueForKey("imageGravity");
}

// A missing key means true, so a decoded page whose dictionary lacks the setting still rotates.
bool WENDRO_PrintPage::autoRotate() const { return propertyForKey(kPropAutoRotate).asBool().value_or(true); }

void WENDRO_PrintPage::setAutoRotate(bool b) {
  willChangeValueForKey("autoRotate");
  setPropertyForKey(Value(b), kPropAutoRotate);
  didChangeValueForKey("autoRotate");
}

bool WENDRO_PrintPage::applyImageFilters() const {
  // An explicit choice wins, even against the filters present; only without one does the page
  // follow whether it has filter lists. With one list and no stored key the answer is true, with a
  // stored false it is false. An outer list of empty lists counts as present.
  if (auto b = propertyForKey(kPropApplyImageFilters).asBool()) return *b;
  std::lock_guard g(mutex_);
  return imageFilters_ && !imageFilters_->empty();
}

void WENDRO_PrintPage::setApplyImageFilters(bool b) {
  willChangeValueForKey("applyImageFilters");
  setPropertyForKey(Value(b), kPropApplyImageFilters);
  didChangeValueForKey("applyImageFilters");
}

bool WENDRO_PrintPage::requiresIdealMedia() const {
  return propertyForKey(kPropRequiresIdealMedia).asBool().value_or(false);
}

void WENDRO_PrintPage::setRequiresIdealMedia(bool b) {
  willChangeValueForKey("requiresIdealMedia");
  setPropertyForKey(Value(b), kPropRequiresIdealMedia);
  didChangeValueForKey("requiresIdealMedia");
}

// ---------------------------------------------------------------------------------------------------
// Stored fields

void WENDRO_PrintPage::setSupportsDecurl(bool b) {
  // The flag is atomic, so it is read without the lock; change() is used for the announcements
  // around the store. The same holds for the other atomic fields below.
  change({"supportsDecurl"}, [&] { supportsDecurl_ = b; });
}
void WENDRO_PrintPage::setIsPrinting(bool b) {
  change({"isPrinting"}, [&] { isPrinting_ = b; });
}
void WENDRO_PrintPage::setDidUpdateImagePreview(bool b) {
  change({"didUpdateImagePreview"}, [&] { didUpdateImagePreview_ = b; });
}
void WENDRO_PrintPage::setDidUpdateImageThumbnail(bool b) {
  change({"didUpdateImageThumbnail"}, [&] { didUpdateImageThumbnail_ = b; });
}
void WENDRO_PrintPage::setColorManagement(int32_t v) {
  change({"colorManagement"}, [&] { colorManagement_ = v; });
}
void WENDRO_PrintPage::setPreviewItemIndex(int64_t i) {
  // previewItemURL is worked out from the index, so its observers have to be told as well.
  change({"previewItemIndex", "previewItemURL"}, [&] { previewItemIndex_ = i; });
}

std::optional<std::vector<Url>> WENDRO_PrintPage::fileURLs() const {
  std::lock_guard g(mutex_);
  return fileURLs_;
}
void WENDRO_PrintPage::setFileURLs(std::optional<std::vector<Url>> urls) {
  change({"fileURLs"}, [&] { fileURLs_ = std::move(urls); });
}

std::optional<std::vector<Url>> WENDRO_PrintPage::inputImages() const {
  std::lock_guard g(mutex_);
  return inputImages_;
}
void WENDRO_PrintPage::setInputImages(std::optional<std::vector<Url>> urls) {
  // The count and the current preview URL both come from this list and are announced with it.
  change({"inputImages", "previewItemsCount", "previewItemURL"}, [&] { inputImages_ = std::move(urls); });
}

std::optional<WENDRO_FilterLists> WENDRO_PrintPage::imageFilters() const {
  std::lock_guard g(mutex_);
  return imageFilters_;
}
void WENDRO_PrintPage::setImageFilters(std::optional<WENDRO_FilterLists> filters) {
  change({"imageFilters"}, [&] { imageFilters_ = std::move(filters); });
}

std::optional<Url> WENDRO_PrintPage::printerProfileICC() const {
  std::lock_guard g(mutex_);
  return printerProfileICC_;
}
void WENDRO_PrintPage::setPrinterProfileICC(std::optional<Url> url) {
  change({"printerProfileICC"}, [&] { printerProfileICC_ = std::move(url); });
}

std::optional<std::string> WENDRO_PrintPage::requiredModel() const {
  std::lock_guard g(mutex_);
  return requiredModel_;
}
void WENDRO_PrintPage::setRequiredModel(std::optional<std::string> model) {
  change({"requiredModel"}, [&] { requiredModel_ = std::move(model); });
}

std::optional<std::string> WENDRO_PrintPage::destinationLabel() const {
  std::lock_guard g(mutex_);
  return destinationLabel_;
}
void WENDRO_PrintPage::setDestinationLabel(std::optional<std::string> label) {
  change({"destinationLabel"}, [&] { destinationLabel_ = std::move(label); });
}

std::optional<std::string> WENDRO_PrintPage::destinationSerialNumber() const {
  std::lock_guard g(mutex_);
  return destinationSerialNumber_;
}
void WENDRO_PrintPage::setDestinationSerialNumber(std::optional<std::string> serial) {
  change({"destinationSerialNumber"}, [&] { destinationSerialNumber_ = std::move(serial); });
}

void WENDRO_PrintPage::setPrinterModel(uint64_t code) {
  // A family page's print size may follow the model it is written for.
  change({"printerModel", "outputSize"}, [&] { printerModel_ = code; });
}

std::optional<int64_t> WENDRO_PrintPage::printerQueuePosition() const {
  std::lock_guard g(mutex_);
  return printerQueuePosition_;
}
void WENDRO_PrintPage::setPrinterQueuePosition(std::optional<int64_t> position) {
  change({"printerQueuePosition"}, [&] { printerQueuePosition_ = position; });
}

std::optional<std::string> WENDRO_PrintPage::status() const {
  std::lock_guard g(mutex_);
  return status_;
}
void WENDRO_PrintPage::setStatus(std::optional<std::string> status) {
  change({"status"}, [&] { status_ = std::move(status); });
}

std::optional<zelo::Color> WENDRO_PrintPage::colorStatus() const {
  std::lock_guard g(mutex_);
  return colorStatus_;
}
void WENDRO_PrintPage::setColorStatus(std::optional<zelo::Color> color) {
  change({"colorStatus"}, [&] { colorStatus_ = color; });
}

void WENDRO_PrintPage::setCopies(int64_t copies) {
  change({"copies"}, [&] { copies_ = copies; });
}

WENDRO_PrintPage::StatusBlock WENDRO_PrintPage::statusBlock() const {
  std::lock_guard g(mutex_);
  // A copy is returned, so the caller can run the block without the page's lock and the block can
  // be replaced meanwhile.
  return statusBlock_;
}
void WENDRO_PrintPage::setStatusBlock(StatusBlock b) {
  std::lock_guard g(mutex_);
  statusBlock_ = std::move(b);
}

WENDRO_PrintPage::ResultBlock WENDRO_PrintPage::resultBlock() const {
  std::lock_guard g(mutex_);
  return resultBlock_;
}
void WENDRO_PrintPage::setResultBlock(ResultBlock b) {
  std::lock_guard g(mutex_);
  resultBlock_ = std::move(b);
}

std::optional<WENDRO_PageResult> WENDRO_PrintPage::tryOutcome(const WENDRO_USBPrinter* by) const {
  // The printer pointer serves only as an identity to compare and is not dereferenced, so a note
  // can outlive its printer.
  std::lock_guard g(mutex_);
  for (const auto& [who, result] : tryOutcomes_)
    if (who == by) return result;
  return std::nullopt;
}
bool WENDRO_PrintPage::noteTryOutcome(const WENDRO_USBPrinter* by, WENDRO_PageResult result) {
  std::lock_guard g(mutex_);
  // The first note is kept, and false tells the caller that its own was dropped. If a NotSent note
  // is followed by a Failed one from the same printer, the outcome remains NotSent.
  for (const auto& entry : tryOutcomes_)
    if (entry.first == by) return false;
  tryOutcomes_.emplace_back(by, std::move(result));
  return true;
}
void WENDRO_PrintPage::beginTry(const WENDRO_USBPrinter* by) {
  std::lock_guard g(mutex_);
  // Notes of other printers stay. Without this step the outcome of the previous try would block
  // the new one, since noteTryOutcome keeps the first note.
  std::erase_if(tryOutcomes_, [by](const auto& entry) { return entry.first == by; });
  startMayHaveBeenSent_ = false;
}
std::optional<std::string> WENDRO_PrintPage::startRefusal(const WENDRO_USBPrinter* by) const {
  auto result = tryOutcome(by);
  if (!result || result->outcome != WENDRO_PageOutcome::NotSent) return std::nullopt;
  // A refusal without an error gives an empty string, not none, so callers have to test whether a
  // value is present, not whether the text is empty.
  return result->error ? result->error->localizedDescription : std::string();
}

std::shared_ptr<dispatch::Group> WENDRO_PrintPage::groupPrint() {
  std::lock_guard g(mutex_);
  // Created on first use under the lock, so callers arriving together share one group and none
  // waits on a group that nobody else uses.
  if (!groupPrint_) groupPrint_ = std::make_shared<dispatch::Group>();
  return groupPrint_;
}

void WENDRO_PrintPage::setOutputResolution(zelo::Size dpi) {
  change({"outputResolution"}, [&] { outputResolution_ = dpi; });
}
void WENDRO_PrintPage::setOutputSize(zelo::Size pixels) {
  // The pixel counts are derived from this size, so they are announced with it.
  change({"outputSize", "pixelsWide", "pixelsHigh"}, [&] { outputSize_ = pixels; });
}

// ---------------------------------------------------------------------------------------------------
// Preview item

std::optional<Url> WENDRO_PrintPage::previewItemURL() const {
  std::lock_guard g(mutex_);
  if (!inputImages_ || inputImages_->empty()) return std::nullopt;
  // The cast turns a negative index into a very large one, so a single comparison covers both
  // ends. With three images, index 1 gives the second, while 3 and -1 both give the first.
  auto i = static_cast<uint64_t>(previewItemIndex_.load());
  return i < inputImages_->size() ? (*inputImages_)[i] : inputImages_->front();
}

int64_t WENDRO_PrintPage::previewItemsCount() const {
  std::lock_guard g(mutex_);
  return inputImages_ ? static_cast<int64_t>(inputImages_->size()) : 0;
}

void WENDRO_PrintPage::showPrintPanel() { Logger::setError("-[WENDRO_PrintPage showPrintPanel:]"); }

// ---------------------------------------------------------------------------------------------------
// The gravity converter

namespace WENDRO_GravityValueTransformer {

Value transformedValue(const Value& v) {
  // Only aspect fit becomes 1. Any other gravity, and a value that is no string, becomes 0, so a
  // third gravity comes back from the reverse conversion as aspect fill.
  auto* s = v.asString();
  return Value(s && *s == kCAGravityResizeAspect ? 1 : 0);
}

Value reverseTransformedValue(const Value& v) {
  bool fit = false;
  // Accepts a number or its text, as a control may deliver either. Text counts by its leading
  // integer, so "1" means fit, while "2", "abc" and a null value mean fill.
  if (auto i = v.asInt()) fit = *i == 1;
  else if (auto* s = v.asString()) fit = std::strtoll(s->c_str(), nullptr, 10) == 1;
  return Value(fit ? kCAGravityResizeAspect : kCAGravityResizeAspectFill);
}

}  // namespace WENDRO_GravityValueTransformer
