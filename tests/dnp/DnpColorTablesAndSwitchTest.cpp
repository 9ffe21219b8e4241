// Colour-table reads, counter resets and the USB serial switch against emulated printers.
#include <gtest/gtest.h>

#include <memory>

#include "dnp/DnpColorTables.h"
#include "dnp/DnpMaintenance.h"
#include "support/Logger.h"
#include "tests/dnp/DnpPollingFixture.h"
#include "tests/dnp/StandIns.h"

namespace {

using Commands = std::vector<std::string>;
using Answers = std::shared_ptr<std::vector<std::vector<std::string>>>;

// Makes a callback that appends each list of answers it is given. It holds its own share of the
// vector, so a late call still has somewhere to write, and the number of lists tells how often a
// plan completed.
WENDRO_USBPrinterDNP::StringsBlock collect(const Answers& into) {
  return [into](const std::vector<std::string>& a) { into->push_back(a); };
}

const char* kListing =
    "device for Booth620: usb://DNP/DP-DS620?serial=DS620-SN1\n"
    "device for Booth820: usb://DNP/DP-DS820?serial=DS820-SN1\n"
    "device for BoothRX1: usb://DNP/DS-RX1?serial=RX1-SN1\n";

struct SwitchFixture : DnpPollingFixture {
  StandInPrintTools tools;
  std::shared_ptr<AlertRecorder> alerts = std::make_shared<AlertRecorder>();
  // The base fixture is set up first, and the tools and the recorder are in place before a test
  // attaches any printer.
  void SetUp() override {
    DnpPollingFixture::SetUp();
    tools.install(kListing);
    WENDRO_setDNPAlertPresenter(alerts);
  }
  void TearDown() override {
    WENDRO_setDNPAlertPresenter(nullptr);
    DnpPollingFixture::TearDown();
  }
  // Collects the queue names removed so far, in call order and joined by blanks, from the text log
  // of tool calls.
  std::string removals() const {
    std::string out;
    std::string calls = tools.calls();
    for (size_t at = calls.find("[-x]\n["); at != std::string::npos; at = calls.find("[-x]\n[", at + 1)) {
      // The log puts each argument in brackets on its own line. The searched text, from the
      // bracket before -x to the one that opens the next argument, is six characters long, so the
      // name starts six further on and runs to the closing bracket: [Booth620] yields Booth620.
      size_t from = at + 6;
      out += (out.empty() ? "" : " ") + calls.substr(from, calls.find(']', from) - from);
    }
    return out;
  }
};

}  // namespace

TEST_F(DnpPollingFixture, ColourTablesByModel) {
  // The empty table name stands for the printer's only table. Attaching already reads it, so the
  // properties are filled before the test asks for anything itself.
  auto ds40 = attachModel("DS40", [](emu::DnpPrinter& d) { d.setColorTable("", " \tV 1.0A \r\n", " 4A1C  "); });
  EXPECT_EQ(ds40.printer->colorTableVersion(), "V 1.0A");
  EXPECT_EQ(ds40.printer->colorTableChecksum300(), "4A1C");
  EXPECT_EQ(ds40.printer->colorTableVersion600(), std::nullopt);

  auto answers = std::make_shared<std::vector<std::vector<std::string>>>();
  // Attaching sends commands of its own, so the list is cleared to leave only those that the two
  // calls below cause.
  ds40.dnp().clearReceivedCommands();
  auto e = start(ds40.printer, [p = ds40.printer, answers] {
    p->getPrinterColorTableVersion(collect(answers));
    p->getPrinterColorTableChecksum(collect(answers));
  });
  ASSERT_TRUE(e.finished());
  EXPECT_EQ(commands(ds40), (Commands{"TBL_RD Version", "MNT_RD CTRLD_CHKSUM"}));
  EXPECT_EQ(*answers, (std::vector<std::vector<std::string>>{{"V 1.0A"}, {"4A1C"}}));

  // A QW410 is asked nothing and never completes; its sixteen properties stay empty.
  auto qw = attachModel("QW410");
  answers->clear();
  qw.dnp().clearReceivedCommands();
  // The work is seen to finish before the answers are checked, so an empty list means that the
  // callbacks were not called, and not that they are still to come.
  e = start(qw.printer, [p = qw.printer, answers] {
    p->getPrinterColorTableVersion(collect(answers));
    p->getPrinterColorTableChecksum(collect(answers));
  });
  ASSERT_TRUE(e.finished());
  EXPECT_TRUE(commands(qw).empty());
  EXPECT_TRUE(answers->empty());
  for (const char* key : dnp_colorTableKeys()) EXPECT_TRUE(qw.printer->objectForKeyedSubscript(key).isNull()) << key;
  EXPECT_EQ(qw.printer->colorTableVersion(), std::nullopt);
  EXPECT_EQ(qw.printer->colorTableChecksum620HD(), std::nullopt);
}

