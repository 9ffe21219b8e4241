// The real program on the libusb road: zelo-halden started without emulation finds a DNP and a
// Mitsubishi printer served as kernel USB devices, prints a job for each and files both as printed.
#include "emulators/dnp/EmulatedDnpPrinter.h"
#include "emulators/mitsubishi/EmulatedMitsuD90Printer.h"
#include "tests/app/EndToEndFixture.h"
#include "tests/usb/RoadFixture.h"
#include "tests/usb/UsbDeviceServer.h"

struct ProgramRoad : EndToEnd {
  std::vector<std::shared_ptr<usbtest::ServedDevice>> served;
  void SetUp() override {
    if (usbtest::twoRoadsMade())
      GTEST_SKIP() << "this process's own discovery holds the served printers; run the test alone (ctest does)";
    EndToEnd::SetUp();
    env["ZELO_USB_EMULATE"] = std::nullopt;  // the real USB bus: libusb, under this process's test bed
    env["ZELO_USB_EMULATE_OUT"] = std::nullopt;
  }
  void TearDown() override {
    for (auto& s : served) s->unplug();
    EndToEnd::TearDown();
  }
};

TEST_F(ProgramRoad, JobsForADnpAndAMitsubishiPrinterPrintThroughLibusbAndAreFiled) {
  auto dnp = emulators::EmulatedDnpPrinter::make("DS620", "E2E620");
  auto d90 = std::make_shared<emulators::EmulatedMitsuD90Printer>("E2ED90");
  d90->mitsu().setMedia(15);
  served.push_back(usbtest::Testbed::shared().plug(dnp));
  served.push_back(usbtest::Testbed::shared().plug(d90));

  Process p;
  startAndWait(p, "");
  ASSERT_TRUE(eventually([&] { return served[0]->claimCount(0) > 0 && served[1]->claimCount(0) > 0; })) << logText();
  sampleJob(jobs(), "dnp");
  sampleJob(jobs(), "mitsu", {"--mitsubishi", "--multicut", "128"});
  ASSERT_TRUE(eventually([&] { return entries(printed()).size() == 2; }, 240)) << logText();
  EXPECT_EQ(entries(printed()), (std::vector<std::string>{"dnp.zeloprintjob", "mitsu.zeloprintjob"}));
  EXPECT_TRUE(entries(failed()).empty());
  EXPECT_TRUE(entries(jobs()).empty());
  EXPECT_EQ(dnp->dnp().sheets().size(), 1u);
  EXPECT_EQ(d90->mitsu().sheets().size(), 1u);
  EXPECT_TRUE(dnp->dnp().protocolErrors().empty());
  EXPECT_TRUE(d90->mitsu().protocolErrors().empty());
  EXPECT_EQ(served[0]->detachCount(0), 1) << "the kernel's printer driver was detached";
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
  EXPECT_EQ(logText().find("ZELO_USB_EMULATE"), std::string::npos);
}

// Both copies reach the same bus here: a second copy that hands its package over and quits must not
// open the printer the first one prints on, not even for a moment (its main window asks for the
// printers before it learns that it quits).
TEST_F(ProgramRoad, ASecondCopyBesideAPrintingOneNeverOpensItsPrinter) {
  auto dnp = emulators::EmulatedDnpPrinter::make("DS620", "E2E2ND");
  served.push_back(usbtest::Testbed::shared().plug(dnp));
  Process first;
  startAndWait(first, "");
  ASSERT_TRUE(eventually([&] { return served[0]->claimCount(0) > 0; })) << logText();
  sampleJob(jobs(), "first");
  ASSERT_TRUE(eventually([&] { return served[0]->bulkOutBytes() > 100000; }, 120)) << logText();
  const int opens = served[0]->openCount();

  fs::path elsewhere = home / "Desktop";
  fs::create_directories(elsewhere);
  std::string pkg = sampleJob(elsewhere, "handed");
  Process second = start("", {pkg});
  EXPECT_EQ(second.wait(), 0);
  EXPECT_EQ(served[0]->openCount(), opens) << "the second copy opened the printer";
  ASSERT_TRUE(eventually([&] { return entries(printed()).size() == 2; }, 240)) << logText();
  EXPECT_EQ(dnp->dnp().sheets().size(), 2u);
  EXPECT_EQ(logText().find("In use by other application"), std::string::npos);
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(), 0);
}
