/*
 * Finds printer interfaces through libusb, gives each a handle, and carries claims and transfers
 * to them. Devices come from a first scan or from hot-plug events; either way scan() and forget()
 * update the records before the handlers are told. createInterface() copies a record into an
 * interface object with its own Connection, which opens the device at first need. Backend, event
 * thread and interfaces share Impl, so the libusb context closes only after the last of them is
 * gone. Impl::m guards the records and the queue; a Connection's mutex guards its handle and the
 * claim.
 */
#include "platform/usb/LibusbBackend.h"

#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "platform/base/Format.h"
#include "platform/base/SignalStack.h"
#include "platform/usb/BulkReader.h"

namespace usb {

// Takes plain status codes only. Calls that return a byte count on success must be checked for a
// negative value first: a control transfer that returns 18 would fall to the default here and be
// reported as kIOReturnError.
IOReturn LibusbBackend::returnForLibusb(int result) {
  switch (result) {
    case LIBUSB_SUCCESS: return kIOReturnSuccess;
    case LIBUSB_ERROR_IO: return kIOReturnDeviceError;
    case LIBUSB_ERROR_INVALID_PARAM: return kIOReturnBadArgument;
    case LIBUSB_ERROR_ACCESS: return kIOReturnNotPrivileged;
    case LIBUSB_ERROR_NO_DEVICE: return kIOReturnNoDevice;
    case LIBUSB_ERROR_NOT_FOUND: return kIOReturnNotFound;
    case LIBUSB_ERROR_BUSY: return kIOReturnExclusiveAccess;
    case LIBUSB_ERROR_TIMEOUT: return kIOUSBTransactionTimeout;
    case LIBUSB_ERROR_OVERFLOW: return kIOReturnOverrun;
    case LIBUSB_ERROR_PIPE: return kIOUSBPipeStalled;
    case LIBUSB_ERROR_INTERRUPTED: return kIOReturnAborted;
    case LIBUSB_ERROR_NO_MEM: return kIOReturnNoMemory;
    default: return kIOReturnError;
  }
}

namespace {

// Also the limit for any control request that brings no time-out of its own.
constexpr uint32_t kStringTimeoutMs = 1000;
constexpr uint32_t kWriteChunk = 256 * 1024;  // a multiple of every bulk packet size

// One open of a device, shared by its interface and its device objects.
struct Connection {
  // Guards h, and also the claimed_ flag and the readers_ map of the interface that owns this
  // connection.
  std::mutex m;
  libusb_device* dev = nullptr;
  libusb_device_handle* h = nullptr;
  std::shared_ptr<void> context;  // keeps the libusb context until the last handle is closed
  explicit Connection(libusb_device* d) : dev(libusb_ref_device(d)) {}
  // The handle is closed and the device reference dropped in the body, and the members go only
  // afterwards. That order matters because letting go of context may destroy Impl and so call
  // libusb_exit, after which no libusb object may be touched.
  ~Connection() {
    if (h) libusb_close(h);
    libusb_unref_device(dev);
  }
  // With m held.
  IOReturn ensureOpen() {
    // The device is opened once and then stays open until the connection dies. A failed open
    // leaves h null, so the next call tries again.
    if (h) return kIOReturnSuccess;
    return LibusbBackend::returnForLibusb(libusb_open(dev, &h));
  }
};

// Keeps the full address beside the properties because transfers need the direction bit, which
// props.number has masked away: address 0x81 is number 1 with direction in.
struct Endpoint {
  uint8_t address = 0;
  PipeProperties props;
};

}  // namespace

struct LibusbBackend::Impl : std::enable_shared_from_this<LibusbBackend::Impl> {
  struct Record {
    libusb_device* dev = nullptr;  // one reference held
    InterfaceInfo info;
    std::vector<Endpoint> endpoints;
    // Records are marked and not erased when a device leaves, and handles are not given out twice,
    // so an old handle still finds its own device's information and never another's.
    bool present = true;
  };

