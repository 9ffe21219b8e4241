/*
 * Attaches test USB devices to a test bus and checks which driver class each one gets, when
 * printers join and leave the list, and how they follow the pause setting. The fixture's attach
 * returns the printer made for a device, while testBus()->attach returns only a handle, which
 * printerFor turns into a printer once discovery has handled it. That work runs on queues, so the
 * tests settle them or run the main queue before looking at the outcome. The check on file names
 * needs no device and runs without the fixture.
 */
#include <gmock/gmock.h>

#include <fstream>
#include <thread>

#include "core/WENDRO_ApplicationServices.h"
#include "core/WENDRO_USBPrinterFiles.h"
#include "platform/base/Format.h"
#include "tests/core/PrinterFixture.h"

using zelo::Value;

using Discovery = PrinterFixture;

// Vendor and product count as a pair: product 3 gives the DNP driver under vendor 0x1343 but the
// base class under 0x1452.
TEST_F(Discovery, VendorAndProductPickARegisteredDriverAndAnythingElseTheBase) {
  // The CP-D70DW/CP-D80DW driver stands in here; no driver is registered for the CP-D90DW.
  StandInPrinter::registerAs("WENDRO_USBPrinterMitsu1", {{0x06D3, {0x3B36, 0x3B30}}});
  struct Case {
    std::optional<int64_t> vendor, product;
    const char* cls;
  } cases[] = {
      {0x1343, 3, "WENDRO_USBPrinterDNP"},          {0x1343, 4, "WENDRO_USBPrinterDNP"},
      {0x1343, 5, "WENDRO_USBPrinterDNP"},          {0x1343, 8, "WENDRO_USBPrinterDNP"},
      {0x1452, 0x8B01, "WENDRO_USBPrinterDNP"},     {0x1452, 0x9001, "WENDRO_USBPrinterDNP"},
      {0x1452, 0x9201, "WENDRO_USBPrinterDNP"},     {0x06D3, 0x3B36, "WENDRO_USBPrinterMitsu1"},
      {0x06D3, 0x3B30, "WENDRO_USBPrinterMitsu1"},  {0x06D3, 0x3B60, "WENDRO_USBPrinter"},
      {0x1343, 6, "WENDRO_USBPrinter"},             {0x1452, 3, "WENDRO_USBPrinter"},
      {0x04B8, 0x0005, "WENDRO_USBPrinter"},        {std::nullopt, 5, "WENDRO_USBPrinter"},
      {0x1343, std::nullopt, "WENDRO_USBPrinter"},
  };
  for (auto& c : cases) {
    Value props = Value::dict();
    // An absent number is left out of the dictionary, not stored as null or zero, so the lookup
    // meets a missing key.
    if (c.vendor) props.set("idVendor", *c.vendor);
    if (c.product) props.set("idProduct", *c.product);
    EXPECT_EQ(WENDRO_USBPrinter::classForServiceProperties(&props)->name, c.cls)
        << std::hex << c.vendor.value_or(-1) << ":" << c.product.value_or(-1);
  }
  EXPECT_EQ(WENDRO_USBPrinter::classForServiceProperties(nullptr)->name, "WENDRO_USBPrinter");
  // The product list check reads its numbers under vendorID and productID, while the class lookup
  // above reads idVendor and idProduct.
  Value info = Value::dict();
  info.set("vendorID", 0x06D3);
  info.set("productID", 0x3B30);
  EXPECT_TRUE(WENDRO_USBPrinter::matchedOurProductList(*WENDRO_USBPrinter::printerClassNamed("WENDRO_USBPrinterMitsu1"), info));
  // A lookup by name has no fallback: an unknown name gives null, where the lookup by properties
  // gives the base class.
  EXPECT_EQ(WENDRO_USBPrinter::printerClassNamed("WENDRO_USBPrinterMitsu90"), nullptr);
  EXPECT_FALSE(WENDRO_USBPrinter::matchedOurProductList(*WENDRO_USBPrinter::baseClass(), info));
}

TEST(PrinterFiles, DeviceTextCannotLeadADumpOutOfItsFolder) {
  using WENDRO_USBPrinterFiles::safeFileNamePart;
  EXPECT_EQ(safeFileNamePart("DS620"), "DS620");
  // The string with the zero byte is built with its length, 3, since a plain literal would end at
  // the zero and test only "a".
  for (std::string evil : std::vector<std::string>{"../../x", "a/b", "..", "a\\b", std::string("a\0b", 3), "\x01\n"}) {
    std::string s = safeFileNamePart(evil);
    EXPECT_EQ(s.find('/'), std::string::npos) << evil;
    EXPECT_EQ(s.find(".."), std::string::npos) << evil;
    // The character is taken as unsigned, so that bytes from 0x80 up do not turn negative and fail
    // the comparison.
    for (unsigned char c : s) EXPECT_GE(c, 0x20) << evil;
  }
  EXPECT_LE(safeFileNamePart(std::string(400, 'x')).size(), 100u);
  // The input is 99 + 2 = 101 bytes. A cut at 100 would keep the first half of the two-byte
  // character, so the whole character goes and 99 bytes remain.
  EXPECT_EQ(safeFileNamePart(std::string(99, 'x') + "\xC3\xA9").size(), 99u);  // not cut inside a character
}

