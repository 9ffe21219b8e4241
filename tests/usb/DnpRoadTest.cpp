// DNP printers on the libusb road: discovery makes printers of the served devices it has a driver for
// and of nothing else, a page goes through byte for byte as on the emulated bus, a claim held by
// another application is retried with its back-off, and an unplug in mid-page fails the page.
#include <gtest/gtest.h>

#include "tests/dnp/DnpPageFixture.h"
#include "tests/usb/RoadFixture.h"

struct DnpRoad : OnTheLibusbRoad<DnpPageFixture> {
  // A printer served through libusb, its start-up run and its record read, as ready() does on the bus.
  Attached serveReady(const std::string& model, int32_t media, const std::string& serial,
                      usbtest::ServedOptions o = {}) {
    Attached a;
    a.device = emulators::EmulatedDnpPrinter::make(model, serial);
    if (!a.device) return a;
    a.dnp().setMedia(media);
    a.printer = std::dynamic_pointer_cast<WENDRO_USBPrinterDNP>(serve(a.device, o));
    EXPECT_TRUE(a.printer) << model << " was not found through libusb";
    if (!a.printer) return a;
    finishAttaching(a.device);
    readIdentity(a.printer);
    forgetCommands(a.device);
    return a;
  }
  static bool inRegistry(const WENDRO_USBPrinterPtr& p) {
    for (auto& q : WENDRO_USBPrinter::printers())
      if (q == p) return true;
    return false;
  }
};

TEST_F(DnpRoad, OnlyPrintersOfADriverAreMadeAndClaimedWithTheKernelDriverDetached) {
  auto other = makeDevice(0x04B8, 0x0005, "OTHER1", "Someone Else's Printer");
  WENDRO_USBPrinter::printers();
  auto otherServed = usbtest::Testbed::shared().plug(other);
  served.push_back(otherServed);
  auto a = serveReady("DS620", 31, "SN620U", {.vendorInterface = true});
  ASSERT_TRUE(a.printer);
  auto& s = *served.back();

  EXPECT_EQ(s.detachCount(s.printerInterface()), 1);
  EXPECT_GE(s.claimCount(s.printerInterface()), 1);
  EXPECT_EQ(s.kernelDriver(s.printerInterface()), "") << "the printer driver stays unbound";
  EXPECT_EQ(s.claimAttempts(s.vendorInterfaceNumber()), 0);
  EXPECT_EQ(s.detachCount(s.vendorInterfaceNumber()), 0);
  // The interface of a vendor no driver declares is read from sysfs, never claimed.
  EXPECT_EQ(otherServed->claimAttempts(0), 0);
  EXPECT_EQ(otherServed->kernelDriver(0), "usblp");
  EXPECT_FALSE(printerServedAt(otherServed, 0.5));
  ASSERT_EQ(WENDRO_USBPrinter::printers().size(), 1u);
  EXPECT_EQ(a.printer->idProduct(), a.device->identity().idProduct);
  EXPECT_TRUE(a.dnp().protocolErrors().empty());
  EXPECT_EQ(s.unknownRequests(), std::vector<std::string>{});
}

TEST_F(DnpRoad, APageLeavesTheSheetItLeavesOnTheEmulatedBus) {
  auto viaLibusb = serveReady("DS620", 31, "SN620U");
  auto onTheBus = ready("DS620", 31, "SN620E");
  ASSERT_TRUE(viaLibusb.printer && onTheBus.printer);
  auto image = photo("road.png", 420, 300);

  for (auto* a : {&viaLibusb, &onTheBus}) {
    auto p = page(*a, 2, {image});
    p->setCopies(2);
    p->setOvercoat(1);
    ASSERT_TRUE(output(*a, p)) << a->printer->description();
  }
  EXPECT_EQ(commandNames(viaLibusb.dnp()), commandNames(onTheBus.dnp()));
  auto got = viaLibusb.dnp().receivedCommands(), want = onTheBus.dnp().receivedCommands();
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i].payload == want[i].payload) << want[i].name;
  ASSERT_EQ(viaLibusb.dnp().sheets().size(), 1u);
  ASSERT_EQ(onTheBus.dnp().sheets().size(), 1u);
  const emu::DnpSheet &u = *viaLibusb.dnp().sheets()[0], &e = *onTheBus.dnp().sheets()[0];
  EXPECT_EQ(u.width, e.width);
  EXPECT_EQ(u.height, e.height);
  EXPECT_TRUE(u.yellow == e.yellow && u.magenta == e.magenta && u.cyan == e.cyan) << "the planes differ";
  EXPECT_TRUE(u.settings == e.settings);
  EXPECT_EQ(u.settings.copies, 2);
  EXPECT_TRUE(viaLibusb.dnp().protocolErrors().empty());
}

