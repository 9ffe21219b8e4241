// The class side of the printer: driver classes by name, discovery of printer-class interfaces, the
// registry of live printers, re-enumeration and the dump of an interface no printer held.
#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#include "core/WENDRO_ApplicationServices.h"
#include "core/WENDRO_USBPrinter.h"
#include "core/WENDRO_USBPrinterFiles.h"
#include "platform/base/Format.h"
#include "platform/settings/Settings.h"
#include "support/Logger.h"
#include "support/WENDRO_Dispatch.h"

using zelo::Format;
using zelo::Value;

// A product counts only under its own vendor: an ID listed for another vendor does not match, and
// an unlisted vendor gives false.
bool WENDRO_PrinterClass::supports(uint32_t vendor, uint32_t product) const {
  auto it = supportedDevices.find(vendor);
  return it != supportedDevices.end() && std::find(it->second.begin(), it->second.end(), product) != it->second.end();
}

// ---------------------------------------------------------------------------------------------------
// Driver classes: only those a family has registered. An interface whose identifiers no registered
// driver holds is left alone (its kernel driver stays bound) and dropped.

namespace {

// Guards the map that classes() returns. The map is allocated once and never freed, so it outlives
// static destruction.
std::mutex gClassMutex;
std::map<std::string, std::shared_ptr<const WENDRO_PrinterClass>>& classes() {
  static auto* m = new std::map<std::string, std::shared_ptr<const WENDRO_PrinterClass>>();
  return *m;
}

// The order matters: classForServiceProperties takes the first of these that is registered and
// supports the device. A name nobody registered is skipped.
const char* const kCandidateClasses[] = {"WENDRO_USBPrinterDNP", "WENDRO_USBPrinterMitsu1", "WENDRO_USBPrinterMitsu90"};

}  // namespace

// Registering a name again replaces its entry. Holders of the earlier class keep it alive through
// their shared pointer.
void WENDRO_USBPrinter::registerPrinterClass(WENDRO_PrinterClass cls) {
  auto& m = classes();
  std::lock_guard g(gClassMutex);
  // Copied before the move below: an assignment evaluates its right side first, so m[cls.name]
  // would read a string already moved from.
  std::string name = cls.name;
  m[name] = std::make_shared<const WENDRO_PrinterClass>(std::move(cls));
}

std::shared_ptr<const WENDRO_PrinterClass> WENDRO_USBPrinter::printerClassNamed(const std::string& name) {
  auto& m = classes();
  std::lock_guard g(gClassMutex);
  auto it = m.find(name);
  return it == m.end() ? nullptr : it->second;
}

// The fallback class. It is built once and kept out of the map, so printerClassNamed does not find
// it by this route.
std::shared_ptr<const WENDRO_PrinterClass> WENDRO_USBPrinter::baseClass() {
  static const auto base = [] {
    auto cls = std::make_shared<WENDRO_PrinterClass>();
    cls->name = "WENDRO_USBPrinter";
    cls->initWithIOKitObject = [](uint32_t iokitObject) {
      return makeWithIOKitObject<WENDRO_USBPrinter>(iokitObject);
    };
    return std::shared_ptr<const WENDRO_PrinterClass>(cls);
  }();
  return base;
}

// Never returns null: absent properties, a missing identifier or a pair no candidate supports all
// end at baseClass().
std::shared_ptr<const WENDRO_PrinterClass> WENDRO_USBPrinter::classForServiceProperties(const Value* properties) {
  std::optional<uint64_t> vendor, product;
  if (properties) {
    vendor = properties->unsignedInteger("idVendor");
    product = properties->unsignedInteger("idProduct");
  }
  if (vendor && product) {
    for (const char* name : kCandidateClasses) {
      auto cls = printerClassNamed(name);
      if (cls && cls->supports(static_cast<uint32_t>(*vendor), static_cast<uint32_t>(*product))) return cls;
    }
  }
  return baseClass();
}

// Reads the keys that infoForIOKitObjectClaimInterface writes ("vendorID", "productID"), not the
// "idVendor" and "idProduct" of the service properties.
bool WENDRO_USBPrinter::matchedOurProductList(const WENDRO_PrinterClass& cls, const Value& info) {
  auto vendor = info.unsignedInteger("vendorID");
  auto product = info.unsignedInteger("productID");
  return vendor && product && cls.supports(static_cast<uint32_t>(*vendor), static_cast<uint32_t>(*product));
}

// Two independent sets: a vendor from one and a product from the other need not form a pair that a
// driver supports. supports() decides on pairs.
WENDRO_USBPrinter::IndexSet WENDRO_USBPrinter::supportedVendorIDs() { return {0x1343, 0x1452}; }
WENDRO_USBPrinter::IndexSet WENDRO_USBPrinter::supportedProductIDs() { return {3, 4, 5, 8, 0x8B01, 0x9001, 0x9201}; }

