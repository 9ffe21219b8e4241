/*
 * Keeps the parts of the USB layer that belong to no single backend: return code names, packed bus
 * positions, interface properties and the list of interest handlers. Two process-wide slots, for
 * the backend and the log handler, share one mutex. The backend is picked on the first request, so
 * a replacement must be installed earlier to keep the default from being built. Handlers leave
 * their lock as copies, so calling one needs no lock.
 */
#include "platform/usb/Usb.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/usb/EmulatedBackend.h"
#include "platform/usb/LibusbBackend.h"

// The result is a string literal, so callers must not free it. A code without a case here reads as
// "kIOReturnError".
const char* strForIOReturn(IOReturn code) {
  switch (code) {
#define NAME(c) \
  case c: return #c;
    NAME(kIOReturnSuccess)
    NAME(kIOReturnInvalid)
    NAME(kIOReturnNoMemory)
    NAME(kIOReturnNoResources)
    NAME(kIOReturnIPCError)
    NAME(kIOReturnNoDevice)
    NAME(kIOReturnNotPrivileged)
    NAME(kIOReturnBadArgument)
    NAME(kIOReturnLockedRead)
    NAME(kIOReturnLockedWrite)
    NAME(kIOReturnExclusiveAccess)
    NAME(kIOReturnStillOpen)
    NAME(kIOReturnTimeout)
    NAME(kIOReturnUnderrun)
    NAME(kIOReturnOverrun)
    NAME(kIOReturnDeviceError)
    NAME(kIOReturnNoCompletion)
    NAME(kIOReturnAborted)
    NAME(kIOReturnNoBandwidth)
    NAME(kIOReturnNotResponding)
    NAME(kIOReturnNotFound)
    NAME(kIOUSBCRCErr)
    NAME(kIOUSBBitstufErr)
    NAME(kIOUSBDataToggleErr)
    NAME(kIOUSBPIDCheckErr)
    NAME(kIOUSBWrongPIDErr)
    NAME(kIOUSBReserved1Err)
    NAME(kIOUSBReserved2Err)
    NAME(kIOUSBBufferOverrunErr)
    NAME(kIOUSBBufferUnderrunErr)
    NAME(kIOUSBNotSent1Err)
    NAME(kIOUSBNotSent2Err)
    NAME(kIOUSBLinkErr)
    NAME(kIOUSBHighSpeedSplitError)
    NAME(kIOUSBLowLatencyFrameListNotPreviouslyAllocated)
    NAME(kIOUSBLowLatencyBufferNotPreviouslyAllocated)
    NAME(kIOUSBInterfaceNotFound)
    NAME(kIOUSBPipeStalled)
    NAME(kIOUSBTransactionReturned)
    NAME(kIOUSBTransactionTimeout)
    NAME(kIOUSBConfigNotFound)
    NAME(kIOUSBEndpointNotFound)
    NAME(kIOUSBNotEnoughPowerErr)
    NAME(kIOUSBNotEnoughPipesErr)
    NAME(kIOUSBNoAsyncPortErr)
    NAME(kIOUSBTooManyPipesErr)
    NAME(kIOUSBUnknownPipeErr)
#undef NAME
    default: return "kIOReturnError";
  }
}

