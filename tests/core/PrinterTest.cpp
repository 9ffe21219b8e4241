/*
 * Drives the printer object through its keyed record, identity strings, status polling, opening of
 * the USB interface, string descriptors and archive. Tests of plain state use a bare printer with
 * handle 0, which has no interface; the others attach an emulated device and wait until discovery
 * has made its printer. Timed behaviour moves only when a test advances the manual clock, and
 * settling the queues afterwards lets the due work finish before anything is checked. Opening,
 * writing and closing on an attached printer run on its I/O queue, as start-up and polling share
 * that interface.
 */
#include <gmock/gmock.h>

#include <fstream>
#include <thread>

#include "platform/base/Format.h"
#include "core/WENDRO_ApplicationServices.h"
#include "support/Logger.h"
#include "tests/core/PrinterFixture.h"

using zelo::Value;

namespace {
WENDRO_USBPrinterPtr barePrinter() { return WENDRO_USBPrinter::makeWithIOKitObject<WENDRO_USBPrinter>(0); }

int countChanges(WENDRO_USBPrinter& p, const std::string& key, const std::function<void()>& f) {
  int n = 0;
  // The observation is held in t for the length of the call, and n is read as soon as f returns.
  // Only changes announced synchronously from within f are counted.
  auto t = zelo::observe(p, key, [&](const zelo::Change&) { ++n; });
  f();
  return n;
}
}  // namespace

using PrinterRecord = PrinterFixture;

TEST_F(PrinterRecord, StoresOnlyChangedValuesRemovesOnNothingAndAnnounces) {
  auto p = barePrinter();
  EXPECT_TRUE(p->deviceInfoDict().empty());
  EXPECT_EQ(countChanges(*p, "mediaName", [&] { p->setObjectForKeyedSubscript(Value("6x4"), "mediaName"); }), 1);
  EXPECT_EQ(countChanges(*p, "mediaName", [&] { p->setObjectForKeyedSubscript(Value("6x4"), "mediaName"); }), 0);
  EXPECT_EQ(countChanges(*p, "mediaQuantity", [&] { p->setObjectForKeyedSubscript(Value(12), "mediaQuantity"); }), 1);
  // 12 and 12.0 compare equal as numbers, so storing the second is no change and nothing is
  // announced.
  EXPECT_EQ(countChanges(*p, "mediaQuantity", [&] { p->setObjectForKeyedSubscript(Value(12.0), "mediaQuantity"); }), 0);
  EXPECT_EQ(p->mediaName(), "6x4");
  EXPECT_EQ(p->mediaCount(), 12);
  EXPECT_EQ(countChanges(*p, "mediaName", [&] { p->setObjectForKeyedSubscript(Value(), "mediaName"); }), 1);
  EXPECT_TRUE(p->objectForKeyedSubscript("mediaName").isNull());
  // Nothing under an absent key still announces a change.
  EXPECT_EQ(countChanges(*p, "firmwareVersion", [&] { p->setObjectForKeyedSubscript(Value(), "firmwareVersion"); }), 1);

  EXPECT_EQ(p->mediaName(), "");
  EXPECT_EQ(p->model(), "");
  EXPECT_EQ(p->firmwareVersion(), std::nullopt);
  EXPECT_EQ(p->printerStatus(), std::nullopt);
  EXPECT_EQ(p->HDT(), std::nullopt);
  p->setObjectForKeyedSubscript(Value(), "mediaQuantity");
  // The same missing entry reads as "-" in the text form and as 0 in the numeric one.
  EXPECT_EQ(p->mediaQuantity(), "-");
  EXPECT_EQ(p->mediaCount(), 0);
  // The digits are read as decimal in spite of the leading zeros: "00123" gives 123, where an
  // octal reading would give 83.
  p->setObjectForKeyedSubscript(Value("00123"), "counterP");
  EXPECT_EQ(p->counterP(), 123);
  EXPECT_EQ(p->currentPageCount(), 0);
}