// ---------------------------------------------------------------------------------------------------
// The registry

namespace {

std::mutex gListMutex;
std::vector<WENDRO_USBPrinterPtr>& printerList() {
  static auto* l = new std::vector<WENDRO_USBPrinterPtr>();
  return *l;
}

// Changes of the list: on the main queue, announced on the class.
void changePrinterList(const std::function<void(std::vector<WENDRO_USBPrinterPtr>&)>& change) {
  WENDRO_Dispatch::performSyncOnMainQueue([&] {
    auto& cls = WENDRO_USBPrinter::classObservable();
    cls.willChangeValueForKey("printers");
    {
      // Held for the change alone. The notices go out with it released, because an observer that
      // calls printers() takes this same non-recursive mutex.
      std::lock_guard g(gListMutex);
      change(printerList());
    }
    cls.didChangeValueForKey("printers");
  });
}

void removeFromList(const WENDRO_USBPrinterPtr& p) {
  // Compares pointers, not identifiers. A printer no longer listed leaves the list as it is,
  // though the change is still announced.
  changePrinterList([&](std::vector<WENDRO_USBPrinterPtr>& list) { list.erase(std::remove(list.begin(), list.end(), p), list.end()); });
}

void getPrintingDevices() {
  // Installed before start(), so that messages from the start itself reach the log.
  usb::setLogHandler([](const std::string& text) { Logger::setError(text); });
  auto backend = usb::sharedBackend();
  if (!backend->start(WENDRO_USBPrinter::notificationQueue(), &WENDRO_USBPrinter::addedIOKitObject,
                      &WENDRO_USBPrinter::removedIOKitObject))
    Logger::setError("failed to get a libusb context");
}

}  // namespace

namespace {
std::atomic<bool> gDiscoveryHeld{false};
// Overrides the setting while true: pausedNow() then reports a pause whatever the settings store
// says.
std::atomic<bool> gPauseHeld{false};

bool pausedNow() { return gPauseHeld || zelo::Settings::standard().boolForKey(kAllPrintersSuspended); }

// The pause is the setting's: every printer follows it, whoever changed it (the window's toggle, another
// program writing the settings file), not only at discovery. On the main queue, where the list changes.
void followPauseSetting() {
  const bool paused = pausedNow();
  // Only printers that differ are touched. setSuspended is not idempotent in effect: each call
  // announces a change, and then abandons queued pages or prompts the dispatcher again.
  for (auto& p : WENDRO_USBPrinter::printers())
    if (p->suspended() != paused) p->setSuspended(paused);
}

void observePauseSetting() {
  // Kept for the process: the process-wide store lives as long.
  static auto* token = new zelo::ObservationToken(
      zelo::observe(zelo::Settings::standard(), kAllPrintersSuspended, [](const zelo::Change& c) {
        if (c.isPrior) return;
        // Off the main queue the update is posted, so the thread that changed the setting does not
        // wait for the printers.
        if (WENDRO_Dispatch::isMainQueue()) followPauseSetting();
        else WENDRO_Dispatch::performAsyncOnMainQueue(followPauseSetting);
      }));
  (void)token;
}
}  // namespace

void WENDRO_USBPrinter::initialize() {
  // Tested before call_once: a held call must not use up the flag, or startDiscovery could no
  // longer start anything.
  if (gDiscoveryHeld) return;
  static std::once_flag once;
  std::call_once(once, [] {
    observePauseSetting();
    // Runs on a global queue, so neither the caller nor call_once waits for the backend to start.
    WENDRO_Dispatch::performAsyncGlobal(getPrintingDevices);
  });
}

void WENDRO_USBPrinter::holdDiscoveryUntilStarted() { gDiscoveryHeld = true; }

void WENDRO_USBPrinter::holdAllSuspended(bool held) {
  // Set before the listed printers are suspended, so that one being added meanwhile reads the
  // pause from pausedNow(). Passing false clears only this flag: printers already suspended stay
  // so until something calls setSuspended(false).
  gPauseHeld = held;
  if (!held) return;
  WENDRO_Dispatch::performSyncOnMainQueue([] {
    for (auto& p : printers()) p->setSuspended(true);
  });
}

void WENDRO_USBPrinter::startDiscovery() {
  gDiscoveryHeld = false;
  initialize();
}

// Asking for the observable or for printers() is enough to start discovery, unless it is held.
zelo::Observable& WENDRO_USBPrinter::classObservable() {
  static auto* o = new zelo::Observable();
  initialize();
  return *o;
}