namespace {
// Counts the calls, so that a test can tell a printer that stayed quiet from one that asked for
// pages.
struct RecordingDelegate : WENDRO_ApplicationDelegate {
  int calls = 0;
  void printerConfigurationUpdated(const std::shared_ptr<WENDRO_USBPrinter>&) override { ++calls; }
};
}  // namespace

TEST_F(Discovery, PrintersEnterAndLeaveTheRegistryOnTheMainQueue) {
  // Gets one entry for each change of the list, so its length counts the changes and its values
  // tell on which thread they came.
  std::vector<bool> onMain;
  auto token = zelo::observe(WENDRO_USBPrinter::classObservable(), "printers",
                             [&](const zelo::Change&) { onMain.push_back(dispatch::isMainThread()); });
  auto d1 = makeDevice(0x1343, 5, "DS1");
  auto d2 = makeDevice(0x1343, 5, "DS2");  // two of one model are two printers
  auto p1 = attach(d1);
  auto p2 = attach(d2);
  ASSERT_TRUE(p1 && p2);
  EXPECT_NE(p1, p2);
  EXPECT_EQ(p1->className(), "WENDRO_USBPrinterDNP");
  EXPECT_EQ(WENDRO_USBPrinter::printers().size(), 2u);
  EXPECT_EQ(WENDRO_USBPrinter::printers()[0], p1);  // the order of discovery
  EXPECT_EQ(onMain, std::vector<bool>({true, true}));

  d1->unplug();
  // The removal arrives later than unplug returns, so the main queue has to run until the list has
  // shrunk to one.
  ASSERT_TRUE(dispatch::runMainQueueUntil([&] {
    dispatch::settle(0.05);
    return WENDRO_USBPrinter::printers().size() == 1;
  }));
  EXPECT_EQ(WENDRO_USBPrinter::printers()[0], p2);  // found again by its own handle
  EXPECT_TRUE(p1->isReleased());
  // The printer already counts as released here, but its interface and timer go in work still
  // queued, so the two null checks must wait for it.
  settle();
  EXPECT_EQ(p1->interface(), nullptr);  // released on its I/O queue
  EXPECT_EQ(p1->timerStatusUpdate(), nullptr);
  EXPECT_EQ(onMain, std::vector<bool>({true, true, true}));
}

TEST_F(Discovery, APrinterPresentBeforeTheFirstUseIsFoundAtArming) {
  // Run alone (as ctest does) this attaches before discovery is armed; in a shared run, after.
  auto early = makeDevice(0x1343, 0x5, "EARLY");
  // Attaches at the bus itself, which gives only a handle; the printer is looked up later, after
  // another device has arrived.
  uint32_t h = testBus()->attach(early);
  auto later = attach(makeDevice(0x1343, 0x4, "LATER"));
  ASSERT_TRUE(dispatch::runMainQueueUntil([&] {
    dispatch::settle(0.05);
    return printerFor(h) != nullptr;
  }));
  auto all = WENDRO_USBPrinter::printers();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], printerFor(h));  // before the one attached later
  EXPECT_EQ(all[1], later);
  EXPECT_EQ(all[0]->printerSerialNumber(), "EARLY");
}

TEST_F(Discovery, AnUnsupportedInterfaceIsIgnoredAndItsRemovalDumped) {
  // The result is dropped: the call is made so that discovery is armed before the device appears.
  WENDRO_USBPrinter::printers();
  auto d = makeDevice(0x04B8, 0x0005, "X", "../../evil/name");
  uint32_t h = testBus()->attach(d);
  settle();
  EXPECT_EQ(printerFor(h), nullptr);
  EXPECT_TRUE(WENDRO_USBPrinter::printers().empty());
  d->unplug();
  settle();
  fs::path docs = home / "Documents";
  std::vector<std::string> files;
  for (auto& e : fs::directory_iterator(docs)) files.push_back(e.path().filename().string());
  auto loc = testBus()->infoForHandle(h)->location;
  // Each ".." and each slash becomes one underscore: "../../" gives four, and the slash before
  // "name" gives one more. The matcher also demands that this is the only file in the folder.
  EXPECT_THAT(files, ::testing::ElementsAre("RemovedUSBInfoFor_" "____evil_name" "_" + loc + ".plist"));
  auto dumped = zelo::readPlistFile((docs / files[0]).string());
  ASSERT_TRUE(dumped);
  EXPECT_EQ(dumped->integer("idVendor"), 0x04B8);
}

