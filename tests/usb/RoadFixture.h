#pragma once
// Printers on two roads at once: the emulated bus the other tests use, and the real libusb backend
// talking to emulated printers served as kernel USB devices. The same page printed on a printer of
// each road must leave the same sheet; whatever differs is the libusb road's doing.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "platform/usb/LibusbBackend.h"
#include "tests/core/PrinterFixture.h"
#include "tests/usb/UsbDeviceServer.h"

namespace usbtest {

// Interfaces of both backends under one: each handle belongs to the backend that announced it.
class TwoRoads final : public usb::UsbBackend {
 public:
  TwoRoads(std::shared_ptr<usb::UsbBackend> emulated, std::shared_ptr<usb::LibusbBackend> real)
      : emulated_(std::move(emulated)), real_(std::move(real)) {}
  bool start(dispatch::QueuePtr q, Handler added, Handler removed) override {
    return emulated_->start(q, added, removed) && real_->start(q, added, removed);
  }
  void stop() override {
    real_->stop();
    emulated_->stop();
  }
  IOReturn createInterface(uint32_t h, std::shared_ptr<usb::UsbInterface>& out) override {
    return of(h).createInterface(h, out);
  }
  std::optional<usb::InterfaceInfo> infoForHandle(uint32_t h) override { return of(h).infoForHandle(h); }
  uint32_t addInterestNotification(uint32_t h, InterestHandler f) override {
    // Interest ids of the two backends may meet: the real one's are kept apart by the top bit.
    if (real_->infoForHandle(h)) {
      uint32_t id = real_->addInterestNotification(h, std::move(f));
      return id ? id | 0x80000000u : 0;
    }
    return emulated_->addInterestNotification(h, std::move(f));
  }
  IOReturn releaseNotification(uint32_t n) override {
    return n & 0x80000000u ? real_->releaseNotification(n & 0x7FFFFFFFu) : emulated_->releaseNotification(n);
  }
  usb::LibusbBackend& real() { return *real_; }

 private:
  usb::UsbBackend& of(uint32_t h) { return real_->infoForHandle(h) ? *real_ : *emulated_; }
  std::shared_ptr<usb::UsbBackend> emulated_;
  std::shared_ptr<usb::LibusbBackend> real_;
};

inline bool& twoRoadsMade() {
  static bool made = false;
  return made;
}

// The process's backend: both roads, made once before discovery is armed.
inline TwoRoads& twoRoads() {
  static auto* roads = [] {
    twoRoadsMade() = true;
    auto r = std::make_shared<TwoRoads>(testBus(), std::make_shared<usb::LibusbBackend>());
    usb::setSharedBackend(r);
    return new std::shared_ptr<TwoRoads>(r);
  }();
  return **roads;
}

}  // namespace usbtest

// Mixed into a printer fixture: served devices, found through libusb, unplugged at the end.
template <class Base>
struct OnTheLibusbRoad : Base {
  std::vector<std::shared_ptr<usbtest::ServedDevice>> served;

  void SetUp() override {
    Base::SetUp();
    usbtest::twoRoads();
  }
  void TearDown() override {
    for (auto& s : served) s->unplug();
    Base::TearDown();
  }

  // The printer made for a served device, once discovery has found it through libusb.
  WENDRO_USBPrinterPtr printerServedAt(const std::shared_ptr<usbtest::ServedDevice>& s, double realSeconds = 20) {
    WENDRO_USBPrinterPtr found;
    dispatch::runMainQueueUntil(
        [&] {
          dispatch::settle(0.05);
          for (auto& p : WENDRO_USBPrinter::printers()) {
            auto info = usb::sharedBackend()->infoForHandle(p->iokitObject());
            if (info && info->locationID == s->locationID() && usbtest::twoRoads().real().infoForHandle(p->iokitObject()))
              found = p;
          }
          return found != nullptr;
        },
        realSeconds);
    Base::settle();
    return found;
  }

  // Serves the device and waits for its printer (nothing when no driver takes it).
  WENDRO_USBPrinterPtr serve(const std::shared_ptr<usb::EmulatedDevice>& d, usbtest::ServedOptions o = {}) {
    WENDRO_USBPrinter::printers();  // arms discovery
    served.push_back(usbtest::Testbed::shared().plug(d, o));
    return printerServedAt(served.back());
  }

  // Waits, pumping the main queue, until pred holds.
  static bool until(const std::function<bool()>& pred, double realSeconds = 30) {
    return dispatch::runMainQueueUntil(
        [&] {
          dispatch::settle(0.02);
          return pred();
        },
        realSeconds);
  }
};
