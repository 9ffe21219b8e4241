// DNP jobs from end to end: the page record a job package holds is read, scored against every
// printer, queued on the best one, rendered and printed on emulated printers; the sheet each printer
// laid down is the rendered page, pixel for pixel, with the page's settings.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "DnpPageFixture.h"

using zelo::Value;

namespace {

struct Job {
  const char* name;
  int32_t media, multicut, copies, overcoat;
  int images;
  const char* printer;  // the serial number of the printer that must get it
};

}  // namespace

struct DnpEndToEnd : DnpPageFixture {
  fs::path out;
  void SetUp() override {
    DnpPageFixture::SetUp();
    out = home / "sheets";
    setenv("ZELO_USB_EMULATE_OUT", out.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("ZELO_USB_EMULATE_OUT");
    DnpPageFixture::TearDown();
  }

  // The record of a page as the other system writes it into a job package.
  zelo::Data record(const Job& j) {
    auto p = WENDRO_PrintPage_DNP::make();
    p->setMediaSize(j.media);
    p->setMulticut(j.multicut);
    p->setCopies(j.copies);
    p->setOvercoat(j.overcoat);
    std::vector<zelo::Url> images;
    for (int i = 0; i < j.images; ++i)
      images.push_back(photo(std::string(j.name) + std::to_string(i) + ".png", 240 + 30 * i, 170, static_cast<uint8_t>(40 * i)));
    p->setInputImages(images);
    p->setFileURLs(images);
    p->setPrinterModel(WENDRO_PrinterModelAny);
    auto data = p->archivedData();
    EXPECT_TRUE(data);
    return data.value_or(zelo::Data{});
  }

  // The application's choice: the lowest score below 256.
  static WENDRO_USBPrinterPtr best(const WENDRO_PrintPagePtr& page) {
    WENDRO_USBPrinterPtr winner;
    uint32_t score = 256;
    for (auto& p : WENDRO_USBPrinter::printers())
      if (uint32_t s = p->printScoreForPage(page); s < score) {
        score = s;
        winner = p;
      }
    return winner;
  }

  // Gives the page to its printer and moves the clock on until its result arrives.
  void printAndWait(const WENDRO_PrintPagePtr& page, const PageResults& log) {
    page->print();
    for (int i = 0; i < 400 && log.all().empty(); ++i) advance(0.25);
    for (int i = 0; i < 8; ++i) advance(0.25);  // later reports, if any, would arrive here
  }

  // The sheet is the rendered page centred across the head, white beside it.
  static void expectSheetIsPage(const emu::DnpSheet& sheet, WENDRO_PrintPage_DNP& page) {
    auto b = page.imageRaster();
    ASSERT_TRUE(b);
    ASSERT_EQ(b->bitsPerComponent, 8u);
    ASSERT_EQ(sheet.width, page.headWidth());
    ASSERT_EQ(sheet.height, b->height);
    const size_t m = (sheet.width - b->width) / 2;
    const size_t o = b->alphaFirst() ? 1 : 0;
    const zelo::Data rgb = sheet.rgb();
    size_t wrong = 0;
    for (size_t y = 0; y < sheet.height; ++y)
      for (size_t x = 0; x < sheet.width; ++x) {
        const uint8_t* s = rgb.data() + (y * sheet.width + x) * 3;
        if (x < m || x >= m + b->width) {
          wrong += s[0] != 255 || s[1] != 255 || s[2] != 255;
          continue;
        }
        const uint8_t* p = b->row(y) + (x - m) * b->components + o;
        wrong += s[0] != p[0] || s[1] != p[1] || s[2] != p[2];
      }
    EXPECT_EQ(wrong, 0u) << "pixels that differ";
  }
};

TEST_F(DnpEndToEnd, ArchivedJobsPrintOnTheEmulatedDS620AndDS820) {
  auto ds620 = ready("DS620", 31, "SN620");  // 6x8 roll: cuts 6x4 and two 6x4s
  auto ds820 = ready("DS820", 50, "SN820");  // 8x10 roll
  ASSERT_TRUE(ds620.printer && ds820.printer);

  const Job jobs[] = {
      {"sixbyfour", 30, 2, 2, 0, 1, "SN620"},
      {"twoup", 31, 12, 1, 1, 2, "SN620"},
      {"eightbyten", 50, 6, 1, 0, 1, "SN820"},
  };
  std::map<std::string, size_t> sheets;
  for (const Job& j : jobs) {
    SCOPED_TRACE(j.name);
    auto page = WENDRO_PrintPage::printPageWithArchiveData(record(j));
    auto dnpPage = std::dynamic_pointer_cast<WENDRO_PrintPage_DNP>(page);
    ASSERT_TRUE(dnpPage);
    auto printer = best(page);
    ASSERT_TRUE(printer);
    ASSERT_EQ(printer->printerSerialNumber(), j.printer);
    Attached& a = printer == ds620.printer ? ds620 : ds820;
    page->setPrinter(printer);
    PageResults log;
    log.attach(*page);
    const size_t before = a.dnp().sheets().size();
    printAndWait(page, log);

    auto results = log.all();
    ASSERT_EQ(results.size(), 1u) << "reported once";
    EXPECT_TRUE(results[0].printed);
    EXPECT_FALSE(results[0].error);
    ASSERT_EQ(a.dnp().sheets().size(), before + 1);
    EXPECT_TRUE(a.dnp().protocolErrors().empty());
    const emu::DnpSheet& sheet = *a.dnp().sheets().back();
    page->setPrinter(printer);  // the finished page has left its printer; its geometry follows the printer
    expectSheetIsPage(sheet, *dnpPage);
    EXPECT_EQ(sheet.settings.copies, j.copies);
    EXPECT_EQ(sheet.settings.multicut, j.multicut);
    EXPECT_EQ(sheet.settings.overcoat, j.overcoat);
    EXPECT_EQ(sheet.dpiY, 300u);
    sheets[j.printer]++;
  }

  // Each printer also wrote its sheets where anyone can look at them, once they were out.
  for (int i = 0; i < 60; ++i) advance(1);
  EXPECT_EQ(ds620.dnp().printedSheets().size(), 2u);
  EXPECT_EQ(ds820.dnp().printedSheets().size(), 1u);
  size_t pngs = 0;
  std::string settings;
  for (const auto& e : fs::directory_iterator(out)) {
    if (e.path().extension() == ".png") ++pngs;
    if (e.path().extension() == ".txt") {
      std::ifstream f(e.path());
      settings += std::string(std::istreambuf_iterator<char>(f), {});
    }
  }
  EXPECT_EQ(pngs, 3u);
  EXPECT_NE(settings.find("copies: 2\nmulticut: 2\n"), std::string::npos) << settings;
  EXPECT_NE(settings.find("multicut: 12\novercoat: 1\n"), std::string::npos) << settings;
  EXPECT_NE(settings.find("multicut: 6\n"), std::string::npos) << settings;
}

TEST_F(DnpEndToEnd, TestModeSendsThePlanesButNoStartAndCountsThePagePrinted) {
  zelo::Settings::standard().setValue(Value(false), "prefActuallySendPrintCommand");
  auto ds620 = ready("DS620", 31, "SN620");
  ASSERT_TRUE(ds620.printer);
  auto page = WENDRO_PrintPage::printPageWithArchiveData(record({"test", 30, 2, 1, 0, 1, "SN620"}));
  ASSERT_TRUE(page);
  ASSERT_EQ(best(page), ds620.printer);
  page->setPrinter(ds620.printer);
  PageResults log;
  log.attach(*page);
  printAndWait(page, log);
  auto results = log.all();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].printed);
  auto names = commandNames(ds620.dnp());
  for (const char* plane : {"IMAGE YPLANE", "IMAGE MPLANE", "IMAGE CPLANE"})
    EXPECT_EQ(std::count(names.begin(), names.end(), plane), 1) << plane;
  EXPECT_EQ(std::count(names.begin(), names.end(), "CNTRL START"), 0);
  EXPECT_TRUE(ds620.dnp().sheets().empty());
  EXPECT_FALSE(fs::exists(out));
}

