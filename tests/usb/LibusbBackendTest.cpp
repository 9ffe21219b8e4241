// The libusb backend by itself against served printers: discovery, claim, bulk transfers, time-outs.
#include <gtest/gtest.h>
#include <libusb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dnp/dnp-photo.h"
#include "emulators/dnp/EmulatedDnpPrinter.h"
#include "platform/usb/LibusbBackend.h"
#include "tests/usb/UsbDeviceServer.h"

using namespace std::chrono_literals;

namespace {

// Waits for pred, up to a generous bound; for events that come from other threads.
bool eventually(const std::function<bool()>& pred, std::chrono::seconds bound = 20s) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

struct Seen {
  std::mutex m;
  std::set<uint32_t> added, removed;
  size_t addedCount() {
    std::lock_guard g(m);
    return added.size();
  }
};

}  // namespace

// A backend of its own per test, started on a queue of its own; what it announced.
struct LibusbBackendRoad : ::testing::Test {
  std::shared_ptr<usb::LibusbBackend> backend = std::make_shared<usb::LibusbBackend>();
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  std::vector<std::shared_ptr<usbtest::ServedDevice>> served;

  void TearDown() override {
    for (auto& d : served) d->unplug();
    backend->stop();
  }
  // Under a product identifier no driver declares, so that printers the core's discovery makes in this
  // process (other tests) leave these devices alone.
  static constexpr uint16_t kNoDriversProduct = 0x7FF1;
  std::shared_ptr<usbtest::ServedDevice> plug(std::shared_ptr<usb::EmulatedDevice> d, usbtest::ServedOptions o = {}) {
    o.idProduct = kNoDriversProduct;
    served.push_back(usbtest::Testbed::shared().plug(std::move(d), o));
    return served.back();
  }
  void start() {
    auto seen = this->seen;
    ASSERT_TRUE(backend->start(
        dispatch::Queue::makeSerial("usb-test"),
        [seen](uint32_t h) {
          std::lock_guard g(seen->m);
          seen->added.insert(h);
        },
        [seen](uint32_t h) {
          std::lock_guard g(seen->m);
          seen->removed.insert(h);
        }));
  }
  // The handle announced for the device's printer interface, once it is.
  uint32_t handleFor(const std::shared_ptr<usbtest::ServedDevice>& d) {
    uint32_t found = 0;
    eventually([&] {
      std::lock_guard g(seen->m);
      for (uint32_t h : seen->added)
        if (auto i = backend->infoForHandle(h); i && i->locationID == d->locationID() && !seen->removed.count(h)) found = h;
      return found != 0;
    });
    return found;
  }
  bool removed(uint32_t h) {
    return eventually([&] {
      std::lock_guard g(seen->m);
      return seen->removed.count(h) == 1;
    });
  }
  std::shared_ptr<usb::UsbInterface> opened(uint32_t h) {
    std::shared_ptr<usb::UsbInterface> itf;
    EXPECT_EQ(backend->createInterface(h, itf), kIOReturnSuccess);
    if (itf) { EXPECT_EQ(itf->open(true), kIOReturnSuccess); }
    return itf;
  }
  // A DS620 on the bus before the backend starts, its interface opened.
  std::tuple<std::shared_ptr<usbtest::ServedDevice>, uint32_t, std::shared_ptr<usb::UsbInterface>> startWithDS620() {
    auto s = plug(emulators::EmulatedDnpPrinter::make("DS620"));
    start();
    uint32_t h = handleFor(s);
    return {s, h, h ? opened(h) : nullptr};
  }
  static zelo::Data frame(uint64_t code) { return dnp_printerCommandData(code, {}).value_or(zelo::Data{}); }
};

