// The printer's USB interface: the open loop and its gate, the close, the pipes, the one bulk write,
// the string descriptors, the device, and the interest messages.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <utility>

#include "core/WENDRO_USBPrinter.h"
#include "core/WENDRO_USBPrinterFiles.h"
#include "platform/base/Format.h"
#include "platform/base/Unicode.h"
#include "support/Logger.h"
#include "support/WENDRO_ClassExtensions.h"
#include "support/WENDRO_Dispatch.h"

using zelo::Format;
using zelo::Value;

namespace {

// Linux tells no process when another one releases an interface, so a busy claim is tried again after
// a wait that grows to the longest; a platform that announces the release ends the wait at once. After
// one such round (about 15 s) the open gives up, and the printer's retries try once each.
constexpr double kFirstBusyWait = 0.5;
constexpr double kLongestBusyWait = 8;
// Any other failure of the claim is tried a few times, with a pause, and then reported.
constexpr int kOpenAttempts = 5;
constexpr double kOpenRetryPause = 0.2;

constexpr uint32_t kWriteTimeoutMs = 15000;

std::mutex gDeviceInfoMutex;
Value::Dict& deviceInfoCache() {
  static auto* d = new Value::Dict();
  return *d;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Class-wide

dispatch::QueuePtr WENDRO_USBPrinter::notificationQueue() {
  static auto* q = new dispatch::QueuePtr(
      WENDRO_Dispatch::dispatchQueueSerialWithDebugLabel(std::string(".iokit.notifications")));
  return *q;
}

Value::Dict WENDRO_USBPrinter::deviceInfo() {
  std::lock_guard g(gDeviceInfoMutex);
  return deviceInfoCache();
}

std::optional<Value> WENDRO_USBPrinter::getUsbDevicePropertiesLogInfo(uint32_t iokitObject, bool logInfo) {
  auto info = usb::sharedBackend()->infoForHandle(iokitObject);
  if (!info) {
    Logger::setError(Format("%s:kernel error %d", "+[WENDRO_USBPrinter getUsbDeviceProperties:logInfo:]",
                            kIOReturnNotFound));
    return std::nullopt;
  }
  Value props = info->properties();
  if (logInfo) {
    std::string name = WENDRO_USBPrinterFiles::safeFileNamePart(props.string("USB Product Name").value_or(""));
    std::string file = Format("USBInfoFor_%@_%@.plist", name, Format("0x%04lx", static_cast<unsigned long>(info->locationID)));
    WENDRO_USBPrinterFiles::writeToDocuments(props, file);
    Logger::setError(Format("%@", props));
  }
  return props;
}

void WENDRO_USBPrinter::infoForIOKitObjectClaimInterface(uint32_t iokitObject, const ClaimBlock& claim) {
  if (!claim) {
    Logger::setError("you must pass a block here");
    return;
  }
  auto backend = usb::sharedBackend();
  std::shared_ptr<usb::UsbInterface> itf;
  IOReturn r = backend->createInterface(iokitObject, itf);
  if (r != kIOReturnSuccess || !itf) {
    Logger::setError(Format("ERROR: %s() returned %s", "createInterface", strForIOReturn(r ? r : kIOReturnError)));
    return;
  }
  const usb::InterfaceInfo& ii = itf->info();
  Value info = Value::dict();
  info.set("iokitObject", static_cast<int64_t>(iokitObject));
  info.set("interfaceName", ii.name);
  info.set("interfaceClass", static_cast<int64_t>(ii.interfaceClass));
  info.set("interfaceSubClass", static_cast<int64_t>(ii.interfaceSubClass));
  info.set("vendorID", static_cast<int64_t>(ii.idVendor));
  info.set("productID", static_cast<int64_t>(ii.idProduct));
  info.set("locationID", static_cast<int64_t>(ii.locationID));
  if (auto props = getUsbDeviceProperties(iokitObject)) info.set("usbproperties", *props);
  // A claimant keeps the interface; otherwise it is let go here.
  claim(info, itf);
}

// ---------------------------------------------------------------------------------------------------
// Open and close

void WENDRO_USBPrinter::performInlineOnCommandQueue(const Block& b) {
  WENDRO_Dispatch::performInlineOnQueue(queuePrinterIO(), b);
}

void WENDRO_USBPrinter::openInterface(ReturnBlock completion) {
  auto self = shared_from_this();
  performInlineOnCommandQueue([self, completion] {
    IOReturn r = self->openInterface();
    if (completion) completion(r);
  });
}

IOReturn WENDRO_USBPrinter::openInterface() { return runOpenLoop(); }

void WENDRO_USBPrinter::waitingForInterfaceChanged(bool waiting) {
  auto self = shared_from_this();
  WENDRO_Dispatch::performSyncOnMainQueue([&] {
    self->willChangeValueForKey("waitingForInterface");
    self->waitingForInterface_ = waiting;
    self->didChangeValueForKey("waitingForInterface");
  });
}

IOReturn WENDRO_USBPrinter::runOpenLoop() {
  IOReturn result = kIOReturnSuccess;
  // A claim already known to be held is tried once: the status poll and the start-up retry try it
  // again, so no page and no poll waits behind it.
  double busyWait = openFailure() == kInUseByAnotherProgram ? 0 : kFirstBusyWait;
  int failures = 0;
  while (state() != 1) {
    if (gate_.isEntered()) {
      // Ends at the holder's announced close, at the printer's release, or when this round's wait is over.
      gate_.wait(dispatch::deadlineAfter(busyWait));
      busyWait *= 2;
    }
    auto itf = interface();
    if (released_ || !itf) {
      // Nothing was opened: the transfers that would follow cannot succeed.
      if (result == kIOReturnSuccess) result = kIOReturnNoDevice;
      break;
    }
    result = itf->open(true);
    if (result == kIOReturnExclusiveAccess) {
      setStatus("In use by other application");
      // From now on it takes no page until a claim succeeds.
      noteOpenResult(result);
      if (busyWait == 0 || busyWait > kLongestBusyWait) {
        // One round of waits is over: the page that waits here goes back, to print elsewhere.
        gate_.leave();
        break;
      }
      if (!gate_.isEntered()) gate_.enter();
      if (!waitingForInterface()) waitingForInterfaceChanged(true);
      continue;
    }
    if (result == kIOReturnSuccess) {
      gate_.leave();  // the holder's release may not have been announced
      // Linux sends no interest message on our own open: the interface's state is said here.
      if (status() != "OK") setStatus("OK");
      auto self = shared_from_this();
      WENDRO_Dispatch::performSyncOnMainQueue([&] {
        self->willChangeValueForKey("waitingForInterface");
        self->waitingForInterface_ = false;
        self->didChangeValueForKey("waitingForInterface");
        self->state_ = 1;
      });
      getPipes();
      break;
    }
    if (result == kIOReturnNoDevice) break;
    // Told once by noteOpenResult, not at every retry.
    if (++failures >= kOpenAttempts) break;
    // Ends after the pause, or at once when the printer is released.
    gate_.pause(kOpenRetryPause * failures);
  }
  if (state() != 1 && waitingForInterface()) waitingForInterfaceChanged(false);
  noteOpenResult(state() == 1 ? kIOReturnSuccess : result);
  return result;
}

std::optional<std::string> WENDRO_USBPrinter::openFailure() const {
  std::lock_guard g(mutex_);
  return openFailure_;
}

void WENDRO_USBPrinter::noteOpenResult(IOReturn result) {
  if (released_) return;  // leaving the registry: nobody offers it a page again
  const std::optional<std::string> shown = printerStatus();
  std::optional<std::string> failure, restore;
  {
    std::lock_guard g(mutex_);
    if (result == kIOReturnSuccess) {
      if (!openFailure_) return;
      failure = std::exchange(openFailure_, std::nullopt);
      restore = std::exchange(statusBeforeOpenFailure_, std::nullopt);
    } else {
      const std::string text = result == kIOReturnExclusiveAccess
                                   ? std::string(kInUseByAnotherProgram)
                                   : Format("Cannot open the printer (%s)", strForIOReturn(result));
      if (openFailure_ == text) return;
      if (!openFailure_) statusBeforeOpenFailure_ = shown;
      openFailure_ = failure = text;
    }
  }
  if (result != kIOReturnSuccess) {
    // Its last status would still say "Idle", and a printer that never printed wins every tie: every
    // page would come back to it while another printer idles.
    Logger::setError(Format("%@: %@: it takes no page until it opens again", debugDescription(), *failure));
    setPrinterStatus(*failure);
    return;
  }
  Logger::setError(Format("%@: the printer opens again", debugDescription()));
  // The driver's next poll says what the printer is; until then, what it said before.
  if (shown == failure) setPrinterStatus(restore.value_or(std::string()));
  if (auto b = configurationUpdated()) b(shared_from_this());
}

void WENDRO_USBPrinter::closeInterface(ReturnBlock completion) {
  auto self = shared_from_this();
  auto work = [self, completion] {
    IOReturn r = kIOReturnSuccess;
    auto itf = self->interface();
    if (self->state() == 1 && itf) r = itf->close();
    self->state_ = 0;
    if (completion) completion(r);
  };
  if (auto q = queuePrinterIO()) q->async(work);
  else work();
}

void WENDRO_USBPrinter::getPipes() {
  auto self = shared_from_this();
  performInlineOnCommandQueue([self] {
    auto itf = self->interface();
    if (!itf) return;
    uint8_t n = 0;
    IOReturn r = itf->getNumEndpoints(n);
    if (r != kIOReturnSuccess) {
      Logger::setError(Format("failure for GetNumEndpoints on the open USB device; error=[%d]", r));
      return;
    }
    for (uint8_t ref = 1; ref <= n && ref != 0; ++ref) {
      usb::PipeProperties p;
      if (itf->getPipeProperties(ref, p) != kIOReturnSuccess || p.transferType != usb::kUSBBulk) continue;
      if (p.direction == usb::kUSBOut) self->bulkOUT_ = ref;
      else if (p.direction == usb::kUSBIn) self->bulkIN_ = ref;
    }
  });
}

bool WENDRO_USBPrinter::writeToInterfaceWithData(const zelo::Data& data) {
  Logger::setVerbose(Format("writing to %s interface with %lu byte payload", descriptionUTF8().c_str(),
                            static_cast<unsigned long>(data.size())));
  auto itf = interface();
  if (!itf) return false;
  if (data.size() > UINT32_MAX) {
    lastStatusWrite_ = kIOReturnBadArgument;
    return false;
  }
  IOReturn r = itf->writePipeTO(bulkOUT(), data.data(), static_cast<uint32_t>(data.size()), kWriteTimeoutMs,
                                kWriteTimeoutMs);
  lastStatusWrite_ = r;
  return r == kIOReturnSuccess;
}

// ---------------------------------------------------------------------------------------------------
// Device, languages and strings

std::shared_ptr<usb::UsbDevice> WENDRO_USBPrinter::deviceInterface() {
  if (auto d = device()) return d;
  auto itf = interface();
  if (!itf) return nullptr;
  std::shared_ptr<usb::UsbDevice> d;
  IOReturn r = itf->getDevice(d);
  if (r != kIOReturnSuccess || !d) {
    fprintf(stderr, "ERROR: Failed to get device Interface with Error(%s)\n", strForIOReturn(r ? r : kIOReturnError));
    return nullptr;
  }
  setDeviceInterface(d);
  return d;
}

void WENDRO_USBPrinter::setDeviceInterface(std::shared_ptr<usb::UsbDevice> d) {
  auto self = shared_from_this();
  performInlineOnCommandQueue([self, d] {
    std::lock_guard g(self->mutex_);
    if (self->device_ != d) self->device_ = d;
  });
}

void WENDRO_USBPrinter::setInterfaceInterface(std::shared_ptr<usb::UsbInterface> i) {
  auto self = shared_from_this();
  performInlineOnCommandQueue([self, i] {
    std::lock_guard g(self->mutex_);
    if (self->interface_ != i) self->interface_ = i;
  });
}

std::optional<std::set<uint16_t>> WENDRO_USBPrinter::getlangIDs() {
  if (auto ids = langIDs()) return ids;
  auto itf = interface();
  if (!itf) return std::nullopt;
  uint8_t buf[256] = {};
  usb::DeviceRequest req{0x80, 6, 0x0300, 0, sizeof buf, buf, 0, 500, 2000};
  if (itf->controlRequestTO(req) != kIOReturnSuccess || req.wLenDone <= 3) return std::nullopt;
  const size_t limit = std::min<size_t>(buf[0], std::min<size_t>(req.wLenDone, sizeof buf));
  std::set<uint16_t> ids;
  std::optional<uint16_t> chosen;
  for (size_t off = 2; off + 1 < limit; off += 2) {
    uint16_t id = static_cast<uint16_t>(buf[off] | (buf[off + 1] << 8));
    ids.insert(id);
    auto primary = [](uint16_t l) { return l & 0x3FF; };
    auto sub = [](uint16_t l) { return l >> 10; };
    if (!chosen) chosen = id;
    else if (primary(id) == 9 && (primary(*chosen) != 9 || sub(id) < sub(*chosen))) chosen = id;
  }
  setLangIDs(ids);
  langID_ = chosen.value_or(0);
  return ids;
}

uint16_t WENDRO_USBPrinter::langID() {
  if (!langIDs()) getlangIDs();
  return langID_.load();
}

std::optional<std::string> WENDRO_USBPrinter::descriptorStringAtIndex(int64_t index) {
  const uint8_t idx = static_cast<uint8_t>(index & 0xFF);
  auto itf = interface();
  if (idx == 0 || !itf) return std::nullopt;
  zelo::Data buf(256, 0);
  usb::DeviceRequest req{0x80, 6, static_cast<uint16_t>(0x0300 | idx), langID(), 256, buf.data(), 0, 500, 1000};
  if (itf->controlRequestTO(req) != kIOReturnSuccess || req.wLenDone < 2) return std::nullopt;
  const size_t received = std::min<size_t>(req.wLenDone, buf.size());
  if (buf[1] == 3) {
    size_t L = std::min<size_t>(buf[0], received);
    buf[0] = 0xFF;  // a little-endian byte-order mark in place of the header
    buf[1] = 0xFE;
    if (L & 1) L -= 1;
    // A trailing NUL character is a unit whose two bytes are both 0; a character such as U+0100
    // also has a zero low byte.
    while (L >= 4 && buf[L - 2] == 0 && buf[L - 1] == 0) L -= 2;
    if (L < 4) return std::nullopt;
    return WENDRO_NSString::stringFromUTF16(buf.data(), L, false);
  }
  Logger::setError(Format("The device returned a string descriptor with the incorrect descriptor type(returned %x "
                          "(should be %x))",
                          buf[1], 3));
  if (buf[1] == 6) {
    const size_t off = (static_cast<size_t>(buf[0]) + 1) * 2;
    if (off < received) {
      auto end = std::find(buf.begin() + static_cast<long>(off), buf.begin() + static_cast<long>(received), 0);
      std::string s(buf.begin() + static_cast<long>(off), end);
      if (zelo::isValidUtf8(s)) return s;
    }
  }
  return std::nullopt;
}

void WENDRO_USBPrinter::getUSBSerialNumberString() {
  auto dev = deviceInterface();
  if (!dev) return;
  uint8_t index = 0;
  IOReturn r = dev->getSerialNumberStringIndex(index);
  if (r != kIOReturnSuccess) {
    Logger::setError(Format("USBGetSerialNumberStringIndex() returned %s", strForIOReturn(r)));
    return;
  }
  std::optional<std::string> s = descriptorStringAtIndex(index);
  auto self = shared_from_this();
  WENDRO_Dispatch::performSyncOnMainQueue([&] {
    self->setSerialNumberUSB(s);
    self->setObjectForKeyedSubscript(s ? Value(*s) : Value(), WENDRO_PrinterSerialNumber);
  });
  Logger::setDebug(Format("got USB Serial Number:%@", s));
}

// ---------------------------------------------------------------------------------------------------
// The interface's registration and its interest messages

void WENDRO_USBPrinter::setIokitObject(uint32_t iokitObject) {
  Logger::setError(Format("%s (%d)", "-[WENDRO_USBPrinter setIokitObject:]", iokitObject));
  auto self = shared_from_this();
  performInlineOnCommandQueue([self, iokitObject] {
    Logger::setError(Format("%s (%d) --- on command queue", "__37-[WENDRO_USBPrinter setIokitObject:]_block_invoke",
                            iokitObject));
    if (iokitObject == self->iokitObject()) return;
    auto backend = usb::sharedBackend();
    if (uint32_t n = self->interestNotification_.exchange(0)) {
      IOReturn r = backend->releaseNotification(n);
      if (r != kIOReturnSuccess)
        Logger::setError(Format("%s error [0x%.2X] trying to release a notification object in %s line %d",
                                strForIOReturn(r), r, "-[WENDRO_USBPrinter setIokitObject:]", __LINE__));
    }
    if (iokitObject == 0) return;
    std::weak_ptr<WENDRO_USBPrinter> weak = self;
    self->interestNotification_ = backend->addInterestNotification(iokitObject, [weak](uint32_t message, uintptr_t) {
      if (auto p = weak.lock()) p->usbInterfaceInterest(message);
    });
    if (auto itf = self->interface(); itf && itf->open(false) == kIOReturnSuccess) self->closeInterface(nullptr);
    self->iokitObject_ = iokitObject;
  });
}

void WENDRO_USBPrinter::usbInterfaceInterest(uint32_t messageType) {
  switch (messageType) {
    case kIOMessageServiceIsTerminated: {
      Value record(deviceInfoDict());
      std::lock_guard g(gDeviceInfoMutex);
      deviceInfoCache()[keyUSBdevice()] = std::move(record);
      break;
    }
    case kIOMessageServiceWasClosed:
      // Left once for each time the open loop entered it: a second close leaves nothing.
      if (gate_.leave()) break;
      if (!inFirmwareUpdate()) setStatus("USB Available");
      break;
    case kIOMessageServiceIsAttemptingOpen:
      if (!inFirmwareUpdate()) setStatus("USB Busy");
      break;
    case kIOMessageServiceBusyStateChange:
    case kIOUSBMessagePortMessage: break;
    default: setStatus("OK"); break;
  }
}
