/*
 * Checks the USB layer from return codes up to buffered bulk reads. The real backend is only
 * started and stopped, since a machine may have no USB. The rest runs on an emulated bus: tests
 * attach devices, start the bus and compare the recorded events, which come from the starting
 * thread or from a serial queue. Time there is a manual clock, so a time-out happens only when a
 * test advances it, and settle() must run before queued results are read. BulkReader is tested
 * alone with a scripted transfer function.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libusb.h>

#include <atomic>
#include <deque>
#include <thread>

#include "platform/usb/BulkReader.h"
#include "platform/usb/EmulatedBackend.h"
#include "platform/usb/LibusbBackend.h"

using namespace usb;

TEST(UsbReturnCodes, NamesAndNumbersAreThePlatforms) {
  EXPECT_STREQ(strForIOReturn(0), "kIOReturnSuccess");
  EXPECT_STREQ(strForIOReturn(static_cast<IOReturn>(0xE00002C5)), "kIOReturnExclusiveAccess");
  EXPECT_STREQ(strForIOReturn(static_cast<IOReturn>(0xE00002C0)), "kIOReturnNoDevice");
  EXPECT_STREQ(strForIOReturn(static_cast<IOReturn>(0xE0004051)), "kIOUSBTransactionTimeout");
  EXPECT_STREQ(strForIOReturn(static_cast<IOReturn>(0xE000404F)), "kIOUSBPipeStalled");
  EXPECT_STREQ(strForIOReturn(static_cast<IOReturn>(0xE0004061)), "kIOUSBUnknownPipeErr");
  EXPECT_STREQ(strForIOReturn(static_cast<IOReturn>(0xE00002BC)), "kIOReturnError");
  EXPECT_STREQ(strForIOReturn(kIOReturnNotOpen), "kIOReturnError");  // not among the names the log knows
  EXPECT_STREQ(strForIOReturn(12345), "kIOReturnError");
}

// Codes are compared through their names, so a row fails if either the mapping or the name table
// is wrong.
TEST(UsbReturnCodes, LibusbResultsMapOntoNamedCodes) {
  struct {
    int rc;
    const char* name;
  } cases[] = {
      {LIBUSB_SUCCESS, "kIOReturnSuccess"},           {LIBUSB_ERROR_BUSY, "kIOReturnExclusiveAccess"},
      {LIBUSB_ERROR_NO_DEVICE, "kIOReturnNoDevice"},  {LIBUSB_ERROR_TIMEOUT, "kIOUSBTransactionTimeout"},
      {LIBUSB_ERROR_PIPE, "kIOUSBPipeStalled"},       {LIBUSB_ERROR_OVERFLOW, "kIOReturnOverrun"},
      {LIBUSB_ERROR_ACCESS, "kIOReturnNotPrivileged"}, {LIBUSB_ERROR_IO, "kIOReturnDeviceError"},
      {LIBUSB_ERROR_NOT_FOUND, "kIOReturnNotFound"},   {LIBUSB_ERROR_OTHER, "kIOReturnError"},
  };
  for (auto& c : cases) EXPECT_STREQ(strForIOReturn(LibusbBackend::returnForLibusb(c.rc)), c.name) << c.rc;
}

TEST(UsbLocation, BusInTheTopByteThenOneNibblePerPort) {
  EXPECT_EQ(locationIDFor(0x14, {2}), 0x14200000u);
  // Bus 1 fills the top byte, then ports 1, 4 and 3 take one hex digit each from the left, and the
  // unused digits stay zero.
  EXPECT_EQ(locationIDFor(1, {1, 4, 3}), 0x01143000u);
  // The 24 bits below the bus hold six ports, so the seventh is dropped.
  EXPECT_EQ(locationIDFor(2, {1, 2, 3, 4, 5, 6, 7}), 0x02123456u);  // deeper ports do not fit
}

TEST(LibusbBackend, StartsAndStopsWithOrWithoutDevices) {
  auto q = dispatch::Queue::makeSerial("usb-test");
  auto b = std::make_shared<LibusbBackend>();
  std::atomic<int> added{0};
  bool ok = b->start(q, [&](uint32_t) { ++added; }, [](uint32_t) {});
  if (!ok) GTEST_SKIP() << "no USB on this machine";
  std::shared_ptr<UsbInterface> itf;
  // For a handle that names no device, creating an interface fails with a code, and asking for
  // notifications gives 0 in place of a registration.
  EXPECT_EQ(b->createInterface(0xFFFFFFF0, itf), kIOReturnNoDevice);
  EXPECT_EQ(b->addInterestNotification(0xFFFFFFF0, [](uint32_t, uintptr_t) {}), 0u);
  b->stop();
  // Stopping a second time has to be allowed.
  b->stop();
}

namespace {
// Sets up an emulated bus with a manual clock and a list of events. The callbacks may run on the
// starting thread or on the queue, so the list is guarded by a mutex.
struct EmulatedBus : ::testing::Test {
  std::shared_ptr<dispatch::ManualClock> clock = std::make_shared<dispatch::ManualClock>();
  dispatch::QueuePtr q = dispatch::Queue::makeSerial("usb-test");
  std::shared_ptr<EmulatedBackend> bus = std::make_shared<EmulatedBackend>();
  std::mutex m;
  std::vector<std::string> events;

  void SetUp() override { dispatch::setClock(clock); }
  // The bus stops first so that it posts nothing new, then settle() lets queued callbacks finish
  // while the members they use still exist. Only then is the manual clock taken away.
  void TearDown() override {
    bus->stop();
    dispatch::settle();
    dispatch::setClock(nullptr);
  }
  void note(std::string e) {
    std::lock_guard g(m);
    events.push_back(std::move(e));
  }
  // settle() must run before the lock is taken: callbacks still on the queue need the same mutex
  // in note(), and waiting for them while holding it would never end.
  std::vector<std::string> seen() {
    dispatch::settle();
    std::lock_guard g(m);
    return events;
  }
  void start() {
    bus->start(q, [this](uint32_t h) { note("added " + std::to_string(h)); },
               [this](uint32_t h) { note("removed " + std::to_string(h)); });
  }
  std::shared_ptr<EmulatedDevice> device(std::string serial = "A1") {
    return std::make_shared<EmulatedDevice>(EmulatedIdentity{0x1343, 5, "Maker", "Model", serial});
  }
  // A failed check here does not stop the test, and the caller gets a null pointer if no interface
  // was created.
  std::shared_ptr<UsbInterface> open(uint32_t h) {
    std::shared_ptr<UsbInterface> i;
    EXPECT_EQ(bus->createInterface(h, i), kIOReturnSuccess);
    if (i) {
      EXPECT_EQ(i->open(true), kIOReturnSuccess);
    }
    return i;
  }
};
}  // namespace

TEST_F(EmulatedBus, PresentDevicesAreAddedAtStartLaterOnesOnTheQueueAndRemovalFollowsTermination) {
  auto d1 = device();
  uint32_t h1 = bus->attach(d1);
  start();
  // The list is read without settle() on purpose: the event must already be there when start()
  // returns.
  EXPECT_THAT(events, ::testing::ElementsAre("added " + std::to_string(h1)));  // on the calling thread
  auto d2 = device("B2");
  uint32_t h2 = bus->attach(d2);
  EXPECT_NE(h1, h2);
  EXPECT_NE(bus->infoForHandle(h1)->locationID, bus->infoForHandle(h2)->locationID);
  // The interest callback and the removal callback write to the same list, which lets the test fix
  // their order: terminated first, then removed.
  bus->addInterestNotification(h2, [this](uint32_t msg, uintptr_t) { note(msg == kIOMessageServiceIsTerminated ? "terminated" : "other"); });
  d2->unplug();
  EXPECT_THAT(seen(), ::testing::ElementsAre("added " + std::to_string(h1), "added " + std::to_string(h2), "terminated",
                                             "removed " + std::to_string(h2)));
  std::shared_ptr<UsbInterface> gone;
  EXPECT_EQ(bus->createInterface(h2, gone), kIOReturnNoDevice);
  ASSERT_TRUE(bus->infoForHandle(h2));  // still readable after its removal
  EXPECT_EQ(bus->infoForHandle(h2)->serialNumber, "B2");
  EXPECT_EQ(bus->infoForHandle(h2)->properties().string("USB Serial Number"), "B2");
}

TEST_F(EmulatedBus, ADeviceArrivingWhileThePresentOnesAreAddedFollowsThemOnTheStartingThread) {
  uint32_t h1 = bus->attach(device());
  uint32_t h2 = 0;
  const auto starter = std::this_thread::get_id();
  bus->start(
      q,
      [&](uint32_t h) {
        note("added " + std::to_string(h) + (std::this_thread::get_id() == starter ? " here" : " on the queue"));
        // This runs inside start(), before it has returned. The second device has to wait its turn
        // and still be announced by the starting thread, not by the queue alongside it.
        if (h == h1) h2 = bus->attach(device("B2"));  // plugged in while the first is being added
      },
      [](uint32_t) {});
  EXPECT_THAT(seen(), ::testing::ElementsAre("added " + std::to_string(h1) + " here", "added " + std::to_string(h2) + " here"));
}

// A device unplugged while start() announces it is announced gone afterwards: in the other order the
// discovery finds no printer to remove and then makes one for a device no longer there.
TEST_F(EmulatedBus, ADeviceLeavingWhileStartAnnouncesItIsAnnouncedGoneAfterwards) {
  auto d = device();
  const uint32_t h = bus->attach(d);
  bus->start(
      q,
      [&](uint32_t added) {
        // The device leaves before its own arrival is noted. If the removal were delivered
        // straight away, settle() would let it into the list ahead of "added".
        d->unplug();
        dispatch::settle();  // a removal delivered at once would be on the queue by now
        note("added " + std::to_string(added));
      },
      [this](uint32_t removed) { note("removed " + std::to_string(removed)); });
  EXPECT_THAT(seen(), ::testing::ElementsAre("added " + std::to_string(h), "removed " + std::to_string(h)));
}

TEST_F(EmulatedBus, ClaimsAreExclusiveAgainstAnotherApplicationAndItsCloseIsAnnounced) {
  auto d = device();
  uint32_t h = bus->attach(d);
  start();
  bus->addInterestNotification(h, [this](uint32_t msg, uintptr_t) { note(std::to_string(msg)); });
  d->setHeldByOtherApplication(true);
  std::shared_ptr<UsbInterface> i;
  // Another application's claim does not prevent creating the interface; only opening it
  // conflicts.
  ASSERT_EQ(bus->createInterface(h, i), kIOReturnSuccess);
  EXPECT_EQ(i->open(true), kIOReturnExclusiveAccess);
  uint8_t buf[4];
  uint32_t n = 4;
  // The failed open leaves the interface closed, so a read is refused at once and does not wait
  // for its time-out.
  EXPECT_EQ(i->readPipeTO(2, buf, n, 10, 10), kIOReturnNotOpen);
  d->setHeldByOtherApplication(false);
  // The other application takes and releases the device twice, but the expected list holds one
  // close message: the pair with false as second argument is to pass without messages.
  d->setHeldByOtherApplication(true, false);
  d->setHeldByOtherApplication(false, false);
  EXPECT_THAT(seen(), ::testing::ElementsAre("added " + std::to_string(h), std::to_string(kIOMessageServiceIsAttemptingOpen),
                                             std::to_string(kIOMessageServiceWasClosed)));
  EXPECT_EQ(i->open(true), kIOReturnSuccess);
  EXPECT_EQ(i->open(false), kIOReturnSuccess);  // already ours
  EXPECT_EQ(i->close(), kIOReturnSuccess);
  EXPECT_EQ(i->close(), kIOReturnNotOpen);
}

TEST_F(EmulatedBus, BulkReadsWaitOnTheProcessClockAndKeepWhatWasNotAskedFor) {
  auto d = device();
  uint32_t h = bus->attach(d);
  start();
  auto i = open(h);
  // 1 stands for "no result yet", and 99 below does the same for the byte count, so that a
  // reported 0 can be told from a value nobody wrote.
  std::atomic<IOReturn> result{1};
  std::atomic<uint32_t> got{99};
  // On a queue, so that settle() knows when the read is waiting.
  auto reader = dispatch::Queue::makeSerial("reader");
  reader->async([&] {
    uint8_t buf[8];
    uint32_t n = sizeof buf;
    result = i->readPipeTO(2, buf, n, 15000, 15000);
    got = n;
  });
  dispatch::settle();
  // The limit is 15000 ms. At 14.999 s the read must still wait, and the further 0.001 s brings it
  // exactly to the limit.
  dispatch::advanceAndSettle(*clock, 14.999);
  EXPECT_EQ(result.load(), 1);  // still waiting
  dispatch::advanceAndSettle(*clock, 0.001);
  EXPECT_EQ(result.load(), kIOUSBTransactionTimeout);
  EXPECT_EQ(got.load(), 0u);

  // The reply has 11 bytes and the first read asks for 8, so the last three must be kept for the
  // second read and not be dropped with the transfer.
  d->queueReply({'0', '0', '0', '0', '0', '0', '0', '3', 'a', 'b', '\r'});
  uint8_t buf[16];
  uint32_t n = 8;
  ASSERT_EQ(i->readPipeTO(2, buf, n, 100, 100), kIOReturnSuccess);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), "00000003");
  // n goes in as the space available and comes back as the bytes read, so it has to be set again
  // before each read.
  n = 16;
  ASSERT_EQ(i->readPipeTO(2, buf, n, 100, 100), kIOReturnSuccess);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), "ab\r");
}

TEST_F(EmulatedBus, AReadInFlightEndsWhenTheDeviceLeaves) {
  auto d = device();
  uint32_t h = bus->attach(d);
  start();
  auto i = open(h);
  std::atomic<IOReturn> result{1};
  auto reader = dispatch::Queue::makeSerial("reader");
  reader->async([&] {
    uint8_t buf[8];
    uint32_t n = sizeof buf;
    result = i->readPipeTO(2, buf, n, 0, 0);  // no time limit
  });
  // Makes sure that the read is already waiting, so that unplugging interrupts it and does not
  // merely precede it.
  dispatch::settle();
  EXPECT_EQ(result.load(), 1);
  // The clock is not advanced and the read has no limit, so only the device's leaving can end it.
  d->unplug();
  dispatch::settle();
  EXPECT_EQ(result.load(), kIOReturnNoDevice);
  uint8_t b = 0;
  EXPECT_EQ(i->writePipeTO(1, &b, 1, 10, 10), kIOReturnNoDevice);
}

TEST_F(EmulatedBus, WriteFaultsStringDescriptorsAndReEnumeration) {
  auto d = device();
  uint32_t h = bus->attach(d);
  start();
  auto i = open(h);
  uint8_t data[10] = {};
  // Transfers count from 1 and the fault applies once: the second write stalls and the third goes
  // through.
  d->failWriteOnTransfer(2, kIOUSBPipeStalled);
  EXPECT_EQ(i->writePipeTO(1, data, 10, 100, 100), kIOReturnSuccess);
  EXPECT_EQ(i->writePipeTO(1, data, 10, 100, 100), kIOUSBPipeStalled);
  EXPECT_EQ(i->writePipeTO(1, data, 10, 100, 100), kIOReturnSuccess);
  EXPECT_EQ(i->writePipeTO(2, data, 10, 100, 100), kIOReturnBadArgument);  // the IN pipe

  uint8_t buf[256];
  // A standard request for a string descriptor: the high byte of 0x0303 is the string type and the
  // low byte is index 3, with 0x0409 as the language.
  DeviceRequest r{0x80, 6, 0x0303, 0x0409, 256, buf};
  ASSERT_EQ(i->controlRequestTO(r), kIOReturnSuccess);
  // Two header bytes and two UTF-16 characters for "A1" make 6, which the descriptor also states
  // in its first byte. The text begins at byte 2.
  EXPECT_EQ(r.wLenDone, 6u);
  EXPECT_EQ(buf[0], 6);
  EXPECT_EQ(buf[2], 'A');
  // With no string at that index, the same request stalls.
  d->setStringDescriptor(3, std::nullopt);
  EXPECT_EQ(i->controlRequestTO(r), kIOUSBPipeStalled);

  std::shared_ptr<UsbDevice> dev;
  ASSERT_EQ(i->getDevice(dev), kIOReturnSuccess);
  uint8_t idx = 0;
  EXPECT_EQ(dev->getSerialNumberStringIndex(idx), kIOReturnSuccess);
  // The index the device reports is the one the request above used to fetch the serial number.
  EXPECT_EQ(idx, 3);
  // The device drops off the bus and returns, so its old handle is announced removed and a
  // different one is added, while the bus still has one device.
  EXPECT_EQ(dev->reEnumerate(0), kIOReturnSuccess);
  auto ev = seen();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[1], "removed " + std::to_string(h));
  EXPECT_NE(ev[2], "added " + std::to_string(h));  // back as a new interface
  EXPECT_EQ(bus->attachedDevices().size(), 1u);
}

TEST_F(EmulatedBus, UnpluggingInTheMiddleOfAWrite) {
  auto d = device();
  uint32_t h = bus->attach(d);
  start();
  auto i = open(h);
  uint8_t data[10] = {};
  // Leaving during the first transfer must show in three places: the result of the write, the
  // attached state and the removal event.
  d->unplugOnTransfer(1);
  EXPECT_EQ(i->writePipeTO(1, data, 10, 100, 100), kIOReturnNoDevice);
  EXPECT_FALSE(d->isAttached());
  EXPECT_THAT(seen(), ::testing::ElementsAre("added " + std::to_string(h), "removed " + std::to_string(h)));
}

TEST(BulkReader, AReplyLongerThanTheReadIsKeptForTheNextRead) {
  std::deque<zelo::Data> sent;  // what the device has to send; a transfer takes at most len of the front
  std::vector<uint32_t> asked;
  IOReturn failWith = kIOReturnSuccess;
  // Stands in for the device: it notes the length asked for and hands over at most that much of
  // the front reply. It never joins two replies in one transfer, and it can return an error
  // together with bytes.
  auto transfer = [&](uint8_t* b, uint32_t len, uint32_t& got) -> IOReturn {
    asked.push_back(len);
    got = 0;
    if (sent.empty()) return failWith ? failWith : kIOUSBTransactionTimeout;
    zelo::Data& f = sent.front();
    got = static_cast<uint32_t>(std::min<size_t>(len, f.size()));
    std::copy(f.begin(), f.begin() + got, b);
    f.erase(f.begin(), f.begin() + got);
    if (f.empty()) sent.pop_front();
    return failWith;
  };
  auto text = [](const uint8_t* b, uint32_t n) { return std::string(reinterpret_cast<const char*>(b), n); };
  BulkReader r;
  uint8_t buf[128];

  sent.push_back(zelo::Data{'0', '0', '0', '0', '0', '0', '0', '5', '1', '2', '3', '4', '5', '\r'});
  // The caller wants 8 bytes but the transfer asks for a full 512-byte packet. 14 bytes arrive, 8
  // go out and 6 are kept.
  uint32_t n = 8;
  ASSERT_EQ(r.read(buf, n, 512, transfer), kIOReturnSuccess);
  EXPECT_EQ(text(buf, n), "00000005");
  EXPECT_EQ(asked, std::vector<uint32_t>({512}));  // whole packets, never less than one
  n = 6;
  ASSERT_EQ(r.read(buf, n, 512, transfer), kIOReturnSuccess);
  EXPECT_EQ(text(buf, n), "12345\r");
  EXPECT_EQ(asked.size(), 1u);  // served from what was kept

  sent.push_back(zelo::Data(100, 'x'));
  n = 8;
  // One 64-byte packet is fetched from the 100 bytes, 8 go to the caller and 56 remain.
  ASSERT_EQ(r.read(buf, n, 64, transfer), kIOReturnSuccess);
  EXPECT_EQ(r.kept(), 56u);
  n = 100;
  // While bytes are kept, the reader returns those alone, even though 100 were wanted, and starts
  // no transfer to fill the rest.
  ASSERT_EQ(r.read(buf, n, 64, transfer), kIOReturnSuccess);
  EXPECT_EQ(n, 56u);  // the rest of that transfer, as a short read
  n = 100;
  ASSERT_EQ(r.read(buf, n, 64, transfer), kIOReturnSuccess);
  EXPECT_EQ(n, 36u);
  // With nothing kept, the 100 bytes wanted are rounded up to two 64-byte packets. The device has
  // only 36 left, which makes another short read.
  EXPECT_EQ(asked.back(), 128u);

  n = 8;
  EXPECT_EQ(r.read(buf, n, 64, transfer), kIOUSBTransactionTimeout);
  // A failed read must also reset the count, which went in as 8.
  EXPECT_EQ(n, 0u);
  sent.push_back(zelo::Data{'a', 'b'});
  failWith = kIOUSBTransactionTimeout;  // bytes that came before the time-out still count
  n = 8;
  // The time-out that came with the two bytes is not reported, because an error here would lose
  // data already received.
  EXPECT_EQ(r.read(buf, n, 64, transfer), kIOReturnSuccess);
  EXPECT_EQ(text(buf, n), "ab");
}