TEST_F(DnpRoad, AClaimHeldElsewhereIsTriedAgainWithGrowingPausesThenAtThePollUntilReleased) {
  WENDRO_USBPrinter::printers();
  auto device = emulators::EmulatedDnpPrinter::make("DS620", "SN620H");
  usbtest::ServedOptions o;
  o.kernelDriver = "";  // another program holds it through usbfs
  auto s = usbtest::Testbed::shared().plug(device, o);
  served.push_back(s);
  s->holdInterface(0, true);
  auto printer = printerServedAt(s);
  ASSERT_TRUE(printer);
  ASSERT_TRUE(until([&] { return printer->waitingForInterface(); }));
  EXPECT_EQ(printer->status(), "In use by other application");
  EXPECT_EQ(printer->printerStatus(), WENDRO_USBPrinter::kInUseByAnotherProgram);

  // The pauses between tries: 0.5 s, doubling up to 8 s, on the process clock; then the open gives up
  // and the printer tries once at each of its retries, 5 s apart.
  std::vector<double> tries;
  int count = s->claimAttempts(0);
  EXPECT_GE(count, 1);
  for (double t = 0.05; t < 32; t += 0.05) {
    advance(0.05);
    // As the round gives up, the printer's next exchange on its queue tries once more at once.
    if (int now = s->claimAttempts(0); now != count) {
      EXPECT_LE(now, count + 2) << "at " << t << " s";
      count = now;
      tries.push_back(t);
    }
  }
  const double pauses[] = {0.5, 1, 2, 4, 8, 5, 5};
  ASSERT_GE(tries.size(), std::size(pauses));
  double last = 0;
  for (size_t i = 0; i < std::size(pauses); ++i) {
    EXPECT_NEAR(tries[i] - last, pauses[i], 0.11) << "pause " << i + 1;
    last = tries[i];
  }
  EXPECT_FALSE(printer->waitingForInterface()) << "nothing waits on the printer's queue";
  s->holdInterface(0, false);
  advance(5);
  EXPECT_TRUE(until([&] { return !printer->openFailure(); }));
  EXPECT_GE(s->claimCount(0), 1);
}

TEST_F(DnpRoad, AnUnplugInMidPageFailsThePageAndTheReplugComesBackAsANewPrinter) {
  auto a = serveReady("DS620", 31, "SN620P");
  ASSERT_TRUE(a.printer);
  auto s = served.back();
  a.device->unplugOnCommand("IMAGE MPLANE");
  auto p = page(a, 2, {photo("unplug.png", 300, 200)});
  EXPECT_FALSE(output(a, p)) << "a page whose printer left is not printed";
  EXPECT_TRUE(until([&] { return !inRegistry(a.printer); })) << "the printer stays in the registry";
  EXPECT_TRUE(a.dnp().sheets().empty());
  EXPECT_FALSE(s->present());

  s->replug();
  auto back = printerServedAt(s);
  ASSERT_TRUE(back);
  EXPECT_NE(back, a.printer);
  finishAttaching(a.device);
  a.printer = std::dynamic_pointer_cast<WENDRO_USBPrinterDNP>(back);
  ASSERT_TRUE(a.printer);
  readIdentity(a.printer);
  auto again = page(a, 2, {photo("again.png", 300, 200)});
  EXPECT_TRUE(output(a, again));
  EXPECT_EQ(a.dnp().sheets().size(), 1u);
}

TEST_F(DnpRoad, AReEnumeratedPrinterLeavesTheRegistryAndComesBackAsANewPrinter) {
  auto a = serveReady("DS620", 31, "SN620R");
  ASSERT_TRUE(a.printer);
  auto s = served.back();
  IOReturn r = kIOReturnError;
  onIOQueue(a.printer, [&] { r = a.printer->reEnumerateUSBDevice(); });
  EXPECT_EQ(r, kIOReturnSuccess);
  EXPECT_TRUE(until([&] { return !inRegistry(a.printer); }));
  auto back = printerServedAt(s);
  ASSERT_TRUE(back) << "the printer did not come back";
  EXPECT_NE(back, a.printer);
}