TEST_F(PrinterRecord, TheSerialNumberChoosesTheDestinationLabels) {
  // The setting maps label to serial number, so finding a printer's labels is a reverse lookup
  // that can match several entries: X1 stands under both A and C.
  zelo::Settings::standard().setValue(Value(Value::Dict{{"A", "X1"}, {"B", "X2"}, {"C", "X1"}}), kMapLabelToSerialNumber);
  auto p = barePrinter();
  EXPECT_EQ(countChanges(*p, "destinationLabelsString",
                         [&] { p->setObjectForKeyedSubscript(Value("X1"), WENDRO_PrinterSerialNumber); }),
            1);
  EXPECT_THAT(p->destinationLabels(), ::testing::ElementsAre("A", "C"));
  EXPECT_EQ(p->destinationLabelsString(), "A, C");
  p->setObjectForKeyedSubscript(Value("X9"), WENDRO_PrinterSerialNumber);
  EXPECT_TRUE(p->destinationLabels().empty());
  EXPECT_EQ(p->destinationLabelsString(), "");
}

TEST_F(PrinterRecord, LabelsFollowTheSettingForAClaimedPrinter) {
  auto p = attach(makeDevice(0x1343, 5, "X2"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->printerSerialNumber(), "X2");  // read from the USB serial string at the claim
  EXPECT_EQ(p->serialNumberUSB(), "X2");
  EXPECT_TRUE(p->destinationLabels().empty());
  // The map changes after the claim while the serial number stays the same, so labels worked out
  // once at the claim would be stale here.
  zelo::Settings::standard().setValue(Value(Value::Dict{{"B", "X2"}}), kMapLabelToSerialNumber);
  EXPECT_THAT(p->destinationLabels(), ::testing::ElementsAre("B"));
}

TEST_F(PrinterRecord, IdentityKeysAndDescriptions) {
  auto d = makeDevice(0x1343, 5, "");  // no serial string
  auto p = attach(d);
  ASSERT_TRUE(p);
  uint32_t loc = testBus()->infoForHandle(p->iokitObject())->locationID;
  // The key is vendor and product as four hex digits each, then the location as eight upper-case
  // digits. A location of 0x1A2 would give "13430005" followed by "000001A2", while idLocation is
  // the unpadded lower-case "1a2".
  std::string key = "13430005" + zelo::Format("%.8X", loc);
  EXPECT_EQ(p->keyUSBdevice(), key);
  EXPECT_EQ(p->printerSerialNumber(), key);
  // The device has no serial string, so the location key takes its place. This key puts vendor and
  // product before the serial, and "13430005" therefore appears twice.
  EXPECT_EQ(p->keyUSBSerial(), "13430005" + key);
  EXPECT_EQ(p->idLocation(), zelo::Format("%x", loc));
  EXPECT_EQ(p->keyLastStartDate(), key + "-lastStartDate");
  EXPECT_EQ(p->deviceInfoDict().at("vendorID"), Value(0x1343));  // the record starts as the interface's info
  EXPECT_EQ(p->deviceInfoDict().at("interfaceClass"), Value(7));

  auto bare = barePrinter();
  EXPECT_EQ(bare->makeAndModel(), " ");
  EXPECT_EQ(bare->description(), "  ( media)");  // begins with that blank
  bare->setObjectForKeyedSubscript(Value("DNP"), WENDRO_PrinterManufacturer);
  bare->setObjectForKeyedSubscript(Value("DS620"), WENDRO_PrinterModel);
  bare->setObjectForKeyedSubscript(Value("PC"), WENDRO_PrinterMediaName);
  bare->setObjectForKeyedSubscript(Value("S1"), WENDRO_PrinterSerialNumber);
  EXPECT_EQ(bare->description(), "DNP DS620 (PC media)");
  EXPECT_EQ(bare->debugDescription(), "S1 DS620 ");
  EXPECT_EQ(bare->descriptionUTF8(), "DNP DS620 S1");
}

TEST_F(PrinterRecord, EqualityPageCounterAndHeadTemperature) {
  auto a = barePrinter(), b = barePrinter();
  for (auto& p : {a, b}) {
    p->setIdVendor(0x06D3);
    p->setIdProduct(0x3B60);
  }
  EXPECT_TRUE(a->isEqual(*a));
  // A printer equals itself even without a USB serial, as the line above shows, but two separate
  // objects need a serial that is present and the same. Otherwise two units of one model would be
  // taken for one.
  EXPECT_FALSE(a->isEqual(*b));  // two absent USB serials are not equal
  a->setSerialNumberUSB("S");
  b->setSerialNumberUSB("S");
  EXPECT_TRUE(a->isEqual(*b));
  EXPECT_EQ(a->hash(), b->hash());
  EXPECT_TRUE(a->requiresSerialNumberFromUSB());
  b->setIdProduct(0x3B30);
  EXPECT_FALSE(a->isEqual(*b));

  // Nothing as the argument counts one page; a number is added as given, so the 3 below takes the
  // counter from 1 to 4.
  EXPECT_EQ(countChanges(*a, "currentPageCount", [&] { a->incrementPageCount(std::nullopt); }), 1);
  EXPECT_EQ(a->currentPageCount(), 1);
  a->incrementPageCount(3);
  EXPECT_EQ(a->currentPageCount(), 4);
  EXPECT_EQ(a->objectForKeyedSubscript(WENDRO_PrinterCounterCurrentPage), Value(4));

  // The record holds the temperature in Fahrenheit as text, and the locale picks the unit at each
  // call: (98.6 - 32) * 5 / 9 is 37 for the German one.
  a->setObjectForKeyedSubscript(Value("98.6"), WENDRO_PrinterSensorTemperatureHead);
  setenv("LC_ALL", "en_US.UTF-8", 1);
  EXPECT_EQ(a->HDT(), "98.6°F");
  setenv("LC_ALL", "de_DE.UTF-8", 1);
  EXPECT_EQ(a->HDT(), "37°C");
  unsetenv("LC_ALL");
}

TEST_F(PrinterRecord, PrinterInformationListGivesProfileAndPicture) {
  fs::path res = home / "resources";
  fs::create_directories(res);
  // Entries are keyed by product ID in hex with at least two digits, so product 3 is found under
  // "0x03". The two entries also differ in shape: one has a profile for each media class, the
  // other a single name.
  Value list = Value::dict();
  Value e3 = Value::dict();
  e3.set("iccProfile", Value(Value::Dict{{"glossy", "P1"}}));
  e3.set("images", Value(Value::Dict{{"front", "ds40.png"}}));
  list.set("0x03", e3);
  list.set("0x3B60", Value(Value::Dict{{"iccProfile", "P2"}}));
  ASSERT_TRUE(zelo::writePlistFile(list, (res / "PrinterInfo.plist").string(), zelo::PlistFormat::XML));
  std::ofstream(res / "P1.icm") << "icm-data";
  std::ofstream(res / "P2.icc") << "icc-data";
  std::ofstream(res / "ds40.png") << "png";
  setenv("ZELO_RESOURCES_DIR", res.c_str(), 1);

  auto p = barePrinter();
  p->setIdProduct(3);
  EXPECT_TRUE(p->printerInfo());
  EXPECT_EQ(p->dataICCProfile(), std::nullopt);  // no media class yet
  p->setObjectForKeyedSubscript(Value("glossy"), WENDRO_PrinterMediaClass);
  EXPECT_EQ(p->dataICCProfile(), zelo::Data({'i', 'c', 'm', '-', 'd', 'a', 't', 'a'}));  // .icm when there is no .icc
  EXPECT_EQ(p->image(), (res / "ds40.png").string());
  // This entry names its profile directly, so "P2" applies although the media class is still
  // "glossy". The lookup follows the product ID as it is now, not as it was at the first call.
  p->setIdProduct(0x3B60);
  EXPECT_EQ(p->dataICCProfile(), zelo::Data({'i', 'c', 'c', '-', 'd', 'a', 't', 'a'}));
  EXPECT_EQ(p->image(), std::nullopt);
  p->setIdProduct(4);
  EXPECT_EQ(p->printerInfo(), std::nullopt);
  unsetenv("ZELO_RESOURCES_DIR");
}

// ---------------------------------------------------------------------------------------------------

using StatusPoll = PrinterFixture;

TEST_F(StatusPoll, TicksEveryFiveSecondsOrAsTheIntervalSays) {
  // The expected ticks include the immediate first poll: by default 15 seconds give 1 + 3, and 4.9
  // seconds just the first. An interval of 2 gives 1 + 3 in 6 seconds. One of 0.5 is not taken
  // literally: it gives 2 ticks after 5 seconds and 1 after 4, like the default. With 0 the poll
  // is not repeated.
  struct Case {
    std::optional<double> interval;
    double advance;
    int ticks;
  } cases[] = {{std::nullopt, 4.9, 1}, {std::nullopt, 5, 2}, {std::nullopt, 15, 4}, {0.5, 5, 2},
               {0.5, 4, 1},          {0, 60, 1},           {2, 6, 4}};
  for (auto& c : cases) {
    auto d = makeDevice(0x1343, 5);
    auto p = attach(d);
    ASSERT_TRUE(p);
    Logger::setLogLevel(1);
    std::atomic<int> ticks{0};
    std::atomic<bool> openDuringTick{true}, levelKept{true};
    p->setPrinterStatusUpdateInterval(c.interval);
    // The block notes what it sees in atomics, and the checks follow after settling. State 1 means
    // the interface is open during the tick, and the log level set above must not be altered by
    // the poll.
    p->setPrinterStatusUpdateBlock([&, p] {
      ++ticks;
      if (p->state() != 1) openDuringTick = false;
      if (Logger::logLevel() != 1) levelKept = false;
    });
    settle();
    EXPECT_EQ(ticks, 1);  // the first poll is at once
    dispatch::advanceAndSettle(*clock, c.advance);
    EXPECT_EQ(ticks, c.ticks) << c.interval.value_or(-1) << " after " << c.advance;
    EXPECT_TRUE(openDuringTick);
    EXPECT_TRUE(levelKept);
    EXPECT_FALSE(testBus()->isClaimed(p->iokitObject()));  // closed again after each poll
    Logger::setLogLevel(0);
    // The block refers to locals of this loop pass, so polling has to end before they go out of
    // scope. Unplugging ends it, and the 20 seconds below would cover four default intervals.
    d->unplug();
    settle();
    int before = ticks;
    dispatch::advanceAndSettle(*clock, 20.0);
    EXPECT_EQ(ticks, before);  // a removed printer polls no more
  }
}

// ---------------------------------------------------------------------------------------------------

using OpenLoop = PrinterFixture;

// Leaving tells whether there was an entry to undo, so repeated close messages do no harm.
// Cancelling is final: a later enter has no effect, or the unlimited wait at the end would hang.
TEST(OpenGate, IsLeftOnceForEachEntryAndOpensForGoodWhenCancelled) {
  WENDRO_OpenGate g;
  EXPECT_FALSE(g.leave());
  g.enter();
  EXPECT_TRUE(g.leave());
  EXPECT_FALSE(g.leave());  // a second "closed" leaves nothing
  g.enter();
  g.cancel();
  EXPECT_FALSE(g.isEntered());
  g.enter();
  EXPECT_FALSE(g.isEntered());
  g.wait(std::nullopt);  // returns at once
}

TEST_F(OpenLoop, WaitsWhileAnotherApplicationHoldsTheInterfaceUntilItsClose) {
  auto d = makeDevice(0x1343, 5);
  // Held before it is attached, so that the start-up open already meets a busy interface and has
  // to wait.
  d->setHeldByOtherApplication(true);
  auto p = attach(d);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->waitingForInterface());
  EXPECT_EQ(p->status(), "In use by other application");
  std::atomic<bool> ran{false};
  p->queuePrinterIO()->async([&] { ran = true; });
  dispatch::settle(0.2);  // never settles: a block waits behind the open
  EXPECT_FALSE(ran);

  d->setHeldByOtherApplication(false);  // announced: the gate is left
  // The main queue has to run while waiting, so the test polls for the queued block instead of
  // blocking on it.
  ASSERT_TRUE(dispatch::runMainQueueUntil([&] {
    dispatch::settle(0.05);
    return ran.load();
  }));
  EXPECT_FALSE(p->waitingForInterface());
  EXPECT_EQ(p->state(), 0);  // opened for the start-up and closed again
  EXPECT_EQ(p->bulkOUT(), 1);
  EXPECT_EQ(p->bulkIN(), 2);
}

