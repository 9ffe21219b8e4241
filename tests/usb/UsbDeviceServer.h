#pragma once
// Emulated printers served as kernel USB devices, for programs run under umockdev's preload library:
// each device gets its sysfs entry (attributes and the binary descriptors built from the emulator's
// own identity and endpoints) and a device node whose usbdevfs ioctls are answered here, so that
// libusb's own Linux backend talks to the emulator as it would to a printer on a real bus.
// Test-side only; never linked into the product.
//
// The node is a pty slave: libusb polls it for POLLOUT, which is switched on while completed URBs wait
// to be reaped, and closing the master on unplug gives libusb the POLLERR of a vanished device.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/usb/EmulatedBackend.h"

namespace usbtest {

struct ServedOptions {
  // The kernel driver bound to each printer interface until someone detaches it.
  std::string kernelDriver = "usblp";
  // A vendor-specific interface after the printer interface, as composite devices have.
  bool vendorInterface = false;
  // Presented in place of the emulator's own product identifier (one no driver declares, say).
  std::optional<uint16_t> idProduct;
  // The device descriptor's bDeviceClass (0: per interface).
  uint8_t deviceClass = 0;
};

class Testbed;
struct ServedDeviceShared;

// One emulated device on the mock bus. Its methods may be called from any thread.
class ServedDevice {
 public:
  ~ServedDevice();
  const std::shared_ptr<usb::EmulatedDevice>& device() const { return device_; }
  // Leaves the bus as a pulled cable does: pending URBs end with -ESHUTDOWN, the node reports POLLERR,
  // udev sends "remove". Also happens by itself when the emulator unplugs itself.
  void unplug();
  // Comes back as a new device (a new device number) with the emulator's state as it is.
  void replug();
  bool present() const;
  std::string devnode() const;
  // Where the host finds it: bus 1, its own port on the root hub.
  uint32_t locationID() const { return (1u << 24) | (uint32_t{port_} << 20); }

  // Another application's claim on interface ifno (which libusb then finds busy).
  void holdInterface(uint8_t ifno, bool held);
  uint8_t printerInterface() const { return 0; }
  uint8_t vendorInterfaceNumber() const { return 1; }

  // What the host did, for the tests.
  int claimCount(uint8_t ifno) const;      // successful claims
  int claimAttempts(uint8_t ifno) const;   // every CLAIMINTERFACE
  int detachCount(uint8_t ifno) const;     // kernel drivers disconnected
  int openCount() const;                   // clients that opened the node
  bool claimed(uint8_t ifno) const;
  std::string kernelDriver(uint8_t ifno) const;
  uint64_t bulkOutBytes() const;
  std::vector<std::string> unknownRequests() const;

  struct State;

 private:
  friend class Testbed;
  ServedDevice(Testbed& bed, std::shared_ptr<usb::EmulatedDevice> device, ServedOptions options, uint8_t port);
  void plugIn();

  Testbed& bed_;
  std::shared_ptr<usb::EmulatedDevice> device_;
  ServedOptions options_;
  uint8_t port_;
  std::shared_ptr<State> state_;            // the current appearance
  std::shared_ptr<ServedDeviceShared> shared_;  // what outlives an appearance
};

// The process's mock bus: one umockdev test bed with a root hub. Made before anything opens libusb,
// in a process that runs under the preload library (see relaunchUnderUmockdev).
class Testbed {
 public:
  static Testbed& shared();
  // Puts the device on the bus at the next free port; it arrives through udev as a plugged device does.
  std::shared_ptr<ServedDevice> plug(std::shared_ptr<usb::EmulatedDevice> device, ServedOptions options = {});
  // The folder the preload library redirects /sys and /dev into ($UMOCKDEV_DIR).
  std::string rootDir() const;

  struct Impl;

 private:
  friend class ServedDevice;
  Testbed();
  std::unique_ptr<Impl> impl_;
};

// True when the process runs under umockdev's preload library. Otherwise re-executes the program
// under it (ASan is told not to insist on being first in the preload list) and does not return,
// or returns false when that cannot be done.
bool relaunchUnderUmockdev(int argc, char** argv);

}  // namespace usbtest
