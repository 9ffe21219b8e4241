/*
 * Plays a USB bus in memory, so that host code can find, open, write to and read from devices that
 * are plain objects. attach() gives a device a handle and a record; detach() clears the record's
 * present flag but keeps the record, so a late lookup still finds it. Host calls go through an
 * interface object, which asks the backend whether the handle is present and claimed and then
 * passes the transfer to the device. Arrivals, removals and interest messages run on the queue
 * given to start(), except the arrivals start() announces itself. Backend and device have a mutex
 * each, and handlers run with both released.
 */
#include "platform/usb/EmulatedBackend.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "platform/base/Format.h"
#include "platform/base/Unicode.h"

namespace usb {

// ---------------------------------------------------------------------------------------------------
// The device

EmulatedDevice::EmulatedDevice(EmulatedIdentity identity) : identity_(std::move(identity)) {
  strings_[0] = zelo::Data{4, 3, 0x09, 0x04};
  // An empty text leaves its index without a descriptor, and a request for that index then stalls.
  if (!identity_.manufacturer.empty()) strings_[1] = stringDescriptorFor(identity_.manufacturer);
  if (!identity_.product.empty()) strings_[2] = stringDescriptorFor(identity_.product);
  if (!identity_.serialNumber.empty()) {
    strings_[3] = stringDescriptorFor(identity_.serialNumber);
    serialIndex_ = 3;
  }
  // A pipeRef is the position in this list counted from 1, so pipe 1 takes writes and pipe 2 gives
  // reads until setEndpoints() puts another list in its place.
  endpoints_ = {PipeProperties{kUSBOut, 1, kUSBBulk, 512, 0}, PipeProperties{kUSBIn, 2, kUSBBulk, 512, 0}};
}

EmulatedDevice::~EmulatedDevice() = default;

zelo::Data EmulatedDevice::stringDescriptorFor(const std::string& utf8) {
  std::u16string u = zelo::utf8ToUtf16(utf8);
  // 126 units make a length of 254; one more would make 256, which the cast would turn into 0.
  // "AB" gives 6, 3, 0x41, 0, 0x42, 0.
  if (u.size() > 126) u.resize(126);  // a descriptor's length is one byte
  zelo::Data d;
  d.push_back(static_cast<uint8_t>(2 + 2 * u.size()));
  d.push_back(3);
  for (char16_t c : u) {
    d.push_back(static_cast<uint8_t>(c & 0xFF));
    d.push_back(static_cast<uint8_t>(c >> 8));
  }
  return d;
}

uint32_t EmulatedDevice::handle() const {
  std::lock_guard g(mutex_);
  return handle_;
}
bool EmulatedDevice::isAttached() const { return handle() != 0; }

// A handle other than 0 is what makes the device attached. The backend is held weakly because its
// records own the device: a strong pointer back would keep both alive for good.
void EmulatedDevice::didAttach(std::weak_ptr<EmulatedBackend> backend, uint32_t handle) {
  std::lock_guard g(mutex_);
  backend_ = std::move(backend);
  handle_ = handle;
}

// Queued replies are not dropped here: they can be read once the device is attached again, unless
// clearReplies() is called.
void EmulatedDevice::didDetach() {
  std::lock_guard g(mutex_);
  handle_ = 0;
  backend_.reset();
  replyArrived_.notifyAll();  // a read in flight ends with kIOReturnNoDevice
}

// Counts the transfer first, then applies a planned fault, which is used up by firing. A planned
// failure hands the device nothing. A planned unplug hands it the first half: of a 1000-byte write
// 500 bytes arrive, the device detaches and the host gets kIOReturnNoDevice.
IOReturn EmulatedDevice::hostWrite(const uint8_t* bytes, uint32_t size) {
  bool unplugNow = false;
  zelo::Data received;
  {
    std::lock_guard g(mutex_);
    if (handle_ == 0) return kIOReturnNoDevice;
    ++outTransfers_;
    if (failAt_ && outTransfers_ == failAt_) {
      failAt_ = 0;
      return failCode_;
    }
    if (unplugAt_ && outTransfers_ == unplugAt_) {
      unplugAt_ = 0;
      unplugNow = true;
      size /= 2;
    }
    received.assign(bytes, bytes + size);
  }
  // Called with the mutex released, so that a device can answer from here through queueReply(),
  // which takes it.
  didReceiveBulkOut(received);
  if (unplugNow) {
    unplug();
    return kIOReturnNoDevice;
  }
  return kIOReturnSuccess;
}

// Gives bytes from one queued reply at a time and never joins two: a reply of 100 bytes read with
// room for 64 gives 64, then 36. On a failure size is left at 0.
IOReturn EmulatedDevice::hostRead(uint8_t* buf, uint32_t& size, uint32_t noDataTimeout, uint32_t completionTimeout) {
  uint32_t wanted = size;
  size = 0;
  std::unique_lock lk(mutex_);
  // The no-data timeout wins when both are given; 0 and 5000 wait 5 seconds. With both 0 there is
  // no deadline, and the wait ends with a reply or a detach.
  uint32_t ms = noDataTimeout ? noDataTimeout : completionTimeout;
  std::optional<dispatch::TimePoint> deadline;
  if (ms) deadline = dispatch::deadlineAfter(ms / 1000.0);
  replyArrived_.waitUntil(lk, [&] { return handle_ == 0 || !replies_.empty(); }, deadline);
  // Tested before the replies, so a detached device gives nothing even when replies are still
  // queued.
  if (handle_ == 0) return kIOReturnNoDevice;
  if (replies_.empty()) return kIOUSBTransactionTimeout;
  zelo::Data& front = replies_.front();
  uint32_t n = static_cast<uint32_t>(std::min<size_t>(wanted, front.size()));
  if (n) std::memcpy(buf, front.data(), n);
  size = n;
  if (n == front.size()) replies_.pop_front();
  else front.erase(front.begin(), front.begin() + n);
  return kIOReturnSuccess;
}

// Answers one kind of request, the reading of a string descriptor, and stalls on the rest. The low
// byte of wValue is the index: 0x0302 asks for string 2. A descriptor longer than wLength is cut,
// and wLenDone tells how much was given.
IOReturn EmulatedDevice::hostControl(DeviceRequest& req) {
  req.wLenDone = 0;
  std::lock_guard g(mutex_);
  if (handle_ == 0) return kIOReturnNoDevice;
  const bool getString = req.bmRequestType == 0x80 && req.bRequest == 6 && (req.wValue >> 8) == 3;
  if (!getString) return kIOUSBPipeStalled;
  auto it = strings_.find(static_cast<uint8_t>(req.wValue & 0xFF));
  if (it == strings_.end() || !it->second) return kIOUSBPipeStalled;
  const zelo::Data& raw = *it->second;
  uint32_t n = static_cast<uint32_t>(std::min<size_t>(req.wLength, raw.size()));
  if (n && req.pData) std::memcpy(req.pData, raw.data(), n);
  req.wLenDone = n;
  return kIOReturnSuccess;
}

// The clock is read at each call, so a timed hold runs out by itself, without a timer.
bool EmulatedDevice::isHeldByOtherApplication() const {
  std::lock_guard g(mutex_);
  return held_ || (heldUntil_ && dispatch::clock().now() < *heldUntil_);
}

// No interest message is posted for a timed hold, neither at its start nor at its end;
// setHeldByOtherApplication() is the one that announces.
void EmulatedDevice::holdByOtherApplicationFor(double seconds) {
  std::lock_guard g(mutex_);
  heldUntil_ = dispatch::deadlineAfter(seconds);
}

std::vector<PipeProperties> EmulatedDevice::endpoints() const {
  std::lock_guard g(mutex_);
  return endpoints_;
}

uint8_t EmulatedDevice::serialNumberStringIndex() const {
  std::lock_guard g(mutex_);
  return serialIndex_;
}

void EmulatedDevice::queueReply(zelo::Data bytes) {
  std::lock_guard g(mutex_);
  replies_.push_back(std::move(bytes));
  replyArrived_.notifyAll();
}

void EmulatedDevice::clearReplies() {
  std::lock_guard g(mutex_);
  replies_.clear();
}

size_t EmulatedDevice::pendingReplyCount() const {
  std::lock_guard g(mutex_);
  return replies_.size();
}

void EmulatedDevice::setEndpoints(std::vector<PipeProperties> eps) {
  std::lock_guard g(mutex_);
  endpoints_ = std::move(eps);
}

// An index set to nullopt stalls just as one that was never set.
void EmulatedDevice::setStringDescriptor(uint8_t index, std::optional<zelo::Data> raw) {
  std::lock_guard g(mutex_);
  strings_[index] = std::move(raw);
}

void EmulatedDevice::setSerialNumberStringIndex(uint8_t index) {
  std::lock_guard g(mutex_);
  serialIndex_ = index;
}

uint64_t EmulatedDevice::bulkOutTransferCount() const {
  std::lock_guard g(mutex_);
  return outTransfers_;
}

// n counts from the transfers already made: after 4 of them, 1 fails the fifth. 0 cancels a
// planned failure.
void EmulatedDevice::failWriteOnTransfer(uint64_t n, IOReturn code) {
  std::lock_guard g(mutex_);
  failAt_ = n ? outTransfers_ + n : 0;
  failCode_ = code;
}

void EmulatedDevice::unplugOnTransfer(uint64_t n) {
  std::lock_guard g(mutex_);
  unplugAt_ = n ? outTransfers_ + n : 0;
}

// A count of UINT64_MAX is never counted down, so claims fail until this is called again;
// kIOReturnSuccess ends the faults whatever the count.
void EmulatedDevice::failClaims(IOReturn code, uint64_t count) {
  std::lock_guard g(mutex_);
  claimFault_ = code;
  claimFaults_ = code == kIOReturnSuccess ? 0 : count;
}

IOReturn EmulatedDevice::takeClaimFault() {
  std::lock_guard g(mutex_);
  if (claimFaults_ == 0) return kIOReturnSuccess;
  if (claimFaults_ != UINT64_MAX) --claimFaults_;
  return claimFault_;
}

// Setting the state it already has posts nothing. The backend and handle are copied under the
// mutex and used after it is released, as postInterest() takes the backend's mutex.
void EmulatedDevice::setHeldByOtherApplication(bool held, bool announce) {
  std::shared_ptr<EmulatedBackend> b;
  uint32_t h;
  {
    std::lock_guard g(mutex_);
    if (held_ == held) return;
    held_ = held;
    b = backend_.lock();
    h = handle_;
  }
  if (announce && b && h) b->postInterest(h, held ? kIOMessageServiceIsAttemptingOpen : kIOMessageServiceWasClosed);
}

// The mutex must be released before detach(), which comes back through didDetach() and takes it
// again. A device that is not attached is left as it is.
void EmulatedDevice::unplug() {
  std::shared_ptr<EmulatedBackend> b;
  uint32_t h;
  {
    std::lock_guard g(mutex_);
    b = backend_.lock();
    h = handle_;
  }
  if (b && h) b->detach(h);
}

// ---------------------------------------------------------------------------------------------------
// The interface and its device as the host sees them

namespace {

// Stays tied to the handle it was made for: after reEnumerate() the same device lives on under a
// new handle, and this object answers kIOReturnNoDevice. Opening it checks presence and claims
// nothing.
class EmulatedUsbDevice final : public UsbDevice {
 public:
  EmulatedUsbDevice(std::weak_ptr<EmulatedBackend> b, std::shared_ptr<EmulatedDevice> d, uint32_t h)
      : backend_(std::move(b)), device_(std::move(d)), handle_(h) {}
  IOReturn open() override { return present() ? kIOReturnSuccess : kIOReturnNoDevice; }
  IOReturn close() override { return kIOReturnSuccess; }
  IOReturn reEnumerate(uint32_t) override {
    auto b = backend_.lock();
    return b ? b->reEnumerate(handle_) : kIOReturnNoDevice;
  }
  IOReturn getSerialNumberStringIndex(uint8_t& index) override {
    if (!present()) return kIOReturnNoDevice;
    index = device_->serialNumberStringIndex();
    return kIOReturnSuccess;
  }

