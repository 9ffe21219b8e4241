// The Mitsubishi models on the libusb road: each is found, and a page converted by the real service
// leaves the same sheet, header and print data as the same page printed on the emulated bus.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "emulators/PngFile.h"
#include "emulators/mitsubishi/EmulatedMitsuD90Printer.h"
#include "tests/mitsubishi/MitsuFixture.h"
#include "tests/usb/RoadFixture.h"

// Each model prints one generated picture twice, first on a printer served through libusb and then
// on one attached to the emulated bus, and the two recorded sheets are compared. The environment
// is set up before any page is made, and each page is driven by stepping the process clock until
// it reports. The comparison is a template because the D90 emulator is a class of its own.
struct MitsuRoad : OnTheLibusbRoad<MitsuFixture> {
  void SetUp() override {
    OnTheLibusbRoad<MitsuFixture>::SetUp();
    // The XDG specification requires the runtime directory to be accessible to its owner alone,
    // hence the mode 0700.
    fs::create_directories(home / "run");
    ::chmod((home / "run").c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
    setenv("ZELO_VARNIX", ZELO_VARNIX_EXECUTABLE, 1);
    setenv("PIXAVON_DATA_DIR", PIXAVON_DATA_FOLDER, 1);
  }
  void TearDown() override {
    // These variables belong to the whole process, so they would otherwise leak into later tests.
    for (const char* v : {"XDG_RUNTIME_DIR", "ZELO_VARNIX", "PIXAVON_DATA_DIR"}) unsetenv(v);
    OnTheLibusbRoad<MitsuFixture>::TearDown();
  }

  zelo::Url photo(const std::string& name, uint32_t w, uint32_t h) {
    zelo::Data rgb(size_t{w} * h * 3);
    // Bytes step by 7 and each row adds 1, modulo 256: at width 300, byte 900 opens row 1 with
    // 6300 + 1, stored as 157. Shifted or swapped data therefore shows in the comparison.
    for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<uint8_t>(i * 7 + i / 3 / w);
    const std::string path = (home / name).string();
    EXPECT_TRUE(emu::writeRgbPng(path, w, h, rgb));
    return zelo::Url::fileURLWithPath(path);
  }

  // One page of the printer's own media on it, printed while the clock runs; its reports.
  std::vector<PageResults::Entry> printOn(const WENDRO_USBPrinterPtr& printer, const zelo::Url& image) {
    auto page = WENDRO_PrintPageMitsu1::make();
    printer->configurePrintPage(page);
    page->setInputImages(std::vector<zelo::Url>{image});
    page->setPrinter(printer);
    PageResults results;
    // Attached before print() so that no early report is missed.
    results.attach(*page);
    page->print();
    // The deadline is 120 s of real time, while each turn moves the process clock 0.25 s and
    // sleeps 5 ms to let other threads work. On expiry the list stays empty and the caller's count
    // check fails.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (results.all().empty() && std::chrono::steady_clock::now() < deadline) {
      advance(0.25);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Two more seconds on the process clock let a surplus second report show up.
    for (int i = 0; i < 8; ++i) advance(0.25);
    return results.all();
  }

  template <class Device>
  void expectTheSameSheet(const char* model, std::shared_ptr<Device> viaLibusb, std::shared_ptr<Device> onTheBus) {
    SCOPED_TRACE(model);
    viaLibusb->mitsu().setMedia(15);
    onTheBus->mitsu().setMedia(15);
    auto u = serve(viaLibusb);
    ASSERT_TRUE(u) << "not found through libusb";
    EXPECT_TRUE(std::dynamic_pointer_cast<WENDRO_USBPrinterMitsu1>(u));
    auto e = attach(onTheBus);
    ASSERT_TRUE(e);
    advance(0.01);
    EXPECT_EQ(u->makeAndModel(), e->makeAndModel());
    auto image = photo(std::string(model) + ".png", 300, 200);
    for (auto& p : {u, e}) {
      auto reports = printOn(p, image);
      ASSERT_EQ(reports.size(), 1u) << p->description();
      EXPECT_TRUE(reports[0].printed) << p->description();
    }
    EXPECT_TRUE(viaLibusb->mitsu().protocolErrors().empty());
    ASSERT_EQ(viaLibusb->mitsu().sheets().size(), 1u);
    ASSERT_EQ(onTheBus->mitsu().sheets().size(), 1u);
    const auto &a = *viaLibusb->mitsu().sheets()[0], &b = *onTheBus->mitsu().sheets()[0];
    EXPECT_EQ(a.width, b.width);
    EXPECT_EQ(a.height, b.height);
    // Two empty sheets would also compare equal.
    EXPECT_GT(a.data.size(), 0u);
    EXPECT_TRUE(a.header == b.header) << "the job headers differ";
    EXPECT_TRUE(a.data == b.data) << "the print data differ";
  }
};

struct MitsuRoadModel : MitsuRoad, ::testing::WithParamInterface<const char*> {};

TEST_P(MitsuRoadModel, IsFoundAndPrintsThePageItPrintsOnTheEmulatedBus) {
  const std::string model = GetParam();
  if (model == "CP-D90DW")
    expectTheSameSheet("CP-D90DW", std::make_shared<emulators::EmulatedMitsuD90Printer>("UD90"),
                       std::make_shared<emulators::EmulatedMitsuD90Printer>("ED90"));
  else
    expectTheSameSheet(GetParam(), emulators::EmulatedMitsuPrinter::make(model, "U" + model),
                       emulators::EmulatedMitsuPrinter::make(model, "E" + model));
}
INSTANTIATE_TEST_SUITE_P(Models, MitsuRoadModel, ::testing::Values("CP-D70DW", "CP-D80DW", "CP-D90DW"),
                         [](const auto& info) {
                           std::string n = info.param;
                           // GoogleTest accepts no hyphens in parameter names, so "CP-D70DW"
                           // becomes "CPD70DW".
                           n.erase(std::remove(n.begin(), n.end(), '-'), n.end());
                           return n;
                         });