  libusb_context* ctx = nullptr;
  std::mutex m;
  std::map<uint32_t, Record> records;
  InterestList interests;
  uint32_t nextHandle = 0x2001;
  dispatch::QueuePtr queue;
  Handler added, removed;
  bool started = false;
  // Atomic because the event thread and the queued blocks read it without holding m.
  std::atomic<bool> running{false};
  std::thread events;
  libusb_hotplug_callback_handle hotplug = 0;
  bool hasHotplug = false;
  // Devices handed to blocks on the discovery queue, one reference each, kept here rather than in the
  // blocks: a block can outlive the backend, and no reference may be dropped after libusb_exit.
  std::map<uint64_t, libusb_device*> handedOn;
  uint64_t nextHandOn = 0;

  // Every device reference has to be dropped before libusb_exit, hence the context last.
  // Interfaces keep Impl alive through their connections, so none of their handles is open by now.
  ~Impl() {
    dropHandedOn();
    for (auto& [h, r] : records) libusb_unref_device(r.dev);
    if (ctx) libusb_exit(ctx);
  }

  void dropHandedOn() {
    std::lock_guard g(m);
    for (auto& [id, dev] : handedOn) libusb_unref_device(dev);
    handedOn.clear();
  }

  // The device handed on under id, its reference now the caller's; none once the backend stopped.
  libusb_device* takeHandedOn(uint64_t id) {
    // Finding and erasing happen under one lock, so a reference is dropped either by the block
    // that takes it or by dropHandedOn(), never by both.
    std::lock_guard g(m);
    auto it = handedOn.find(id);
    if (it == handedOn.end()) return nullptr;
    libusb_device* dev = it->second;
    handedOn.erase(it);
    return dev;
  }

  bool isPresent(uint32_t handle) {
    std::lock_guard g(m);
    auto it = records.find(handle);
    return it != records.end() && it->second.present;
  }

  // Texts of the device descriptor's strings; empty when the device cannot be opened (permissions).
  static std::string stringAt(libusb_device_handle* h, uint8_t index) {
    // Index 0 is how a USB descriptor says that it has no such string, so nothing is asked of the
    // device.
    if (!h || !index) return {};
    unsigned char buf[256];
    int n = libusb_get_string_descriptor_ascii(h, index, buf, sizeof buf);
    if (n <= 0) return {};
    return std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  }

