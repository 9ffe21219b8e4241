// The attach sweep, the status tick and the property updaters against emulated printers.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>

#include "dnp/DnpColorTables.h"
#include "dnp/DnpMaintenance.h"
#include "dnp/DnpPolling.h"
#include "dnp/WENDRO_PrintPageDNP.h"
#include "dnp/dnp-photo.h"
#include "core/WENDRO_ApplicationServices.h"
#include "core/WENDRO_PrintPage.h"
#include "platform/settings/Settings.h"
#include "tests/support/LoggedBy.h"
#include "tests/dnp/DnpPollingFixture.h"

namespace {

using Commands = std::vector<std::string>;

Commands operator+(Commands a, const Commands& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The sweep's STATUS, and the first status tick, which runs while its answer is handled.
const Commands kFirstTick = {"STATUS", "INFO MEDIA", "INFO MQTY", "STATUS"};
const Commands kCounters = {"MNT_RD COUNTER_LIFE", "MNT_RD COUNTER_MATTE", "MNT_RD COUNTER_A",
                            "MNT_RD COUNTER_B",    "MNT_RD COUNTER_P",     "MNT_RD COUNTER_M"};
const Commands kSingleTable = {"TBL_RD Version", "MNT_RD CTRLD_CHKSUM"};
const Commands kDS620Tables = {"TBL_RD CWD610_Version",  "TBL_RD CWD600_Version",  "TBL_RD CWD300_Version",
                               "TBL_RD CWD610_Checksum", "TBL_RD CWD600_Checksum", "TBL_RD CWD300_Checksum"};
Commands ds820Tables() {
  Commands c;
  for (const char* kind : {"Version", "Checksum"})
    for (const char* media : {"0001", "0003"})
      for (const char* table : {"620", "610", "600", "300"})
        c.push_back(std::string("TBL_RD CWD") + table + "_" + kind + " " + media);
  return c;
}
const Commands kSwitch = {"MNT_RD USB_ISERI_SET"};

struct Counter {
  std::shared_ptr<int> calls = std::make_shared<int>(0);
  WENDRO_USBPrinter::PrinterBlock block() const {
    return [c = calls](const WENDRO_USBPrinterPtr&) { ++*c; };
  }
};

}  // namespace

TEST_F(DnpPollingFixture, AttachSweepForEachModelFamily) {
  struct Case {
    const char* model;
    Commands sweep;  // after FVER and SERIAL_NUMBER
    size_t colourTableEntries;
  };
  const Commands media = {"INFO MEDIA"};
  const Case cases[] = {
      {"DS40", media + Commands{"INFO MEDIA_OFFSET", "INFO MQTY"} + kCounters + Commands{"INFO SENSOR"} + kSingleTable, 2},
      {"DS80", media + Commands{"INFO MQTY"} + kCounters + Commands{"INFO SENSOR"} + kSingleTable, 2},
      {"RX1", media + Commands{"INFO MEDIA_OFFSET", "INFO MQTY"} + kCounters + Commands{"INFO SENSOR"} + kSingleTable +
                  kSwitch,
       2},
      {"DS620", media + Commands{"INFO MQTY"} + kCounters + Commands{"INFO SENSOR"} + kDS620Tables + kSwitch, 6},
      {"DS820", media + Commands{"INFO MEDIA_CLASS_RFID", "INFO MQTY"} + kCounters + Commands{"INFO SENSOR"} +
                    ds820Tables() + kSwitch,
       16},
      {"QW410", media + Commands{"INFO MEDIA_CLASS_RFID", "INFO MQTY"} + kCounters + Commands{"INFO SENSOR"} + kSwitch,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    auto a = attachModel(c.model, [](emu::DnpPrinter& d) {
      d.setCounters({12345, 7, 1, 2, 3, 4});
      d.setRemainingPrints(120);
    });
    ASSERT_TRUE(a.printer);
    EXPECT_EQ(commands(a), (kFirstTick + Commands{"INFO FVER", "INFO SERIAL_NUMBER"} + c.sweep));
    EXPECT_TRUE(a.dnp().protocolErrors().empty());
    auto p = a.printer;
    EXPECT_EQ(entry(p, WENDRO_PrinterStatus), "Idle");
    EXPECT_EQ(entry(p, WENDRO_PrinterFirmwareVersion), a.dnp().firmwareVersion());
    EXPECT_EQ(entry(p, WENDRO_PrinterSerialNumber), std::string(c.model) + "-SN1");
    EXPECT_EQ(entry(p, WENDRO_PrinterMediaType), a.dnp().mediaTypeAnswer());
    EXPECT_EQ(entry(p, WENDRO_PrinterMediaName), dnp_mediaNameForType(a.dnp().mediaTypeAnswer()));
    EXPECT_EQ(entry(p, WENDRO_PrinterMediaQty), "120");
    EXPECT_EQ(entry(p, WENDRO_PrinterCounterLifetime), "12345");
    EXPECT_EQ(entry(p, WENDRO_PrinterCounterLifetimeMatte), "7");
    EXPECT_EQ(entry(p, WENDRO_PrinterCounterM), "4");
    EXPECT_EQ(entry(p, WENDRO_PrinterSensorTemperatureHead), "#27");
    size_t tables = 0;
    for (const char* key : dnp_colorTableKeys()) tables += !p->objectForKeyedSubscript(key).isNull();
    EXPECT_EQ(tables, c.colourTableEntries);
    EXPECT_EQ(entry(p, WENDRO_DNP_USB_ISerialisSet), c.sweep.back() == kSwitch[0] ? "0" : "(none)");
    // The sweep lets the interface go when it is done.
    EXPECT_EQ(p->state(), 0);
    a.device->unplug();
    settle();
  }
}

TEST_F(DnpPollingFixture, FirmwareUpdateModeAndStandbyCutTheSweepShort) {
  auto fw = attachModel("DS620", [](emu::DnpPrinter& d) { d.setFirmwareUpdateMode(true); });
  EXPECT_EQ(commands(fw), kFirstTick);
  EXPECT_EQ(entry(fw.printer, WENDRO_PrinterStatus), "Firmware Update Mode");
  EXPECT_EQ(entry(fw.printer, WENDRO_PrinterFirmwareVersion), "(none)");
  EXPECT_EQ(entry(fw.printer, WENDRO_PrinterSerialNumber), "(none)");
  // Not left claimed: the updating tool needs the interface.
  EXPECT_EQ(fw.printer->state(), 0);
  fw.device->unplug();
  settle();

  auto standby = attachModel("DS620", [](emu::DnpPrinter& d) { d.setSleeping(true); });
  EXPECT_EQ(commands(standby), (kFirstTick + Commands{"INFO FVER", "INFO SERIAL_NUMBER", "INFO MEDIA", "INFO MQTY"}));
  EXPECT_EQ(entry(standby.printer, WENDRO_PrinterStatus), "Sleeping (standby mode)");
  EXPECT_EQ(entry(standby.printer, WENDRO_PrinterSerialNumber), "DS620-SN1");
  EXPECT_EQ(entry(standby.printer, WENDRO_PrinterCounterLifetime), "(none)");
  EXPECT_EQ(entry(standby.printer, WENDRO_DNP_USB_ISerialisSet), "(none)");
}

TEST_F(DnpPollingFixture, SilentStatusAtAttachEndsTheSweep) {
  // The sweep's STATUS goes unanswered: it waits out the reply's time-out and asks nothing more.
  auto device = emulators::EmulatedDnpPrinter::make("DS80", "DS80-SN1");
  device->setReplyFault(emulators::ReplyFault::NoAnswer, 1);
  auto p = attach(device);
  advance(0.1);
  advance(15);
  Attached s{device, std::dynamic_pointer_cast<WENDRO_USBPrinterDNP>(p)};
  EXPECT_EQ(commands(s), kFirstTick);
  EXPECT_EQ(entry(p, WENDRO_PrinterFirmwareVersion), "(none)");
  EXPECT_EQ(entry(p, WENDRO_PrinterStatus), "Idle");  // from the tick
  EXPECT_EQ(p->state(), 0);
  // What the sweep could not read, the ticks ask for until it is answered, and then no more.
  s.dnp().clearReceivedCommands();
  s.dnp().loseAnswersTo("INFO FVER");
  advance(5);
  advance(15);
  EXPECT_EQ(commands(s), (Commands{"INFO FVER", "INFO SERIAL_NUMBER", "INFO MEDIA", "INFO MQTY", "STATUS"}));
  EXPECT_EQ(entry(p, WENDRO_PrinterFirmwareVersion), "<NULL>");
  EXPECT_EQ(entry(p, WENDRO_PrinterSerialNumber), "DS80-SN1");
  s.dnp().clearReceivedCommands();
  advance(5);
  EXPECT_EQ(commands(s).front(), "INFO FVER");
  EXPECT_EQ(entry(p, WENDRO_PrinterFirmwareVersion), "DS80 1.50");
  s.dnp().clearReceivedCommands();
  advance(5);
  EXPECT_EQ(commands(s), (Commands{"INFO MEDIA", "INFO MQTY", "STATUS"}));
}

// A printer that glitched or was held at plug-in: its sweep then found the interface closed. Once its
// own retries open it, it reads everything a printer that opened at plug-in reads, and is never told
// ready before its roll is read: the jobs waiting for it would be told to load another roll.
TEST_F(DnpPollingFixture, APrinterThatOpensLateIsSweptAsAtPlugIn) {
  struct Case {
    const char* what;
    std::function<void(usb::EmulatedDevice&)> fault;
  } cases[] = {
      {"a glitch", [](usb::EmulatedDevice& d) { d.failClaims(kIOReturnNotResponding, 12); }},
      {"held by another program", [](usb::EmulatedDevice& d) { d.holdByOtherApplicationFor(20); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto device = emulators::EmulatedDnpPrinter::make("DS620", "DS620-SN1");
    device->dnp().setCounters({12345, 7, 1, 2, 3, 4});
    c.fault(*device);
    auto p = attach(device);
    ASSERT_TRUE(p);
    std::vector<std::string> readyWithoutRoll;
    auto token = zelo::observe(*p, WENDRO_PrinterStatus, [&](const zelo::Change& change) {
      if (!change.isPrior && dnp_statusAcceptsJobs(p->printerStatus()) && p->mediaName().empty())
        readyWithoutRoll.push_back(p->printerStatus().value_or(""));
    });
    for (int i = 0; i < 6 && !p->openFailure(); ++i) advance(0.5);  // through the first open's pauses
    EXPECT_TRUE(p->openFailure()) << "it did not open at plug-in";
    for (int i = 0; i < 80 && (p->openFailure() || entry(p, WENDRO_DNP_USB_ISerialisSet) == "(none)"); ++i) advance(0.5);
    EXPECT_EQ(p->openFailure(), std::nullopt);
    EXPECT_EQ(entry(p, WENDRO_PrinterSerialNumber), "DS620-SN1");
    EXPECT_EQ(entry(p, WENDRO_PrinterCounterLifetime), "12345");
    EXPECT_EQ(entry(p, WENDRO_PrinterSensorTemperatureHead), "#27");
    EXPECT_EQ(entry(p, WENDRO_DNP_USB_ISerialisSet), "0");
    EXPECT_EQ(p->state(), 0);
    EXPECT_EQ(readyWithoutRoll, std::vector<std::string>{});
    device->unplug();
    settle();
  }
}

// A printer just opened reads its roll, then the prints left on it, then its status, each answer
// stored as it comes. A page offered between two of them must read that the printer has not told its
// status yet, never a roll or a count it has not read: those send the operator to the roll.
TEST_F(DnpPollingFixture, APageOfferedWhileAPrinterJustOpenedIsReadGetsNoMediaReason) {
  struct Case {
    const char* what;
    std::function<void(usb::EmulatedDevice&)> fault;
  } cases[] = {
      {"opened at plug-in", [](usb::EmulatedDevice&) {}},
      {"a glitch", [](usb::EmulatedDevice& d) { d.failClaims(kIOReturnNotResponding, 12); }},
      {"held by another program", [](usb::EmulatedDevice& d) { d.holdByOtherApplicationFor(20); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto device = emulators::EmulatedDnpPrinter::make("DS620", "DS620-SN1");
    c.fault(*device);
    auto p = attach(device);
    ASSERT_TRUE(p);
    // A page for the emulator's 6x8 roll, scored at every change of what the score reads.
    auto page = WENDRO_PrintPage_DNP::make();
    page->setPrinterModel(WENDRO_PrinterModelAny);
    page->setMulticut(4);
    page->setMediaSize(31);
    std::vector<std::string> misread;
    std::vector<zelo::ObservationToken> tokens;
    for (const char* key : {WENDRO_PrinterStatus, WENDRO_PrinterMediaName, WENDRO_PrinterMediaType, WENDRO_PrinterMediaQty})
      tokens.push_back(zelo::observe(*p, key, [&, key](const zelo::Change& change) {
        if (change.isPrior || p->openFailure()) return;
        const uint32_t score = p->printScoreForPage(page);
        const std::string reason = page->reason().value_or("");
        if (score != 0 && reason != "Printer Error:the printer has not told its status yet")
          misread.push_back(std::string(key) + ": " + reason);
      }));
    for (int i = 0; i < 80 && (p->openFailure() || entry(p, WENDRO_DNP_USB_ISerialisSet) == "(none)"); ++i) advance(0.5);
    EXPECT_EQ(p->openFailure(), std::nullopt);
    EXPECT_EQ(misread, std::vector<std::string>{});
    EXPECT_EQ(p->printScoreForPage(page), 0u) << page->reason().value_or("");
    tokens.clear();
    device->unplug();
    settle();
  }
}

TEST_F(DnpPollingFixture, StatusTickEveryFiveSeconds) {
  auto ds40 = attachModel("DS40");
  auto ds620 = attachModel("DS620");
  ds40.dnp().clearReceivedCommands();
  ds620.dnp().clearReceivedCommands();
  advance(4.9);
  EXPECT_TRUE(commands(ds620).empty());
  advance(0.1);
  EXPECT_EQ(commands(ds40), (Commands{"INFO MEDIA", "INFO MEDIA_OFFSET", "INFO MQTY", "STATUS"}));
  EXPECT_EQ(commands(ds620), (Commands{"INFO MEDIA", "INFO MQTY", "STATUS"}));
  advance(5);
  EXPECT_EQ(commands(ds620), (Commands{"INFO MEDIA", "INFO MQTY", "STATUS", "INFO MEDIA", "INFO MQTY", "STATUS"}));
  EXPECT_EQ(ds620.printer->state(), 0);
  // Prints left follow the printer, less the reserve the older models count.
  ds40.dnp().setRemainingPrints(400);
  ds620.dnp().setRemainingPrints(400);
  advance(5);
  EXPECT_EQ(entry(ds40.printer, WENDRO_PrinterMediaOffset), "50");
  EXPECT_EQ(entry(ds40.printer, WENDRO_PrinterMediaQty), "400");
  EXPECT_EQ(entry(ds620.printer, WENDRO_PrinterMediaOffset), "(none)");
  EXPECT_EQ(entry(ds620.printer, WENDRO_PrinterMediaQty), "400");
}

TEST_F(DnpPollingFixture, NoMediaOffsetCommandUsesTheModelsReserve) {
  auto ds80 = attachModel("DS80", [](emu::DnpPrinter& d) { d.setRemainingPrints(400); });
  EXPECT_EQ(entry(ds80.printer, WENDRO_PrinterMediaOffset), "(none)");
  EXPECT_EQ(entry(ds80.printer, WENDRO_PrinterMediaQty), "400");  // MQTY 450 less 50
  EXPECT_EQ(ds80.printer->mediaOffset(), 50);
}

TEST_F(DnpPollingFixture, SensorsStoreEveryCodeButCannotWriteOtherEntries) {
  auto a = attachModel("DS620", [](emu::DnpPrinter& d) {
    d.setSensor("HDT", 31);
    d.setSensor("TMP2", 40);
    d.setSensor("printerStatus", 0);
    d.setSensor("mediaQuantity", 999);
  });
  EXPECT_EQ(entry(a.printer, WENDRO_PrinterSensorTemperatureHead), "#31");
  EXPECT_EQ(entry(a.printer, "TMP2"), "#40");
  EXPECT_EQ(entry(a.printer, WENDRO_PrinterSensorColorBlue), "#0");
  EXPECT_EQ(entry(a.printer, WENDRO_PrinterStatus), "Idle");
  EXPECT_EQ(entry(a.printer, WENDRO_PrinterMediaQty), "200");
  EXPECT_EQ(a.printer->HDT().has_value(), true);
}

TEST_F(DnpPollingFixture, MediaChangeRecomputesLayoutsAndOffersJobsASecondLater) {
  auto a = attachModel("DS620");
  Counter offered;
  a.printer->setConfigurationUpdated(offered.block());
  const std::string before = entry(a.printer, WENDRO_PrinterMediaName);
  const auto modesBefore = a.printer->multicutModes();

  a.dnp().setMedia(30);
  advance(5);
  EXPECT_NE(entry(a.printer, WENDRO_PrinterMediaName), before);
  EXPECT_EQ(entry(a.printer, WENDRO_PrinterMediaName), dnp_mediaNameForType("MT300"));
  EXPECT_EQ(entry(a.printer, WENDRO_PrinterMediaType), "MT300");
  const auto modesAfter = a.printer->multicutModes();
  ASSERT_TRUE(modesAfter);
  EXPECT_NE(modesAfter, modesBefore);
  for (int64_t m : *modesAfter) EXPECT_TRUE(dnp_multicutModesForMediaType("MT300").contains(m)) << m;
  EXPECT_EQ(*offered.calls, 0);
  advance(0.9);
  EXPECT_EQ(*offered.calls, 0);
  advance(0.1);
  EXPECT_EQ(*offered.calls, 1);

  // The same media again: nothing is set off.
  advance(5);
  advance(1);
  EXPECT_EQ(*offered.calls, 1);
}

TEST_F(DnpPollingFixture, StatusEnteringTheQueueingSetOffersJobs) {
  auto a = attachModel("DS620");
  Counter offered;
  a.printer->setConfigurationUpdated(offered.block());
  struct Step {
    std::optional<int32_t> code;  // nothing: the printer's own status (Idle)
    const char* text;
    int offeredAfter;
  };
  const Step steps[] = {
      {1000, "Cover Open", 0},  {1000, "Cover Open", 0}, {1100, "Paper End", 0},
      {std::nullopt, "Idle", 1}, {1, "Printing", 1},     {900, "Sleeping (standby mode)", 1},
      {std::nullopt, "Idle", 1}, {1234, "Unknown Status: 01234", 1}, {std::nullopt, "Idle", 2},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.text);
    if (s.code) a.dnp().setStatusCode(*s.code);
    else a.dnp().clearStatusCode();
    advance(5);
    EXPECT_EQ(entry(a.printer, WENDRO_PrinterStatus), s.text);
    EXPECT_EQ(a.printer->isAcceptingJobs(), dnp_statusAcceptsJobs(std::string(s.text)));
    EXPECT_EQ(*offered.calls, s.offeredAfter);
  }
}

TEST_F(DnpPollingFixture, StressTestReEnumeratesHalfASecondAfterTheTick) {
  auto a = attachModel("DS620");
  auto listed = [&] {
    auto list = WENDRO_USBPrinter::printers();
    return std::any_of(list.begin(), list.end(), [&](const WENDRO_USBPrinterPtr& p) { return p == a.printer; });
  };
  zelo::Settings::standard().setValue(zelo::Value(true), kStressTestHotPlug);
  advance(5);
  zelo::Settings::standard().setValue(zelo::Value(false), kStressTestHotPlug);
  advance(0.4);
  EXPECT_TRUE(listed());
  advance(0.1);
  dispatch::runMainQueueUntil([&] {
    dispatch::settle(0.05);
    return !listed();
  });
  EXPECT_FALSE(listed());  // gone, to come back as a new printer object
}

TEST_F(DnpPollingFixture, AnUnreadSerialNumberNeverNamesThePrinter) {
  auto a = attachModel("DS620");
  auto p = a.printer;
  zelo::Settings::standard().setValue(zelo::Value(zelo::Value::Dict{{"Booth", zelo::Value("<NULL>")}}),
                                      kMapLabelToSerialNumber);
  settle();

  // A printer whose serial number was never read keeps its device key.
  p->setPrinterStatusUpdateBlock(nullptr);  // no tick asks again in between
  p->setObjectForKeyedSubscript(zelo::Value(), WENDRO_PrinterSerialNumber);
  a.device->setReplyFault(emulators::ReplyFault::NoAnswer, 1);
  auto e = start(p, [p] { p->updatePrinterSerialNumber(); });
  advance(15);
  ASSERT_TRUE(e.finished());
  EXPECT_EQ(entry(p, WENDRO_PrinterSerialNumber), "(none)");
  EXPECT_EQ(p->printerSerialNumber(), p->keyUSBdevice());
  EXPECT_TRUE(p->destinationLabels().empty());

  // One that was read keeps it.
  p->setObjectForKeyedSubscript(zelo::Value("DS620-SN1"), WENDRO_PrinterSerialNumber);
  a.device->setReplyFault(emulators::ReplyFault::NoAnswer, 1);
  e = start(p, [p] { p->updatePrinterSerialNumber(); });
  advance(15);
  ASSERT_TRUE(e.finished());
  EXPECT_EQ(p->printerSerialNumber(), "DS620-SN1");
  EXPECT_EQ(p->keyLastStartDate(), "DS620-SN1-lastStartDate");

  // So do the other properties the printer once answered.
  a.device->setReplyFault(emulators::ReplyFault::NoAnswer, 1);
  e = start(p, [p] { p->updatePrinterFirmwareVersion(); });
  advance(15);
  ASSERT_TRUE(e.finished());
  EXPECT_EQ(entry(p, WENDRO_PrinterFirmwareVersion), "DS620 1.30");
}

// A printer that leaves a question unanswered is asked again at every tick: that is told once, and once
// when it answers again, not at each ask.
TEST_F(DnpPollingFixture, AQuestionLeftUnansweredIsToldOnceAndWhenAnsweredAgain) {
  auto a = attachModel("DS620");
  auto p = a.printer;
  p->setPrinterStatusUpdateBlock(nullptr);  // only the asks below
  auto count = [](const std::string& log, const std::string& part) {
    size_t n = 0;
    for (size_t at = log.find(part); at != std::string::npos; at = log.find(part, at + 1)) ++n;
    return n;
  };
  std::string log = loggedBy([&] {
    for (int i = 0; i < 3; ++i) {
      a.device->setReplyFault(emulators::ReplyFault::NoAnswer, 1);
      auto e = start(p, [p] { p->updatePrinterFirmwareVersion(); });
      advance(15);
      ASSERT_TRUE(e.finished());
    }
  });
  EXPECT_EQ(count(log, "no answer for " + std::string(WENDRO_PrinterFirmwareVersion)), 1u) << log;
  EXPECT_EQ(entry(p, WENDRO_PrinterFirmwareVersion), "DS620 1.30");
  log = loggedBy([&] {
    for (int i = 0; i < 2; ++i) {
      auto e = start(p, [p] { p->updatePrinterFirmwareVersion(); });
      advance(15);
    }
  });
  EXPECT_EQ(count(log, "answers for " + std::string(WENDRO_PrinterFirmwareVersion) + " again"), 1u) << log;
  EXPECT_EQ(count(log, "no answer for"), 0u) << log;
}

TEST_F(DnpPollingFixture, AStatusLeavingTheQueueingSetGivesUpQueuedPages) {
  auto a = attachModel("DS620");
  auto p = a.printer;
  p->setSuspended(true);  // the page waits in the queue instead of printing
  auto page = WENDRO_PrintPage::make();
  page->setPrinter(p);
  p->printPage(page);
  settle();
  ASSERT_EQ(p->queuePages().size(), 1u);

  a.dnp().setStatusCode(1);  // Printing: still in the set
  advance(5);
  EXPECT_EQ(p->queuePages().size(), 1u);

  // A number outside the printer's table is shown, and the pages wait for the next answer.
  a.dnp().setStatusCode(1234);
  advance(5);
  EXPECT_EQ(entry(p, WENDRO_PrinterStatus), "Unknown Status: 01234");
  EXPECT_EQ(p->queuePages().size(), 1u);
  a.dnp().setStatusCode(1);

  // One tick whose STATUS goes unanswered (with the MEDIA and MQTY before it) gives nothing up.
  std::vector<std::string> seen;
  auto token = zelo::observe(*p, WENDRO_PrinterStatus, [&](const zelo::Change&) { seen.push_back(entry(p, WENDRO_PrinterStatus)); });
  a.device->setReplyFault(emulators::ReplyFault::NoAnswer, 3);
  advance(5);
  for (int i = 0; i < 3; ++i) advance(15);
  advance(5);
  EXPECT_NE(std::find(seen.begin(), seen.end(), "Unknown Status: "), seen.end());
  EXPECT_EQ(entry(p, WENDRO_PrinterStatus), "Printing");
  EXPECT_EQ(p->queuePages().size(), 1u);

  a.dnp().setStatusCode(1000);
  advance(5);
  EXPECT_EQ(entry(p, WENDRO_PrinterStatus), "Cover Open");
  EXPECT_TRUE(p->queuePages().empty());
  EXPECT_EQ(page->printer(), nullptr);
}

// A printer is told stopped by the status it is in, also one that came with its cover open (the status
// the attach sweep read is no change to the polls that follow), and told once more when it is mended.
TEST_F(DnpPollingFixture, APrinterStoppedFromItsPlugInIsToldOnceAndOnceWhenMended) {
  const std::string stopped = "Cover Open: it takes no page until that is over";
  const std::string mended = "Cover Open is over: it takes pages again";
  auto count = [](const std::string& log, const std::string& part) {
    size_t n = 0;
    for (size_t at = log.find(part); at != std::string::npos; at = log.find(part, at + 1)) ++n;
    return n;
  };
  Attached a;
  std::string log = loggedBy([&] {
    a = attachModel("DS620", [](emu::DnpPrinter& d) { d.setStatusCode(1000); });
    for (int i = 0; i < 4; ++i) advance(5);
  });
  EXPECT_EQ(entry(a.printer, WENDRO_PrinterStatus), "Cover Open");
  EXPECT_EQ(count(log, stopped), 1u) << log;
  EXPECT_EQ(count(log, mended), 0u) << log;
  log = loggedBy([&] {
    a.dnp().clearStatusCode();
    for (int i = 0; i < 3; ++i) advance(5);
  });
  EXPECT_EQ(count(log, mended), 1u) << log;
  EXPECT_EQ(count(log, stopped), 0u) << log;
}

// A printer whose status goes unanswered takes no page; that is told once, however many polls meet it,
// and once when it answers again.
TEST_F(DnpPollingFixture, AStatusLeftUnansweredIsToldOnceAndWhenAnsweredAgain) {
  auto a = attachModel("DS620");
  auto count = [](const std::string& log, const std::string& part) {
    size_t n = 0;
    for (size_t at = log.find(part); at != std::string::npos; at = log.find(part, at + 1)) ++n;
    return n;
  };
  std::string log = loggedBy([&] {
    a.dnp().loseAnswersTo("STATUS", 3);
    for (int i = 0; i < 3; ++i) {
      advance(5);
      advance(15);
    }
    EXPECT_FALSE(a.printer->isAcceptingJobs());
    for (int i = 0; i < 3; ++i) advance(5);
  });
  EXPECT_EQ(count(log, "Received a null printer status reply"), 1u) << log;
  EXPECT_EQ(count(log, "answers for status again"), 1u) << log;
  EXPECT_TRUE(a.printer->isAcceptingJobs());
}
