#pragma once
// Real printers through libusb-1.0: printer-class interfaces found by scanning each device's
// configuration descriptors at start and on hot-plug; the claim detaches the kernel's printer driver.
// Linux tells no process when another one claims or releases an interface, so the only interest
// message this backend sends is the interface's termination.
#include <memory>

#include "platform/usb/Usb.h"

namespace usb {

class LibusbBackend final : public UsbBackend {
 public:
  LibusbBackend();
  ~LibusbBackend() override;

  bool start(dispatch::QueuePtr queue, Handler added, Handler removed) override;
  void stop() override;
  IOReturn createInterface(uint32_t handle, std::shared_ptr<UsbInterface>& out) override;
  std::optional<InterfaceInfo> infoForHandle(uint32_t handle) override;
  uint32_t addInterestNotification(uint32_t handle, InterestHandler handler) override;
  IOReturn releaseNotification(uint32_t notification) override;

  // A libusb result as the platform's return code.
  static IOReturn returnForLibusb(int result);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace usb