  // Every printer-class interface of dev that is not known yet; runs off the event thread.
  std::vector<uint32_t> scan(libusb_device* dev) {
    {
      // Comparing pointers is enough: each record holds a reference, so libusb cannot reuse the
      // address for another device. Records no longer present are passed over, which lets the same
      // device be found again, with new handles, after forget().
      std::lock_guard g(m);
      for (auto& [h, r] : records)
        if (r.present && r.dev == dev) return {};
    }
    libusb_device_descriptor dd{};
    if (libusb_get_device_descriptor(dev, &dd) != 0) return {};
    struct Found {
      uint8_t number, cls, sub;
      std::vector<Endpoint> eps;
    };
    std::vector<Found> found;
    libusb_config_descriptor* cfg = nullptr;
    // A device that is not configured has no active configuration; its first one is then read
    // instead, so that its interfaces are still found.
    if (libusb_get_active_config_descriptor(dev, &cfg) != 0 || !cfg) {
      if (libusb_get_config_descriptor(dev, 0, &cfg) != 0) cfg = nullptr;
    }
    if (!cfg) return {};
    for (int i = 0; i < cfg->bNumInterfaces; ++i) {
      const libusb_interface& itf = cfg->interface[i];
      if (itf.num_altsetting < 1) continue;
      // Only alternate setting 0 is considered, and nothing in this backend selects another one.
      const libusb_interface_descriptor& alt = itf.altsetting[0];
      if (alt.bInterfaceClass != kPrinterInterfaceClass || alt.bInterfaceSubClass != kPrinterInterfaceSubClass)
        continue;
      Found f{alt.bInterfaceNumber, alt.bInterfaceClass, alt.bInterfaceSubClass, {}};
      for (int e = 0; e < alt.bNumEndpoints; ++e) {
        const libusb_endpoint_descriptor& ep = alt.endpoint[e];
        Endpoint x;
        x.address = ep.bEndpointAddress;
        // Bit 7 of the address is the direction and the low four bits are the number: 0x81 becomes
        // in, number 1, and 0x02 becomes out, number 2. The place in eps later serves as the pipe
        // reference, so the descriptor's order must be kept.
        x.props.direction = (ep.bEndpointAddress & 0x80) ? kUSBIn : kUSBOut;
        x.props.number = ep.bEndpointAddress & 0x0F;
        x.props.transferType = ep.bmAttributes & 0x03;
        x.props.maxPacketSize = ep.wMaxPacketSize;
        x.props.interval = ep.bInterval;
        f.eps.push_back(x);
      }
      found.push_back(std::move(f));
    }
    libusb_free_config_descriptor(cfg);
    if (found.empty()) return {};

    std::string maker, product, serial;
    // Opening and reading strings can take up to seconds on a slow device, so this part runs
    // without m. That gap is why the records are searched again below. A device that cannot be
    // opened is still recorded, with empty names.
    libusb_device_handle* h = nullptr;
    if (libusb_open(dev, &h) == 0) {
      maker = stringAt(h, dd.iManufacturer);
      product = stringAt(h, dd.iProduct);
      serial = stringAt(h, dd.iSerialNumber);
      libusb_close(h);
    } else {
      log(zelo::Format("cannot open USB device %04x:%04x to read its names (permissions?)", dd.idVendor,
                       dd.idProduct));
    }
    uint8_t ports[8];
    int np = libusb_get_port_numbers(dev, ports, sizeof ports);
    // A failed call returns a negative count, which is raised to 0 so that the path is empty
    // instead of having its end before its start.
    std::vector<uint8_t> path(ports, ports + std::max(np, 0));
    uint32_t location = locationIDFor(libusb_get_bus_number(dev), path);

    std::vector<uint32_t> handles;
    std::lock_guard g(m);
    // The first scan and hot-plug may both have met a device that arrived while discovery started.
    for (auto& [h, r] : records)
      if (r.present && r.dev == dev) return {};
    // Each interface gets its own record, handle and device reference: a device with two printer
    // interfaces yields two handles with the same location.
    for (auto& f : found) {
      Record r;
      r.dev = libusb_ref_device(dev);
      r.info.handle = nextHandle++;
      r.info.idVendor = dd.idVendor;
      r.info.idProduct = dd.idProduct;
      r.info.locationID = location;
      r.info.interfaceClass = f.cls;
      r.info.interfaceSubClass = f.sub;
      r.info.interfaceNumber = f.number;
      r.info.name = product.empty() ? "IOUSBHostInterface" : product;
      r.info.location = zelo::Format("%x", location);
      r.info.manufacturerName = maker;
      r.info.productName = product;
      r.info.serialNumber = serial;
      r.endpoints = std::move(f.eps);
      handles.push_back(r.info.handle);
      records[r.info.handle] = std::move(r);
    }
    return handles;
  }

  // Gives back the handles that were present until now. The list is empty for a device without
  // printer interfaces or one already forgotten, so neither is announced as gone.
  std::vector<uint32_t> forget(libusb_device* dev) {
    std::lock_guard g(m);
    std::vector<uint32_t> gone;
    for (auto& [h, r] : records)
      if (r.present && r.dev == dev) {
        r.present = false;
        gone.push_back(h);
      }
    return gone;
  }

  // Called without m held, because a handler may call back into the backend and m is not
  // recursive.
  void postInterest(uint32_t handle, uint32_t message) {
    for (auto& f : interests.handlersFor(handle)) (*f)(message, 0);
  }

  // On the discovery queue: the device's interfaces announced as arrived, or as gone.
  void deliver(libusb_device* dev, bool arrived) {
    dispatch::QueuePtr q;
    uint64_t id;
    {
      std::lock_guard g(m);
      // The queue is null before start() and after stop(), and also when start() was given none;
      // arrivals and departures are then dropped.
      if (!queue) return;
      q = queue;
      id = nextHandOn++;
      // The reference is taken before the caller returns, since libusb promises the device to a
      // hot-plug callback only while it runs.
      handedOn[id] = libusb_ref_device(dev);
    }
    // A block that runs after the backend has gone touches nothing of it, libusb included.
    q->async([weak = weak_from_this(), id, arrived] {
      auto s = weak.lock();
      if (!s) return;
      libusb_device* dev = s->takeHandedOn(id);
      if (!dev) return;
      // After stop() nothing is announced, yet the reference taken above must still be dropped, so
      // the test encloses only the announcements.
      if (s->running) {
        if (arrived) {
          for (uint32_t h : s->scan(dev))
            if (s->added) s->added(h);
        } else {
          for (uint32_t h : s->forget(dev)) {
            // The record is already marked as gone, so a handler that tries to create an interface
            // from here gets kIOReturnNoDevice. Holders of the interface hear of it before the
            // removed handler does.
            s->postInterest(h, kIOMessageServiceIsTerminated);
            if (s->removed) s->removed(h);
          }
        }
      }
      // While s holds the context: should s be the last owner, libusb_exit follows this.
      libusb_unref_device(dev);
    });
  }

