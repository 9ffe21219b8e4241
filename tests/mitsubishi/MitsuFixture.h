#pragma once
// Mitsubishi printers found by discovery on the emulated bus, with the manual clock; their I/O queue
// driven by the test.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "emulators/mitsubishi/EmulatedMitsuPrinter.h"
#include "mitsubishi/VarnixClient.h"
#include "mitsubishi/WENDRO_PrintPageMitsu1.h"
#include "mitsubishi/WENDRO_USBPrinterMitsu1.h"
#include "mitsubishi/WENDRO_USBPrinterMitsu90.h"
#include "platform/base/Format.h"
#include "tests/core/PrinterFixture.h"
#include "tests/support/PageResults.h"

struct MitsuFixture : PrinterFixture {
  void SetUp() override {
    PrinterFixture::SetUp();
    WENDRO_USBPrinterMitsu1::registerClass();
    WENDRO_USBPrinterMitsu90::registerClass();
    zelo::Settings::standard().setValue(zelo::Value(true), "prefActuallySendPrintCommand");
    // The tests move the manual clock on some fifty times faster than a real conversion runs: the
    // bound on the service's answer would pass while it still converts. A test of the bound sets it.
    VarnixClient::setAnswerSeconds(1e6);
    VarnixClient::resetServiceCondition();
  }
  void TearDown() override {
    VarnixClient::resetServiceCondition();
    VarnixClient::setAnswerSeconds(0);
    PrinterFixture::TearDown();
  }

  // The page's one report: a failure with its reason (and code, when given), never "printed".
  static void expectFailure(const PageResults& results, const std::string& reason, std::optional<int64_t> code = {}) {
    auto all = results.all();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_FALSE(all[0].printed);
    ASSERT_TRUE(all[0].error);
    EXPECT_EQ(all[0].error->localizedDescription, reason);
    if (code) {
      EXPECT_EQ(all[0].error->code, *code);
    }
  }

  // The outcome of the last try that output() ran, as the printing step reads it.
  std::optional<WENDRO_PageResult> lastTry;
  // Runs outputPage as the printing step runs a try: its outcome kept in lastTry, reported to the
  // page's results as that step reports it; whether the printer confirmed the page.
  bool tryPage(WENDRO_USBPrinter& printer, const std::shared_ptr<WENDRO_PrintPage>& page) {
    const bool confirmed = printer.outputPage(page);
    lastTry = printer.outcomeOfTry(page, confirmed);
    return reportTry(printer, page, confirmed);
  }

  struct Attached {
    std::shared_ptr<emulators::EmulatedMitsuPrinter> device;
    std::shared_ptr<WENDRO_USBPrinterMitsu1> printer;
    emu::MitsuPrinter& mitsu() const { return device->mitsu(); }
  };

  // The printer as discovery makes it, its start-up poll run; what it sent so far is forgotten.
  // An empty serial number gives one of its own to each printer: the status text's bursts are
  // collapsed per serial number, on the clock of the test that began them.
  Attached attachModel(const std::string& model, std::string serial = {},
                       const std::function<void(emu::MitsuPrinter&)>& prepare = {}) {
    static int made = 0;
    if (serial.empty()) serial = zelo::Format("SN%010d", ++made);
    Attached a;
    a.device = emulators::EmulatedMitsuPrinter::make(model, serial);
    EXPECT_TRUE(a.device) << model;
    if (!a.device) return a;
    if (prepare) prepare(a.mitsu());
    a.printer = std::dynamic_pointer_cast<WENDRO_USBPrinterMitsu1>(attach(a.device));
    EXPECT_TRUE(a.printer) << model << " was not made a Mitsubishi printer";
    advance(0.01);
    a.mitsu().clearReceivedMessages();
    return a;
  }

  // The first 20 ms in steps of a millisecond: before each command the drivers read away what waits
  // on the pipe with a millisecond's quiet, a wait on this clock that one long step would stretch to
  // its whole length. The rest in one step, as the waits that follow are longer.
  void advance(double seconds) {
    constexpr double kStep = 0.001, kFine = 0.02;
    double left = seconds;
    for (; left > 1e-9 && seconds - left < kFine - 1e-9; left -= kStep)
      dispatch::advanceAndSettle(*clock, std::min(kStep, left));
    if (left > 1e-9) dispatch::advanceAndSettle(*clock, left);
  }

  // Runs b on the printer's I/O queue with the interface open while the clock moves on; true when it
  // ended within maxSeconds.
  bool run(const WENDRO_USBPrinterPtr& p, std::function<void()> b, double maxSeconds = 60) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    p->queuePrinterIO()->async([p, b = std::move(b), done] {
      if (p->openInterface() == kIOReturnSuccess) {
        b();
        p->closeInterface(nullptr);
      }
      *done = true;
    });
    for (double t = 0; t <= maxSeconds && !done->load(); t += 0.25) {
      dispatch::settle();
      if (!done->load()) advance(0.25);
    }
    settle();
    return done->load();
  }

  // One poll on the I/O queue; the record and the status text follow on the main queue.
  void poll(const Attached& a) {
    EXPECT_TRUE(run(a.printer, [p = a.printer] { p->inlineGetPrinterStatusCode(); }));
    advance(0.01);
  }
};

// The two panorama lengths and the rows of their sections.
struct PanoramaCase {
  uint64_t multicut;
  std::vector<uint16_t> rows;
};
inline const PanoramaCase kPanoramaCases[] = {{4232, {2428, 2404}}, {6036, {2428, 2428, 2380}}};