 private:
  bool present() const {
    auto b = backend_.lock();
    return b && b->isPresent(handle_);
  }
  std::weak_ptr<EmulatedBackend> backend_;
  std::shared_ptr<EmulatedDevice> device_;
  uint32_t handle_;
};

// Holds the bus weakly and so does not keep it alive; once the bus is gone calls answer
// kIOReturnNoDevice. Pipe transfers need the interface claimed through open(), while control
// requests and endpoint queries need the device present and no more.
class EmulatedInterface final : public UsbInterface {
 public:
  EmulatedInterface(std::weak_ptr<EmulatedBackend> b, std::shared_ptr<EmulatedDevice> d, InterfaceInfo info)
      : backend_(std::move(b)), device_(std::move(d)), info_(std::move(info)) {}

  const InterfaceInfo& info() const override { return info_; }
  IOReturn open(bool) override {
    auto b = backend_.lock();
    return b ? b->claim(info_.handle) : kIOReturnNoDevice;
  }
  IOReturn close() override {
    auto b = backend_.lock();
    return b ? b->release(info_.handle) : kIOReturnNoDevice;
  }
  IOReturn getNumEndpoints(uint8_t& count) override {
    if (!present()) return kIOReturnNoDevice;
    count = static_cast<uint8_t>(device_->endpoints().size());
    return kIOReturnSuccess;
  }
  IOReturn getPipeProperties(uint8_t pipeRef, PipeProperties& props) override {
    if (!present()) return kIOReturnNoDevice;
    auto eps = device_->endpoints();
    if (pipeRef == 0 || pipeRef > eps.size()) return kIOUSBUnknownPipeErr;
    props = eps[pipeRef - 1];
    return kIOReturnSuccess;
  }
  IOReturn readPipeTO(uint8_t pipeRef, void* buf, uint32_t& size, uint32_t noData, uint32_t completion) override {
    // kIOReturnSuccess is 0, so this branch is a failure. size is cleared here because hostRead(),
    // which otherwise does it, is not reached.
    if (IOReturn r = checkPipe(pipeRef, kUSBIn)) {
      size = 0;
      return r;
    }
    return device_->hostRead(static_cast<uint8_t*>(buf), size, noData, completion);
  }
  IOReturn writePipeTO(uint8_t pipeRef, const void* buf, uint32_t size, uint32_t, uint32_t) override {
    if (IOReturn r = checkPipe(pipeRef, kUSBOut)) return r;
    return device_->hostWrite(static_cast<const uint8_t*>(buf), size);
  }
  IOReturn controlRequestTO(DeviceRequest& req) override {
    if (!present()) return kIOReturnNoDevice;
    return device_->hostControl(req);
  }
  IOReturn getDevice(std::shared_ptr<UsbDevice>& device) override {
    if (!present()) return kIOReturnNoDevice;
    device = std::make_shared<EmulatedUsbDevice>(backend_, device_, info_.handle);
    return kIOReturnSuccess;
  }

