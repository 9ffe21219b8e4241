#pragma once
// USB without hardware: software devices attached and removed at run time behave on the bus as real
// printer interfaces do, so that the printer code runs unchanged against them. Bulk reads wait on the
// process clock, so that tests with a manual clock never wait out a real time-out.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/Dispatch.h"
#include "platform/usb/Usb.h"

namespace usb {

class EmulatedBackend;

struct EmulatedIdentity {
  uint16_t idVendor = 0;
  uint16_t idProduct = 0;
  std::string manufacturer;
  std::string product;
  std::string serialNumber;
  uint8_t interfaceClass = kPrinterInterfaceClass;
  uint8_t interfaceSubClass = kPrinterInterfaceSubClass;
};

// One software device with one interface. The USB mechanics live here (claims, pipes, string
// descriptors, the bulk-IN reply queue and the bus-level faults); a printer emulator subclasses it and
// answers what the host writes.
class EmulatedDevice : public std::enable_shared_from_this<EmulatedDevice> {
 public:
  explicit EmulatedDevice(EmulatedIdentity identity);
  virtual ~EmulatedDevice();
  EmulatedDevice(const EmulatedDevice&) = delete;
  EmulatedDevice& operator=(const EmulatedDevice&) = delete;

  const EmulatedIdentity& identity() const { return identity_; }
  // The handle of the current attachment; 0 when not attached.
  uint32_t handle() const;
  bool isAttached() const;

  // ---- the host's side (the emulated interface calls these) ----
  IOReturn hostWrite(const uint8_t* bytes, uint32_t size);
  IOReturn hostRead(uint8_t* buf, uint32_t& size, uint32_t noDataTimeout, uint32_t completionTimeout);
  IOReturn hostControl(DeviceRequest& req);
  bool isHeldByOtherApplication() const;
  std::vector<PipeProperties> endpoints() const;
  uint8_t serialNumberStringIndex() const;

  // ---- the device's side ----
  // One call is one transfer from the device; a read shorter than it leaves the rest for the next read.
  void queueReply(zelo::Data bytes);
  void clearReplies();
  size_t pendingReplyCount() const;
  void setEndpoints(std::vector<PipeProperties> eps);
  // Raw string descriptors, index 0 being the language table; nothing makes the request stall.
  void setStringDescriptor(uint8_t index, std::optional<zelo::Data> raw);
  void setSerialNumberStringIndex(uint8_t index);
  // A string descriptor (length, type 3, UTF-16LE) for text.
  static zelo::Data stringDescriptorFor(const std::string& utf8);
  uint64_t bulkOutTransferCount() const;

  // ---- faults ----
  // The nth bulk-OUT transfer from now fails with code (counted from 1).
  void failWriteOnTransfer(uint64_t n, IOReturn code = kIOReturnNotResponding);
  // Another application holds the interface; with announce, its open and its close reach the
  // interface's interest handlers as they do on a platform that tells of them.
  void setHeldByOtherApplication(bool held, bool announce = true);
  // Another program holds the interface from now for seconds of the process clock, then lets it go
  // without a word (Linux tells no other process of a release).
  void holdByOtherApplicationFor(double seconds);
  // The nth bulk-OUT transfer from now takes half of its bytes and then the device leaves the bus.
  void unplugOnTransfer(uint64_t n);
  // Leaves the bus now (a no-op when not attached).
  void unplug();
  // The next count claims fail with code (as a device that does not answer its claim).
  void failClaims(IOReturn code, uint64_t count = UINT64_MAX);
  // The code the next claim fails with, or success; counts the claim.
  IOReturn takeClaimFault();

 protected:
  // Every bulk-OUT transfer the host sent, whole, on the host's thread.
  virtual void didReceiveBulkOut(const zelo::Data& bytes) {}

 private:
  friend class EmulatedBackend;
  void didAttach(std::weak_ptr<EmulatedBackend> backend, uint32_t handle);
  void didDetach();

  const EmulatedIdentity identity_;
  mutable std::mutex mutex_;
  dispatch::Waitable replyArrived_;
  std::deque<zelo::Data> replies_;
  std::map<uint8_t, std::optional<zelo::Data>> strings_;
  std::vector<PipeProperties> endpoints_;
  uint8_t serialIndex_ = 0;
  std::weak_ptr<EmulatedBackend> backend_;
  uint32_t handle_ = 0;
  bool held_ = false;
  std::optional<dispatch::TimePoint> heldUntil_;
  uint64_t outTransfers_ = 0;
  uint64_t failAt_ = 0;
  IOReturn failCode_ = kIOReturnNotResponding;
  uint64_t unplugAt_ = 0;
  IOReturn claimFault_ = kIOReturnSuccess;
  uint64_t claimFaults_ = 0;
};

class EmulatedBackend final : public UsbBackend, public std::enable_shared_from_this<EmulatedBackend> {
 public:
  EmulatedBackend();
  ~EmulatedBackend() override;

  // Puts the device on the bus; its handle. A device is on the bus at most once.
  uint32_t attach(const std::shared_ptr<EmulatedDevice>& device);
  // Takes it off: its interest handlers get kIOMessageServiceIsTerminated, then the removal is announced.
  void detach(uint32_t handle);
  std::vector<std::shared_ptr<EmulatedDevice>> attachedDevices() const;
  std::shared_ptr<EmulatedDevice> deviceForHandle(uint32_t handle) const;
  // Sends an interest message for handle (the devices use it for their holder's open and close).
  void postInterest(uint32_t handle, uint32_t messageType);

  bool start(dispatch::QueuePtr queue, Handler added, Handler removed) override;
  void stop() override;
  IOReturn createInterface(uint32_t handle, std::shared_ptr<UsbInterface>& out) override;
  std::optional<InterfaceInfo> infoForHandle(uint32_t handle) override;
  uint32_t addInterestNotification(uint32_t handle, InterestHandler handler) override;
  IOReturn releaseNotification(uint32_t notification) override;

  // ---- for the emulated interface and device ----
  bool isPresent(uint32_t handle) const;
  IOReturn claim(uint32_t handle);
  IOReturn release(uint32_t handle);
  bool isClaimed(uint32_t handle) const;
  IOReturn reEnumerate(uint32_t handle);

 private:
  struct Record {
    std::shared_ptr<EmulatedDevice> device;
    InterfaceInfo info;
    bool present = true;
    bool claimed = false;
    bool announced = false;  // its arrival was handed to the added handler
  };
  void deliver(dispatch::Block b);  // on the discovery queue, while started
  void deliverRemoval(uint32_t handle);
  // True once per device: its arrival is announced by start() or by attach(), not by both.
  bool markAnnounced(uint32_t handle);

  mutable std::mutex mutex_;
  std::map<uint32_t, Record> records_;
  InterestList interests_;
  uint32_t nextHandle_ = 0x1001;
  uint32_t attachCount_ = 0;
  dispatch::QueuePtr queue_;
  Handler added_, removed_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(false);
  bool arming_ = false;  // start() is adding the interfaces present
  std::vector<uint32_t> goneWhileArming_;  // announced gone once start() has added those present
};

}  // namespace usb