TEST_F(DnpPollingFixture, AnUnansweredColourTableQueryStillCompletesThePlan) {
  // Every table gets texts made from its own name, so a value filed under the wrong key shows at
  // once.
  auto a = attachModel("DS820", [](emu::DnpPrinter& d) {
    for (const char* t : {"300", "600", "610", "620", "300HD", "600HD", "610HD", "620HD"})
      d.setColorTable(t, std::string("v") + t, std::string("c") + t);
  });
  EXPECT_EQ(a.printer->colorTableVersion(), "v300");
  EXPECT_EQ(a.printer->colorTableVersion300HD(), "v300HD");
  EXPECT_EQ(a.printer->colorTableChecksum620(), "c620");
  EXPECT_EQ(a.printer->colorTableChecksum610HD(), "c610HD");

  auto answers = std::make_shared<std::vector<std::vector<std::string>>>();
  // One reply is withheld, which hits the first query of the plan, the one for the 620 table. The
  // time is then moved on so that the wait for it can run out.
  a.device->setReplyFault(emulators::ReplyFault::NoAnswer, 1);
  auto e = start(a.printer, [p = a.printer, answers] { p->getPrinterColorTableVersion(collect(answers)); });
  advance(15);
  ASSERT_TRUE(e.finished());
  // The failed query keeps its place in the list as NULL, so the other seven answers still match
  // the order of the plan.
  EXPECT_EQ(*answers, (std::vector<std::vector<std::string>>{
                          {"NULL", "v610", "v600", "v300", "v620HD", "v610HD", "v600HD", "v300HD"}}));
  // The NULL also replaces the version that was read when the printer was attached. A failed query
  // does not leave the old text standing.
  EXPECT_EQ(a.printer->colorTableVersion620(), "NULL");
  EXPECT_EQ(a.printer->colorTableVersion610(), "v610");
}

TEST_F(DnpPollingFixture, CounterResets) {
  // The counters start at different non-zero values, so a reset of the wrong one would show. The
  // fifth, 30, is counter P and must still be there at the end.
  auto a = attachModel("DS620", [](emu::DnpPrinter& d) { d.setCounters({100, 50, 10, 20, 30, 40}); });
  a.dnp().clearReceivedCommands();
  Logger::flush();
  testing::internal::CaptureStderr();
  a.printer->resetCounterM();
  settle();
  Logger::flush();
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(commands(a), Commands{"MNT_WT COUNTER_CLEAR CM\\r\\0"});
  EXPECT_NE(log.find("Resetting counter M"), std::string::npos) << log;
  EXPECT_EQ(a.dnp().counters().m, 0);
  EXPECT_EQ(a.printer->state(), 0);

  a.printer->resetCounterA();
  a.printer->resetCounterB();
  // P has no clear payload, so this call sends nothing. The command list below was not cleared in
  // between and holds just the M, A and B resets.
  a.printer->resetCounter('P');
  settle();
  EXPECT_EQ(commands(a), (Commands{"MNT_WT COUNTER_CLEAR CM\\r\\0", "MNT_WT COUNTER_CLEAR CA\\r\\0",
                                   "MNT_WT COUNTER_CLEAR CB\\r\\0"}));
  EXPECT_EQ(a.dnp().counters().a, 0);
  EXPECT_EQ(a.dnp().counters().p, 30);
  EXPECT_EQ(a.printer->state(), 0);
}

TEST_F(SwitchFixture, SwitchingOnAndOffADS620) {
  auto a = attachModel("DS620");
  auto p = a.printer;
  EXPECT_EQ(entry(p, WENDRO_DNP_USB_ISerialisSet), "0");
  EXPECT_EQ(p->usbISerialString(), "Disabled");
  int announced = 0;
  // The observation lasts as long as the token, so it must stay in scope. The count shows that one
  // switch announces the text once, although it involves both a write and a read.
  auto token = zelo::observe(*p, "usbISerialString", [&](const zelo::Change&) { ++announced; });
  a.dnp().clearReceivedCommands();

  p->setUsbISerial(true);
  settle();
  // The switch is written and then read back, and the entry takes its new state from the printer's
  // answer.
  EXPECT_EQ(commands(a), (Commands{"MNT_WT USB_ISERI_SET 01\\r\\0", "MNT_RD USB_ISERI_SET"}));
  EXPECT_EQ(entry(p, WENDRO_DNP_USB_ISerialisSet), "1");
  EXPECT_TRUE(p->usbISerial());
  EXPECT_EQ(p->usbISerialString(), "Enabled");
  EXPECT_EQ(announced, 1);
  EXPECT_EQ(alerts->texts(), Commands{"Please power-cycle the selected printer now to complete the process!"});
  EXPECT_EQ(alerts->shown[0].iconPath, p->image());
  EXPECT_EQ(alerts->onMainQueue, std::vector<bool>{true});
  EXPECT_EQ(removals(), "Booth620");
  EXPECT_EQ(p->state(), 0);
  EXPECT_TRUE(a.dnp().usbSerialSwitch());

  a.dnp().clearReceivedCommands();
  tools.clearCalls();
  p->setUsbISerial(false);
  settle();
  // Switching off runs the same write, read-back and queue removal, but brings no new alert, so
  // the count stays at the one from switching on.
  EXPECT_EQ(commands(a), (Commands{"MNT_WT USB_ISERI_SET 00\\r\\0", "MNT_RD USB_ISERI_SET"}));
  EXPECT_EQ(p->usbISerialString(), "Disabled");
  EXPECT_EQ(alerts->shown.size(), 1u);  // no power cycle needed
  EXPECT_EQ(removals(), "Booth620");

  // The state it already has: nothing at all.
  a.dnp().clearReceivedCommands();
  tools.clearCalls();
  p->setUsbISerial(false);
  settle();
  EXPECT_TRUE(commands(a).empty());
  EXPECT_EQ(tools.calls(), "");
  EXPECT_EQ(alerts->shown.size(), 1u);
}