  static int LIBUSB_CALL hotplugCallback(libusb_context*, libusb_device* dev, libusb_hotplug_event event, void* user) {
    // No transfers here: this runs on the event thread, whose events the transfers need.
    static_cast<Impl*>(user)->deliver(dev, event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED);
    // Zero keeps the callback registered; any other value would make libusb remove it after its
    // first event.
    return 0;
  }
};

// ---------------------------------------------------------------------------------------------------

namespace {

class LibusbDevice final : public UsbDevice {
 public:
  LibusbDevice(std::shared_ptr<Connection> c, std::weak_ptr<LibusbBackend::Impl> impl)
      : c_(std::move(c)), impl_(std::move(impl)) {}
  IOReturn open() override {
    std::lock_guard g(c_->m);
    return c_->ensureOpen();
  }
  IOReturn close() override { return kIOReturnSuccess; }  // the interface keeps the connection
  IOReturn reEnumerate(uint32_t) override {
    // deliver() below takes Impl::m while this lock is held. Code that holds Impl::m must
    // therefore not wait for a connection's mutex, or the two could block each other.
    std::lock_guard g(c_->m);
    if (IOReturn r = c_->ensureOpen()) return r;
    int rc = libusb_reset_device(c_->h);
    // NOT_FOUND: the device came back as a new one, which is what was asked for.
    if (rc == LIBUSB_ERROR_NOT_FOUND) return kIOReturnSuccess;
    // The kernel kept a device whose descriptors did not change, so no hot-plug event follows; its
    // printer leaves the registry all the same, and would not come back until the device is replugged.
    if (rc == LIBUSB_SUCCESS)
      if (auto s = impl_.lock()) {
        // Departure has to be queued first. scan() skips a device whose record is still present,
        // so in the opposite order nothing would be added and the printer would then be removed.
        s->deliver(c_->dev, false);
        s->deliver(c_->dev, true);
      }
    return LibusbBackend::returnForLibusb(rc);
  }
  IOReturn getSerialNumberStringIndex(uint8_t& index) override {
    libusb_device_descriptor dd{};
    int rc = libusb_get_device_descriptor(c_->dev, &dd);
    if (rc) return LibusbBackend::returnForLibusb(rc);
    index = dd.iSerialNumber;
    return kIOReturnSuccess;
  }

 private:
  std::shared_ptr<Connection> c_;
  std::weak_ptr<LibusbBackend::Impl> impl_;
};

// One printer interface as its user sees it, made from copies of the record's information and
// endpoints. Pipe references count from 1 in the order of eps_. The connection's mutex is held for
// claims and control requests but not during bulk transfers, so a read that is waiting does not
// hold up a write.
class LibusbInterface final : public UsbInterface {
 public:
  LibusbInterface(std::shared_ptr<LibusbBackend::Impl> impl, libusb_device* dev, InterfaceInfo info,
                  std::vector<Endpoint> eps)
      : impl_(std::move(impl)), c_(std::make_shared<Connection>(dev)), info_(std::move(info)), eps_(std::move(eps)) {
    c_->context = impl_;
  }
  // Only the claim is given up here. The handle closes with the last owner of the connection,
  // which may be a device object from getDevice() that lives longer.
  ~LibusbInterface() override {
    std::lock_guard g(c_->m);
    if (claimed_ && c_->h) libusb_release_interface(c_->h, info_.interfaceNumber);
  }

  const InterfaceInfo& info() const override { return info_; }