TEST_F(DnpEndToEnd, EveryModelPrintsAPageOfItsLoadedMedia) {
  int n = 0;
  for (const std::string& model : emu::dnpModelNames()) {
    SCOPED_TRACE(model);
    auto a = attachModel(model, "SNM" + std::to_string(++n));
    ASSERT_TRUE(a.printer);
    readIdentity(a.printer);
    a.dnp().clearReceivedCommands();
    auto p = WENDRO_PrintPage_DNP::make();
    a.printer->configurePrintPage(p);  // the loaded media and its default layout
    ASSERT_NE(p->multicut(), 0);
    p->setPrinterModel(WENDRO_PrinterModelAny);
    p->setInputImages(std::vector<zelo::Url>{photo(model + ".png", 90, 60)});
    ASSERT_LT(a.printer->printScoreForPage(p), 256u) << p->reason().value_or("");
    p->setPrinter(a.printer);
    PageResults log;
    log.attach(*p);
    printAndWait(p, log);
    ASSERT_EQ(log.all().size(), 1u);
    EXPECT_TRUE(log.all()[0].printed);
    EXPECT_TRUE(a.dnp().protocolErrors().empty());
    ASSERT_EQ(a.dnp().sheets().size(), 1u);
    EXPECT_EQ(a.dnp().sheets()[0]->width, a.printer->headWidth());
    EXPECT_EQ(a.dnp().sheets()[0]->settings.multicut, WENDRO_USBPrinterDNP::normalizedMulticut(p->multicut()));
    a.device->unplug();
    settle();
  }
}
