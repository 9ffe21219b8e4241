/*
 * Answers the usbdevfs ioctls of programs under umockdev by turning them into calls on emulated
 * printers. Testbed holds the mock bus, and plugIn() gives each appearance of a device its own
 * State, a sysfs record and a pty as its node. An ioctl enters through onIoctl, runs in
 * State::handle under the device lock, and is completed after the lock is released. A submitted
 * URB either waits in pendingIn for a reply or goes straight to done, where a later reap collects
 * it, and the pty's output flow tells the client when done holds something. Claims, bound drivers
 * and counts sit in ServedDeviceShared, so they carry over from one appearance to the next.
 */
#include "tests/usb/UsbDeviceServer.h"

#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <umockdev.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <thread>

namespace usbtest {

namespace {

// Goes into node paths and the busnum attribute. The "usb1" in the sysfs paths and the top byte of
// locationID() state the same bus and must change with it.
constexpr uint8_t kBus = 1;
// What a kernel with an xHCI controller offers, without mmap: every bulk transfer is one URB.
constexpr uint32_t kCapabilities = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                                   USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_BULK_SCATTER_GATHER |
                                   USBDEVFS_CAP_REAP_AFTER_DISCONNECT;

// USB descriptors are little-endian: 0x0200 is appended as 00 02.
void put16(std::vector<uint8_t>& d, uint16_t v) {
  d.push_back(static_cast<uint8_t>(v & 0xFF));
  d.push_back(static_cast<uint8_t>(v >> 8));
}

struct InterfaceDesc {
  uint8_t number, cls, sub, protocol;
  std::vector<usb::PipeProperties> endpoints;
};

// The device descriptor and the one configuration, as the sysfs "descriptors" file holds them.
std::vector<uint8_t> descriptorsFor(uint16_t vendor, uint16_t product, uint8_t deviceClass, uint8_t iManufacturer,
                                    uint8_t iProduct, uint8_t iSerial, const std::vector<InterfaceDesc>& itfs) {
  // The device descriptor: 18 bytes long, type 1, followed by USB version 2.00.
  std::vector<uint8_t> d = {18, 1};
  put16(d, 0x0200);
  d.insert(d.end(), {deviceClass, 0, 0, 64});
  put16(d, vendor);
  put16(d, product);
  put16(d, 0x0100);
  d.insert(d.end(), {iManufacturer, iProduct, iSerial, 1});
  // The interfaces are built apart first, because the configuration header that precedes them
  // carries the total length.
  std::vector<uint8_t> body;
  for (const auto& i : itfs) {
    // An interface descriptor (9 bytes, type 4) with alternate setting 0. Its endpoints must
    // follow it directly, since position alone ties them to it.
    body.insert(body.end(), {9, 4, i.number, 0, static_cast<uint8_t>(i.endpoints.size()), i.cls, i.sub, i.protocol, 0});
    for (const auto& e : i.endpoints) {
      // Bit 7 of an endpoint address is the direction: endpoint 6 IN becomes 0x86, endpoint 5 OUT
      // stays 0x05.
      body.insert(body.end(), {7, 5, static_cast<uint8_t>(e.number | (e.direction == usb::kUSBIn ? 0x80 : 0)),
                               e.transferType});
      put16(body, e.maxPacketSize);
      body.push_back(e.interval);
    }
  }
  d.insert(d.end(), {9, 2});
  // The total counts this 9-byte header too: one interface with two endpoints gives 9 + 9 + 7 + 7
  // = 32.
  put16(d, static_cast<uint16_t>(9 + body.size()));
  // Configuration value 1 has to agree with bConfigurationValue in record(). 0xC0 marks the device
  // self-powered, and 50 stands for 100 mA in units of 2 mA.
  d.insert(d.end(), {static_cast<uint8_t>(itfs.size()), 1, 0, 0xC0, 50});
  d.insert(d.end(), body.begin(), body.end());
  return d;
}

std::string hex(const std::vector<uint8_t>& bytes) {
  std::string s;
  // Two digits and the terminator.
  char b[3];
  for (uint8_t v : bytes) {
    snprintf(b, sizeof b, "%02x", v);
    s += b;
  }
  return s;
}

// Builds the device in umockdev's text format: P is the path without /sys, N the node, E a udev
// property, A a text attribute and H a binary attribute in hex.
std::string record(const std::string& sysPath, int devnum, uint16_t vendor, uint16_t product,
                   const std::vector<uint8_t>& descriptors, const usb::EmulatedIdentity* id) {
  char node[32], vp[64];
  snprintf(node, sizeof node, "bus/usb/%03d/%03d", kBus, devnum);
  snprintf(vp, sizeof vp, "A: idVendor=%04x\nA: idProduct=%04x\n", vendor, product);
  // The offsets rely on the fixed layout of node: in "bus/usb/001/002" the bus digits start at 8
  // and the device digits at 12, three each.
  std::string r = "P: " + sysPath + "\nN: " + node + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DEVNAME=/dev/" +
                  node + "\nE: BUSNUM=" + std::string(node + 8, 3) + "\nE: DEVNUM=" + std::string(node + 12, 3) +
                  "\nA: busnum=" + std::to_string(kBus) + "\nA: devnum=" + std::to_string(devnum) + "\n" + vp +
                  "A: bConfigurationValue=1\nA: bNumConfigurations=1\nA: speed=480\n";
  if (id) {
    // An empty string leaves the attribute out altogether, as for a device without that string
    // descriptor. The root hub passes no identity and gets none of the three.
    if (!id->manufacturer.empty()) r += "A: manufacturer=" + id->manufacturer + "\n";
    if (!id->product.empty()) r += "A: product=" + id->product + "\n";
    if (!id->serialNumber.empty()) r += "A: serial=" + id->serialNumber + "\n";
  }
  r += "H: descriptors=" + hex(descriptors) + "\n";
  return r;
}

std::string requestName(unsigned long request) {
  char b[32];
  snprintf(b, sizeof b, "0x%lx", request);
  return b;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------

struct Stats {
  // Keyed by interface number. An attempt counts before its outcome is known, a claim only when a
  // client newly becomes the holder, a detach only when a driver was really bound.
  std::map<uint8_t, int> claims, attempts, detaches;
  int opens = 0;
  // Counts what was passed to the emulator on the printer interface, whatever result the write
  // had. OUT data on the vendor interface is not included.
  uint64_t outBytes = 0;
  std::vector<std::string> unknown;
};

struct Iface {
  std::string driver;             // bound kernel driver, empty when none
  UMockdevIoctlClient* holder = nullptr;  // the client that claimed it
  // Set by holdInterface() for a claim that has no client behind it. Either this or a holder makes
  // the interface busy.
  bool heldElsewhere = false;
};

// One appearance of the device on the bus: its node, its clients' URBs. An unplugged node keeps
// answering (ENODEV) the clients that still have it open.
struct ServedDevice::State {
  // One lock for every appearance of the device: they share its kernel state and its counts.
  explicit State(std::shared_ptr<std::mutex> lock) : lock_(std::move(lock)), m(*lock_) {}
  // Must stay declared before m, which is bound to the mutex this points to. Sharing ownership
  // keeps that mutex alive as long as the State.
  std::shared_ptr<std::mutex> lock_;
  std::mutex& m;
  std::shared_ptr<usb::EmulatedDevice> device;
  std::shared_ptr<usb::EmulatedBackend> privateBus;  // keeps the emulator attached while it is plugged in
  std::shared_ptr<Stats> stats;
  std::map<uint8_t, Iface>* ifaces = nullptr;  // shared across appearances (kernel state of the device)
  // The key includes the direction bit, just as a URB's endpoint field does.
  std::map<uint8_t, uint8_t> endpointInterface;  // endpoint address -> interface number
  UMockdevIoctlBase* handler = nullptr;
  bool present = false;
  // Tested and set under Testbed::Impl::m, not under m, so that an emulator leaving by itself and
  // a later unplug() remove the entry once.
  bool removed = false;  // sysfs entry and uevent done
  std::string sysPath, devnode;
  // A master of -1 also means the node has been hung up. The slave stays open after that.
  int master = -1, slave = -1;

  struct Urb {
    // Urb is copied by value from queue to queue without touching reference counts, so one copy at
    // a time owns the references, and whoever takes it out for good must call drop().
    UMockdevIoctlClient* client;
    UMockdevIoctlData* data;    // the URB, one reference
    UMockdevIoctlData* buffer;  // its buffer, one reference, or null
    // The URB's address in the client's memory, which is how a discard request names it.
    unsigned long clientAddr;
  };
  std::deque<Urb> pendingIn;
  // In order of completion and shared by all clients of the node; a reap takes the first entry
  // that belongs to the caller.
  std::deque<Urb> done;

  usbdevfs_urb* urbOf(const Urb& u) { return reinterpret_cast<usbdevfs_urb*>(u.data->data); }

  // A suspended pty does not report POLLOUT and a running one does, so this makes poll() mirror
  // whether done is empty. After a disconnect it leaves the flow as it is.
  void updatePoll() {
    if (master < 0) return;
    tcflow(slave, done.empty() ? TCOOFF : TCOON);
  }

  // Writes the result into the URB and queues it for reaping, but does not wake the client: the
  // caller must get to updatePoll() afterwards.
  void finish(Urb u, int status, int actual) {
    usbdevfs_urb* urb = urbOf(u);
    urb->status = status;
    urb->actual_length = actual;
    done.push_back(u);
  }

  // Replies the emulator has ready go to the IN URBs waiting, in order.
  void serveIn() {
    // Each reply read uses up one waiting URB, oldest first. With three URBs waiting and one reply
    // ready, one completes and two stay.
    while (!pendingIn.empty() && present && device->pendingReplyCount() > 0) {
      Urb u = pendingIn.front();
      pendingIn.pop_front();
      // The buffer's capacity goes in, and size is afterwards reported as the length received. A
      // URB without a buffer completes with 0 bytes and takes no reply.
      uint32_t size = static_cast<uint32_t>(u.buffer ? u.buffer->data_len : 0);
      IOReturn r = u.buffer ? device->hostRead(u.buffer->data, size, 1, 1) : kIOReturnSuccess;
      if (r == kIOReturnSuccess) finish(u, 0, static_cast<int>(size));
      else finish(u, r == kIOReturnNoDevice ? -ESHUTDOWN : -EPROTO, 0);
    }
    // Runs even when nothing was served: the bulk OUT path in submit() relies on it to announce
    // the URB it has just finished.
    updatePoll();
  }

  // With m held: the device is gone. The caller removes the sysfs entry.
  void disconnect() {
    // Makes a second call harmless, as when unplug() follows an emulator that already left.
    if (!present) return;
    present = false;
    // Ended URBs move to done instead of being freed, so the client can still reap them after the
    // device is gone.
    for (auto& u : pendingIn) finish(u, -ESHUTDOWN, 0);
    pendingIn.clear();
    for (auto& [n, i] : *ifaces) i.holder = nullptr;
    if (master >= 0) {
      // Has to come before the close: once master is -1, updatePoll() no longer touches the flow,
      // and output must be left running for the URBs just ended.
      tcflow(slave, TCOON);
      close(master);  // the slave hangs up: POLLERR for libusb
      master = -1;
    }
  }

  // Releases what a closed client leaves behind, waiting and completed URBs and its claims, since
  // no reap will come for them. Call with m held. A driver that was detached stays detached.
  void forget(UMockdevIoctlClient* client) {
    // This local drop clears one queue of the client's entries; it hides the member function of
    // the same name within forget().
    auto drop = [&](std::deque<Urb>& q) {
      for (auto it = q.begin(); it != q.end();) {
        if (it->client == client) {
          if (it->buffer) g_object_unref(it->buffer);
          g_object_unref(it->data);
          it = q.erase(it);
        } else {
          ++it;
        }
      }
    };
    drop(pendingIn);
    drop(done);
    for (auto& [n, i] : *ifaces)
      if (i.holder == client) i.holder = nullptr;
    updatePoll();
  }

  // One ioctl; the result and errno it completes with.
  std::pair<long, int> handle(UMockdevIoctlClient* client, unsigned long request, UMockdevIoctlData* arg) {
    GError* error = nullptr;
    // Follows the pointer stored at offset off in d to len bytes of client memory. The caller owns
    // the returned reference. On failure it returns null and clears error, so the next call can
    // use it again.
    auto resolve = [&](UMockdevIoctlData* d, size_t off, size_t len) {
      UMockdevIoctlData* r = umockdev_ioctl_data_resolve(d, off, len, &error);
      if (error) {
        fprintf(stderr, "usb server: cannot resolve ioctl data: %s\n", error->message);
        g_clear_error(&error);
      }
      return r;
    };
    // The struct the argument points to, copied out (for the requests that only read it).
    auto copyArg = [&](auto& out) {
      UMockdevIoctlData* d = resolve(arg, 0, sizeof out);
      if (!d) return false;
      memcpy(&out, d->data, sizeof out);
      g_object_unref(d);
      return true;
    };
    // Takes the argument as a plain number, for a request where the pointer is only an identity
    // and is not followed. Starting from zero covers an argument shorter than a long.
    auto argValue = [&] {
      unsigned long v = 0;
      memcpy(&v, arg->data, std::min<size_t>(sizeof v, static_cast<size_t>(arg->data_len)));
      return v;
    };

    // Handled ahead of the present check so that URBs ended by an unplug can still be collected.
    // Both forms answer at once; the blocking one does not wait here.
    if (request == USBDEVFS_REAPURB || request == USBDEVFS_REAPURBNDELAY) {
      for (auto it = done.begin(); it != done.end(); ++it) {
        if (it->client != client) continue;
        Urb u = *it;
        done.erase(it);
        UMockdevIoctlData* slot = resolve(arg, 0, sizeof(void*));
        if (slot) {
          // Hands the client back the address of its own URB, which is how it recognises the
          // transfer.
          umockdev_ioctl_data_set_ptr(slot, 0, u.data);
          g_object_unref(slot);
        }
        // The reference to u stays with the slot until the completion has synced it back.
        pendingUnref.push_back(u);
        updatePoll();
        return {0, 0};
      }
      updatePoll();
      // EAGAIN means nothing yet. ENODEV comes only when the device is gone and this client has no
      // completed URB left.
      return {-1, present ? EAGAIN : ENODEV};
    }
    // A discarded URB is not freed: it completes with -ENOENT and must still be reaped. One that
    // has already completed gives EINVAL and keeps its result.
    if (request == USBDEVFS_DISCARDURB) {
      unsigned long addr = argValue();
      for (auto it = pendingIn.begin(); it != pendingIn.end(); ++it) {
        if (it->client != client || it->clientAddr != addr) continue;
        Urb u = *it;
        pendingIn.erase(it);
        finish(u, -ENOENT, 0);
        updatePoll();
        return {0, 0};
      }
      return {-1, EINVAL};
    }
    // Everything below may take the device as plugged in, submit() included.
    if (!present) return {-1, ENODEV};

    switch (request) {
      case USBDEVFS_GET_CAPABILITIES: {
        if (UMockdevIoctlData* d = resolve(arg, 0, sizeof(uint32_t))) {
          uint32_t caps = kCapabilities;
          memcpy(d->data, &caps, sizeof caps);
          g_object_unref(d);
        }
        return {0, 0};
      }
      case USBDEVFS_GETDRIVER: {
        UMockdevIoctlData* d = resolve(arg, 0, sizeof(usbdevfs_getdriver));
        if (!d) return {-1, EFAULT};
        auto* g = reinterpret_cast<usbdevfs_getdriver*>(d->data);
        auto it = ifaces->find(static_cast<uint8_t>(g->interface));
        // The answer for an interface that exists but has neither a claim nor a driver.
        std::pair<long, int> r{-1, ENODATA};
        if (it == ifaces->end()) r = {-1, EINVAL};
        else if (it->second.holder || it->second.heldElsewhere) {
          snprintf(g->driver, sizeof g->driver, "usbfs");
          r = {0, 0};
        } else if (!it->second.driver.empty()) {
          snprintf(g->driver, sizeof g->driver, "%s", it->second.driver.c_str());
          r = {0, 0};
        }
        g_object_unref(d);
        return r;
      }
      // A wrapper request: the inner code says what to do to interface ifno, here detaching or
      // attaching its kernel driver.
      case USBDEVFS_IOCTL: {
        usbdevfs_ioctl c;
        if (!copyArg(c)) return {-1, EFAULT};
        auto it = ifaces->find(static_cast<uint8_t>(c.ifno));
        if (it == ifaces->end()) return {-1, EINVAL};
        if (c.ioctl_code == static_cast<int>(USBDEVFS_DISCONNECT)) {
          if (it->second.driver.empty()) return {-1, ENODATA};
          it->second.driver.clear();
          ++stats->detaches[it->first];
          return {0, 0};
        }
        if (c.ioctl_code == static_cast<int>(USBDEVFS_CONNECT)) {
          if (it->second.holder || it->second.heldElsewhere) return {-1, EBUSY};
          it->second.driver = "usblp";
          // The kernel returns 1 when a driver was bound; libusb takes 0 to mean that none was
          // found.
          return {1, 0};
        }
        return {-1, ENOTTY};
      }
      case USBDEVFS_DISCONNECT_CLAIM: {
        usbdevfs_disconnect_claim c;
        if (!copyArg(c)) return {-1, EFAULT};
        auto it = ifaces->find(static_cast<uint8_t>(c.interface));
        if (it == ifaces->end()) return {-1, EINVAL};
        ++stats->attempts[it->first];
        // Checked before the driver is touched, so a refused claim leaves the driver bound.
        if (it->second.heldElsewhere || (it->second.holder && it->second.holder != client)) return {-1, EBUSY};
        if (!it->second.driver.empty()) {
          it->second.driver.clear();
          ++stats->detaches[it->first];
        }
        // A client that already holds the interface succeeds again without counting as a new
        // claim.
        if (!it->second.holder) ++stats->claims[it->first];
        it->second.holder = client;
        return {0, 0};
      }
      case USBDEVFS_CLAIMINTERFACE:
      case USBDEVFS_RELEASEINTERFACE: {
        unsigned int n;
        if (!copyArg(n)) return {-1, EFAULT};
        auto it = ifaces->find(static_cast<uint8_t>(n));
        if (it == ifaces->end()) return {-1, ENOENT};
        Iface& i = it->second;
        if (request == USBDEVFS_RELEASEINTERFACE) {
          // Only the holder can release. Releasing does not bring the kernel driver back; that
          // takes a CONNECT or a new appearance.
          if (i.holder != client) return {-1, EINVAL};
          i.holder = nullptr;
          return {0, 0};
        }
        ++stats->attempts[it->first];
        // Claiming twice is allowed and shows up as two attempts but one claim.
        if (i.holder == client) return {0, 0};
        // A bound driver blocks a plain claim, so the client has to detach it first.
        if (i.holder || i.heldElsewhere || !i.driver.empty()) return {-1, EBUSY};
        i.holder = client;
        ++stats->claims[it->first];
        return {0, 0};
      }
      case USBDEVFS_SETINTERFACE: {
        usbdevfs_setinterface s;
        if (!copyArg(s)) return {-1, EFAULT};
        auto it = ifaces->find(static_cast<uint8_t>(s.interface));
        // Setting 0 is the only one the descriptors offer, and only the holder may select it.
        if (it == ifaces->end() || it->second.holder != client || s.altsetting != 0) return {-1, EINVAL};
        return {0, 0};
      }
      // Accepted without any call to the emulator. The same goes for RESET below, which also
      // leaves claims as they are.
      case USBDEVFS_CLEAR_HALT:
      case USBDEVFS_RESETEP:
        return {0, 0};
      case USBDEVFS_RESET:
        return {0, 0};
      case USBDEVFS_SUBMITURB:
        return submit(client, arg, resolve);
      default:
        // Kept by number so a test can tell that the host used a request this server does not
        // implement.
        stats->unknown.push_back(requestName(request));
        return {-1, ENOTTY};
    }
  }

  // Takes over a URB. A return of -1 means it was never queued and its references are released; 0
  // means accepted, and a failed transfer then shows only in the URB's status at reaping. resolve
  // is the lambda from handle(), hence the template.
  template <class Resolve>
  std::pair<long, int> submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg, Resolve& resolve) {
    UMockdevIoctlData* data = resolve(arg, 0, sizeof(usbdevfs_urb));
    if (!data) return {-1, EFAULT};
    auto* urb = reinterpret_cast<usbdevfs_urb*>(data->data);
    UMockdevIoctlData* buffer = nullptr;
    // A zero-length URB has no buffer to follow, so buffer stays null and the code below must
    // allow for it.
    if (urb->buffer_length > 0) {
      buffer = resolve(data, offsetof(usbdevfs_urb, buffer), static_cast<size_t>(urb->buffer_length));
      if (!buffer) {
        g_object_unref(data);
        return {-1, EFAULT};
      }
    }
    Urb u{client, data, buffer, data->client_addr};
    const bool in = (urb->endpoint & 0x80) != 0;
    // Control transfers run to the end right here, so they never wait in pendingIn.
    if (urb->type == USBDEVFS_URB_TYPE_CONTROL) {
      // The buffer starts with the 8-byte setup packet; the data stage follows it.
      if (!buffer || buffer->data_len < 8) {
        drop(u);
        return {-1, EINVAL};
      }
      uint8_t* s = buffer->data;
      usb::DeviceRequest req;
      req.bmRequestType = s[0];
      req.bRequest = s[1];
      // Little-endian fields: bytes 34 12 give 0x1234.
      req.wValue = static_cast<uint16_t>(s[2] | s[3] << 8);
      req.wIndex = static_cast<uint16_t>(s[4] | s[5] << 8);
      // Capped to the room behind the setup packet: a 72-byte buffer asking for 255 bytes gets 64.
      req.wLength = static_cast<uint16_t>(std::min<int>(s[6] | s[7] << 8, buffer->data_len - 8));
      req.pData = s + 8;
      IOReturn r = device->hostControl(req);
      // The reported length leaves out the setup packet, as the kernel's does. Failures other than
      // a missing device appear as a stall.
      if (r == kIOReturnSuccess) finish(u, 0, static_cast<int>(req.wLenDone));
      else finish(u, r == kIOReturnNoDevice ? -ESHUTDOWN : -EPIPE, 0);
      updatePoll();
      return {0, 0};
    }
    if (urb->type != USBDEVFS_URB_TYPE_BULK) {
      drop(u);
      return {-1, EINVAL};
    }
    auto owner = endpointInterface.find(urb->endpoint);
    if (owner == endpointInterface.end()) {
      drop(u);
      return {-1, ENOENT};
    }
    if ((*ifaces)[owner->second].holder != client) {
      drop(u);
      return {-1, EINVAL};  // the kernel wants the interface claimed first
    }
    if (owner->second != 0) {  // the vendor interface: nothing answers there
      if (in) pendingInOther.push_back(u);
      else finish(u, 0, buffer ? buffer->data_len : 0);
      updatePoll();
      return {0, 0};
    }
    // The URB joins the end of the queue before serving, so a reply that is already waiting goes
    // to an older URB first.
    if (in) {
      pendingIn.push_back(u);
      serveIn();
      return {0, 0};
    }
    const uint32_t len = static_cast<uint32_t>(buffer ? buffer->data_len : 0);
    IOReturn r = device->hostWrite(buffer ? buffer->data : nullptr, len);
    stats->outBytes += len;
    switch (r) {
      case kIOReturnSuccess: finish(u, 0, static_cast<int>(len)); break;
      case kIOUSBPipeStalled: finish(u, -EPIPE, 0); break;
      case kIOReturnNoDevice: finish(u, -ESHUTDOWN, 0); break;
      default: finish(u, -EPROTO, 0); break;
    }
    // Only noted here, because the lock is held and the ioctl is not yet complete. onIoctl then
    // disconnects and removes the entry.
    if (!device->isAttached()) wantsRemoval = true;  // the emulator left the bus
    // The write may have produced a reply for a URB already waiting.
    serveIn();
    return {0, 0};
  }

  // Gives up both references. The URB must already be out of every queue, or be taken out right
  // after.
  void drop(Urb u) {
    if (u.buffer) g_object_unref(u.buffer);
    g_object_unref(u.data);
  }

  Testbed::Impl* bed = nullptr;
  std::deque<Urb> pendingInOther;  // IN URBs on the vendor interface: never answered
  std::vector<Urb> pendingUnref;   // reaped, released once the reap has completed
  bool wantsRemoval = false;
};

// ---------------------------------------------------------------------------------------------------

struct Testbed::Impl {
  // Never held together with a device's lock: each path releases one before taking the other,
  // which rules out a deadlock between them.
  std::mutex m;  // the test bed's own calls
  UMockdevTestbed* bed = nullptr;
  // Entries are never erased: the signal handlers carry raw State pointers, and this list keeps
  // those valid after an unplug.
  std::vector<std::shared_ptr<ServedDevice::State>> nodes;  // every appearance, for the pump
  uint8_t nextPort = 1;
  // Number 1 belongs to the root hub.
  int nextDevnum = 2;
  std::thread pump;
  std::mutex pumpMutex;
  std::condition_variable pumpWake;