TEST_F(LibusbBackendRoad, FindsPrintersPresentAndArrivingAndClaimsWithTheDriverDetached) {
  auto first = emulators::EmulatedDnpPrinter::make("DS620", "DS6SN1");
  auto firstServed = plug(first, {.vendorInterface = true});
  start();
  uint32_t h1 = handleFor(firstServed);
  ASSERT_NE(h1, 0u);
  auto later = emulators::EmulatedDnpPrinter::make("DS820", "DS8SN1");
  auto laterServed = plug(later);
  uint32_t h2 = handleFor(laterServed);
  ASSERT_NE(h2, 0u);

  auto info = backend->infoForHandle(h1);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->idVendor, first->identity().idVendor);
  EXPECT_EQ(info->idProduct, kNoDriversProduct);
  EXPECT_EQ(info->productName, first->identity().product);
  EXPECT_EQ(info->interfaceNumber, 0);
  EXPECT_EQ(info->interfaceClass, usb::kPrinterInterfaceClass);
  {
    std::lock_guard g(seen->m);
    EXPECT_EQ(seen->added.size(), 2u) << "the vendor interface is no printer";
  }
  EXPECT_EQ(firstServed->claimAttempts(0), 0) << "nothing is claimed before it is opened";
  EXPECT_EQ(firstServed->kernelDriver(0), "usblp");

  auto itf = opened(h1);
  EXPECT_TRUE(firstServed->claimed(0));
  EXPECT_EQ(firstServed->detachCount(0), 1);
  EXPECT_EQ(firstServed->kernelDriver(0), "");
  EXPECT_EQ(firstServed->claimAttempts(1), 0);
  EXPECT_EQ(itf->open(true), kIOReturnSuccess) << "an interface this process holds opens again";
  EXPECT_EQ(firstServed->claimCount(0), 1);
  EXPECT_EQ(itf->close(), kIOReturnSuccess);
  EXPECT_FALSE(firstServed->claimed(0));
  EXPECT_EQ(firstServed->kernelDriver(0), "") << "the printer driver is not bound again";
  EXPECT_EQ(laterServed->claimAttempts(0), 0);
  EXPECT_EQ(firstServed->unknownRequests(), std::vector<std::string>{});
}

TEST_F(LibusbBackendRoad, ExchangesBytesAndTimesOutAReadWithoutAnswer) {
  auto [s, h, itf] = startWithDS620();
  ASSERT_TRUE(itf);
  zelo::Data status = frame(0);
  ASSERT_EQ(itf->writePipeTO(1, status.data(), static_cast<uint32_t>(status.size()), 15000, 15000), kIOReturnSuccess);
  uint8_t buf[4096];
  uint32_t size = sizeof buf;
  ASSERT_EQ(itf->readPipeTO(2, buf, size, 5000, 5000), kIOReturnSuccess);
  std::string reply(reinterpret_cast<char*>(buf), size);
  ASSERT_GE(reply.size(), 9u);
  EXPECT_EQ(std::stoul(reply.substr(0, 8)), reply.size() - 8) << reply;

  // Nothing asked, nothing answered: the read ends at its time-out, and the pipe still works after.
  size = sizeof buf;
  EXPECT_EQ(itf->readPipeTO(2, buf, size, 300, 300), kIOUSBTransactionTimeout);
  EXPECT_EQ(size, 0u);
  ASSERT_EQ(itf->writePipeTO(1, status.data(), static_cast<uint32_t>(status.size()), 15000, 15000), kIOReturnSuccess);
  size = sizeof buf;
  ASSERT_EQ(itf->readPipeTO(2, buf, size, 5000, 5000), kIOReturnSuccess);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), size), reply);
}

TEST_F(LibusbBackendRoad, AnUnplugEndsAWaitingReadAndRemovesTheInterface) {
  auto [s, h, itf] = startWithDS620();
  ASSERT_TRUE(itf);
  std::atomic<IOReturn> result{kIOReturnSuccess};
  std::atomic<bool> ended{false};
  std::thread reader([&] {
    uint8_t buf[512];
    uint32_t size = sizeof buf;
    result = itf->readPipeTO(2, buf, size, 60000, 60000);
    ended = true;
  });
  ASSERT_TRUE(eventually([&] { return s->openCount() > 0; }));
  s->unplug();
  EXPECT_TRUE(eventually([&] { return ended.load(); }));
  reader.join();
  EXPECT_EQ(result.load(), kIOReturnNoDevice);
  EXPECT_TRUE(removed(h));
  std::shared_ptr<usb::UsbInterface> again;
  EXPECT_EQ(backend->createInterface(h, again), kIOReturnNoDevice);

  s->replug();
  uint32_t back = handleFor(s);
  ASSERT_NE(back, 0u);
  EXPECT_NE(back, h) << "a device that comes back is a new interface";
  auto itf2 = opened(back);
  EXPECT_TRUE(s->claimed(0));
}

