// Mitsubishi jobs from end to end: an archived page and an old-format job are read, scored, queued,
// rendered, converted by the real conversion service and printed on an emulated CP-D80DW; the print
// data the printer received is what the framework makes of the rendered page.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "MitsuFixture.h"
#include "Pixavon/Pixavon.h"
#include "Varnix/VarnixProtocol.h"
#include "emulators/PngFile.h"
#include "emulators/mitsubishi/EmulatedMitsuD90Printer.h"
#include "mitsubishi/WENDRO_USBPrinterMitsu90.h"
#include "tests/support/Photo.h"

using zelo::Value;

struct MitsuEndToEnd : MitsuFixture {
  fs::path out, jobs;
  void SetUp() override {
    MitsuFixture::SetUp();
    out = home / "sheets";
    jobs = home / "jobs";
    fs::create_directories(jobs);
    fs::create_directories(home / "run");
    ::chmod((home / "run").c_str(), 0700);
    setenv("ZELO_USB_EMULATE_OUT", out.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
    setenv("ZELO_VARNIX", ZELO_VARNIX_EXECUTABLE, 1);
    setenv("PIXAVON_DATA_DIR", PIXAVON_DATA_FOLDER, 1);
  }
  void TearDown() override {
    for (const char* v : {"ZELO_USB_EMULATE_OUT", "XDG_RUNTIME_DIR", "ZELO_VARNIX", "PIXAVON_DATA_DIR"}) unsetenv(v);
    MitsuFixture::TearDown();
  }

  zelo::Url photo(const std::string& name, uint32_t w, uint32_t h) { return writePhoto(jobs, name, w, h); }

  // Gives the page to its printer and lets the clock run until its result arrives; the service
  // converts in real time meanwhile.
  void printAndWait(const WENDRO_PrintPagePtr& page, const PageResults& results) {
    page->print();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (results.all().empty() && std::chrono::steady_clock::now() < deadline) {
      advance(0.25);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (int i = 0; i < 8; ++i) advance(0.25);  // later reports, if any, would arrive here
  }

  // The page as rendered, with its size.
  struct Raster {
    zelo::Data pixels;
    int w = 0, h = 0;
    tagCPDBandImageParams band() { return {pixels.data(), int64_t(w) * 3, Rect{0, 0, int16_t(h), int16_t(w)}}; }
  };
  static Raster rendered(WENDRO_PrintPageMitsu1& page) {
    WENDRO_RasterProperties props;
    Value raster = page.rgb_8_chunky(&props);
    EXPECT_TRUE(raster.asData());
    if (!raster.asData()) return {};
    return {*raster.asData(), static_cast<int>(props.values["width"].asInt().value_or(0)),
            static_cast<int>(props.values["height"].asInt().value_or(0))};
  }
  // The service's settings: no options but the size.
  static tagCPAImageEffectParams serviceParams(int16_t sharpness, int16_t printMode) {
    tagCPAImageEffectParams p{};
    p.ver = 104;
    p.DLLColorTable = -1;
    p.sharpness0 = sharpness;
    p.gamma = -1;
    p.printMode = printMode;
    return p;
  }

  // What the framework makes of the page as rendered, converted here with the service's settings.
  static zelo::Data expectedPrintData(WENDRO_PrintPageMitsu1& page) {
    Raster r = rendered(page);
    tagCPDBandImageParams band = r.band();
    tagCPAImageEffectParams p = serviceParams(4, 257);
    zelo::Data result(size_t(varnix::resultFileBytes(r.w, r.h)), 0);
    uint8_t speed = 0;
    EXPECT_EQ(CP80ChangeImage(&band, &p, Point{int16_t(r.h), int16_t(r.w)}, result.data(), &speed), 0);
    return result;
  }

  // The panorama's sections as the framework makes them, each with the zero tail of its file.
  static std::vector<zelo::Data> expectedSections(WENDRO_PrintPageMitsu1& page) {
    Raster r = rendered(page);
    tagCPDBandImageParams band = r.band();
    tagCPAImageEffectParams p = serviceParams(0, 261);
    const Point size{int16_t(r.h), int16_t(r.w)};
    uint8_t count = 0;
    int16_t rows = 0, lastRows = 0;
    EXPECT_EQ(CP90PanoramaChangeImage(&band, &p, size, &count, &rows, &lastRows, nullptr, nullptr, nullptr), 0);
    std::vector<zelo::Data> sections;
    for (uint8_t i = 0; i < count; ++i)
      sections.emplace_back(size_t(varnix::resultFileBytes(r.w, i + 1 < count ? rows : lastRows)), 0);
    if (sections.size() < 2) return sections;
    EXPECT_EQ(CP90PanoramaChangeImage(&band, &p, size, &count, &rows, &lastRows, sections[0].data(), sections[1].data(),
                                      count > 2 ? sections[2].data() : nullptr), 0);
    return sections;
  }
};

TEST_F(MitsuEndToEnd, AnArchivedPageAndAnOldJobPrintOnTheEmulatedCPD80DW) {
  auto a = attachModel("CP-D80DW", {}, [](emu::MitsuPrinter& m) { m.setMedia(15); });
  ASSERT_TRUE(a.printer);

  auto record = WENDRO_PrintPageMitsu1::make();
  record->setMediaSize(15);
  record->setMulticut(5);  // two 6 x 2 on the 6 x 8 roll
  record->setOvercoat(2);
  record->setQuality(4);
  record->setPrinterModel(WENDRO_PrinterModelAny);
  record->setInputImages(std::vector<zelo::Url>{photo("archived.png", 300, 200)});
  auto archived = record->archivedData();
  ASSERT_TRUE(archived);

  Value job = Value::dict();
  job.set("printer", 56);
  Value media = Value::dict();
  media.set("mediaType", 2);
  media.set("cutInHalf", 3);  // 6 x 4 on the 6 x 8 roll
  job.set("mediaSettings", media);
  photo("old.png", 240, 160);
  job.set("inputImages", Value(Value::Array{Value("old.png")}));
  ASSERT_TRUE(zelo::writePlistFile(job, (jobs / "old.plist").string(), zelo::PlistFormat::XML));

  struct Case {
    const char* name;
    WENDRO_PrintPagePtr page;
    uint32_t width, height;
    uint8_t overcoat, quality, layout;
  } cases[] = {
      {"archived page", WENDRO_PrintPage::printPageWithArchiveData(*archived), 1864, 1228, 2, 4, 5},
      {"old job for the CP-D80DW",
       WENDRO_PrintPage::printPageForOldZelo(zelo::Url::fileURLWithPath((jobs / "old.plist").string())), 1864, 1228,
       0, 0, 0x80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = std::dynamic_pointer_cast<WENDRO_PrintPageMitsu1>(c.page);
    ASSERT_TRUE(page);
    ASSERT_LT(a.printer->printScoreForPage(page), 256u) << page->reason().value_or("");
    page->setPrinter(a.printer);
    PageResults results;
    results.attach(*page);
    const size_t before = a.mitsu().sheets().size();
    printAndWait(page, results);

    auto all = results.all();
    ASSERT_EQ(all.size(), 1u) << "reported once";
    EXPECT_TRUE(all[0].printed);
    EXPECT_FALSE(all[0].error);
    EXPECT_TRUE(a.mitsu().protocolErrors().empty());
    ASSERT_EQ(a.mitsu().sheets().size(), before + 1);
    const emu::MitsuSheet& sheet = *a.mitsu().sheets().back();
    EXPECT_EQ(sheet.width, c.width);
    EXPECT_EQ(sheet.height, c.height);
    EXPECT_EQ(sheet.overcoat, c.overcoat);
    EXPECT_EQ(sheet.quality, c.quality);
    EXPECT_EQ(sheet.layout, c.layout);
    page->setPrinter(a.printer);  // the finished page has left its printer; its geometry follows the printer
    EXPECT_TRUE(sheet.data == expectedPrintData(*page)) << "the print data is not the framework's";
  }
  size_t pngs = 0;
  for (const auto& e : fs::directory_iterator(out)) pngs += e.path().extension() == ".png";
  EXPECT_EQ(pngs, 2u);
  EXPECT_TRUE(fs::is_empty(varnix::temporaryFolder().value())) << "result files left behind";
}

TEST_F(MitsuEndToEnd, TestModeConvertsButSendsNoJobAndCountsThePagePrinted) {
  zelo::Settings::standard().setValue(Value(false), "prefActuallySendPrintCommand");
  auto a = attachModel("CP-D80DW", {}, [](emu::MitsuPrinter& m) { m.setMedia(2); });
  ASSERT_TRUE(a.printer);
  auto page = WENDRO_PrintPageMitsu1::make();
  a.printer->configurePrintPage(page);
  page->setInputImages(std::vector<zelo::Url>{photo("test.png", 120, 80)});
  page->setPrinter(a.printer);
  PageResults results;
  results.attach(*page);
  printAndWait(page, results);
  auto all = results.all();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_TRUE(all[0].printed);
  auto names = a.mitsu().receivedMessages();
  EXPECT_EQ(std::count(names.begin(), names.end(), "V3"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "ZT"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "data"), 0);
  EXPECT_TRUE(a.mitsu().sheets().empty());
  EXPECT_FALSE(fs::exists(out));
}

TEST_F(MitsuEndToEnd, APageOfAnyModelPrintsOnTheCPD90DWAtTheCPD90DWsSize) {
  auto device = std::make_shared<emulators::EmulatedMitsuD90Printer>("D90E2E");
  device->mitsu().setMedia(15);
  auto printer = std::dynamic_pointer_cast<WENDRO_USBPrinterMitsu90>(attach(device));
  ASSERT_TRUE(printer);
  advance(0.01);

  // As the hot folders write it: the printer's media and layout, for any model.
  auto record = WENDRO_PrintPageMitsu1::make();
  printer->configurePrintPage(record);
  record->setMulticut(128);
  record->setPrinterModel(WENDRO_PrinterModelAny);
  record->setCopies(2);
  record->setInputImages(std::vector<zelo::Url>{photo("hot.png", 200, 300)});
  auto page = std::dynamic_pointer_cast<WENDRO_PrintPageMitsu1>(
      WENDRO_PrintPage::printPageWithArchiveData(record->archivedData().value_or(zelo::Data{})));
  ASSERT_TRUE(page);
  ASSERT_LT(printer->printScoreForPage(page), 256u) << page->reason().value_or("");
  page->setPrinter(printer);
  PageResults results;
  results.attach(*page);
  printAndWait(page, results);
  ASSERT_EQ(results.all().size(), 1u) << "reported once, for both copies";
  EXPECT_TRUE(results.all()[0].printed);
  EXPECT_TRUE(device->mitsu().protocolErrors().empty());
  ASSERT_EQ(device->mitsu().sheets().size(), 1u);
  const auto& sheet = *device->mitsu().sheets()[0];
  EXPECT_EQ(sheet.width, 1852u);
  EXPECT_EQ(sheet.height, 1226u);
  EXPECT_EQ(sheet.copies, 2);
  page->setPrinter(printer);
  WENDRO_RasterProperties props;
  const Value raster = page->rgb_8_chunky(&props);
  ASSERT_TRUE(raster.asData());
  EXPECT_TRUE(sheet.data == *raster.asData());
}

TEST_F(MitsuEndToEnd, BothPanoramaLengthsPrintInSectionsAsTheServiceConvertedThem) {
  auto device = std::make_shared<emulators::EmulatedMitsuD90Printer>("D90PANO");
  device->mitsu().setMedia(15);
  auto printer = std::dynamic_pointer_cast<WENDRO_USBPrinterMitsu90>(attach(device));
  ASSERT_TRUE(printer);
  advance(0.01);
  const zelo::Url picture = photo("pano.png", 120, 400);
  for (const PanoramaCase& c : kPanoramaCases) {
    SCOPED_TRACE(c.multicut);
    auto page = WENDRO_PrintPageMitsu1::make();
    printer->configurePrintPage(page);
    page->setMulticut(c.multicut);
    page->setInputImages(std::vector<zelo::Url>{picture});
    ASSERT_LT(printer->printScoreForPage(page), 256u) << page->reason().value_or("");
    page->setPrinter(printer);
    PageResults results;
    results.attach(*page);
    const size_t before = device->mitsu().sheets().size();
    printAndWait(page, results);
    ASSERT_EQ(results.all().size(), 1u);
    EXPECT_TRUE(results.all()[0].printed);
    EXPECT_TRUE(device->mitsu().protocolErrors().empty());
    const auto sheets = device->mitsu().sheets();
    ASSERT_EQ(sheets.size(), before + c.rows.size());
    page->setPrinter(printer);
    const std::vector<zelo::Data> expected = expectedSections(*page);
    ASSERT_EQ(expected.size(), c.rows.size());
    for (size_t i = 0; i < c.rows.size(); ++i) {
      const emu::MitsuD90Sheet& s = *sheets[before + i];
      EXPECT_EQ(s.width, 1852u);
      EXPECT_EQ(s.height, c.rows[i]);
      EXPECT_EQ(s.section, i + 1);
      EXPECT_EQ(s.sections, c.rows.size());
      EXPECT_TRUE(s.data == expected[i]) << "section " << i + 1 << " is not the framework's";
    }
  }
  EXPECT_TRUE(fs::is_empty(varnix::temporaryFolder().value())) << "section files left behind";
}

// A conversion that does not answer holds its printer no longer than the bound on the service's
// answer; one whose page is taken from the printer, or whose printer leaves, ends at once. No page
// fails for the service: it waits, the service is ended and nothing it left stays in its folder, and
// the printer takes no page that needs the service until a try finds it working again; the page then
// prints there.
TEST_F(MitsuEndToEnd, AConversionThatDoesNotAnswerFreesThePrinterAndThePageWaitsForTheService) {
  VarnixClient::setAnswerSeconds(0);  // the real bound: the stand-in service below converts nothing
  const zelo::Url picture = photo("stuck.png", 120, 80);
  struct Case {
    const char* mode;
    std::function<void(Attached&, WENDRO_PrintPageMitsu1&)> meanwhile;
    const char* reason;
    double atLeast, atMost;  // seconds of the clock from the service's stop until the page waits again
  } cases[] = {
      {"stop-part-way", {}, "The conversion service cannot work: The conversion did not answer within 60 seconds", 59, 62},
      {"die-part-way", {}, "The conversion service cannot work: " ZELO_FAKE_VARNIX_EXECUTABLE " ended without an answer",
       0, 2},
      {"stop-part-way", [](Attached&, WENDRO_PrintPageMitsu1& p) { p.setPrinter(nullptr); },
       "The page was withdrawn from the printer", 0, 1},
      {"stop-part-way", [](Attached& a, WENDRO_PrintPageMitsu1&) { a.device->unplug(); },
       "The printer was removed before the page was sent", 0, 1},
  };
  const std::string folder = varnix::temporaryFolder().value();
  for (Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.reason);
    setenv("ZELO_VARNIX", ZELO_FAKE_VARNIX_EXECUTABLE, 1);
    setenv("ZELO_FAKE_VARNIX", c.mode, 1);
    std::atomic<int> begun{0}, ended{0};
    VarnixClient::setServiceConditionObserver([&](const std::optional<std::string>& why) { ++(why ? begun : ended); });
    auto a = attachModel("CP-D80DW");
    ASSERT_TRUE(a.printer);
    // A page of the picture on the printer, its results collected.
    auto pageFor = [&](PageResults& results) {
      auto p = WENDRO_PrintPageMitsu1::make();
      a.printer->configurePrintPage(p);
      p->setInputImages(std::vector<zelo::Url>{picture});
      p->setPrinter(a.printer);
      results.attach(*p);
      return p;
    };
    PageResults results;
    auto page = pageFor(results);
    page->print();
    // The service has its call and left an unfinished file (the dead one's may be gone already).
    for (int i = 0; i < 4000 && fs::is_empty(folder) && page->status() != std::string("Waiting: ") + c.reason; ++i) {
      advance(0.001);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const auto stopped = dispatch::clock().now();
    if (c.meanwhile) c.meanwhile(a, *page);
    const std::string waiting = std::string("Waiting: ") + c.reason;
    for (int i = 0; i < 2000 && page->status() != waiting; ++i) {
      advance(0.05);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const double took = std::chrono::duration<double>(dispatch::clock().now() - stopped).count();
    // Not sent: it waits again, its job told nothing.
    EXPECT_EQ(page->status(), waiting);
    EXPECT_TRUE(results.all().empty());
    EXPECT_GE(took, c.atLeast);
    EXPECT_LE(took, c.atMost);
    for (int i = 0; i < 8; ++i) advance(0.25);
    EXPECT_TRUE(fs::is_empty(folder)) << "left behind: " << fs::directory_iterator(folder)->path();
    EXPECT_TRUE(a.mitsu().sheets().empty());
    if (c.meanwhile) {
      EXPECT_EQ(begun.load(), 0);
      continue;
    }
    // The printer takes no page while the service cannot work, and says why.
    EXPECT_EQ(begun.load(), 1);
    page->setPrinter(nullptr);
    setenv("ZELO_FAKE_VARNIX", "die", 1);  // the try the score asks for fails at once
    EXPECT_GE(a.printer->printScoreForPage(page), 256u);
    EXPECT_EQ(page->reason(), c.reason);

    // The service put back: the try the score asked for finds it working, once; the page prints.
    setenv("ZELO_VARNIX", ZELO_VARNIX_EXECUTABLE, 1);
    a.printer->printScoreForPage(page);
    // A try still under way with the stand-in (stopped: until its bound) is followed by the next.
    for (int i = 0; i < 4000 && VarnixClient::serviceCondition(); ++i) {
      advance(0.05);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(ended.load(), 1);
    EXPECT_LT(a.printer->printScoreForPage(page), 256u) << page->reason().value_or("");
    page->setPrinter(a.printer);
    VarnixClient::setAnswerSeconds(1e6);
    printAndWait(page, results);
    ASSERT_EQ(results.all().size(), 1u);
    EXPECT_TRUE(results.all()[0].printed);
    EXPECT_EQ(a.mitsu().sheets().size(), 1u);
    EXPECT_EQ(begun.load(), 1);
    VarnixClient::setAnswerSeconds(0);
  }
  VarnixClient::setServiceConditionObserver(nullptr);
  unsetenv("ZELO_FAKE_VARNIX");
}
