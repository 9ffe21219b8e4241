#pragma once
// Printers on an emulated bus with the manual clock: one emulated backend for the whole process (the
// registry arms discovery once), settings and documents in a temporary home.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "core/WENDRO_USBPrinter.h"
#include "emulators/EmulatedPrinter.h"
#include "platform/settings/Settings.h"
#include "support/WENDRO_Dispatch.h"
#include "tests/core/StandInPrinter.h"

namespace fs = std::filesystem;

inline std::shared_ptr<usb::EmulatedBackend> testBus() {
  static auto bus = [] {
    auto b = std::make_shared<usb::EmulatedBackend>();
    usb::setSharedBackend(b);
    return b;
  }();
  return bus;
}

// A printer-class device of the given identity; an emulated printer that answers nothing.
inline std::shared_ptr<emulators::EmulatedPrinter> makeDevice(uint16_t vendor, uint16_t product,
                                                              std::string serial = "SN0001",
                                                              std::string productName = "Test Printer") {
  return std::make_shared<emulators::EmulatedPrinter>(
      usb::EmulatedIdentity{vendor, product, "Maker", std::move(productName), std::move(serial)});
}

struct PrinterFixture : ::testing::Test {
  std::shared_ptr<dispatch::ManualClock> clock = std::make_shared<dispatch::ManualClock>();
  fs::path home;

  void SetUp() override {
    char tmpl[] = "/tmp/zelo-core-XXXXXX";
    home = mkdtemp(tmpl);
    setenv("HOME", home.c_str(), 1);
    unsetenv("XDG_DOCUMENTS_DIR");
    zelo::Settings::standard().pointAt((home / "config").string());
    dispatch::setClock(clock);
    testBus();
    // The core's printers: a plain printer for the DNP identifiers, where the DNP driver is not there.
    StandInPrinter::registerAs("WENDRO_USBPrinterDNP", {{0x1343, {3, 4, 8, 5}}, {0x1452, {0x8B01, 0x9001, 0x9201}}});
  }

  void TearDown() override {
    for (auto& d : testBus()->attachedDevices()) {
      d->setHeldByOtherApplication(false, false);
      d->unplug();
    }
    EXPECT_TRUE(dispatch::runMainQueueUntil([] {
      dispatch::settle(0.05);
      return WENDRO_USBPrinter::printers().empty();
    }));
    dispatch::settle();
    dispatch::setClock(nullptr);
    fs::remove_all(home);
  }

  static void settle() { dispatch::settle(); }

  static WENDRO_USBPrinterPtr printerFor(uint32_t handle) {
    for (auto& p : WENDRO_USBPrinter::printers())
      if (p->iokitObject() == handle) return p;
    return nullptr;
  }

  // Attaches the device and waits until its printer is in the registry and its I/O queue is idle.
  WENDRO_USBPrinterPtr attach(const std::shared_ptr<usb::EmulatedDevice>& d) {
    WENDRO_USBPrinter::printers();  // arms discovery
    uint32_t h = testBus()->attach(d);
    WENDRO_USBPrinterPtr p;
    dispatch::runMainQueueUntil([&] {
      dispatch::settle(0.05);
      p = printerFor(h);
      return p != nullptr;
    });
    settle();
    return p;
  }

  // Runs b on the printer's I/O queue and waits for it.
  static void onIOQueue(const WENDRO_USBPrinterPtr& p, const std::function<void()>& b) {
    std::atomic<bool> done{false};
    p->queuePrinterIO()->async([&] {
      b();
      done = true;
    });
    dispatch::runMainQueueUntil([&] {
      dispatch::settle(0.05);
      return done.load();
    });
  }
};