TEST_F(OpenLoop, AnUnannouncedReleaseIsFoundByTheRetryAfterItsWait) {
  auto d = makeDevice(0x1343, 5);
  d->setHeldByOtherApplication(true);
  auto p = attach(d);
  ASSERT_TRUE(p);
  // The second argument suppresses the announcement, so the gate is not left by a message. Only
  // the retry after the timed wait can find the interface free, which is why the printer still
  // waits until the clock moves.
  d->setHeldByOtherApplication(false, false);  // as on Linux: nobody is told
  settle();
  EXPECT_TRUE(p->waitingForInterface());
  dispatch::advanceAndSettle(*clock, 0.5);
  settle();
  EXPECT_FALSE(p->waitingForInterface());
}

TEST_F(OpenLoop, RemovalDuringTheWaitFreesTheQueue) {
  auto d = makeDevice(0x1343, 5);
  d->setHeldByOtherApplication(true);
  auto p = attach(d);
  ASSERT_TRUE(p);
  std::atomic<bool> ran{false};
  p->queuePrinterIO()->async([&] { ran = true; });
  // Removal has to end the wait. The open occupies the I/O queue, and the block queued behind it
  // would otherwise never run.
  d->unplug();
  ASSERT_TRUE(dispatch::runMainQueueUntil([&] {
    dispatch::settle(0.05);
    return ran.load() && WENDRO_USBPrinter::printers().empty();
  }));
  EXPECT_FALSE(p->waitingForInterface());
  EXPECT_EQ(p->interface(), nullptr);
}

