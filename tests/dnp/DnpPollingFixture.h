#pragma once
// Emulated DNP printers found by discovery, with the manual clock: what they were asked, and the
// record the answers made.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dnp/WENDRO_USBPrinterDNP.h"
#include "emulators/dnp/EmulatedDnpPrinter.h"
#include "tests/core/PrinterFixture.h"

struct DnpPollingFixture : PrinterFixture {
  struct Attached {
    std::shared_ptr<emulators::EmulatedDnpPrinter> device;
    std::shared_ptr<WENDRO_USBPrinterDNP> printer;
    emu::DnpPrinter& dnp() const { return device->dnp(); }
  };

  void SetUp() override {
    PrinterFixture::SetUp();
    WENDRO_USBPrinterDNP::registerClass();
  }

  void advance(double seconds) { dispatch::advanceAndSettle(*clock, seconds); }

  // The printer as the emulator is set up by prepare; attached, its stale-reply drain waited out and
  // its attach sweep done.
  Attached attachModel(const std::string& model, const std::function<void(emu::DnpPrinter&)>& prepare = {}) {
    Attached a;
    a.device = emulators::EmulatedDnpPrinter::make(model, model + "-SN1");
    EXPECT_TRUE(a.device) << model;
    if (!a.device) return a;
    if (prepare) prepare(a.dnp());
    a.printer = std::dynamic_pointer_cast<WENDRO_USBPrinterDNP>(attach(a.device));
    EXPECT_TRUE(a.printer) << model << " was not made a DNP printer";
    advance(0.1);
    return a;
  }

  // "INFO MEDIA", "TBL_RD CWD620_Version 0001", "MNT_WT COUNTER_CLEAR CM\r\0": what the printer received.
  static std::vector<std::string> commands(const Attached& a) {
    std::vector<std::string> out;
    for (const auto& c : a.dnp().receivedCommands()) {
      std::string s = c.name.empty() ? c.category : c.category + " " + c.name;
      if (!c.payload.empty()) {
        s += " ";
        for (uint8_t b : c.payload) s += b == '\r' ? std::string("\\r") : b == 0 ? std::string("\\0") : std::string(1, char(b));
      }
      out.push_back(s);
    }
    return out;
  }

  // Runs b on the printer's I/O queue and lets it run while the test moves the clock.
  struct Exchange {
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
    bool finished() const {
      dispatch::settle();
      return done->load();
    }
  };
  static Exchange start(const WENDRO_USBPrinterPtr& p, std::function<void()> b) {
    Exchange e;
    p->queuePrinterIO()->async([b = std::move(b), done = e.done] {
      b();
      *done = true;
    });
    dispatch::settle();
    return e;
  }
  // b on the I/O queue with the interface open, as the sweep and page output call the inline queries.
  static Exchange startWithInterface(const WENDRO_USBPrinterPtr& p, std::function<void()> b) {
    return start(p, [p, b = std::move(b)] {
      if (p->openInterface() != kIOReturnSuccess) return;
      b();
      p->closeInterface(nullptr);
    });
  }

  static std::string entry(const WENDRO_USBPrinterPtr& p, const std::string& key) {
    zelo::Value v = p->objectForKeyedSubscript(key);
    if (v.isNull()) return "(none)";
    if (const std::string* s = v.asString()) return *s;
    return "#" + v.description();
  }
};