  void removeEntry(ServedDevice::State* s) {
    std::lock_guard g(m);
    if (s->removed) return;
    s->removed = true;
    // The test bed removes silently: udev hears of it first.
    umockdev_testbed_uevent(bed, s->sysPath.c_str(), "remove");
    umockdev_testbed_remove_device(bed, s->sysPath.c_str());
  }

  // Replies that come without a write (a test queueing one) still reach a waiting IN URB.
  void runPump() {
    for (;;) {
      std::vector<std::shared_ptr<ServedDevice::State>> all;
      {
        std::lock_guard g(m);
        // Working on a copy lets devices be added meanwhile and keeps this lock apart from the
        // device locks taken below.
        all = nodes;
      }
      for (auto& s : all) {
        std::lock_guard g(s->m);
        if (!s->pendingIn.empty()) s->serveIn();
      }
      std::unique_lock lk(pumpMutex);
      // Nothing notifies pumpWake, so this is in effect a pause of about 10 ms between passes.
      pumpWake.wait_for(lk, std::chrono::milliseconds(10));
    }
  }
};

namespace {

// Everything that changes State happens inside the locked block; completing, releasing and
// removing follow outside it, in that order.
gboolean onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
  auto* s = static_cast<ServedDevice::State*>(user);
  std::pair<long, int> r;
  std::vector<ServedDevice::State::Urb> reaped;
  bool remove = false;
  {
    std::lock_guard g(s->m);
    r = s->handle(client, umockdev_ioctl_client_get_request(client), umockdev_ioctl_client_get_arg(client));
    // Takes the reaped URBs along so they can be released after the completion, which still needs
    // their data.
    reaped.swap(s->pendingUnref);
    remove = s->wantsRemoval;
    s->wantsRemoval = false;
    if (remove) s->disconnect();
  }
  umockdev_ioctl_client_complete(client, r.first, r.second);
  for (auto& u : reaped) s->drop(u);
  // Comes after the completion, so the client has its answer before udev announces the removal.
  // removeEntry() takes the test bed's lock, so the device lock must be free by now.
  if (remove) s->bed->removeEntry(s);
  // Tells umockdev that the ioctl has been dealt with.
  return TRUE;
}

void onConnected(UMockdevIoctlBase*, UMockdevIoctlClient*, gpointer user) {
  auto* s = static_cast<ServedDevice::State*>(user);
  std::lock_guard g(s->m);
  ++s->stats->opens;
}

void onVanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
  auto* s = static_cast<ServedDevice::State*>(user);
  std::lock_guard g(s->m);
  s->forget(client);
  // forget() does not cover the vendor interface's queue, so it is cleared here under the same
  // lock.
  auto& other = s->pendingInOther;
  for (auto it = other.begin(); it != other.end();) {
    if (it->client == client) {
      s->drop(*it);
      it = other.erase(it);
    } else {
      ++it;
    }
  }
}

// Must yield the same path as DEVNAME in record(), or the ioctl handler would be attached to a
// different node.
std::string devnodeFor(int devnum) {
  char b[32];
  snprintf(b, sizeof b, "/dev/bus/usb/%03d/%03d", kBus, devnum);
  return b;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------

Testbed& Testbed::shared() {
  // Never deleted, because the detached pump thread uses the Impl until the process ends.
  static Testbed* t = new Testbed();
  return *t;
}

Testbed::Testbed() : impl_(std::make_unique<Impl>()) {
  impl_->bed = umockdev_testbed_new();
  if (!umockdev_in_mock_environment())
    fprintf(stderr, "usb server: not running under umockdev's preload library; nothing will be found\n");
  // The root hub: libusb sees a bus with sysfs from the start.
  const std::vector<uint8_t> hub = descriptorsFor(0x1d6b, 0x0002, 9, 0, 0, 0,
                                                  {{0, 9, 0, 0, {usb::PipeProperties{usb::kUSBIn, 1, 3, 4, 12}}}});
  GError* error = nullptr;
  // Later devices get paths below this one, which makes them children of the hub.
  std::string r = record("/devices/pci0000:00/0000:00:14.0/usb1", 1, 0x1d6b, 0x0002, hub, nullptr);
  if (!umockdev_testbed_add_from_string(impl_->bed, r.c_str(), &error)) {
    fprintf(stderr, "usb server: no root hub: %s\n", error ? error->message : "?");
    g_clear_error(&error);
  }
  impl_->pump = std::thread([i = impl_.get()] { i->runPump(); });
  impl_->pump.detach();
}

std::string Testbed::rootDir() const {
  gchar* d = umockdev_testbed_get_root_dir(impl_->bed);
  std::string s = d ? d : "";
  g_free(d);
  return s;
}

std::shared_ptr<ServedDevice> Testbed::plug(std::shared_ptr<usb::EmulatedDevice> device, ServedOptions options) {
  uint8_t port;
  {
    std::lock_guard g(impl_->m);
    // Ports are handed out in sequence and not reused after an unplug.
    port = impl_->nextPort++;
  }
  // The constructor is private, so std::make_shared cannot call it.
  auto d = std::shared_ptr<ServedDevice>(new ServedDevice(*this, std::move(device), std::move(options), port));
  d->plugIn();
  return d;
}

// ---------------------------------------------------------------------------------------------------

struct ServedDeviceShared {
  std::shared_ptr<std::mutex> lock = std::make_shared<std::mutex>();
  std::shared_ptr<Stats> stats = std::make_shared<Stats>();
  std::map<uint8_t, Iface> ifaces;
  std::shared_ptr<usb::EmulatedBackend> bus = std::make_shared<usb::EmulatedBackend>();
};

ServedDevice::ServedDevice(Testbed& bed, std::shared_ptr<usb::EmulatedDevice> device, ServedOptions options,
                           uint8_t port)
    : bed_(bed), device_(std::move(device)), options_(std::move(options)), port_(port) {}

ServedDevice::~ServedDevice() { unplug(); }

void ServedDevice::plugIn() {
  Testbed::Impl& bed = *bed_.impl_;
  // Done at the first plug-in only; a replug finds its counts and interfaces again.
  if (!shared_) {
    shared_ = std::make_shared<ServedDeviceShared>();
    shared_->ifaces[0].driver = options_.kernelDriver;
    // The lookup itself creates the entry. An interface exists for the ioctls exactly when it has
    // one, and this one starts without a driver.
    if (options_.vendorInterface) shared_->ifaces[1];
  }
  if (state_ && state_->present) return;
  // An emulator that was unplugged, or left by itself, has to be put back on its bus; one still
  // attached is left alone.
  if (!device_->isAttached()) shared_->bus->attach(device_);

  // A fresh State each time, so clients of the old node keep getting ENODEV from the old one.
  auto s = std::make_shared<State>(shared_->lock);
  s->device = device_;
  s->privateBus = shared_->bus;
  s->stats = shared_->stats;
  s->ifaces = &shared_->ifaces;
  s->bed = &bed;
  // The kernel binds its printer driver again when a device arrives.
  for (auto& [n, i] : shared_->ifaces) {
    i.holder = nullptr;
    if (n == 0) i.driver = options_.kernelDriver;
  }

  const usb::EmulatedIdentity& id = device_->identity();
  std::vector<InterfaceDesc> itfs;
  // Protocol 2 is the bidirectional printer interface.
  InterfaceDesc printer{0, id.interfaceClass, id.interfaceSubClass, 2, device_->endpoints()};
  itfs.push_back(printer);
  for (const auto& e : printer.endpoints) s->endpointInterface[e.number | (e.direction == usb::kUSBIn ? 0x80 : 0)] = 0;
  if (options_.vendorInterface) {
    InterfaceDesc vendor{1, 0xFF, 0xFF, 0xFF,
                         {usb::PipeProperties{usb::kUSBOut, 5, 2, 512, 0}, usb::PipeProperties{usb::kUSBIn, 6, 2, 512, 0}}};
    itfs.push_back(vendor);
    // The addresses of the two endpoints above: 5 OUT is 0x05, 6 IN is 0x86.
    s->endpointInterface[0x05] = 1;
    s->endpointInterface[0x86] = 1;
  }
  const uint8_t iSerial = device_->serialNumberStringIndex();
  const uint16_t product = options_.idProduct.value_or(id.idProduct);
  const std::vector<uint8_t> desc =
      descriptorsFor(id.idVendor, product, options_.deviceClass, id.manufacturer.empty() ? 0 : 1,
                     id.product.empty() ? 0 : 2, iSerial, itfs);

  {
    std::lock_guard g(bed.m);
    const int devnum = bed.nextDevnum++;
    // The path follows the port, so it stays the same over a replug while the device number and
    // the node change.
    s->sysPath = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-" + std::to_string(port_);
    s->devnode = devnodeFor(devnum);
    // Cuts off "/sys", which the record format leaves out.
    std::string r = record(s->sysPath.substr(4), devnum, id.idVendor, product, desc, &id);

    // The node's stand-in: a pty whose output flow gives POLLOUT and whose hang-up gives POLLERR.
    s->master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (s->master < 0 || grantpt(s->master) != 0 || unlockpt(s->master) != 0) {
      fprintf(stderr, "usb server: no pty: %s\n", strerror(errno));
    }
    const char* pts = ptsname(s->master);
    s->slave = pts ? open(pts, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
    struct termios t;
    if (s->slave >= 0 && tcgetattr(s->slave, &t) == 0) {
      // Raw mode turns off echo and character translation; the pty serves for its poll state, not
      // for data.
      cfmakeraw(&t);
      tcsetattr(s->slave, TCSANOW, &t);
    }
    // Nothing has completed yet, so the node must not start out reporting POLLOUT.
    tcflow(s->slave, TCOOFF);

    // The handlers are connected before the node is served, and the node is served before the
    // device is added, so the first client to find the device gets answers.
    s->handler = umockdev_ioctl_base_new();
    g_signal_connect(s->handler, "handle-ioctl", G_CALLBACK(onIoctl), s.get());
    g_signal_connect(s->handler, "client-connected", G_CALLBACK(onConnected), s.get());
    g_signal_connect(s->handler, "client-vanished", G_CALLBACK(onVanished), s.get());

    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl(bed.bed, s->devnode.c_str(), s->handler, &error)) {
      fprintf(stderr, "usb server: cannot serve %s: %s\n", s->devnode.c_str(), error ? error->message : "?");
      g_clear_error(&error);
    }
    // Set before the entry appears: a client may open the device as soon as it does, and would
    // otherwise get ENODEV.
    s->present = true;
    if (!umockdev_testbed_add_from_string(bed.bed, r.c_str(), &error)) {
      fprintf(stderr, "usb server: cannot add %s: %s\n", s->sysPath.c_str(), error ? error->message : "?");
      g_clear_error(&error);
    }
    // The test bed made the node a plain file; the pty takes its place in one step.
    const std::string nodeFile = bed_.rootDir() + s->devnode;
    // symlink() fails on an existing name, so the link is made beside the node and renamed over
    // it; no client sees the node missing in between.
    const std::string link = nodeFile + ".pty";
    if (!pts || symlink(pts, link.c_str()) != 0 || rename(link.c_str(), nodeFile.c_str()) != 0)
      fprintf(stderr, "usb server: %s stays a plain file: %s\n", s->devnode.c_str(), strerror(errno));
    bed.nodes.push_back(s);
  }
  state_ = s;
}

void ServedDevice::unplug() {
  std::shared_ptr<State> s = state_;
  if (!s) return;
  {
    std::lock_guard g(s->m);
    // The emulator leaves its bus first, then the waiting URBs are ended. If it had already left,
    // both steps do nothing.
    if (device_->isAttached()) device_->unplug();
    s->disconnect();
  }
  // Outside the device lock, as in onIoctl.
  s->bed->removeEntry(s.get());
}

void ServedDevice::replug() {
  // Has to come first: plugIn() returns early while the device is present.
  unplug();
  plugIn();
}

bool ServedDevice::present() const {
  std::shared_ptr<State> s = state_;
  if (!s) return false;
  std::lock_guard g(s->m);
  return s->present;
}

// Keeps returning the last node's path after an unplug.
std::string ServedDevice::devnode() const { return state_ ? state_->devnode : std::string(); }

void ServedDevice::holdInterface(uint8_t ifno, bool held) {
  std::lock_guard g(state_->m);
  // Affects later claims only; a client that already holds the interface keeps it.
  shared_->ifaces[ifno].heldElsewhere = held;
}

// The guard lives until the result has been copied out. state_ is set by then, because plug() runs
// plugIn() before handing out the device.
#define ZELO_STAT(expr)              \
  std::lock_guard g(state_->m);      \
  return expr;

namespace {
// Looked up without adding: the ioctl handler of an earlier appearance may walk the same maps.
template <class Map>
typename Map::mapped_type valueAt(const Map& m, uint8_t key) {
  auto it = m.find(key);
  // A missing key reads as a default value: count 0, no holder, an empty driver name.
  return it == m.end() ? typename Map::mapped_type{} : it->second;
}
}  // namespace

// These read what all appearances share, so the numbers keep adding up over a replug.
int ServedDevice::claimCount(uint8_t ifno) const { ZELO_STAT(valueAt(shared_->stats->claims, ifno)) }
int ServedDevice::claimAttempts(uint8_t ifno) const { ZELO_STAT(valueAt(shared_->stats->attempts, ifno)) }
int ServedDevice::detachCount(uint8_t ifno) const { ZELO_STAT(valueAt(shared_->stats->detaches, ifno)) }
int ServedDevice::openCount() const { ZELO_STAT(shared_->stats->opens) }
// True only for a client's claim; one made through holdInterface() does not count.
bool ServedDevice::claimed(uint8_t ifno) const { ZELO_STAT(valueAt(shared_->ifaces, ifno).holder != nullptr) }
std::string ServedDevice::kernelDriver(uint8_t ifno) const { ZELO_STAT(valueAt(shared_->ifaces, ifno).driver) }
uint64_t ServedDevice::bulkOutBytes() const { ZELO_STAT(shared_->stats->outBytes) }
std::vector<std::string> ServedDevice::unknownRequests() const { ZELO_STAT(shared_->stats->unknown) }
#undef ZELO_STAT

bool relaunchUnderUmockdev(int argc, char** argv) {
  const char* preload = getenv("LD_PRELOAD");
  // Also what ends the cycle: the re-executed program finds the library here and carries on.
  if (preload && strstr(preload, "libumockdev-preload")) return true;
  std::string p = "libumockdev-preload.so.0";
  // Libraries already preloaded are kept, behind umockdev's.
  if (preload && *preload) p += std::string(":") + preload;
  setenv("LD_PRELOAD", p.c_str(), 1);
  // The sanitizer runtime is linked into the program, the preload library comes before it.
  std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
  asan += asan.empty() ? "verify_asan_link_order=0" : ":verify_asan_link_order=0";
  setenv("ASAN_OPTIONS", asan.c_str(), 1);
  std::vector<char*> args(argv, argv + argc);
  // execv() needs a null pointer at the end of the argument list.
  args.push_back(nullptr);
  // Starts the same binary whatever argv[0] or the working directory says. It returns only on
  // failure.
  execv("/proc/self/exe", args.data());
  fprintf(stderr, "cannot run under umockdev: %s\n", strerror(errno));
  return false;
}

}  // namespace usbtest