TEST_F(OpenLoop, OtherClaimFailuresAreRetriedAfterPausesAndThenGivenUp) {
  auto d = makeDevice(0x1343, 5);
  // After these three failures, 0.1 seconds is too early for a retry. At 0.2 the second attempt
  // fails, and the longer pause of 0.4 leads to the third, which succeeds and finds the bulk
  // pipes.
  d->failClaims(kIOReturnNotResponding, 3);  // the test open and two attempts of the first open
  auto p = attach(d);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->bulkOUT(), 0);
  dispatch::advanceAndSettle(*clock, 0.1);
  EXPECT_EQ(p->bulkOUT(), 0) << "no attempt before its pause";
  dispatch::advanceAndSettle(*clock, 0.1);
  dispatch::advanceAndSettle(*clock, 0.4);
  EXPECT_EQ(p->bulkOUT(), 1);  // opened at the third attempt

  auto q = attach(makeDevice(0x1343, 5, "B"));
  ASSERT_TRUE(q);
  testBus()->deviceForHandle(q->iokitObject())->failClaims(kIOReturnNotResponding);
  std::atomic<IOReturn> result{1};
  onIOQueue(q, [&] {
    // On the I/O queue the loop runs inline: move the clock from here through its four pauses.
    std::thread mover([&] {
      // The pauses grow by 0.2 seconds each. Settling before each step matters: an advance made
      // before the loop has begun to wait would not count towards that pause.
      for (double pause : {0.2, 0.4, 0.6, 0.8}) {
        dispatch::settle();  // returns once the loop waits in its pause
        clock->advance(dispatch::secondsToDuration(pause));
      }
    });
    result = q->openInterface();
    mover.join();
  });
  EXPECT_EQ(result, kIOReturnNotResponding);
  EXPECT_EQ(q->state(), 0);
}

