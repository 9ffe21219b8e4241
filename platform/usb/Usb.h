#pragma once
// USB access in the shape the printer code expects of the platform: a backend that announces the
// arrival and removal of printer-class interfaces (class 7, subclass 1) under comparable 32-bit
// handles, and the interface itself (claim, bulk pipes by reference, timed bulk transfers, control
// requests, its device). Results are the platform's return codes (IOReturn.h).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/Dispatch.h"
#include "platform/plist/Value.h"
#include "platform/usb/IOReturn.h"

namespace usb {

inline constexpr uint8_t kPrinterInterfaceClass = 7;
inline constexpr uint8_t kPrinterInterfaceSubClass = 1;

// What the system can tell of an interface without talking to it.
struct InterfaceInfo {
  uint32_t handle = 0;  // never 0, never reused within a process
  uint16_t idVendor = 0;
  uint16_t idProduct = 0;
  uint32_t locationID = 0;  // bus in the top byte, then one nibble per port on the way to the device
  uint8_t interfaceClass = 0;
  uint8_t interfaceSubClass = 0;
  uint8_t interfaceNumber = 0;
  std::string name;      // the interface's name in the device tree
  std::string location;  // its location text ("%x" of locationID)
  std::string manufacturerName;
  std::string productName;
  std::string serialNumber;

  // The interface's properties in the platform's key vocabulary ("idVendor", "idProduct",
  // "locationID", "bInterfaceClass", "USB Product Name", ...).
  zelo::Value properties() const;
};

// locationID from a bus number and the port numbers from the root down.
uint32_t locationIDFor(uint8_t bus, const std::vector<uint8_t>& ports);

struct PipeProperties {
  uint8_t direction = 0;     // 0 out, 1 in
  uint8_t number = 0;        // endpoint number without the direction bit
  uint8_t transferType = 0;  // 0 control, 1 isochronous, 2 bulk, 3 interrupt
  uint16_t maxPacketSize = 0;
  uint8_t interval = 0;
};
inline constexpr uint8_t kUSBOut = 0;
inline constexpr uint8_t kUSBIn = 1;
inline constexpr uint8_t kUSBBulk = 2;

struct DeviceRequest {
  uint8_t bmRequestType = 0;
  uint8_t bRequest = 0;
  uint16_t wValue = 0;
  uint16_t wIndex = 0;
  uint16_t wLength = 0;
  void* pData = nullptr;
  uint32_t wLenDone = 0;
  uint32_t noDataTimeout = 0;      // ms
  uint32_t completionTimeout = 0;  // ms
};

class UsbDevice {
 public:
  virtual ~UsbDevice();
  virtual IOReturn open() = 0;
  virtual IOReturn close() = 0;
  // Makes the device leave the bus and come back; it returns as a new interface.
  virtual IOReturn reEnumerate(uint32_t options) = 0;
  virtual IOReturn getSerialNumberStringIndex(uint8_t& index) = 0;
};

class UsbInterface {
 public:
  virtual ~UsbInterface();
  virtual const InterfaceInfo& info() const = 0;
  // Claims the interface for this process; kIOReturnExclusiveAccess while another process holds it.
  // Opening an interface this process holds already succeeds. seize asks harder where the backend can.
  virtual IOReturn open(bool seize) = 0;
  virtual IOReturn close() = 0;
  virtual IOReturn getNumEndpoints(uint8_t& count) = 0;
  // Pipe references count from 1 in the order of the interface's endpoints.
  virtual IOReturn getPipeProperties(uint8_t pipeRef, PipeProperties& props) = 0;
  // size: bytes wanted in, bytes read out. Bytes the device sent beyond size are kept for the next read.
  virtual IOReturn readPipeTO(uint8_t pipeRef, void* buf, uint32_t& size, uint32_t noDataTimeout,
                              uint32_t completionTimeout) = 0;
  virtual IOReturn writePipeTO(uint8_t pipeRef, const void* buf, uint32_t size, uint32_t noDataTimeout,
                               uint32_t completionTimeout) = 0;
  virtual IOReturn controlRequestTO(DeviceRequest& req) = 0;
  virtual IOReturn getDevice(std::shared_ptr<UsbDevice>& device) = 0;
};

class UsbBackend {
 public:
  using Handler = std::function<void(uint32_t handle)>;
  using InterestHandler = std::function<void(uint32_t messageType, uintptr_t argument)>;
  virtual ~UsbBackend();

  // Arms discovery once: added runs on the calling thread for every printer-class interface present
  // now (one that arrives meanwhile counts as present), then on queue for each later one; removed runs on queue for each that goes away. Interest
  // messages are delivered on queue too. False when the backend cannot watch the bus.
  virtual bool start(dispatch::QueuePtr queue, Handler added, Handler removed) = 0;
  // Ends every delivery; waits for none in flight on the calling thread.
  virtual void stop() = 0;

  // The interface behind handle; kIOReturnNoDevice once it has gone.
  virtual IOReturn createInterface(uint32_t handle, std::shared_ptr<UsbInterface>& out) = 0;
  // What is known of handle, also after it has gone (as the platform keeps a terminated entry readable).
  virtual std::optional<InterfaceInfo> infoForHandle(uint32_t handle) = 0;

  // Messages about handle (kIOMessageServiceIsTerminated, ...) until released; 0 when handle is unknown.
  virtual uint32_t addInterestNotification(uint32_t handle, InterestHandler handler) = 0;
  virtual IOReturn releaseNotification(uint32_t notification) = 0;
};

// The interest notifications of a backend's interfaces.
class InterestList {
 public:
  // 0 when handler is empty.
  uint32_t add(uint32_t handle, UsbBackend::InterestHandler handler);
  IOReturn release(uint32_t notification);
  std::vector<std::shared_ptr<UsbBackend::InterestHandler>> handlersFor(uint32_t handle) const;

 private:
  mutable std::mutex mutex_;
  std::map<uint32_t, std::pair<uint32_t, std::shared_ptr<UsbBackend::InterestHandler>>> entries_;  // id -> (handle, fn)
  uint32_t next_ = 1;
};

// The process's backend: the one installed, else libusb, else (ZELO_USB_EMULATE set) an empty
// emulated backend, so that real printers are never touched when emulation was asked for.
std::shared_ptr<UsbBackend> sharedBackend();
void setSharedBackend(std::shared_ptr<UsbBackend> backend);

// Where the USB layer reports its own trouble; the standard error stream until someone installs a logger.
void setLogHandler(std::function<void(const std::string&)> handler);
void log(const std::string& text);

}  // namespace usb
