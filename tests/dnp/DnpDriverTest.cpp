/*
 * Checks how the driver describes a DNP printer: its model facts, the lists that depend on
 * firmware and media, its status and its picture. A typical test attaches an emulated printer,
 * fills the driver's keyed record and compares what the getters then answer. The record is filled
 * by readIdentity, which asks the emulator, or written directly with setObjectForKeyedSubscript.
 * Either must come before the getters, because overcoats, multicut modes and the two-inch cut are
 * worked out from that record. Loops over models unplug one printer before attaching the next.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <thread>

#include "DnpDriverFixture.h"
#include "dnp/dnp-photo.h"
#include "tests/support/DecimalCommaLocale.h"

using IndexSet = WENDRO_USBPrinter::IndexSet;

namespace {
using DnpDriver = DnpDriverFixture;
}  // namespace

// Attaches through the registry and waits for discovery instead of calling attachModel, so that
// matching by USB identifier is covered too. Facts fixed by the model are compared first; those
// that need firmware or media wait until readIdentity has filled the record.
TEST_F(DnpDriver, DiscoveryMakesEveryEmulatedModelADnpPrinterThatKnowsItself) {
  struct Case {
    const char* model;
    const char* makeAndModel;
    uint32_t headWidth;
    IndexSet qualities;
    bool mediaClass, decurl, speed30, dpi600, cut2Inch;
    IndexSet overcoats;  // with the printer's own firmware
    IndexSet multicuts;  // with the printer's own firmware and media
  } cases[] = {
      {"DS40", "DNP DS40", 1920, {0, 10}, false, false, false, true, true, {0, 1}, {2, 4, 12, 27}},
      {"DS80", "DNP DS80", 2560, {0, 10}, false, false, false, true, false, {0, 1}, {6, 8, 9, 10, 11, 13, 14, 16, 17}},
      {"DS80DX", "DNP DP-DS80D", 2560, {0, 10}, false, false, false, true, false, {0, 1},
       {6, 7, 8, 9, 10, 11, 13, 14, 15, 16, 17, 18, 19, 20, 21, 25, 26, 28}},
      {"RX1", "DNP RX1", 1920, {0, 10}, false, false, false, true, true, {0, 1}, {2, 4, 12, 27}},
      {"DS620", "DNP DS620", 1920, {0, 10}, false, false, false, true, true, {0, 1, 21, 22},
       {2, 4, 12, 27, 30, 66, 68, 91, 95, 96}},
      {"DS820", "DNP DS820", 2560, {0, 10, 30}, true, false, true, true, true, {0, 1, 21, 22},
       {6, 7, 8, 9, 10, 11, 13, 14, 15, 16, 17, 18, 19, 20, 21, 32, 33}},
      {"QW410", "DNP QW410", 1408, {0, 30}, true, true, true, false, true, {0, 1}, {50, 51, 52}},
  };
  // A model added to the emulator without a row here fails at this line, so the table cannot fall
  // behind the registry.
  ASSERT_EQ(emu::dnpModelNames().size(), std::size(cases));
  for (auto& c : cases) {
    SCOPED_TRACE(c.model);
    // Made as ZELO_USB_EMULATE makes them: by model name from the emulator registry.
    auto attached = emulators::attachModels(*testBus(), c.model);
    ASSERT_EQ(attached.size(), 1u);
    auto device = std::dynamic_pointer_cast<emulators::EmulatedDnpPrinter>(attached[0]);
    ASSERT_TRUE(device);
    WENDRO_USBPrinterPtr found;
    // The printer object appears only once discovery has run on the main queue, so the lookup by
    // handle is repeated until it succeeds.
    dispatch::runMainQueueUntil([&] {
      settle();
      found = printerFor(device->handle());
      return found != nullptr;
    });
    auto p = std::dynamic_pointer_cast<WENDRO_USBPrinterDNP>(found);
    ASSERT_TRUE(p);
    finishAttaching(device);
    EXPECT_EQ(p->className(), "WENDRO_USBPrinterDNP");
    EXPECT_TRUE(p->isKindOfClass("WENDRO_USBPrinter"));
    EXPECT_EQ(p->makeAndModel(), c.makeAndModel);
    EXPECT_EQ(p->headWidth(), c.headWidth);
    EXPECT_EQ(p->headWidth(), device->dnp().modelInfo().headWidth);
    EXPECT_EQ(p->printQualities(), c.qualities);
    EXPECT_EQ(p->supportsMediaClass(), c.mediaClass);
    EXPECT_EQ(p->supportsDecurl(), c.decurl);
    EXPECT_EQ(p->supportsPrintSpeed(30), c.speed30);
    EXPECT_FALSE(p->supportsPrintSpeed(20));
    EXPECT_EQ(p->supports600DPI(), c.dpi600);
    EXPECT_TRUE(p->hasHardwareCopies());
    EXPECT_FALSE(p->printRetry());
    EXPECT_EQ(p->serialNumberUSB(), std::nullopt) << "the serial number is the printer's own answer";

    // From here on the answers depend on what the printer reports. The DS620's {0, 1, 21, 22}, for
    // example, needs its firmware in the record; with none it would be {0, 1}.
    readIdentity(p);
    EXPECT_EQ(p->firmwareCanCut2Inch(), c.cut2Inch);
    EXPECT_EQ(p->overcoats(), c.overcoats);
    EXPECT_EQ(p->multicutModes(), c.multicuts);
    device->unplug();
  }
}

TEST_F(DnpDriver, OnlyTheDnpIdentifiersAreClaimed) {
  // ElementsAre compares order as well as content, so the product list must stay 3, 4, 8, 5 and
  // not be sorted.
  EXPECT_THAT(WENDRO_USBPrinterDNP::supportedDevices(),
              ::testing::ElementsAre(::testing::Pair(0x1343, ::testing::ElementsAre(3, 4, 8, 5)),
                                     ::testing::Pair(0x1452, ::testing::ElementsAre(0x8B01, 0x9001, 0x9201))));
  WENDRO_USBPrinter::printers();  // arms discovery
  // The vendor is a claimed one and only the product is foreign, which shows that a vendor match
  // alone does not make a printer.
  uint32_t other = testBus()->attach(makeDevice(0x1343, 6));
  dispatch::runMainQueueUntil([] { return dispatch::settle(); });
  EXPECT_EQ(printerFor(other), nullptr);
  auto cls = WENDRO_USBPrinter::printerClassNamed("WENDRO_USBPrinterDNP");
  ASSERT_TRUE(cls);
  EXPECT_FALSE(cls->supports(0x1343, 6));
  EXPECT_TRUE(cls->supports(0x1452, 0x9201));
}

// Firmware gates, each with the firmware text and the media the printer reports.
TEST_F(DnpDriver, FirmwareGatesModesOvercoatsAndTheTwoInchCut) {
  // Rows come in groups that change one input at a time. On the DS40 with media 31, mode 27 is
  // absent at 1.50 and present at 1.61; at 1.50, changing the media to 21 brings 22 instead.
  struct Case {
    const char* model;
    const char* firmware;
    int32_t media;
    IndexSet gated;  // what the printer offers of 5, 22, 27, 29, 30 and 31
    bool cut2Inch;
  } cases[] = {
      {"DS40", "DS40 1.50", 21, {22}, true},
      {"DS40", "DS40 1.50", 31, {}, true},
      {"DS40", "DS40 1.61", 31, {27}, true},
      {"DS40", "DS40 1.30", 21, {}, false},
      {"RX1", "RX1 1.2", 21, {22}, true},
      {"RX1", "RX1 1.2", 31, {}, true},
      {"RX1", "RX1 2.06", 21, {22, 29}, true},
      {"RX1", "RX1 2.06", 31, {27}, true},
      {"RX1", "RX1 1.00", 21, {}, false},
      {"DS620", "DS620 1.00", 40, {27}, true},
      {"DS620", "DS620 1.10", 40, {5, 27, 30, 31}, true},
      {"DS620", "DS620 beta", 40, {27}, true},  // a last word that is no number is firmware 0
  };
  const IndexSet gatedModes{5, 22, 27, 29, 30, 31};
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.firmware) + " media " + std::to_string(c.media));
    auto a = attachModel(c.model);
    ASSERT_TRUE(a.printer);
    // Firmware and media are changed on the emulator after attaching, so the record is out of date
    // until readIdentity asks again. Reading the modes before that would test the old values.
    a.dnp().setFirmwareVersion(c.firmware);
    a.dnp().setMedia(c.media);
    readIdentity(a.printer);
    // A missing list counts as an empty one here. The loop then keeps only the gated modes, so
    // that ungated ones such as 2 or 4 need not be repeated in each row.
    IndexSet offered, modes = a.printer->multicutModes().value_or(IndexSet{});
    for (int64_t m : modes)
      if (gatedModes.contains(m)) offered.insert(m);
    EXPECT_EQ(offered, c.gated);
    EXPECT_EQ(a.printer->firmwareCanCut2Inch(), c.cut2Inch);
    a.device->unplug();
  }
}

// A German station: the firmware's "1.10" is 1.1 under a decimal-comma locale too, so that the modes
// gated on it are offered there.
TEST_F(DnpDriver, FirmwareVersionsReadTheSameUnderADecimalCommaLocale) {
  ZELO_REQUIRE_DECIMAL_COMMA_LOCALE();
  auto a = attachModel("DS620");
  ASSERT_TRUE(a.printer);
  a.dnp().setFirmwareVersion("DS620 1.10");
  readIdentity(a.printer);
  {
    // Only the parsing runs under the German locale, as the record was filled before. A parser
    // that expects a comma would stop at the point and read 1 instead of 1.1, and the DS620 would
    // lose modes 5, 30 and 31.
    zelotest::DecimalCommaScope de;
    ASSERT_TRUE(de.active);
    EXPECT_EQ(a.printer->installedFirmwareVersion(), 1.1);
  }
  a.device->unplug();
}

TEST_F(DnpDriver, OvercoatsOfferedAndAcceptedFollowTheFirmware) {
  // Accepted codes can go beyond those offered. On the DS620, 1.20 adds 21 to the offer and also
  // accepts 101 and 121; 1.30 adds 22 and accepts 122. The DS40 and QW410 stay at {0, 1} even at
  // 9.99.
  struct Case {
    const char* model;
    const char* firmware;
    IndexSet offered;
    IndexSet accepted;  // among 0, 1, 21, 22, 31, 101, 121, 122
  } cases[] = {
      {"DS620", "DS620 1.10", {0, 1}, {0, 1}},
      {"DS620", "DS620 1.20", {0, 1, 21}, {0, 1, 21, 101, 121}},
      {"DS620", "DS620 1.30", {0, 1, 21, 22}, {0, 1, 21, 22, 101, 121, 122}},
      {"DS620", "DS620 ", {0, 1}, {0, 1}},
      {"DS820", "DS820 0.10", {0, 1, 21, 22}, {0, 1, 21, 22, 101, 121, 122}},
      {"DS40", "DS40 9.99", {0, 1}, {0, 1}},
      {"QW410", "QW410 9.99", {0, 1}, {0, 1}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.firmware);
    auto a = attachModel(c.model);
    ASSERT_TRUE(a.printer);
    a.printer->setObjectForKeyedSubscript(zelo::Value(c.firmware), WENDRO_PrinterFirmwareVersion);
    EXPECT_EQ(a.printer->overcoats(), c.offered);
    IndexSet accepted;
    // Besides the codes named in the table, -1 and 2 are tried; no row lists them or 31, so all
    // three must be refused.
    for (int32_t o : {0, 1, 21, 22, 31, 101, 121, 122, -1, 2})
      if (a.printer->supportsOvercoat(o)) accepted.insert(o);
    EXPECT_EQ(accepted, c.accepted);
    a.device->unplug();
  }
}

// The lists the operator sees may be asked for before the printer has told its firmware: they must
// not stay as they were then.
TEST_F(DnpDriver, CachedListsFollowTheFirmwareAndTheMedia) {
  auto a = attachModel("DS620");
  ASSERT_TRUE(a.printer);
  auto& p = *a.printer;
  p.setObjectForKeyedSubscript(zelo::Value(), WENDRO_PrinterFirmwareVersion);  // as before the sweep's answer
  // This call matters for its side effect as well: it gives the driver the chance to cache a list
  // made without firmware, which the checks after the firmware arrives must not see.
  EXPECT_EQ(p.overcoats(), (IndexSet{0, 1}));
  p.setObjectForKeyedSubscript(zelo::Value("MT400"), WENDRO_PrinterMediaType);
  EXPECT_EQ(p.multicutModes(), (IndexSet{2, 4, 12, 27, 91})) << "firmware 0 offers none of 5, 30 and 31";

  // Nothing clears the caches by hand here. Writing the firmware must be enough for overcoats 21
  // and 22 and modes 5, 30 and 31 to appear.
  p.setObjectForKeyedSubscript(zelo::Value("DS620 1.30"), WENDRO_PrinterFirmwareVersion);
  EXPECT_EQ(p.overcoats(), (IndexSet{0, 1, 21, 22}));
  EXPECT_EQ(p.multicutModes(), (IndexSet{2, 4, 5, 12, 27, 30, 31, 91}));

  // A reader between a new media type and the clearing of the cache gets the new media's list.
  p.setObjectForKeyedSubscript(zelo::Value("MT210"), WENDRO_PrinterMediaType);
  EXPECT_EQ(p.multicutModes(), (IndexSet{1, 3, 22, 29, 93}));
  // A list set explicitly replaces the computed five modes, but only while the media stays MT210.
  p.setMulticutModes(IndexSet{1});
  EXPECT_EQ(p.multicutModes(), (IndexSet{1}));
  p.setObjectForKeyedSubscript(zelo::Value("MT300"), WENDRO_PrinterMediaType);
  EXPECT_EQ(p.multicutModes(), (IndexSet{2, 66}));  // a list set for one media is not kept for another
  EXPECT_EQ(WENDRO_USBPrinterDNP::keyPathsForValuesAffectingMulticutModes("multicutModes"),
            (std::set<std::string>{"mediaType"}));
}

TEST_F(DnpDriver, TheCachesAreSafeToFillFromTwoQueuesAtOnce) {
  auto a = attachModel("DS620");
  ASSERT_TRUE(a.printer);
  auto p = a.printer;
  p->setObjectForKeyedSubscript(zelo::Value("MT310"), WENDRO_PrinterMediaType);
  std::atomic<bool> stop{false};
  // Each round changes the firmware and drops the cached modes, so the readers keep hitting lists
  // that are being rebuilt. The media was set before the threads start and stays fixed.
  std::thread writer([&] {
    for (int i = 0; i < 300; ++i) {
      p->setObjectForKeyedSubscript(zelo::Value(i % 2 ? "DS620 1.30" : "DS620 1.00"), WENDRO_PrinterFirmwareVersion);
      p->setMulticutModes(std::nullopt);
    }
    stop = true;
  });
  std::thread reader([&] {
    while (!stop) {
      auto o = p->overcoats();
      // Firmware 1.00 gives two overcoats and 1.30 gives four. Any other size would be a list seen
      // half built or mixed from both versions.
      EXPECT_TRUE(o && (o->size() == 2 || o->size() == 4));
      EXPECT_TRUE(p->multicutModes());
    }
  });
  // The test's own thread reads as well, so the modes are filled from two readers while the writer
  // clears them.
  while (!stop) {
    EXPECT_TRUE(p->printQualities());
    EXPECT_TRUE(p->multicutModes());
  }
  // Both threads hold references to locals of this test, so they must end before it returns.
  writer.join();
  reader.join();
}

TEST_F(DnpDriver, StatusTextsDecideWhetherThePrinterTakesJobs) {
  auto a = attachModel("DS820");
  ASSERT_TRUE(a.printer);
  struct Case {
    std::optional<std::string> status;
    bool printing, accepting;
  } cases[] = {
      {"Idle", false, true},
      {"Printing", true, true},
      {"Sleeping (standby mode)", false, true},
      {"Head cool down cycle", false, false},
      {"Paper End", false, false},
      {"Unknown Status: ", false, false},
      {std::nullopt, false, false},
  };
  for (auto& c : cases) {
    // An empty value stands for a printer that has not reported a status; it must count as neither
    // printing nor accepting. Printing does accept jobs, since they can queue behind the current
    // one.
    a.printer->setObjectForKeyedSubscript(c.status ? zelo::Value(*c.status) : zelo::Value(), WENDRO_PrinterStatus);
    EXPECT_EQ(a.printer->isPrinting(), c.printing) << c.status.value_or("none");
    EXPECT_EQ(a.printer->isAcceptingJobs(), c.accepting) << c.status.value_or("none");
  }
  EXPECT_THAT(a.printer->printerStatusAcceptableForQueuing(),
              ::testing::ElementsAre("Idle", "Printing", "Sleeping (standby mode)"));
  EXPECT_EQ(a.printer->compatibleModels(),
            (std::set<uint64_t>{45, 46, 48, 54, 55, 58, std::numeric_limits<uint64_t>::max()}));
}

TEST_F(DnpDriver, AnUnknownProductHasNoModelWidthOrModes) {
  auto p = WENDRO_USBPrinter::makeWithIOKitObject<WENDRO_USBPrinterDNP>(0);
  ASSERT_TRUE(p);
  // Media is set so that the empty mode list below can only come from the unknown model. The list
  // must be present but empty, as a missing one would not equal IndexSet{}.
  p->setObjectForKeyedSubscript(zelo::Value("MT310"), WENDRO_PrinterMediaType);
  EXPECT_EQ(p->makeAndModel(), "");
  EXPECT_EQ(p->headWidth(), 0u);
  EXPECT_EQ(p->multicutModes(), IndexSet{});
  EXPECT_FALSE(p->firmwareCanCut2Inch());
  EXPECT_TRUE(p->supports600DPI());
  EXPECT_EQ(p->image(), std::nullopt);
}

TEST_F(DnpDriver, ThePictureIsTheModelsArtwork) {
  const fs::path res = home / "resources";
  fs::create_directories(res);
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // driver looks for it. Its three bytes are no real picture; only the path is compared.
  std::ofstream(res / "D620A_LSide.png") << "png";
  setenv("ZELO_RESOURCES_DIR", res.c_str(), 1);
  auto a = attachModel("DS620");
  ASSERT_TRUE(a.printer);
  EXPECT_EQ(a.printer->image(), (res / "D620A_LSide.png").string());
  // The first printer is still attached, hence the second serial number. No artwork was written
  // for this model, so the result must be empty rather than the DS620's file.
  auto b = attachModel("DS820", "SN0002");
  ASSERT_TRUE(b.printer);
  EXPECT_EQ(b.printer->image(), std::nullopt);
  unsetenv("ZELO_RESOURCES_DIR");
}