TEST_F(OpenLoop, FailsWithoutAnInterfaceAndClosingAClosedInterfaceSucceeds) {
  auto p = barePrinter();
  EXPECT_EQ(p->openInterface(), kIOReturnNoDevice);
  EXPECT_EQ(p->state(), 0);
  // Starts at a value other than success, so the check shows that the callback ran, and ran before
  // closeInterface returned.
  IOReturn closed = 1;
  p->closeInterface([&](IOReturn r) { closed = r; });
  EXPECT_EQ(closed, kIOReturnSuccess);
  EXPECT_FALSE(p->writeToInterfaceWithData({1, 2, 3}));
  EXPECT_EQ(p->lastStatusWrite(), kIOReturnSuccess);  // untouched without an interface
  EXPECT_EQ(p->descriptorStringAtIndex(3), std::nullopt);
  EXPECT_EQ(p->getlangIDs(), std::nullopt);
}

TEST_F(OpenLoop, InterestMessagesSetTheUSBStatusText) {
  auto p = barePrinter();
  struct {
    uint32_t message;
    const char* status;
  } cases[] = {
      {kIOMessageServiceWasClosed, "USB Available"}, {kIOMessageServiceIsAttemptingOpen, "USB Busy"},
      {kIOMessageServiceBusyStateChange, "USB Busy"}, {kIOUSBMessagePortMessage, "USB Busy"},
      {0xE0000050, "OK"},
  };
  for (auto& c : cases) {
    p->usbInterfaceInterest(c.message);
    EXPECT_EQ(p->status(), c.status) << std::hex << c.message;
  }
  // The loop leaves the text at "OK", and this message would normally set "USB Available". The
  // unchanged text shows that interest messages are ignored during a firmware update.
  p->setInFirmwareUpdate(true);
  p->usbInterfaceInterest(kIOMessageServiceWasClosed);
  EXPECT_EQ(p->status(), "OK");
}

