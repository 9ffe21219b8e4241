/*
 * Drives one USB printer from the moment it is claimed until it is retired, and keeps what is
 * known of it in a keyed property record. Initialisation stores the claimed interface and USB ids,
 * makes the I/O queue, tries a first open and sets up observers for the label map and the status
 * block. Setting a status block starts a timer on the I/O queue, whose ticks open the interface,
 * run the block and put the interface back as it was found. The getters for model, media, counters
 * and serial number read the record. One mutex guards the record and other shared members, while
 * change notices are sent outside it. Retirement stops the timer, cancels the gate and then drops
 * the USB objects on the I/O queue.
 */
#include "core/WENDRO_USBPrinter.h"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <utility>

#include "core/WENDRO_ApplicationServices.h"
#include "core/WENDRO_Resources.h"
#include "platform/base/Format.h"
#include "platform/settings/Settings.h"
#include "support/Logger.h"
#include "support/WENDRO_Extras_NSURL.h"
#include "support/WENDRO_Dispatch.h"

using zelo::Format;
using zelo::Value;

namespace {

// A record entry as text: strings as they are, numbers as their description.
std::optional<std::string> textOf(const Value& v) {
  if (auto* s = v.asString()) return *s;
  // Null means the record has no entry, so each caller can put its own fallback in place, such as
  // "" or "-".
  if (v.isNull()) return std::nullopt;
  return v.description();
}

// The platform's integer reading of an entry: numbers by value, texts by their leading integer.
int64_t integerOf(const Value& v) {
  if (auto i = v.asInt()) return *i;
  if (auto u = v.asUInt()) return static_cast<int64_t>(*u);
  // Text such as "350 prints" reads as 350, and text without a leading number reads as 0.
  if (auto* s = v.asString()) return std::strtoll(s->c_str(), nullptr, 10);
  return 0;
}

// Numbers by value and texts by parsing; anything else, null included, reads as 0, so a caller
// that must tell absence from zero has to test for null first, as HDT does.
double realOf(const Value& v) {
  if (auto d = v.asReal()) return *d;
  if (auto* s = v.asString()) return zelo::parseReal(s->c_str());
  return 0;
}

// Temperatures in the unit of the user's locale, as the platform's measurement formatter shows them.
std::string formatFahrenheit(double f) {
  // The first of the three variables that is set and not empty decides, so LC_ALL overrides
  // LC_MEASUREMENT, which overrides LANG.
  const char* loc = nullptr;
  for (const char* var : {"LC_ALL", "LC_MEASUREMENT", "LANG"})
    if (const char* v = std::getenv(var); v && *v) {
      loc = v;
      break;
    }
  // With no locale set the value stays in Fahrenheit. The prefix test takes "C" as well as longer
  // forms such as "C.UTF-8".
  std::string l = loc ? loc : "en_US";
  bool fahrenheit = l.rfind("C", 0) == 0 || l.rfind("POSIX", 0) == 0 || l.find("_US") != std::string::npos ||
                    l.find("_LR") != std::string::npos || l.find("_MM") != std::string::npos;
  // The input is in Fahrenheit: 100 under "de_DE" gives 68 * 5 / 9 = 37.78, which the next step
  // rounds to 37.8.
  double v = fahrenheit ? f : (f - 32) * 5 / 9;
  v = std::round(v * 10) / 10;
  return Format("%@°%s", v, fahrenheit ? "F" : "C");
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// The open gate

void WENDRO_OpenGate::enter() {
  // Marks the gate as taken without waiting for it: a caller that needs it free calls wait first.
  // After cancel this does nothing, so no one can enter a retired printer's gate.
  std::lock_guard g(m_);
  if (!cancelled_) entered_ = true;
}
bool WENDRO_OpenGate::isEntered() const {
  std::lock_guard g(m_);
  return entered_;
}
// False means the gate was not entered, so a second leave is harmless and the caller can tell that
// it released nothing.
bool WENDRO_OpenGate::leave() {
  std::lock_guard g(m_);
  if (!entered_) return false;
  entered_ = false;
  w_.notifyAll();
  return true;
}
// Final: no method of the gate clears cancelled_. It also drops the entry, so a later leave
// returns false, and wakes both wait and pause.
void WENDRO_OpenGate::cancel() {
  std::lock_guard g(m_);
  cancelled_ = true;
  entered_ = false;
  w_.notifyAll();
}
bool WENDRO_OpenGate::isCancelled() const {
  std::lock_guard g(m_);
  return cancelled_;
}
// Returns when the gate is free, cancelled or past the deadline, and doesn't say which; the caller
// has to look at isEntered and isCancelled afterwards.
void WENDRO_OpenGate::wait(std::optional<dispatch::TimePoint> deadline) {
  std::unique_lock lk(m_);
  w_.waitUntil(lk, [&] { return !entered_ || cancelled_; }, deadline);
}
// A sleep that cancel can cut short. The wake-up sent by leave doesn't end it, because the
// condition looks at cancelled_ alone.
void WENDRO_OpenGate::pause(double seconds) {
  std::unique_lock lk(m_);
  w_.waitUntil(lk, [&] { return cancelled_; }, dispatch::deadlineAfter(seconds));
}

// ---------------------------------------------------------------------------------------------------
// Construction

WENDRO_USBPrinter::WENDRO_USBPrinter() = default;
WENDRO_USBPrinter::~WENDRO_USBPrinter() = default;

// Claims the printer behind a registry object and starts it up. Zero is accepted and returns true
// with nothing set up: no queue, no timer, no observation. False means that no interface was
// claimed. The object must already be owned by a shared_ptr, since shared_from_this is used below.
bool WENDRO_USBPrinter::initWithIOKitObject(uint32_t iokitObject) {
  if (iokitObject == 0) return true;
  bool claimed = false;
  // The callback returns true to accept an interface and false to decline it. It writes to the
  // local claimed by reference, so it has to run before the call returns.
  infoForIOKitObjectClaimInterface(iokitObject, [&](const Value& info, const std::shared_ptr<usb::UsbInterface>& itf) {
    auto vendor = info.unsignedInteger("vendorID");
    auto product = info.unsignedInteger("productID");
    auto location = info.unsignedInteger("locationID");
    // The vendor and product ids are required, because the class is matched on them; a missing
    // location merely becomes 0.
    if (!vendor || !product) return false;
    // Built from the virtual className and supportedDevicesOfClass, so a subclass is matched
    // against its own device list.
    WENDRO_PrinterClass mine{className(), supportedDevicesOfClass(), {}};
    if (!mine.supports(static_cast<uint32_t>(*vendor), static_cast<uint32_t>(*product))) return false;
    {
      std::lock_guard g(mutex_);
      interface_ = itf;
      if (auto* d = info.asDict()) record_ = *d;
    }
    // The ids are set before the serial number is read, since the fallback serial and the USB keys
    // are built from them.
    idProduct_ = static_cast<uint16_t>(*product);
    idVendor_ = static_cast<uint16_t>(*vendor);
    locationID_ = static_cast<uint32_t>(location.value_or(0));
    claimed = true;
    if (!skipsSerialNumberFromUSB()) getUSBSerialNumberString();
    return true;
  });
  if (!claimed) return false;
  createdWith_ = iokitObject;

  {
    // The queue has to exist before openAtStartup, whose retry is scheduled on it and is dropped
    // without a queue.
    std::lock_guard g(mutex_);
    queuePrinterIO_ = WENDRO_Dispatch::dispatchQueueSerialWithDebugLabel(std::string("mei"));
  }
  setIokitObject(iokitObject);
  auto self = shared_from_this();
  openAtStartup();
  // The observation is in place before the family's getDeviceCustomInfo runs, so a status block
  // set there is noticed and starts the timer.
  establishUpdateTimer();
  getDeviceCustomInfo();
  // Held weakly: the observation lives as long as the printer, and must not keep it alive.
  std::weak_ptr<WENDRO_USBPrinter> weak = self;
  observationUpdateLabelMap_ = zelo::observe(zelo::Settings::standard(), kMapLabelToSerialNumber,
                                             [weak](const zelo::Change& c) {
                                               // Notices sent ahead of a change are skipped, as the
                                               // settings still hold the old map then.
                                               if (c.isPrior) return;
                                               if (auto p = weak.lock()) p->printerSerialNumberDidUpdate();
                                             });
  return true;
}

// Opens the interface, lets the family configure the printer, and restores the earlier state. A
// failed open schedules another call with again set to true, which makes a later success repeat
// getDeviceCustomInfo.
void WENDRO_USBPrinter::openAtStartup(bool again) {
  // Taken before the open, because afterwards it could no longer be told whether this call opened
  // the interface.
  const int32_t S = state();
  std::weak_ptr<WENDRO_USBPrinter> weak = weak_from_this();
  openInterface([weak, S, again](IOReturn result) {
    auto self = weak.lock();
    if (!self) return;
    if (result == kIOReturnSuccess) {
      self->configureAtStartup();
      // The family's sweep at plug-in found the interface closed: it reads what it could not then.
      if (again) self->getDeviceCustomInfo();
    }
    // An interface found in state 1 is left alone; from any other state it is closed again, after
    // configureAtStartup has used it.
    if (S != 1) self->closeInterface(nullptr);
    if (result == kIOReturnSuccess || self->isReleased()) return;
    // A printer that glitched or was held at plug-in has no status poll yet: it is opened again at the
    // poll's interval. Ends at the first open that succeeds, or when the printer leaves the registry.
    if (auto q = self->queuePrinterIO())
      q->asyncAfter(kStartupOpenRetryInterval, [weak] {
        // The printer may have been destroyed or retired during the interval, so both are checked
        // again before the next attempt.
        if (auto p = weak.lock(); p && !p->isReleased()) p->openAtStartup(true);
      });
  });
}

// ---------------------------------------------------------------------------------------------------
// Overridable operations: the base answers

std::optional<zelo::Data> WENDRO_USBPrinter::printerReply() { return std::nullopt; }

// The base cannot print: it logs an error and reports failure, so a family that prints has to
// override this.
bool WENDRO_USBPrinter::outputPage(const std::shared_ptr<WENDRO_PrintPage>&) {
  Logger::setError(Format("if you expected something useful to happen here then you probably need to set a "
                          "delegate that responds to \"%s\"",
                          "-[WENDRO_USBPrinter outputPage:]"));
  return false;
}

std::string WENDRO_USBPrinter::makeAndModel() const { return Format("%@ %@", manufacturer(), model()); }
int32_t WENDRO_USBPrinter::mediaMatchPrintScoreForPage(const std::shared_ptr<WENDRO_PrintPage>&) { return 256; }
std::vector<std::string> WENDRO_USBPrinter::printerStatusAcceptableForQueuing() const { return {"Idle", "Printing"}; }
bool WENDRO_USBPrinter::isPrinting() const { return false; }
bool WENDRO_USBPrinter::isAcceptingJobs() const { return false; }
std::set<uint64_t> WENDRO_USBPrinter::compatibleModels() const { return {}; }
std::string WENDRO_USBPrinter::printScoreReasonModelMismatch(const std::shared_ptr<WENDRO_PrintPage>&) {
  return "No compatible printer available";
}
// An override must bear being called twice: once during initialisation and again after a retried
// open succeeds.
void WENDRO_USBPrinter::getDeviceCustomInfo() {}
// Called with the interface open, which may be closed again as soon as this returns.
void WENDRO_USBPrinter::configureAtStartup() {}
bool WENDRO_USBPrinter::skipsSerialNumberFromUSB() const { return false; }
void WENDRO_USBPrinter::configurePrintPage(const std::shared_ptr<WENDRO_PrintPage>&) {}

// The picture's path comes from the "images" dictionary of the printer's entry, under "front".
// None is returned when any step of that lookup fails.
std::optional<std::string> WENDRO_USBPrinter::image() const {
  auto info = printerInfo();
  if (!info) return std::nullopt;
  const Value::Dict* images = info->dict("images");
  if (!images) return std::nullopt;
  auto it = images->find("front");
  if (it == images->end() || !it->second.isString()) return std::nullopt;
  // The entry holds the whole file name, extension included, hence the empty extension here.
  return WENDRO_Resources::pathForResource(*it->second.asString(), "");
}

std::optional<std::string> WENDRO_USBPrinter::usbISerialString() const {
  std::lock_guard g(mutex_);
  return usbISerialString_;
}
bool WENDRO_USBPrinter::hasHardwareCopies() const { return false; }
std::optional<WENDRO_USBPrinter::IndexSet> WENDRO_USBPrinter::multicutModes() const {
  std::lock_guard g(mutex_);
  return multicutModes_;
}
std::optional<WENDRO_USBPrinter::IndexSet> WENDRO_USBPrinter::overcoats() const {
  std::lock_guard g(mutex_);
  return overcoats_;
}
std::optional<WENDRO_USBPrinter::IndexSet> WENDRO_USBPrinter::printQualities() const {
  std::lock_guard g(mutex_);
  return printQualities_;
}
WENDRO_SupportedDevices WENDRO_USBPrinter::supportedDevicesOfClass() const { return baseClass()->supportedDevices; }
std::string WENDRO_USBPrinter::className() const { return "WENDRO_USBPrinter"; }
// A subclass that overrides className must answer to that name here too; otherwise isEqual finds
// no two separate objects of it equal.
bool WENDRO_USBPrinter::isKindOfClass(const std::string& name) const { return name == "WENDRO_USBPrinter"; }

// ---------------------------------------------------------------------------------------------------
// The property record

Value::Dict WENDRO_USBPrinter::deviceInfoDict() const {
  std::lock_guard g(mutex_);
  return record_;
}

// Replaces the whole record without change notices, and without the label update or idle count
// that setObjectForKeyedSubscript performs for single keys.
void WENDRO_USBPrinter::setDeviceInfoDict(Value::Dict record) {
  std::lock_guard g(mutex_);
  record_ = std::move(record);
}

// A missing key reads as a null Value, the same value that erases a key when it is set.
Value WENDRO_USBPrinter::objectForKeyedSubscript(const std::string& key) const {
  std::lock_guard g(mutex_);
  auto it = record_.find(key);
  return it == record_.end() ? Value() : it->second;
}

void WENDRO_USBPrinter::setObjectForKeyedSubscript(const Value& value, const std::string& key) {
  // An equal value sends no notices, but null always passes, even when the key is already absent.
  if (value.isNull() || value != objectForKeyedSubscript(key)) {
    // Both notices are sent with the lock released, because observers may read the record back
    // through getters that take it.
    willChangeValueForKey(key);
    {
      std::lock_guard g(mutex_);
      if (value.isNull()) record_.erase(key);
      else record_[key] = value;
    }
    didChangeValueForKey(key);
    // Runs after the new serial is stored, since the labels are looked up by the serial that the
    // record then holds.
    if (key == WENDRO_PrinterSerialNumber) printerSerialNumberDidUpdate();
  }
  // An unchanged answer counts too: a count read again while idle is a count read while idle.
  if (key == WENDRO_PrinterStatus || key == WENDRO_PrinterMediaQty) noteIdleCount(key);
}

std::string WENDRO_USBPrinter::manufacturer() const {
  return textOf(objectForKeyedSubscript(WENDRO_PrinterManufacturer)).value_or("");
}
std::string WENDRO_USBPrinter::model() const { return textOf(objectForKeyedSubscript(WENDRO_PrinterModel)).value_or(""); }
std::string WENDRO_USBPrinter::mediaName() const {
  return textOf(objectForKeyedSubscript(WENDRO_PrinterMediaName)).value_or("");
}
std::string WENDRO_USBPrinter::mediaType() const {
  return textOf(objectForKeyedSubscript(WENDRO_PrinterMediaType)).value_or("");
}
std::string WENDRO_USBPrinter::mediaClass() const {
  return textOf(objectForKeyedSubscript(WENDRO_PrinterMediaClass)).value_or("");
}
// An unknown quantity shows as "-", whereas mediaCount reads the same missing entry as 0.
std::string WENDRO_USBPrinter::mediaQuantity() const {
  return textOf(objectForKeyedSubscript(WENDRO_PrinterMediaQty)).value_or("-");
}
int32_t WENDRO_USBPrinter::mediaCount() const {
  return static_cast<int32_t>(integerOf(objectForKeyedSubscript(WENDRO_PrinterMediaQty)));
}
std::optional<std::string> WENDRO_USBPrinter::firmwareVersion() const {
  return textOf(objectForKeyedSubscript(WENDRO_PrinterFirmwareVersion));
}
std::optional<std::string> WENDRO_USBPrinter::lifetimeCounter() const {
  return textOf(objectForKeyedSubscript(WENDRO_PrinterCounterLifetime));
}
std::optional<std::string> WENDRO_USBPrinter::printerStatus() const {
  return textOf(objectForKeyedSubscript(WENDRO_PrinterStatus));
}
int64_t WENDRO_USBPrinter::counterP() const { return integerOf(objectForKeyedSubscript(WENDRO_PrinterCounterP)); }
int64_t WENDRO_USBPrinter::counterB() const { return integerOf(objectForKeyedSubscript(WENDRO_PrinterCounterB)); }
int64_t WENDRO_USBPrinter::currentPageCount() const {
  return integerOf(objectForKeyedSubscript(WENDRO_PrinterCounterCurrentPage));
}

std::optional<std::string> WENDRO_USBPrinter::HDT() const {
  Value v = objectForKeyedSubscript(WENDRO_PrinterSensorTemperatureHead);
  // Without this test a missing reading would count as 0 °F and show as about -17.8 °C.
  if (v.isNull()) return std::nullopt;
  return formatFahrenheit(realOf(v));
}

void WENDRO_USBPrinter::setPrinterStatus(const std::string& status) {
  // The block captures the status by reference, which relies on the call waiting until it has run.
  // Observers of the record are therefore notified on the main queue before the caller goes on.
  auto self = shared_from_this();
  WENDRO_Dispatch::performSyncOnMainQueue([&] { self->setObjectForKeyedSubscript(Value(status), WENDRO_PrinterStatus); });
}

// ---------------------------------------------------------------------------------------------------
// Identity and descriptions

std::string WENDRO_USBPrinter::keyUSBdevice() const { return Format("%.4X%.4X%.8X", idVendor_, idProduct_, locationID_); }
// Vendor 0x06D3, product 0x3B60 and serial "A12" give "06D33B60A12".
std::string WENDRO_USBPrinter::keyUSBSerial() const {
  return Format("%.4X%.4X%@", idVendor_, idProduct_, printerSerialNumber());
}
std::string WENDRO_USBPrinter::idLocation() const { return Format("%x", locationID_); }
std::string WENDRO_USBPrinter::keyLastStartDate() const { return printerSerialNumber() + "-lastStartDate"; }

// Never empty for want of a serial: without one in the record, the key of vendor, product and
// location stands in. That key changes when the printer moves to another port.
std::string WENDRO_USBPrinter::printerSerialNumber() const {
  if (auto s = textOf(objectForKeyedSubscript(WENDRO_PrinterSerialNumber))) return *s;
  return keyUSBdevice();
}

std::string WENDRO_USBPrinter::description() const { return Format("%@ (%@ media)", makeAndModel(), mediaName()); }
std::string WENDRO_USBPrinter::debugDescription() const { return Format("%@ %@ ", printerSerialNumber(), model()); }
std::string WENDRO_USBPrinter::descriptionUTF8() const {
  // The record's getters answer "" rather than nothing, so the USB texts are fall-backs in name only.
  return Format("%@ %@ %@", manufacturer(), model(), printerSerialNumber());
}

std::string WENDRO_USBPrinter::destinationLabelsString() const {
  std::string out;
  for (auto& l : destinationLabels()) {
    if (!out.empty()) out += ", ";
    out += l;
  }
  return out;
}

// Rebuilds the labels from the saved map of label to serial. With Front and Back mapped to "A1"
// and Side to "B2", a printer with serial "A1" gets Front and Back. It runs when the map changes
// and when the record's serial changes.
void WENDRO_USBPrinter::printerSerialNumberDidUpdate() {
  const std::string serial = printerSerialNumber();
  std::vector<std::string> labels;
  for (auto& [label, value] : zelo::Settings::standard().dictionaryForKey(kMapLabelToSerialNumber))
    if (textOf(value) == serial) labels.push_back(label);
  setDestinationLabels(std::move(labels));
}

// Separate objects are equal when class, vendor, product and USB serial agree. If either lacks a
// USB serial they are unequal, so two identical models without serials are not taken for one
// printer.
bool WENDRO_USBPrinter::isEqual(const WENDRO_USBPrinter& other) const {
  if (&other == this) return true;
  if (!other.isKindOfClass(className())) return false;
  if (other.idVendor_ != idVendor_ || other.idProduct_ != idProduct_) return false;
  auto a = serialNumberUSB(), b = other.serialNumberUSB();
  return a && b && *a == *b;
}

size_t WENDRO_USBPrinter::hash() const {
  auto s = serialNumberUSB();
  size_t h = s ? std::hash<std::string>()(*s) : 0;
  // Uses the same fields as isEqual, so equal printers hash alike. For 0x06D3 and 0x3B60 the
  // second part is 0x6D30 | 0x3B60 = 0x7F70.
  return h ^ ((static_cast<size_t>(idVendor_) << 4) | idProduct_);
}

bool WENDRO_USBPrinter::requiresSerialNumberFromUSB() const { return idVendor_ == 0x06D3 && idProduct_ == 0x3B60; }

// ---------------------------------------------------------------------------------------------------
// Page counter, colour profile

void WENDRO_USBPrinter::incrementPageCount(std::optional<int64_t> n) {
  // Adds n, or 1 when it is absent: a count of 4 with n = 3 becomes 7.
  auto self = shared_from_this();
  WENDRO_Dispatch::performSyncOnMainQueue([&] {
    self->willChangeValueForKey("currentPageCount");
    // The lock covers the read and the write separately, so it is the main queue that keeps two
    // increments from both starting at the same count.
    int64_t next = self->currentPageCount() + n.value_or(1);
    {
      std::lock_guard g(self->mutex_);
      // Written straight into the record, so observers hear of "currentPageCount" and the notices
      // of setObjectForKeyedSubscript are not sent.
      self->record_[WENDRO_PrinterCounterCurrentPage] = Value(next);
    }
    self->didChangeValueForKey("currentPageCount");
  });
}

void WENDRO_USBPrinter::resetPageCount() {
  auto self = shared_from_this();
  WENDRO_Dispatch::performSyncOnMainQueue([&] {
    self->willChangeValueForKey("currentPageCount");
    // A count in progress goes back to 1 rather than 0; a count of zero, or one not yet recorded,
    // becomes 0.
    int64_t next = self->currentPageCount() != 0 ? 1 : 0;
    {
      std::lock_guard g(self->mutex_);
      self->record_[WENDRO_PrinterCounterCurrentPage] = Value(next);
    }
    self->didChangeValueForKey("currentPageCount");
  });
}

std::optional<Value> WENDRO_USBPrinter::printerInfo() const {
  // The list is read from disk on each call, so callers that need several entries should keep the
  // result.
  auto path = WENDRO_Resources::pathForResource("PrinterInfo", "plist");
  if (!path) return std::nullopt;
  auto list = zelo::readPlistFile(*path);
  if (!list) return std::nullopt;
  // Entries are keyed by product id in upper-case hex with at least two digits: 0x3B60 looks up
  // "0x3B60", and 5 looks up "0x05".
  const Value* entry = list->find(Format("0x%.2X", idProduct_));
  if (!entry || !entry->isDict()) return std::nullopt;
  return *entry;
}

namespace {
// None means that the file could not be opened; an empty file gives empty data, which is why the
// operator's profile is also tested for emptiness.
std::optional<zelo::Data> contentsOf(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  return zelo::Data(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}
}  // namespace

std::optional<zelo::Data> WENDRO_USBPrinter::dataICCProfile() const {
  // The operator's choice first, while its file is there and holds something.
  if (auto chosen = urlICCProfile()) {
    // A choice that is no file URL, is of the wrong type, or can't be read falls through to the
    // profile named for the model.
    auto url = zelo::Url::withString(*chosen);
    if (url && url->isFileURL() && WENDRO_Extras_NSURL::conformsToUTType(*url, "public.data"))
      if (auto data = contentsOf(url->path()); data && !data->empty()) return data;
  }
  auto info = printerInfo();
  if (!info) return std::nullopt;
  const Value* profile = info->find(WENDRO_PrinterICCProfile);
  if (!profile) return std::nullopt;
  std::optional<std::string> name;
  // The entry is either one name for every medium or a dictionary keyed by media class. With
  // {"Glossy": "gl2"} and the class "Glossy", "gl2.icc" is tried first and then "gl2.icm".
  if (auto* s = profile->asString()) name = *s;
  else if (profile->isDict()) name = profile->string(mediaClass());
  if (!name) return std::nullopt;
  auto path = WENDRO_Resources::pathForResource(*name, "icc");
  if (!path) path = WENDRO_Resources::pathForResource(*name, "icm");
  if (!path) return std::nullopt;
  return contentsOf(*path);
}

// Follows printerSerialNumber, so a choice saved while the serial is unknown is kept under the
// location-based key.
std::string WENDRO_USBPrinter::keyURLICCProfile() const { return printerSerialNumber() + "-urlICCProfile"; }

// The value held in memory wins over the saved one. The lock is released before the settings are
// read, because building the key reads the record, which takes the same lock.
std::optional<std::string> WENDRO_USBPrinter::urlICCProfile() const {
  {
    std::lock_guard g(mutex_);
    if (urlICCProfile_) return urlICCProfile_;
  }
  std::string kept = zelo::Settings::standard().stringForKey(keyURLICCProfile());
  if (kept.empty()) return std::nullopt;
  return kept;
}

void WENDRO_USBPrinter::setUrlICCProfile(std::optional<std::string> url) {
  // An empty text counts as no choice, so the getter never has to tell the two apart.
  if (url && url->empty()) url.reset();
  willChangeValueForKey("urlICCProfile");
  {
    std::lock_guard g(mutex_);
    urlICCProfile_ = url;
  }
  // Saved before the closing notice, so an observer finds memory and settings in agreement.
  zelo::Settings::standard().setValue(url ? Value(*url) : Value(), keyURLICCProfile());
  didChangeValueForKey("urlICCProfile");
}

// ---------------------------------------------------------------------------------------------------
// Status poll and retirement

namespace {
constexpr const char* kTickName = "__38-[WENDRO_USBPrinter establishUpdateTimer]_block_invoke_2";
constexpr const char* kObserverName = "__38-[WENDRO_USBPrinter establishUpdateTimer]_block_invoke";

// One poll, run on the printer's I/O queue. The weak pointer keeps a running timer from holding
// the printer alive.
void statusTick(const std::weak_ptr<WENDRO_USBPrinter>& weak) {
  auto self = weak.lock();
  Logger::setVerbose(Format("%s,%@", kTickName, self ? self->description() : std::string("(null)")));
  if (!self || !self->interface()) {
    Logger::setError(Format("%s NO interface 1", kObserverName));
    return;
  }
  // As in openAtStartup, the state before the open decides whether the poll closes the interface
  // when it is done.
  const int32_t S = self->state();
  self->openInterface([weak, S](IOReturn result) {
    auto p = weak.lock();
    if (!p) return;
    if (result == kIOReturnSuccess) {
      if (auto block = p->printerStatusUpdateBlock()) {
        // Quiet on this queue only: the operator's level stays as it is for every other queue.
        Logger::QuietScope quiet;
        block();
      }
    }
    // Comes after the block, which needs the interface open, and also runs when the open failed.
    if (S != 1) p->closeInterface(nullptr);
  });
}
}  // namespace

// Starts no timer itself: it watches printerStatusUpdateBlock and makes a timer each time a block
// is set.
void WENDRO_USBPrinter::establishUpdateTimer() {
  std::weak_ptr<WENDRO_USBPrinter> weak = weak_from_this();
  observationUpdateTimerBlock_ = zelo::observe(*this, "printerStatusUpdateBlock", [weak](const zelo::Change& c) {
    if (c.isPrior) return;
    auto self = weak.lock();
    // Clearing the block leaves an existing timer running; its ticks then find no block to call.
    if (!self || !self->printerStatusUpdateBlock()) return;
    // An unset interval means 5 seconds, and so does a negative one or one between 0 and 1: 0.5
    // gives 5, while 2 gives 2.
    double interval = 5;
    if (auto i = self->printerStatusUpdateInterval()) {
      if (*i >= 1) interval = *i;
      else if (*i == 0) interval = 0;  // a single poll
    }
    auto q = self->queuePrinterIO();
    if (!q) return;
    // The setter cancels the timer that was there, so setting a new block does not double the
    // polling.
    self->setTimerStatusUpdate(dispatch::TimerSource::make(q, 0, interval, [weak] { statusTick(weak); }));
  });
}

void WENDRO_USBPrinter::prepareForRelease() {
  // The timer goes first so that no further polls are scheduled, then the observation, so that a
  // block set later cannot start another timer.
  if (auto t = timerStatusUpdate(); t && !t->isCancelled()) {
    t->cancel();
    setTimerStatusUpdate(nullptr);
  }
  observationUpdateTimerBlock_.invalidate();
  // An open loop waiting for another application's close ends now; the I/O queue would otherwise
  // stay blocked and never run the release below.
  released_ = true;
  gate_.cancel();
  // The strong reference keeps the printer alive until the queued release has run.
  auto self = shared_from_this();
  auto release = [self] {
    self->setInterfaceInterface(nullptr);
    self->setDeviceInterface(nullptr);
    self->setIokitObject(0);
  };
  // Queued behind I/O work already waiting, so the USB objects are not taken away in the middle of
  // it. A printer that never got a queue is released at once.
  if (auto q = queuePrinterIO()) q->async(release);
  else release();
}

// ---------------------------------------------------------------------------------------------------
// Plain accessors

std::shared_ptr<usb::UsbInterface> WENDRO_USBPrinter::interface() const {
  // The caller gets its own shared pointer, so the interface object outlives a replacement of the
  // member for as long as the caller uses it.
  std::lock_guard g(mutex_);
  return interface_;
}
std::shared_ptr<usb::UsbDevice> WENDRO_USBPrinter::device() const {
  std::lock_guard g(mutex_);
  return device_;
}
dispatch::QueuePtr WENDRO_USBPrinter::queuePrinterIO() const {
  std::lock_guard g(mutex_);
  return queuePrinterIO_;
}
std::string WENDRO_USBPrinter::status() const {
  std::lock_guard g(mutex_);
  return status_;
}
// A text of its own, apart from the record's printer status, which setPrinterStatus writes.
void WENDRO_USBPrinter::setStatus(const std::string& s) {
  willChangeValueForKey("status");
  {
    std::lock_guard g(mutex_);
    status_ = s;
  }
  didChangeValueForKey("status");
}
std::vector<std::string> WENDRO_USBPrinter::destinationLabels() const {
  std::lock_guard g(mutex_);
  return destinationLabels_;
}
void WENDRO_USBPrinter::setDestinationLabels(std::vector<std::string> labels) {
  willChangeValueForKey("destinationLabels");
  // The joined string is computed from the labels and has no setter, so its observers have to be
  // told here.
  willChangeValueForKey("destinationLabelsString");
  {
    std::lock_guard g(mutex_);
    destinationLabels_ = std::move(labels);
  }
  didChangeValueForKey("destinationLabelsString");
  didChangeValueForKey("destinationLabels");
}
std::optional<std::string> WENDRO_USBPrinter::serialNumberUSB() const {
  std::lock_guard g(mutex_);
  return serialNumberUSB_;
}
// isEqual and hash rest on this value, so changing it while the printer sits in a hashed container
// would make it impossible to find there.
void WENDRO_USBPrinter::setSerialNumberUSB(std::optional<std::string> s) {
  std::lock_guard g(mutex_);
  serialNumberUSB_ = std::move(s);
}
std::optional<std::string> WENDRO_USBPrinter::vendorUSB() const {
  std::lock_guard g(mutex_);
  return vendorUSB_;
}
void WENDRO_USBPrinter::setVendorUSB(std::optional<std::string> s) {
  std::lock_guard g(mutex_);
  vendorUSB_ = std::move(s);
}
std::optional<std::string> WENDRO_USBPrinter::productUSB() const {
  std::lock_guard g(mutex_);
  return productUSB_;
}
void WENDRO_USBPrinter::setProductUSB(std::optional<std::string> s) {
  std::lock_guard g(mutex_);
  productUSB_ = std::move(s);
}
WENDRO_USBPrinter::PrinterBlock WENDRO_USBPrinter::configurationUpdated() const {
  std::lock_guard g(mutex_);
  return configurationUpdated_;
}
void WENDRO_USBPrinter::setConfigurationUpdated(PrinterBlock b) {
  std::lock_guard g(mutex_);
  configurationUpdated_ = std::move(b);
}
WENDRO_USBPrinter::Block WENDRO_USBPrinter::didSetSerialNumber() const {
  std::lock_guard g(mutex_);
  return didSetSerialNumber_;
}
void WENDRO_USBPrinter::setDidSetSerialNumber(Block b) {
  std::lock_guard g(mutex_);
  didSetSerialNumber_ = std::move(b);
}
std::optional<double> WENDRO_USBPrinter::printerStatusUpdateInterval() const {
  std::lock_guard g(mutex_);
  return printerStatusUpdateInterval_;
}
// Sends no notice, and the timer reads the interval when a block is set. Set it before the block,
// or set the block again for a new interval to take effect.
void WENDRO_USBPrinter::setPrinterStatusUpdateInterval(std::optional<double> seconds) {
  std::lock_guard g(mutex_);
  printerStatusUpdateInterval_ = seconds;
}
WENDRO_USBPrinter::Block WENDRO_USBPrinter::printerStatusUpdateBlock() const {
  // Handed out as a copy, so statusTick calls it without holding the lock and the block may itself
  // use the locking accessors.
  std::lock_guard g(mutex_);
  return printerStatusUpdateBlock_;
}
void WENDRO_USBPrinter::setPrinterStatusUpdateBlock(Block b) {
  willChangeValueForKey("printerStatusUpdateBlock");
  {
    std::lock_guard g(mutex_);
    printerStatusUpdateBlock_ = std::move(b);
  }
  didChangeValueForKey("printerStatusUpdateBlock");
}
std::shared_ptr<dispatch::TimerSource> WENDRO_USBPrinter::timerStatusUpdate() const {
  std::lock_guard g(mutex_);
  return timerStatusUpdate_;
}
void WENDRO_USBPrinter::setTimerStatusUpdate(std::shared_ptr<dispatch::TimerSource> t) {
  // The old timer is swapped out under the lock and cancelled outside it. Passing null stops
  // polling, and passing the current timer again leaves it running.
  std::shared_ptr<dispatch::TimerSource> old;
  {
    std::lock_guard g(mutex_);
    old = std::exchange(timerStatusUpdate_, std::move(t));
  }
  // A replaced timer would poll on beside the new one.
  if (old && old != timerStatusUpdate()) old->cancel();
}
std::optional<std::set<uint16_t>> WENDRO_USBPrinter::langIDs() const {
  std::lock_guard g(mutex_);
  return langIDs_;
}
void WENDRO_USBPrinter::setLangIDs(std::optional<std::set<uint16_t>> ids) {
  std::lock_guard g(mutex_);
  langIDs_ = std::move(ids);
}