TEST_F(Discovery, AnInterfaceOfAFamilyWithoutItsDriverIsNeitherClaimedNorKept) {
  WENDRO_USBPrinter::printers();
  auto d = makeDevice(0x06D3, 0x3B60, "D90");
  uint32_t h = testBus()->attach(d);
  settle();
  // The condition is true at its first call, so this settles once and moves on. With a printer
  // that must not appear, there is no change to wait for.
  dispatch::runMainQueueUntil([] {
    dispatch::settle(0.05);
    return true;
  });
  EXPECT_EQ(printerFor(h), nullptr);
  EXPECT_TRUE(WENDRO_USBPrinter::printers().empty());
  // Besides staying out of the list, the device must be left alone: its interface is not claimed
  // and no bulk data is sent to it.
  EXPECT_FALSE(testBus()->isClaimed(h));
  EXPECT_EQ(d->bulkOutTransferCount(), 0u);
}

TEST_F(Discovery, NewPrintersStartSuspendedWhenAllPrintersAreSuspendedAndCallTheDelegate) {
  auto delegate = std::make_shared<RecordingDelegate>();
  WENDRO_setApplicationDelegate(delegate);
  zelo::Settings::standard().setValue(true, kAllPrintersSuspended);
  auto p = attach(makeDevice(0x1452, 0x9001));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->className(), "WENDRO_USBPrinterDNP");
  EXPECT_TRUE(p->suspended());
  EXPECT_EQ(delegate->calls, 0);
  p->setSuspended(false);  // resuming asks the application to offer the waiting pages
  EXPECT_EQ(delegate->calls, 1);

  zelo::Settings::standard().setValue(false, kAllPrintersSuspended);
  auto q = attach(makeDevice(0x1343, 0x4));
  ASSERT_TRUE(q);
  EXPECT_FALSE(q->suspended());
  // The delegate is not part of the fixture's printers, so it is taken back here and later tests
  // do not call this counter.
  WENDRO_setApplicationDelegate(nullptr);
}

// The pause is the setting's, whoever writes it: this program on any thread, or another program
// writing the settings file, which the store reads again.
TEST_F(Discovery, EveryPrinterFollowsEachChangeOfThePauseSetting) {
  auto& settings = zelo::Settings::standard();
  auto a = attach(makeDevice(0x1343, 0x5, "DSA"));
  auto b = attach(makeDevice(0x1452, 0x9001, "DSB"));
  ASSERT_TRUE(a && b);
  // Waits until both printers agree with the setting, because a change made off the main thread or
  // read from the file need not have reached them when the call returns.
  auto follows = [&](bool paused) {
    return dispatch::runMainQueueUntil([&] {
      dispatch::settle(0.05);
      return a->suspended() == paused && b->suspended() == paused;
    });
  };
  settings.setValue(true, kAllPrintersSuspended);  // on the main queue: at once
  EXPECT_TRUE(a->suspended() && b->suspended());
  // The join proves only that the setting is written; the printers may follow later, hence the
  // wait.
  std::thread([&] { settings.setValue(false, kAllPrintersSuspended); }).join();
  EXPECT_TRUE(follows(false));

  // Another program writes the file: the same store at the same path writes it, out of this one's sight.
  zelo::Settings other(settings.path());
  other.setValue(true, kAllPrintersSuspended);
  settings.reloadIfChanged();
  EXPECT_TRUE(follows(true));
  auto c = attach(makeDevice(0x1343, 0x4, "DSC"));
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->suspended());
  other.setValue(false, kAllPrintersSuspended);
  settings.reloadIfChanged();
  EXPECT_TRUE(follows(false));
  // The wait looks at a and b alone, so the printer attached during the pause is checked on its
  // own.
  EXPECT_FALSE(c->suspended());
}

TEST_F(Discovery, ReEnumerationTakesThePrinterOutAndTheDeviceComesBackAsANewOne) {
  auto d = makeDevice(0x1343, 0x5);
  auto p = attach(d);
  ASSERT_TRUE(p);
  uint32_t old = p->iokitObject();
  EXPECT_EQ(p->reEnumerateUSBDevice(), kIOReturnSuccess);
  WENDRO_USBPrinterPtr again;
  ASSERT_TRUE(dispatch::runMainQueueUntil([&] {
    dispatch::settle(0.05);
    auto all = WENDRO_USBPrinter::printers();
    // The old printer may still be listed, or the list may be empty for a moment, so only a single
    // entry other than p counts as the return.
    if (all.size() == 1 && all[0] != p) again = all[0];
    return again != nullptr;
  }));
  EXPECT_NE(again->iokitObject(), old);
  EXPECT_TRUE(p->isReleased());

  // A printer made on object 0 has no device to enumerate again, and the call reports that with an
  // error code.
  auto bare = WENDRO_USBPrinter::makeWithIOKitObject<WENDRO_USBPrinter>(0);
  EXPECT_EQ(bare->reEnumerateUSBDevice(), static_cast<IOReturn>(0xE00002BC));
}