TEST_F(OpenLoop, WritesAndPipes) {
  auto d = makeDevice(0x1343, 5);
  // Two bulk OUT pipes, one bulk IN and one interrupt IN (transfer type 3). Start-up must end with
  // 4 for OUT, the later of 1 and 4, and 3 for IN, as pipe 2 is not bulk.
  d->setEndpoints({{usb::kUSBOut, 1, usb::kUSBBulk, 512, 0},
                   {usb::kUSBIn, 2, 3, 64, 1},
                   {usb::kUSBIn, 3, usb::kUSBBulk, 512, 0},
                   {usb::kUSBOut, 4, usb::kUSBBulk, 512, 0}});
  auto p = attach(d);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->bulkOUT(), 4);  // the last bulk pipe of each direction; the interrupt pipe is ignored
  EXPECT_EQ(p->bulkIN(), 3);
  // Dropped so that the count at the end covers the writes of this test alone.
  d->clearCommandLog();
  onIOQueue(p, [&] {
    ASSERT_EQ(p->openInterface(), kIOReturnSuccess);
    EXPECT_TRUE(p->writeToInterfaceWithData({1, 2, 3}));
    d->failWriteOnTransfer(1, kIOUSBPipeStalled);
    EXPECT_FALSE(p->writeToInterfaceWithData({4}));
    EXPECT_EQ(p->lastStatusWrite(), kIOUSBPipeStalled);
    p->closeInterface(nullptr);
  });
  settle();
  // The stalled write leaves no entry, so just the three bytes of the first one are logged.
  ASSERT_EQ(d->commandLog().size(), 1u);
  EXPECT_EQ(d->commandLog()[0].bytes, zelo::Data({1, 2, 3}));
  EXPECT_EQ(p->state(), 0);
}

// ---------------------------------------------------------------------------------------------------

using StringDescriptors = PrinterFixture;

TEST_F(StringDescriptors, RawDescriptorsDecodeAsTheDeviceMeantThem) {
  auto d = makeDevice(0x1343, 5);
  auto p = attach(d);
  ASSERT_TRUE(p);
  // Byte 0 is the length, byte 1 the type, 3 for a string, followed by UTF-16 with the low byte
  // first. The bytes 00 01 are therefore U+0100, C4 80 in UTF-8, and must not be taken for an end
  // mark. Length 7 leaves five bytes, two characters and a dropped half; length 40 is limited to
  // the six bytes sent. The type 6 form holds single-byte text from offset 6 up to a NUL.
  struct Case {
    const char* what;
    std::optional<zelo::Data> raw;
    std::optional<std::string> text;
  } cases[] = {
      {"trailing NULs", zelo::Data{12, 3, 'A', 0, 'B', 0, 'C', 0, 0, 0, 0, 0}, "ABC"},
      {"empty", zelo::Data{2, 3}, std::nullopt},
      {"one character", zelo::Data{4, 3, 'Z', 0}, "Z"},
      {"a character with a zero low byte", zelo::Data{6, 3, 'A', 0, 0x00, 0x01}, "A\xC4\x80"},
      {"odd length", zelo::Data{7, 3, 'A', 0, 'B', 0, 'C'}, "AB"},
      {"length beyond the bytes sent", zelo::Data{40, 3, 'O', 0, 'K', 0}, "OK"},
      {"type 6", zelo::Data{2, 6, 0, 0, 0, 0, 'h', 'i', 0, 'x'}, "hi"},
      {"another type", zelo::Data{4, 5, 'A', 0}, std::nullopt},
      {"stalled", std::nullopt, std::nullopt},
      {"one byte", zelo::Data{4}, std::nullopt},
  };
  for (auto& c : cases) {
    d->setStringDescriptor(9, c.raw);
    EXPECT_EQ(p->descriptorStringAtIndex(9), c.text) << c.what;
  }
  // Index 0 holds the table of language IDs, not a text, so it gives nothing.
  EXPECT_EQ(p->descriptorStringAtIndex(0), std::nullopt);
  EXPECT_EQ(p->descriptorStringAtIndex(256 + 9), std::nullopt) << "the low 8 bits are 0";
}