  IOReturn open(bool) override {
    if (!impl_->isPresent(info_.handle)) return kIOReturnNoDevice;
    std::lock_guard g(c_->m);
    // Claims are not counted: after two calls to open(), a single close() releases the interface.
    if (claimed_) return kIOReturnSuccess;
    if (IOReturn r = c_->ensureOpen()) return r;
    // Only the answer 1 means that a driver is bound. An error, as on platforms without this call,
    // goes on to the claim, which decides. NOT_FOUND from the detach means that the driver had
    // already let go.
    if (libusb_kernel_driver_active(c_->h, info_.interfaceNumber) == 1) {
      int rc = libusb_detach_kernel_driver(c_->h, info_.interfaceNumber);
      if (rc != 0 && rc != LIBUSB_ERROR_NOT_FOUND) return returnFor(rc);
    }
    int rc = libusb_claim_interface(c_->h, info_.interfaceNumber);
    if (rc != 0) return returnFor(rc);
    claimed_ = true;
    return kIOReturnSuccess;
  }

  IOReturn close() override {
    std::lock_guard g(c_->m);
    if (!claimed_) return kIOReturnNotOpen;
    // Cleared before the release and whatever its result, so that after a failed release the
    // interface counts as closed and the destructor does not release it again.
    claimed_ = false;
    // Each reader is emptied but its map entry stays, because readPipeTO() uses a pointer to the
    // entry after it has let go of the lock.
    for (auto& [ref, r] : readers_) r.clear();
    // The kernel's printer driver is not bound again: it would take the interface between our uses.
    return returnFor(libusb_release_interface(c_->h, info_.interfaceNumber));
  }

  IOReturn getNumEndpoints(uint8_t& count) override {
    if (!impl_->isPresent(info_.handle)) return kIOReturnNoDevice;
    count = static_cast<uint8_t>(eps_.size());
    return kIOReturnSuccess;
  }

  IOReturn getPipeProperties(uint8_t pipeRef, PipeProperties& props) override {
    if (!impl_->isPresent(info_.handle)) return kIOReturnNoDevice;
    // With two endpoints the valid references are 1 and 2; 0 is the control pipe, which has no
    // entry in eps_.
    if (pipeRef == 0 || pipeRef > eps_.size()) return kIOUSBUnknownPipeErr;
    props = eps_[pipeRef - 1].props;
    return kIOReturnSuccess;
  }

  IOReturn readPipeTO(uint8_t pipeRef, void* buf, uint32_t& size, uint32_t noData, uint32_t completion) override {
    const Endpoint* ep = pipe(pipeRef, kUSBIn);
    if (!ep) {
      size = 0;
      return kIOUSBUnknownPipeErr;
    }
    libusb_device_handle* h;
    BulkReader* reader;
    {
      std::lock_guard g(c_->m);
      if (!claimed_) {
        size = 0;
        return kIOReturnNotOpen;
      }
      h = c_->h;
      reader = &readers_[pipeRef];
    }
    const uint8_t address = ep->address;
    // The completion limit wins when it is set. If both limits are 0, libusb gets 0 and waits
    // without end.
    const unsigned timeout = completion ? completion : noData;
    return reader->read(static_cast<uint8_t*>(buf), size, ep->props.maxPacketSize,
                        [&](uint8_t* b, uint32_t len, uint32_t& got) {
                          int n = 0;
                          int rc = libusb_bulk_transfer(h, address, b, static_cast<int>(len), &n, timeout);
                          // The count is passed on even when rc is an error, since a transfer that
                          // times out may have delivered some bytes before that.
                          got = static_cast<uint32_t>(std::max(n, 0));
                          return returnFor(rc);
                        });
  }

  IOReturn writePipeTO(uint8_t pipeRef, const void* buf, uint32_t size, uint32_t noData, uint32_t completion) override {
    const Endpoint* ep = pipe(pipeRef, kUSBOut);
    if (!ep) return kIOUSBUnknownPipeErr;
    libusb_device_handle* h;
    {
      std::lock_guard g(c_->m);
      if (!claimed_) return kIOReturnNotOpen;
      h = c_->h;
    }
    uint32_t limitMs = completion ? completion : noData;
    // One deadline covers the whole write, and each chunk gets what is left: with a limit of 5000
    // ms and a first chunk that took 1200 ms, the second may take 3800 ms.
    dispatch::TimePoint deadline = dispatch::deadlineAfter(limitMs / 1000.0);
    const auto* p = static_cast<const uint8_t*>(buf);
    uint32_t done = 0;
    // The body runs at least once, so a write of size 0 still sends one transfer of zero length.
    do {
      // A write of 600 KiB goes out as 256, 256 and 88 KiB. Since the earlier chunks are whole
      // numbers of packets, no short packet ends the transfer early for the device.
      uint32_t chunk = std::min(kWriteChunk, size - done);
      unsigned timeout = 0;
      if (limitMs) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - dispatch::clock().now()).count();
        // Has to return here, as a remaining time of 0 handed to libusb would mean no limit at
        // all.
        if (left <= 0) return kIOUSBTransactionTimeout;
        timeout = static_cast<unsigned>(left);
      }
      int sent = 0;
      int rc = libusb_bulk_transfer(h, ep->address, const_cast<uint8_t*>(p + done), static_cast<int>(chunk), &sent,
                                    timeout);
      done += static_cast<uint32_t>(std::max(sent, 0));
      if (rc != 0) return returnFor(rc);
      // Fewer bytes than asked for without an error also ends the write, so later data is never
      // sent after a gap.
      if (static_cast<uint32_t>(sent) < chunk) return kIOReturnUnderrun;
    } while (done < size);
    return kIOReturnSuccess;
  }