std::vector<WENDRO_USBPrinterPtr> WENDRO_USBPrinter::printers() {
  initialize();
  std::lock_guard g(gListMutex);
  // A copy, so callers can loop over it while the list changes, as removedIOKitObject does when it
  // removes the printer it is visiting.
  return printerList();
}

void WENDRO_USBPrinter::addedIOKitObject(uint32_t iokitObject) {
  Logger::setDebug("A USB device we are tracking was added ... checking for matching device");
  std::optional<Value> props = getUsbDeviceProperties(iokitObject);
  auto cls = classForServiceProperties(props ? &*props : nullptr);
  // A class without an initializer, or one that returns null, drops the interface here, before
  // anything is listed or announced.
  WENDRO_USBPrinterPtr printer = cls->initWithIOKitObject ? cls->initWithIOKitObject(iokitObject) : nullptr;
  if (!printer) return;
  // Suspension and callback are set before the printer is listed, so observers of "printers" find
  // it ready.
  printer->setSuspended(pausedNow());
  printer->setConfigurationUpdated([](const WENDRO_USBPrinterPtr& p) {
    if (auto delegate = WENDRO_applicationDelegate()) delegate->printerConfigurationUpdated(p);
  });
  // Listing and the second look at the pause share one main queue block. followPauseSetting runs
  // there too, so it comes either before, and the second look catches the change, or after, and
  // finds the printer listed. changePrinterList asks for the main queue again inside, which relies
  // on performSyncOnMainQueue running inline when already there.
  WENDRO_Dispatch::performSyncOnMainQueue([&] {
    changePrinterList([&](std::vector<WENDRO_USBPrinterPtr>& list) { list.push_back(printer); });
    // A change of the setting since it was read above found the printer not yet listed.
    const bool paused = pausedNow();
    if (printer->suspended() != paused) printer->setSuspended(paused);
  });
}

void WENDRO_USBPrinter::removedIOKitObject(uint32_t iokitObject) {
  Logger::setError("A USB object we are tracking was removed ... checking for matching device");
  for (auto& p : printers()) {
    // createdWith_ is compared too, because setIokitObject can change the current object while the
    // removal names the one the printer began with.
    if (p->iokitObject() != iokitObject && p->createdWith_ != iokitObject) continue;
    Logger::setError(Format("removing %@", p->description()));
    WENDRO_Dispatch::performSyncOnMainQueue([&] {
      p->prepareForRelease();
      removeFromList(p);
    });
    return;
  }
  Logger::setError(Format("failed to match an object for device %x", iokitObject));
  // Reached when no listed printer matches, which includes one that reEnumerateUSBDevice has
  // already taken off the list.
  storeRemovedDump(iokitObject);
}

void WENDRO_USBPrinter::storeRemovedDump(uint32_t iokitObject) {
  auto info = usb::sharedBackend()->infoForHandle(iokitObject);
  if (info) Logger::setError(Format("Found RemovedObject %s", info->name.c_str()));
  std::string location = info ? info->location : "";
  Logger::setError(Format("Found USB location %s", location.c_str()));
  // An unknown handle is logged with an empty location and leaves no file.
  if (!info) return;
  // The name and location come from the device: they must not lead the file out of its folder.
  std::string file = Format("RemovedUSBInfoFor_%s_%s.plist", WENDRO_USBPrinterFiles::safeFileNamePart(info->name).c_str(),
                            WENDRO_USBPrinterFiles::safeFileNamePart(location).c_str());
  // For example, name "A/B" at location "1-2" gives "RemovedUSBInfoFor_A_B_1-2.plist". The same
  // name and location give the same file again.
  WENDRO_USBPrinterFiles::writeToDocuments(info->properties(), file);
}

// Returns the first failure: no device, a refused open, or the re-enumeration's own result. The
// printer is retired only on success; after a failure it stays listed.
IOReturn WENDRO_USBPrinter::reEnumerateUSBDevice() {
  auto dev = deviceInterface();
  if (!dev) return kIOReturnError;
  IOReturn r = dev->open();
  if (r != kIOReturnSuccess) return r;
  r = dev->reEnumerate(0);
  if (r != kIOReturnSuccess) {
    Logger::setError(Format("Failed to reenumerate %@ (%s)", description(), strForIOReturn(r)));
  } else {
    Logger::setError(Format("Successfully reenumerated %@", description()));
    auto self = shared_from_this();
    // Retired as a removed printer is, so that its poll does not go on trying the old interface.
    WENDRO_Dispatch::performSyncOnMainQueue([&] {
      self->prepareForRelease();
      removeFromList(self);
    });
  }
  // Reached only after a successful open, whether or not the re-enumeration worked. The result of
  // the close does not replace r.
  dev->close();
  return r;
}