namespace usb {

UsbDevice::~UsbDevice() = default;
UsbInterface::~UsbInterface() = default;
UsbBackend::~UsbBackend() = default;

// Six ports fit below the bus byte, one nibble each. Bus 2 with ports 1 and 4 gives 0x02000000 |
// 0x00100000 | 0x00040000 = 0x02140000.
uint32_t locationIDFor(uint8_t bus, const std::vector<uint8_t>& ports) {
  uint32_t id = static_cast<uint32_t>(bus) << 24;
  int shift = 20;
  for (uint8_t p : ports) {
    if (shift < 0) break;  // deeper than the identifier can tell
    id |= static_cast<uint32_t>(p & 0xF) << shift;
    shift -= 4;
  }
  return id;
}

zelo::Value InterfaceInfo::properties() const {
  zelo::Value v = zelo::Value::dict();
  v.set("idVendor", static_cast<int64_t>(idVendor));
  v.set("idProduct", static_cast<int64_t>(idProduct));
  v.set("locationID", static_cast<int64_t>(locationID));
  v.set("bInterfaceClass", static_cast<int64_t>(interfaceClass));
  v.set("bInterfaceSubClass", static_cast<int64_t>(interfaceSubClass));
  v.set("bInterfaceNumber", static_cast<int64_t>(interfaceNumber));
  // An empty string leaves its key out, so readers must expect these three to be absent.
  if (!manufacturerName.empty()) v.set("USB Vendor Name", manufacturerName);
  if (!productName.empty()) v.set("USB Product Name", productName);
  if (!serialNumber.empty()) v.set("USB Serial Number", serialNumber);
  return v;
}

// Ids start at 1, which leaves 0 free to mean refusal. The handle itself is not checked here.
uint32_t InterestList::add(uint32_t handle, UsbBackend::InterestHandler handler) {
  if (!handler) return 0;
  std::lock_guard g(mutex_);
  uint32_t id = next_++;
  entries_[id] = {handle, std::make_shared<UsbBackend::InterestHandler>(std::move(handler))};
  return id;
}

// A second release of the same id finds nothing to erase and returns kIOReturnBadArgument. A
// handler already fetched through handlersFor can still run afterwards.
IOReturn InterestList::release(uint32_t notification) {
  std::lock_guard g(mutex_);
  return entries_.erase(notification) ? kIOReturnSuccess : kIOReturnBadArgument;
}

// Returns shared pointers in order of registration. They keep the handlers alive after a release,
// and a handler called from this copy can add or release notifications without blocking on mutex_.
std::vector<std::shared_ptr<UsbBackend::InterestHandler>> InterestList::handlersFor(uint32_t handle) const {
  std::lock_guard g(mutex_);
  std::vector<std::shared_ptr<UsbBackend::InterestHandler>> v;
  for (auto& [id, e] : entries_)
    if (e.first == handle) v.push_back(e.second);
  return v;
}

namespace {
std::mutex gMutex;
// Created on first use and never deleted, so threads still running during process exit find the
// slot intact.
std::shared_ptr<UsbBackend>& backendSlot() {
  static auto* b = new std::shared_ptr<UsbBackend>();
  return *b;
}
std::function<void(const std::string&)>& logSlot() {
  static auto* f = new std::function<void(const std::string&)>();
  return *f;
}
}  // namespace

std::shared_ptr<UsbBackend> sharedBackend() {
  std::lock_guard g(gMutex);
  auto& b = backendSlot();
  if (!b) {
    // Any non-empty value selects emulation, even "0". The constructors run with gMutex held, so
    // they must not call log() or sharedBackend().
    const char* emulate = std::getenv("ZELO_USB_EMULATE");
    if (emulate && *emulate) b = std::make_shared<EmulatedBackend>();
    else b = std::make_shared<LibusbBackend>();
  }
  return b;
}

// Callers that already fetched the previous backend keep it, and it is not stopped here. A null
// pointer makes the next sharedBackend() choose again.
void setSharedBackend(std::shared_ptr<UsbBackend> backend) {
  std::lock_guard g(gMutex);
  backendSlot() = std::move(backend);
}

void setLogHandler(std::function<void(const std::string&)> handler) {
  std::lock_guard g(gMutex);
  logSlot() = std::move(handler);
}

void log(const std::string& text) {
  std::function<void(const std::string&)> f;
  {
    // The copy lets the handler run unlocked, so it may itself call log() or setLogHandler().
    std::lock_guard g(gMutex);
    f = logSlot();
  }
  if (f) f(text);
  else fprintf(stderr, "usb: %s\n", text.c_str());
}

}  // namespace usb