// A printer that arrives while the backend starts is seen by its first scan and by hot-plug alike;
// it must still be announced once, or two printer objects fight over one interface.
TEST_F(LibusbBackendRoad, APrinterArrivingDuringTheStartIsAnnouncedOnce) {
  // A libusb context kept through every round, so that the process binds its udev monitor once: a
  // round's own start binds none while its printer is plugged. umockdev's uevent sender aborts when a
  // monitor socket is bound anew (replacing a stale one of the same fd number) while it sends.
  libusb_context* kept = nullptr;
  ASSERT_EQ(libusb_init(&kept), 0);
  std::unique_ptr<libusb_context, decltype(&libusb_exit)> keep(kept, &libusb_exit);
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    auto b = std::make_shared<usb::LibusbBackend>();
    auto count = std::make_shared<std::atomic<int>>(0);
    std::thread starter([&] {
      b->start(dispatch::Queue::makeSerial("usb-test"), [count](uint32_t) { ++*count; }, [](uint32_t) {});
    });
    auto s = plug(emulators::EmulatedDnpPrinter::make("DS40"));
    starter.join();
    EXPECT_TRUE(eventually([&] { return count->load() >= 1; }));
    s->unplug();
    b->stop();
    EXPECT_EQ(count->load(), 1);
  }
}

// A printer that leaves while the first scan announces it is announced gone after it was announced: in
// the other order the discovery finds nothing to remove and then makes a printer of a device no longer
// there, which stays for good.
TEST_F(LibusbBackendRoad, APrinterLeavingWhileTheFirstScanAnnouncesItIsAnnouncedGoneAfterwards) {
  auto s = plug(emulators::EmulatedDnpPrinter::make("DS620"));
  struct Order {
    std::mutex m;
    std::condition_variable cv;
    bool announcing = false, gone = false;
    std::vector<std::string> said;
  };
  auto order = std::make_shared<Order>();
  std::thread starter([&] {
    backend->start(
        dispatch::Queue::makeSerial("usb-test"),
        [order](uint32_t) {
          std::unique_lock g(order->m);
          order->announcing = true;
          order->cv.notify_all();
          // As slow as making a printer may be: the removal, if it could, would come meanwhile.
          order->cv.wait_for(g, 2s, [&] { return order->gone; });
          order->said.push_back("added");
        },
        [order](uint32_t) {
          std::lock_guard g(order->m);
          order->gone = true;
          order->said.push_back("removed");
          order->cv.notify_all();
        });
  });
  {
    std::unique_lock g(order->m);
    ASSERT_TRUE(order->cv.wait_for(g, 20s, [&] { return order->announcing; }));
  }
  s->unplug();
  EXPECT_TRUE(eventually([&] {
    std::lock_guard g(order->m);
    return order->said.size() == 2;
  }));
  starter.join();
  std::lock_guard g(order->m);
  EXPECT_EQ(order->said, (std::vector<std::string>{"added", "removed"}));
}

// The platform's re-enumeration always makes the device leave and come back; the kernel's reset
// keeps a device whose descriptors are unchanged, and no hot-plug event says anything.
TEST_F(LibusbBackendRoad, AReEnumeratedDeviceLeavesAndComesBackAsANewInterface) {
  auto [s, h, itf] = startWithDS620();
  ASSERT_TRUE(itf);
  std::shared_ptr<usb::UsbDevice> device;
  ASSERT_EQ(itf->getDevice(device), kIOReturnSuccess);
  ASSERT_EQ(device->open(), kIOReturnSuccess);
  EXPECT_EQ(device->reEnumerate(0), kIOReturnSuccess);
  EXPECT_TRUE(removed(h));
  uint32_t back = handleFor(s);
  EXPECT_NE(back, 0u);
  EXPECT_NE(back, h);
  EXPECT_TRUE(s->present()) << "the device itself never left";
}

TEST_F(LibusbBackendRoad, AWriteTheDeviceStallsIsReportedAsAStall) {
  auto [s, h, itf] = startWithDS620();
  ASSERT_TRUE(itf);
  auto dnp = std::dynamic_pointer_cast<emulators::EmulatedDnpPrinter>(s->device());
  ASSERT_TRUE(dnp);
  dnp->failWriteOnTransfer(1, kIOUSBPipeStalled);
  zelo::Data status = frame(0);
  EXPECT_EQ(itf->writePipeTO(1, status.data(), static_cast<uint32_t>(status.size()), 15000, 15000), kIOUSBPipeStalled);
  dnp->failWriteOnTransfer(1, kIOReturnNotResponding);
  EXPECT_EQ(itf->writePipeTO(1, status.data(), static_cast<uint32_t>(status.size()), 15000, 15000), kIOReturnDeviceError);
}