TEST_F(StringDescriptors, TheLanguageIsEnglishWhenOfferedAndTheLowestSubLanguage) {
  auto d = makeDevice(0x1343, 5);
  auto p = attach(d);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->langID(), 0x0409);  // read at the claim
  // IDs are stored low byte first, so 09 04 is 0x0409; the low ten bits name the language and the
  // rest the sub-language. English, 9, is preferred: 0x0409 wins over 0x0809, and 0x0C09 over
  // 0x0411 and 0x0407 although it is the largest. Without English, the table's single 0x0411 is
  // taken.
  struct Case {
    zelo::Data table;
    uint16_t chosen;
    size_t count;
  } cases[] = {
      {{6, 3, 0x07, 0x04, 0x09, 0x04}, 0x0409, 2},
      {{6, 3, 0x09, 0x08, 0x09, 0x04}, 0x0409, 2},
      {{4, 3, 0x11, 0x04}, 0x0411, 1},
      {{8, 3, 0x11, 0x04, 0x09, 0x0C, 0x07, 0x04}, 0x0C09, 3},
      {{5, 3, 0x11, 0x04, 0x09}, 0x0411, 1},  // half an ID past the length is not read
  };
  for (auto& c : cases) {
    d->setStringDescriptor(0, c.table);
    // Clearing the stored list makes the next langID() read the table from the device again.
    p->setLangIDs(std::nullopt);
    EXPECT_EQ(p->langID(), c.chosen);
    EXPECT_EQ(p->langIDs()->size(), c.count);
  }
  // A length of 3 leaves one byte after the header, less than a single ID, so there is no list at
  // all.
  d->setStringDescriptor(0, zelo::Data{3, 3, 9});  // too short
  p->setLangIDs(std::nullopt);
  EXPECT_EQ(p->getlangIDs(), std::nullopt);
}

TEST_F(PrinterRecord, ArchiveCarriesOnlyTheRecordAndTheCopyClaimsNothing) {
  WENDRO_USBPrinter::registerArchiveClass();
  auto p = barePrinter();
  p->setIdVendor(0x1343);
  p->setSerialNumberUSB("S1");
  p->setObjectForKeyedSubscript(Value("DS620"), WENDRO_PrinterModel);
  p->setObjectForKeyedSubscript(Value(int64_t{250}), WENDRO_PrinterMediaQty);
  p->setObjectForKeyedSubscript(Value(zelo::Value::Dict{{"productID", Value(5)}}), "usbproperties");
  zelo::Error error;
  auto data = zelo::archive::KeyedArchiver::archivedDataWithRootObject(zelo::archive::Object(p), true, &error);
  ASSERT_TRUE(data) << error.description();

  auto copy = zelo::archive::KeyedUnarchiver::unarchivedObjectOfClass<WENDRO_USBPrinter>("WENDRO_USBPrinter", *data);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->deviceInfoDict(), p->deviceInfoDict());
  EXPECT_EQ(copy->model(), "DS620");
  // identity and interface stay behind
  EXPECT_EQ(copy->idVendor(), 0);
  EXPECT_FALSE(copy->serialNumberUSB());
  EXPECT_EQ(copy->iokitObject(), 0u);
  // Without a queue, a timer or a handle the unarchived printer cannot reach the device; it is a
  // record to read from.
  EXPECT_FALSE(copy->queuePrinterIO());
  EXPECT_FALSE(copy->timerStatusUpdate());
  EXPECT_FALSE(copy->isEqualClass(*p));
  EXPECT_FALSE(p->isEqualClass(*p));

  // A record of the wrong kind gives no printer rather than an empty one.
  struct Forged : zelo::archive::Codable {
    std::string archiveClassName() const override { return "WENDRO_USBPrinter"; }
    void encodeWithCoder(zelo::archive::KeyedArchiver& coder) const override {
      coder.encodeObject(zelo::archive::Object(Value("not a dictionary")), "self.deviceInfoDict");
    }
  };
  auto forged = zelo::archive::KeyedArchiver::archivedDataWithRootObject(
      zelo::archive::Object(std::make_shared<Forged>()), false, &error);
  ASSERT_TRUE(forged);
  EXPECT_FALSE(zelo::archive::KeyedUnarchiver::unarchivedObjectOfClass<WENDRO_USBPrinter>("WENDRO_USBPrinter", *forged));

  EXPECT_FALSE(WENDRO_USBPrinter::USBVendorID());
  EXPECT_FALSE(WENDRO_USBPrinter::USBProductIDs());
  EXPECT_EQ(WENDRO_USBPrinter::supportedVendorIDs(), (WENDRO_USBPrinter::IndexSet{0x1343, 0x1452}));
}