 private:
  bool present() const {
    auto b = backend_.lock();
    return b && b->isPresent(info_.handle);
  }
  // The order decides which error a caller sees: a device that is gone comes before an interface
  // not opened, and that before an unknown pipe or one of the wrong direction or type.
  IOReturn checkPipe(uint8_t pipeRef, uint8_t direction) {
    auto b = backend_.lock();
    if (!b || !b->isPresent(info_.handle)) return kIOReturnNoDevice;
    if (!b->isClaimed(info_.handle)) return kIOReturnNotOpen;
    auto eps = device_->endpoints();
    if (pipeRef == 0 || pipeRef > eps.size()) return kIOUSBUnknownPipeErr;
    const PipeProperties& p = eps[pipeRef - 1];
    if (p.direction != direction || p.transferType != kUSBBulk) return kIOReturnBadArgument;
    return kIOReturnSuccess;
  }
  std::weak_ptr<EmulatedBackend> backend_;
  std::shared_ptr<EmulatedDevice> device_;
  InterfaceInfo info_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------------
// The bus

EmulatedBackend::EmulatedBackend() = default;

EmulatedBackend::~EmulatedBackend() {
  *alive_ = false;
  // Devices can outlive the bus, so they are told it is gone, which ends a waiting read. Records
  // no longer present are passed over: their device may by now be attached under another handle or
  // to another bus.
  for (auto& [h, r] : records_)
    if (r.present) r.device->didDetach();
}

// No device gives 0, and one already attached gives the handle it has, without a second record.
// Otherwise each attach takes a new handle, also for a device that was attached before.
uint32_t EmulatedBackend::attach(const std::shared_ptr<EmulatedDevice>& device) {
  if (!device || device->isAttached()) return device ? device->handle() : 0;
  uint32_t h;
  bool arming;
  {
    std::lock_guard g(mutex_);
    h = nextHandle_++;
    uint32_t k = attachCount_++;
    const EmulatedIdentity& id = device->identity();
    Record r;
    r.device = device;
    r.info.handle = h;
    r.info.idVendor = id.idVendor;
    r.info.idProduct = id.idProduct;
    // Fifteen places share one first number: the 1st device gets 0x20 and 1, the 15th 0x20 and 15,
    // the 16th 0x21 and 1.
    r.info.locationID = locationIDFor(static_cast<uint8_t>(0x20 + k / 15), {static_cast<uint8_t>(k % 15 + 1)});
    r.info.interfaceClass = id.interfaceClass;
    r.info.interfaceSubClass = id.interfaceSubClass;
    r.info.name = id.product.empty() ? "IOUSBHostInterface" : id.product;
    r.info.location = zelo::Format("%x", r.info.locationID);
    r.info.manufacturerName = id.manufacturer;
    r.info.productName = id.product;
    r.info.serialNumber = id.serialNumber;
    records_[h] = std::move(r);
    arming = arming_;
  }
  // Done before the arrival is queued, so that the handler run from that block meets a device that
  // has its handle.
  device->didAttach(weak_from_this(), h);
  if (arming) return h;  // start() adds it
  // Without a started bus deliver() drops this, and the record stays unannounced for start() to
  // find. When both come upon the same record, markAnnounced() lets one of them announce it.
  deliver([this, h] {
    if (markAnnounced(h) && added_) added_(h);
  });
  return h;
}

// Tests and sets the flag under one lock, so a handle gets true here at most once.
bool EmulatedBackend::markAnnounced(uint32_t handle) {
  std::lock_guard g(mutex_);
  auto it = records_.find(handle);
  // A device gone again before its arrival was delivered is still announced: its removal follows.
  if (it == records_.end() || it->second.announced) return false;
  it->second.announced = true;
  return true;
}

// The present flag makes a second detach of the same handle do nothing. The claim goes with it, so
// the device must be opened again under its next handle.
void EmulatedBackend::detach(uint32_t handle) {
  std::shared_ptr<EmulatedDevice> d;
  bool arming;
  {
    std::lock_guard g(mutex_);
    auto it = records_.find(handle);
    if (it == records_.end() || !it->second.present) return;
    it->second.present = false;
    it->second.claimed = false;
    d = it->second.device;
    // Told after start() announced it, not on the queue meanwhile: the discovery would find no printer to
    // remove and then make one for a device no longer there.
    arming = arming_;
    if (arming) goneWhileArming_.push_back(handle);
  }
  d->didDetach();
  // Queued before the removal, so those watching this handle hear of its end before the removed
  // handler runs.
  postInterest(handle, kIOMessageServiceIsTerminated);
  if (!arming) deliverRemoval(handle);
}

// Before start() nothing is delivered, and start() skips records not present: a device that came
// and went earlier is never mentioned.
void EmulatedBackend::deliverRemoval(uint32_t handle) {
  deliver([this, handle] {
    if (removed_) removed_(handle);
  });
}

std::vector<std::shared_ptr<EmulatedDevice>> EmulatedBackend::attachedDevices() const {
  std::lock_guard g(mutex_);
  std::vector<std::shared_ptr<EmulatedDevice>> v;
  for (auto& [h, r] : records_)
    if (r.present) v.push_back(r.device);
  return v;
}

// Also finds a device that has been detached; isPresent() tells the two apart.
std::shared_ptr<EmulatedDevice> EmulatedBackend::deviceForHandle(uint32_t handle) const {
  std::lock_guard g(mutex_);
  auto it = records_.find(handle);
  return it == records_.end() ? nullptr : it->second.device;
}

void EmulatedBackend::postInterest(uint32_t handle, uint32_t messageType) {
  for (auto& fn : interests_.handlersFor(handle)) {
    // Held weakly, so that a handler destroyed before its block runs is skipped and not kept alive
    // by the queue.
    std::weak_ptr<InterestHandler> w = fn;
    deliver([w, messageType] {
      if (auto f = w.lock()) (*f)(messageType, 0);
    });
  }
}

// Drops the block unless the bus is started. The block keeps the alive flag of the run it was
// queued in, so it stays dead after stop() even when start() has been called again. The backend
// must be owned by a shared_ptr, as otherwise weak_from_this() is empty and no block would run.
void EmulatedBackend::deliver(dispatch::Block b) {
  dispatch::QueuePtr q;
  std::shared_ptr<bool> alive;
  {
    std::lock_guard g(mutex_);
    if (!*alive_ || !queue_) return;
    q = queue_;
    alive = alive_;
  }
  // The backend outlives every block it delivers while it is started: stop() and the destructor clear alive.
  q->async([self = weak_from_this(), alive, b = std::move(b)] {
    auto s = self.lock();
    if (!s) return;
    {
      std::lock_guard g(s->mutex_);
      if (!*alive) return;
    }
    // Runs with the mutex released, since the arrival block takes it in markAnnounced() and
    // handlers may call the bus. s keeps the backend alive meanwhile, which the blocks that
    // captured this rely on.
    b();
  });
}

// Announces the devices present on the calling thread, one at a time, before it returns. On a bus
// already started it returns true and ignores the queue and handlers given. The mutex is released
// for each handler call, so a handler can attach or detach devices, and the next pass sees the
// result.
bool EmulatedBackend::start(dispatch::QueuePtr queue, Handler added, Handler removed) {
  {
    std::lock_guard g(mutex_);
    if (*alive_ || arming_) return true;
    queue_ = std::move(queue);
    added_ = std::move(added);
    removed_ = std::move(removed);
    *alive_ = true;
    arming_ = true;
  }
  // As the platform's first-match iterator: an interface that arrives while those present are added
  // is added after them, here, not on the queue, where it could overtake the one being added.
  for (;;) {
    uint32_t next = 0;
    std::vector<uint32_t> gone;
    {
      std::lock_guard g(mutex_);
      for (auto& [h, r] : records_)
        if (r.present && !r.announced) {
          r.announced = true;
          next = h;
          break;
        }
      // Ended under the same lock as the look that found nothing: an attach after it sees arming_
      // false and queues its own arrival, so no device falls between the two.
      if (!next) {
        arming_ = false;
        gone.swap(goneWhileArming_);
      }
    }
    if (!next) {
      for (uint32_t h : gone) deliverRemoval(h);
      return true;
    }
    if (added_) added_(next);
  }
}

// A fresh flag replaces the old one, because the next start() sets the current flag to true and
// would otherwise revive blocks queued before. A block already past its check is not waited for.
void EmulatedBackend::stop() {
  std::lock_guard g(mutex_);
  *alive_ = false;
  alive_ = std::make_shared<bool>(false);
}

// Takes a copy of the record's info and claims nothing; the caller still has to open the
// interface.
IOReturn EmulatedBackend::createInterface(uint32_t handle, std::shared_ptr<UsbInterface>& out) {
  std::lock_guard g(mutex_);
  auto it = records_.find(handle);
  if (it == records_.end() || !it->second.present) return kIOReturnNoDevice;
  out = std::make_shared<EmulatedInterface>(weak_from_this(), it->second.device, it->second.info);
  return kIOReturnSuccess;
}

std::optional<InterfaceInfo> EmulatedBackend::infoForHandle(uint32_t handle) {
  std::lock_guard g(mutex_);
  auto it = records_.find(handle);
  if (it == records_.end()) return std::nullopt;
  return it->second.info;
}

// Answers 0 for a handle never given out; one whose device is gone is still accepted.
uint32_t EmulatedBackend::addInterestNotification(uint32_t handle, InterestHandler handler) {
  {
    std::lock_guard g(mutex_);
    if (!records_.count(handle)) return 0;
  }
  return interests_.add(handle, std::move(handler));
}

IOReturn EmulatedBackend::releaseNotification(uint32_t notification) { return interests_.release(notification); }

bool EmulatedBackend::isPresent(uint32_t handle) const {
  std::lock_guard g(mutex_);
  auto it = records_.find(handle);
  return it != records_.end() && it->second.present;
}

// An interface already claimed answers success before the hold and the planned faults are looked
// at, so opening it twice uses up no fault. The hold comes before the fault for the same reason: a
// claim refused by it leaves the fault for later.
IOReturn EmulatedBackend::claim(uint32_t handle) {
  std::shared_ptr<EmulatedDevice> d;
  {
    std::lock_guard g(mutex_);
    auto it = records_.find(handle);
    if (it == records_.end() || !it->second.present) return kIOReturnNoDevice;
    if (it->second.claimed) return kIOReturnSuccess;
    d = it->second.device;
  }
  if (d->isHeldByOtherApplication()) return kIOReturnExclusiveAccess;
  if (IOReturn fault = d->takeClaimFault()) return fault;
  std::lock_guard g(mutex_);
  // Looked up again because the mutex was released for the calls to the device, and a detach may
  // have come in between.
  auto it = records_.find(handle);
  if (it == records_.end() || !it->second.present) return kIOReturnNoDevice;
  it->second.claimed = true;
  return kIOReturnSuccess;
}

IOReturn EmulatedBackend::release(uint32_t handle) {
  std::lock_guard g(mutex_);
  auto it = records_.find(handle);
  if (it == records_.end() || !it->second.present) return kIOReturnNoDevice;
  if (!it->second.claimed) return kIOReturnNotOpen;
  it->second.claimed = false;
  return kIOReturnSuccess;
}

bool EmulatedBackend::isClaimed(uint32_t handle) const {
  std::lock_guard g(mutex_);
  auto it = records_.find(handle);
  return it != records_.end() && it->second.present && it->second.claimed;
}

// The same device comes back under a new handle, so interfaces made for the old one stay dead and
// the host must create and open another. On a started bus the removal is queued before the
// arrival.
IOReturn EmulatedBackend::reEnumerate(uint32_t handle) {
  auto d = deviceForHandle(handle);
  if (!d || !isPresent(handle)) return kIOReturnNoDevice;
  detach(handle);
  attach(d);
  return kIOReturnSuccess;
}

}  // namespace usb
