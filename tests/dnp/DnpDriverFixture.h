#pragma once
// DNP printers found by discovery on the emulated bus, with the manual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "dnp/WENDRO_USBPrinterDNP.h"
#include "dnp/dnp-photo.h"
#include "emulators/dnp/EmulatedDnpPrinter.h"
#include "tests/core/PrinterFixture.h"

struct DnpDriverFixture : PrinterFixture {
  void SetUp() override {
    PrinterFixture::SetUp();
    WENDRO_USBPrinterDNP::registerClass();
  }

  struct Attached {
    std::shared_ptr<emulators::EmulatedDnpPrinter> device;
    std::shared_ptr<WENDRO_USBPrinterDNP> printer;
    emu::DnpPrinter& dnp() const { return device->dnp(); }
  };

  // prepare sets the emulated printer up before it is attached. What the attach sweep sent is forgotten.
  Attached attachModel(const std::string& model, const std::string& serial = "SN0001",
                       const std::function<void(emu::DnpPrinter&)>& prepare = {}) {
    Attached a = attachModelKeepingLog(model, serial, prepare);
    if (a.device) forgetCommands(a.device);
    return a;
  }
  // The same, with the start-up drain (100 ms) and the attach sweep run, and their commands kept.
  Attached attachModelKeepingLog(const std::string& model, const std::string& serial,
                                 const std::function<void(emu::DnpPrinter&)>& prepare) {
    Attached a;
    a.device = emulators::EmulatedDnpPrinter::make(model, serial);
    EXPECT_TRUE(a.device) << model;
    if (!a.device) return a;
    if (prepare) prepare(a.dnp());
    a.printer = std::dynamic_pointer_cast<WENDRO_USBPrinterDNP>(attach(a.device));
    EXPECT_TRUE(a.printer) << model << " was not made a DNP printer";
    advance(0.1);
    return a;
  }
  // For a printer attached by other means: its drain and sweep run, and what they sent forgotten.
  void finishAttaching(const std::shared_ptr<emulators::EmulatedDnpPrinter>& device) {
    advance(0.1);
    forgetCommands(device);
  }
  static void forgetCommands(const std::shared_ptr<emulators::EmulatedDnpPrinter>& device) {
    device->clearCommandLog();
    device->dnp().clearReceivedCommands();
  }

  // Runs b on the printer's I/O queue with the interface open, and waits for it; b may not wait out
  // a time-out (see Exchange for that).
  static void withInterface(const WENDRO_USBPrinterPtr& p, const std::function<void()>& b) {
    onIOQueue(p, [&] {
      ASSERT_EQ(p->openInterface(), kIOReturnSuccess);
      b();
      p->closeInterface(nullptr);
    });
    settle();
  }

  // An exchange started on the I/O queue that the test lets run while it moves the clock.
  struct Exchange {
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
    bool finished() const {
      dispatch::settle();
      return done->load();
    }
  };
  static Exchange start(const WENDRO_USBPrinterPtr& p, std::function<void()> b) {
    Exchange e;
    p->queuePrinterIO()->async([p, b = std::move(b), done = e.done] {
      if (p->openInterface() == kIOReturnSuccess) {
        b();
        p->closeInterface(nullptr);
      }
      *done = true;
    });
    dispatch::settle();
    return e;
  }
  void advance(double seconds) { dispatch::advanceAndSettle(*clock, seconds); }

  // The record as the status poll leaves it, from the printer's own answers to STATUS, FVER, MEDIA
  // and MQTY.
  void readIdentity(const std::shared_ptr<WENDRO_USBPrinterDNP>& p) {
    std::optional<std::string> status, fw, media, mqty;
    withInterface(p, [&] {
      status = p->inlineSendPrinterCommandWithPayloadGetReply(0, {}, true);
      fw = p->inlineSendPrinterCommandWithPayloadGetReply(1, {}, true);
      media = p->inlineSendPrinterCommandWithPayloadGetReply(4, {}, true);
      mqty = p->inlineSendPrinterCommandWithPayloadGetReply(9, {}, true);
    });
    ASSERT_TRUE(status && fw && media && mqty);
    p->setObjectForKeyedSubscript(zelo::Value(dnp_stringForStatus(status)), WENDRO_PrinterStatus);
    p->setObjectForKeyedSubscript(zelo::Value(*fw), WENDRO_PrinterFirmwareVersion);
    p->setObjectForKeyedSubscript(zelo::Value(*media), WENDRO_PrinterMediaType);
    p->setObjectForKeyedSubscript(zelo::Value(std::to_string(dnp_mediaRemainingForMQTY(*mqty))), WENDRO_PrinterMediaQty);
    p->setMulticutModes(std::nullopt);
  }
};