  IOReturn controlRequestTO(DeviceRequest& req) override {
    req.wLenDone = 0;
    if (!impl_->isPresent(info_.handle)) return kIOReturnNoDevice;
    std::lock_guard g(c_->m);
    if (IOReturn r = c_->ensureOpen()) return r;
    // The first limit that is not 0 is used, otherwise 1000 ms. Unlike a bulk transfer, a control
    // request is never unlimited, which matters because it holds the connection's mutex until it
    // ends. It needs an open device but no claim.
    uint32_t t = req.completionTimeout ? req.completionTimeout : (req.noDataTimeout ? req.noDataTimeout : kStringTimeoutMs);
    int rc = libusb_control_transfer(c_->h, req.bmRequestType, req.bRequest, req.wValue, req.wIndex,
                                     static_cast<unsigned char*>(req.pData), req.wLength, t);
    if (rc < 0) return returnFor(rc);
    req.wLenDone = static_cast<uint32_t>(rc);
    return kIOReturnSuccess;
  }

  IOReturn getDevice(std::shared_ptr<UsbDevice>& device) override {
    if (!impl_->isPresent(info_.handle)) return kIOReturnNoDevice;
    device = std::make_shared<LibusbDevice>(c_, impl_);
    return kIOReturnSuccess;
  }

 private:
  static IOReturn returnFor(int rc) { return LibusbBackend::returnForLibusb(rc); }
  // A reference to a pipe of the other direction gives null just as one out of range does, so
  // reading from a bulk-OUT pipe is reported as an unknown pipe.
  const Endpoint* pipe(uint8_t ref, uint8_t direction) const {
    if (ref == 0 || ref > eps_.size()) return nullptr;
    const Endpoint& e = eps_[ref - 1];
    return e.props.direction == direction ? &e : nullptr;
  }

  std::shared_ptr<LibusbBackend::Impl> impl_;
  std::shared_ptr<Connection> c_;
  InterfaceInfo info_;
  std::vector<Endpoint> eps_;
  bool claimed_ = false;
  std::map<uint8_t, BulkReader> readers_;  // one per bulk-IN pipe
};

}  // namespace

// ---------------------------------------------------------------------------------------------------

LibusbBackend::LibusbBackend() : impl_(std::make_shared<Impl>()) {}

LibusbBackend::~LibusbBackend() { stop(); }