TEST_F(SwitchFixture, TheQueuesRemovedAreThoseOfTheSwitchedModel) {
  auto a = attachModel("DS820");
  a.printer->setUsbISerial(true);
  settle();
  EXPECT_EQ(removals(), "Booth820");
  // Position 0 means that the listing was the very first tool call. It runs under LC_ALL=C because
  // lpstat translates its output, and the queue names are picked out of the English wording.
  EXPECT_EQ(tools.calls().find("lpstat LC_ALL=C\n[-v]\n"), 0u);
}

TEST_F(SwitchFixture, ARX1BeforeFirmware204HasNoSwitch) {
  auto old = attachModel("RX1", [](emu::DnpPrinter& d) { d.setFirmwareVersion("RX1 2.03"); });
  EXPECT_EQ(old.printer->usbISerialString(), "Unavailable");
  EXPECT_FALSE(old.printer->hasISerialSupport());
  // A printer without the switch must not even be asked about it, so no command sent while
  // attaching may name it.
  for (const auto& c : commands(old)) EXPECT_EQ(c.find("USB_ISERI"), std::string::npos) << c;

  old.dnp().clearReceivedCommands();
  // Called directly on a printer without the switch, this sends no command and shows no alert.
  old.printer->setEnabledUSBSerial(true);
  settle();
  EXPECT_TRUE(commands(old).empty());
  EXPECT_TRUE(alerts->shown.empty());
  EXPECT_EQ(removals(), "BoothRX1 Booth620");
  EXPECT_EQ(old.printer->state(), 0);

  // 2.04 is the first firmware with the switch, and its state is then the last thing read while
  // attaching.
  auto recent = attachModel("RX1", [](emu::DnpPrinter& d) { d.setFirmwareVersion("RX1 2.04"); });
  EXPECT_EQ(recent.printer->usbISerialString(), "Disabled");
  EXPECT_EQ(commands(recent).back(), "MNT_RD USB_ISERI_SET");

  auto ds40 = attachModel("DS40");
  EXPECT_EQ(ds40.printer->usbISerialString(), "Unavailable");
}

TEST_F(SwitchFixture, ABusyPrinterIsNotSwitched) {
  auto a = attachModel("DS620");
  a.dnp().clearReceivedCommands();
  // Every attempt to claim the device now fails until the last line of the test lifts the fault.
  a.device->failClaims(kIOReturnNotResponding);
  a.printer->setEnabledUSBSerial(true);
  // The alert comes only after some waiting, so time is moved on a step at a time. The limit of
  // twenty steps makes a missing alert fail the test and not hang it.
  for (int i = 0; i < 20 && alerts->shown.empty(); ++i) advance(1);
  EXPECT_EQ(alerts->texts(), Commands{"The Selected Printer is Unavailable. (Busy)"});
  // Nothing may have happened before the claim: no command sent, no queue touched and the stored
  // state unchanged.
  EXPECT_TRUE(commands(a).empty());
  EXPECT_EQ(tools.calls(), "");
  EXPECT_EQ(entry(a.printer, WENDRO_DNP_USB_ISerialisSet), "0");
  a.device->failClaims(kIOReturnSuccess, 0);
}

TEST_F(SwitchFixture, AnUnansweredReadBackKeepsTheOldState) {
  auto a = attachModel("DS620");
  // The write brings no reply, so the one withheld answer is that of the read-back.
  a.device->setReplyFault(emulators::ReplyFault::NoAnswer, 1);
  auto e = start(a.printer, [p = a.printer] { p->setEnabledUSBSerial(true); });
  advance(15);
  ASSERT_TRUE(e.finished());
  settle();
  // Without an answer the entry is not touched, even though the write went out. The queues are
  // removed all the same.
  EXPECT_EQ(entry(a.printer, WENDRO_DNP_USB_ISerialisSet), "0");
  EXPECT_TRUE(alerts->shown.empty());  // the decision used the state as it was: off
  EXPECT_EQ(removals(), "Booth620");
}