bool LibusbBackend::start(dispatch::QueuePtr queue, Handler added, Handler removed) {
  Impl& s = *impl_;
  {
    std::lock_guard g(s.m);
    // A repeated call registers nothing and keeps the first handlers; it only tells whether libusb
    // was initialised.
    if (s.started) return s.ctx != nullptr;
    s.started = true;
  }
  int rc = libusb_init(&s.ctx);
  if (rc != 0) {
    s.ctx = nullptr;
    log(zelo::Format("libusb_init failed (%s)", libusb_error_name(rc)));
    return false;
  }
  {
    std::lock_guard g(s.m);
    s.queue = queue;  // kept here too: the first scan goes on it
    s.added = std::move(added);
    s.removed = std::move(removed);
  }
  // Set before the callback and the event thread exist, since the thread's loop ends as soon as it
  // reads false.
  s.running = true;
  s.hasHotplug = libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG) != 0;
  if (s.hasHotplug) {
    // Without the enumerate flag libusb reports only changes from now on; devices already present
    // come from the first scan. Any device matches, because scan() judges by interface class.
    rc = libusb_hotplug_register_callback(
        s.ctx, static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
        static_cast<libusb_hotplug_flag>(0), LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
        LIBUSB_HOTPLUG_MATCH_ANY, &Impl::hotplugCallback, &s, &s.hotplug);
    if (rc != 0) {
      s.hasHotplug = false;
      log(zelo::Format("USB hot-plug is not available (%s); only printers present at start are found",
                       libusb_error_name(rc)));
    }
  } else {
    log("USB hot-plug is not available; only printers present at start are found");
  }
  s.events = std::thread([impl = impl_] {
    zelo::ensureSignalStack();
    while (impl->running) {
      // The wait is limited to 200 ms so that the loop looks at running again and stop() can join
      // the thread even on a quiet bus.
      timeval tv{0, 200 * 1000};
      libusb_handle_events_timeout_completed(impl->ctx, &tv, nullptr);
    }
  });
  // Registered before the scan, so that nothing attached meanwhile is missed; scan() skips what it knows.
  // The scan runs on the discovery queue, as the hot-plug events do: a device that leaves while it is
  // being announced is announced gone after it was announced, never before (that left a printer for
  // a device no longer there).
  auto firstScan = [weak = std::weak_ptr<Impl>(impl_)] {
    auto s = weak.lock();
    if (!s || !s->running) return;
    libusb_device** list = nullptr;
    ssize_t n = libusb_get_device_list(s->ctx, &list);
    // On failure n is negative and list stays null, so nothing is scanned and nothing freed.
    for (ssize_t i = 0; i < n; ++i)
      for (uint32_t h : s->scan(list[i]))
        if (s->added) s->added(h);
    // The 1 also drops the list's reference on each device; those that were recorded live on
    // through the reference in their record.
    if (list) libusb_free_device_list(list, 1);
  };
  // Without a queue the scan runs on the caller's thread, and the added handler is called before
  // start() returns.
  if (queue) queue->async(firstScan);
  else firstScan();
  return true;
}

void LibusbBackend::stop() {
  Impl& s = *impl_;
  // The exchange lets one caller through, so a second stop(), or one without a successful start(),
  // does nothing.
  if (!s.running.exchange(false)) return;
  if (s.hasHotplug) libusb_hotplug_deregister_callback(s.ctx, s.hotplug);
  if (s.events.joinable()) s.events.join();
  {
    std::lock_guard g(s.m);
    // The event thread is joined first and the queue cleared next, so that nothing more can be
    // handed on when the remaining references are dropped. The context stays open, as interfaces
    // may still be using it.
    s.queue.reset();
  }
  // Blocks still queued find nothing handed on and do nothing.
  s.dropHandedOn();
}

IOReturn LibusbBackend::createInterface(uint32_t handle, std::shared_ptr<UsbInterface>& out) {
  std::lock_guard g(impl_->m);
  auto it = impl_->records.find(handle);
  if (it == impl_->records.end() || !it->second.present) return kIOReturnNoDevice;
  // The new interface takes its own device reference and copies of the rest, so it stays usable as
  // an object when the record is marked gone. Nothing is opened or claimed yet.
  out = std::make_shared<LibusbInterface>(impl_, it->second.dev, it->second.info, it->second.endpoints);
  return kIOReturnSuccess;
}

std::optional<InterfaceInfo> LibusbBackend::infoForHandle(uint32_t handle) {
  std::lock_guard g(impl_->m);
  auto it = impl_->records.find(handle);
  // Departed devices are answered too, so a removed handler can still look up the name of the
  // printer that left.
  if (it == impl_->records.end()) return std::nullopt;
  return it->second.info;
}

uint32_t LibusbBackend::addInterestNotification(uint32_t handle, InterestHandler handler) {
  {
    std::lock_guard g(impl_->m);
    // Returns 0 for a handle that was never given out. The lock ends before the handler is added,
    // as interests is used without Impl::m throughout.
    if (!impl_->records.count(handle)) return 0;
  }
  return impl_->interests.add(handle, std::move(handler));
}

IOReturn LibusbBackend::releaseNotification(uint32_t notification) { return impl_->interests.release(notification); }

}  // namespace usb
