#include <gtest/gtest.h>

#include <tuple>

#include "DnpDriverFixture.h"
#include "core/WENDRO_PrintPage.h"
#include "dnp/WENDRO_PrintPageDNP.h"

namespace {

// A page with the DNP page's class name and media settings, for scoring.
class DnpTestPage : public WENDRO_PrintPage, public WENDRO_DNPPageSettings {
 public:
  std::string archiveClassName() const override { return WENDRO_USBPrinterDNP::kPageClassName; }
  int32_t mediaSize() const override { return mediaSize_; }
  void setMediaSize(int32_t m) override { mediaSize_ = m; }
  int32_t multicut() const override { return multicut_; }
  void setMulticut(int32_t m) override { multicut_ = m; }

 private:
  std::atomic<int32_t> mediaSize_{0}, multicut_{0};
};

std::shared_ptr<DnpTestPage> dnpPage(int32_t multicut, int32_t mediaSize, bool requiresIdeal = false,
                                     std::optional<std::string> requiredModel = std::nullopt) {
  auto p = WENDRO_PrintPage::make<DnpTestPage>();
  p->setMulticut(multicut);
  p->setMediaSize(mediaSize);
  p->setRequiresIdealMedia(requiresIdeal);
  p->setRequiredModel(std::move(requiredModel));
  p->setPrinterModel(WENDRO_PrinterModelAny);
  p->setReason(std::string("earlier"));
  return p;
}

struct DnpScore : DnpDriverFixture {
  Attached a;
  void SetUp() override {
    DnpDriverFixture::SetUp();
    a = attachModel("DS620");  // 6x8 media (31)
    ASSERT_TRUE(a.printer);
    a.dnp().setRemainingPrints(123);
    readIdentity(a.printer);
  }
};

}  // namespace

TEST_F(DnpScore, TheLoadedMediaScoresThePage) {
  struct Case {
    const char* what;
    std::shared_ptr<DnpTestPage> page;
    uint32_t score;
    std::string reason;
  } cases[] = {
      {"a layout of the loaded media", dnpPage(4, 0), 0, ""},
      {"made for the loaded media", dnpPage(0, 31), 0, ""},
      {"a layout the loaded media can cut", dnpPage(2, 30), 128, "earlier"},
      // No layout: judged by its media's own, as it will print (6x4 from the 6x8 roll).
      {"no layout, a media whose layout the loaded media can cut", dnpPage(0, 30), 128, "earlier"},
      {"no layout, ideal media required", dnpPage(0, 30, true), 256, "No printer with 6x4 media"},
      {"no layout, a media whose layout the loaded media cannot cut", dnpPage(0, 50), 256, "No printer with 8x10 media"},
      {"the same, ideal media required", dnpPage(2, 30, true), 256, "No printer with 6x4 media"},
      {"a layout the loaded media cannot cut", dnpPage(6, 50), 256, "No printer with 8x10 media"},
      {"ideal media for this model", dnpPage(2, 30, true, "DNP DS620"), 256, "No DNP DS620 with 6x4 media"},
      {"another model required", dnpPage(4, 31, false, "DNP DS40"), 256, "No DNP DS40 with 6x8 media"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(a.printer->printScoreForPage(c.page), c.score) << c.what;
    EXPECT_EQ(c.page->reason(), c.reason) << c.what;
  }

  // A page of another class is no DNP page.
  auto plain = WENDRO_PrintPage::make();
  plain->setPrinterModel(WENDRO_PrinterModelAny);
  plain->setReason(std::string("earlier"));
  EXPECT_EQ(a.printer->mediaMatchPrintScoreForPage(plain), 256);
  EXPECT_EQ(a.printer->printScoreForPage(plain), 256u);
  EXPECT_EQ(plain->reason(), "earlier");
  EXPECT_EQ(a.printer->classForPrintPage(), "WENDRO_PrintPage_DNP");
}

TEST_F(DnpScore, ThePrintersStateAndPrintsLeftAddToTheMediaScore) {
  auto page = dnpPage(4, 31);
  a.dnp().setStatusCode(1);
  readIdentity(a.printer);
  EXPECT_EQ(a.printer->printScoreForPage(page), 1u) << "printing";

  a.dnp().setStatusCode(1100);
  readIdentity(a.printer);
  EXPECT_EQ(a.printer->printScoreForPage(page), 256u);
  EXPECT_EQ(page->reason(), "Printer Error:Paper End");

  a.dnp().setStatusCode(900);
  readIdentity(a.printer);
  EXPECT_EQ(a.printer->printScoreForPage(page), 0u) << "a sleeping printer takes jobs";

  page->setCopies(124);
  EXPECT_EQ(a.printer->printScoreForPage(page), 256u);
  EXPECT_EQ(page->reason(), "No Printer with Enough Media for 124 copies");
  page->setCopies(1);

  page->setPrinterModel(47);  // a Mitsubishi model's old code
  EXPECT_EQ(a.printer->printScoreForPage(page), 256u);
  EXPECT_EQ(page->reason(), "No compatible printer available");
  page->setPrinterModel(54);
  EXPECT_EQ(a.printer->printScoreForPage(page), 0u);

  a.printer->setSuspended(true);
  EXPECT_EQ(a.printer->printScoreForPage(page), 129u);
  EXPECT_EQ(page->reason(), "Printer is suspended");
}

// A printer that could not say what media it holds is no match for a page whose media is not known either.
TEST_F(DnpScore, UnknownMediaMatchesNothing) {
  a.dnp().setMediaTypeAnswer("");
  readIdentity(a.printer);
  auto page = dnpPage(0, 0);
  EXPECT_EQ(a.printer->mediaMatchPrintScoreForPage(page), 256);
  EXPECT_EQ(page->reason(), "No printer with missing media");
  EXPECT_EQ(a.printer->mediaMatchPrintScoreForPage(dnpPage(999, 0)), 256);
}

TEST_F(DnpScore, ANewPageGetsTheLoadedMediaAndItsDefaultLayout) {
  auto page = WENDRO_PrintPage::make<DnpTestPage>();
  a.printer->configurePrintPage(page);
  EXPECT_EQ(page->mediaSize(), 31);
  EXPECT_EQ(page->multicut(), 4);
  page->setPrinterModel(WENDRO_PrinterModelAny);
  EXPECT_EQ(a.printer->printScoreForPage(page), 0u);

  a.dnp().setMedia(40);
  readIdentity(a.printer);
  a.printer->configurePrintPage(page);
  EXPECT_EQ(page->mediaSize(), 40);
  EXPECT_EQ(page->multicut(), 5);
  auto plain = WENDRO_PrintPage::make();
  a.printer->configurePrintPage(plain);  // nothing to set on a page of another class
}

// A finish or a quality the printer cannot give is never sent to it: the page scores 256 there with its
// reason and goes to a printer that gives it; where no printer could ever give it, the page fails.
TEST_F(DnpScore, AFinishOrQualityThePrinterCannotGiveKeepsThePageFromIt) {
  auto older = attachModel("DS620", "SNOLD");
  ASSERT_TRUE(older.printer);
  older.dnp().setFirmwareVersion("DS620 1.10");
  older.dnp().setRemainingPrints(50);
  readIdentity(older.printer);
  // One whose firmware never answered is read as firmware 0 until it does.
  auto unknown = attachModel("DS620", "SNUNKNOWN");
  ASSERT_TRUE(unknown.printer);
  unknown.dnp().setRemainingPrints(50);
  readIdentity(unknown.printer);
  unknown.printer->setObjectForKeyedSubscript(zelo::Value(), WENDRO_PrinterFirmwareVersion);
  struct Case {
    std::shared_ptr<WENDRO_USBPrinterDNP> printer;
    int32_t overcoat, quality;
    uint32_t score;
    std::string reason;
    int32_t cutMode = 0;
  } cases[] = {
      {a.printer, 0, 0, 0, ""},
      {a.printer, 21, 10, 0, ""},  // Fine Matte from firmware 1.2
      {a.printer, 22, 0, 0, ""},   // Luster from 1.3
      {a.printer, 31, 0, 256, "This printer cannot give the Light Matte finish"},
      {a.printer, 0, 20, 256, "This printer cannot give the Low Speed quality"},
      {a.printer, 0, 30, 256, "This printer cannot give the High Density quality"},
      {older.printer, 21, 0, 256, "This printer cannot give the Fine Matte finish"},
      {older.printer, 1, 0, 0, ""},
      {unknown.printer, 21, 0, 256, "The Fine Matte finish waits for the printer to tell its firmware version"},
      {unknown.printer, 31, 0, 256, "This printer cannot give the Light Matte finish"},
      {unknown.printer, 1, 0, 0, ""},
      // The 2-inch and the full cut every DS620 makes; a cut no command carries none.
      {a.printer, 0, 0, 0, "", 120},
      {a.printer, 0, 0, 0, "", 1000},
      {a.printer, 0, 0, 256, "This printer cannot make the cut mode 7", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.printer->printerSerialNumber() << " overcoat " << c.overcoat << " quality "
                                    << c.quality << " cut " << c.cutMode);
    auto p = WENDRO_PrintPage_DNP::make();
    p->setMulticut(4);
    p->setMediaSize(31);
    p->setOvercoat(c.overcoat);
    p->setQuality(c.quality);
    p->setCutMode(c.cutMode);
    p->setPrinterModel(WENDRO_PrinterModelAny);
    EXPECT_EQ(c.printer->printScoreForPage(p), c.score);
    EXPECT_EQ(p->reason(), c.reason);
  }
  // What is offered is what is sent: Light Matte is offered by none.
  EXPECT_EQ(a.printer->overcoats(), (WENDRO_USBPrinter::IndexSet{0, 1, 21, 22}));
  EXPECT_EQ(older.printer->overcoats(), (WENDRO_USBPrinter::IndexSet{0, 1}));
  for (int32_t o : {0, 1, 21, 22, 31}) EXPECT_EQ(a.printer->overcoats()->contains(o), a.printer->supportsOvercoat(o)) << o;

  // A DS820 gives High Density (PRINTSPEED) and High Quality (600 dpi); Low Speed it is never told.
  auto wide = attachModel("DS820", "SNWIDE");
  ASSERT_TRUE(wide.printer);
  wide.dnp().setMedia(50);
  wide.dnp().setRemainingPrints(50);
  readIdentity(wide.printer);
  EXPECT_EQ(wide.printer->printQualities(), (WENDRO_USBPrinter::IndexSet{0, 10, 30}));
  for (auto [quality, score, reason] : {std::tuple{0, 0u, ""}, {10, 0u, ""}, {30, 0u, ""},
                                        {20, 256u, "This printer cannot give the Low Speed quality"}}) {
    SCOPED_TRACE(testing::Message() << "DS820 quality " << quality);
    auto p = WENDRO_PrintPage_DNP::make();
    p->setMulticut(6);
    p->setMediaSize(50);
    p->setQuality(quality);
    p->setPrinterModel(WENDRO_PrinterModelAny);
    EXPECT_EQ(wide.printer->printScoreForPage(p), score);
    EXPECT_EQ(p->reason(), reason);
  }
}

// The 2-inch cut, left out, would give two 6x2 prints uncut: a printer that cannot make it never gets it.
TEST_F(DnpScore, ACutThePrinterCannotMakeKeepsThePageFromIt) {
  struct Case {
    const char* model;
    int32_t media, multicut;
    const char* firmware;  // empty: never answered
    uint32_t score;
    std::string reason;
  } cases[] = {
      {"DS40", 30, 2, "DS40 1.30", 256, "This printer cannot make the 2-inch cut"},
      {"DS40", 30, 2, "DS40 1.40", 0, ""},
      {"DS40", 30, 2, "", 256, "The 2-inch cut waits for the printer to tell its firmware version"},
      {"RX1", 30, 2, "RX1 1.00", 256, "This printer cannot make the 2-inch cut"},
      {"DS80", 50, 6, "DS80 1.00", 256, "This printer cannot make the 2-inch cut"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.model << " " << c.firmware);
    auto d = attachModel(c.model, "SNCUT" + std::to_string(++n));
    ASSERT_TRUE(d.printer);
    d.dnp().setMedia(c.media);
    d.dnp().setRemainingPrints(50);
    if (*c.firmware) d.dnp().setFirmwareVersion(c.firmware);
    readIdentity(d.printer);
    if (!*c.firmware) d.printer->setObjectForKeyedSubscript(zelo::Value(), WENDRO_PrinterFirmwareVersion);
    auto p = WENDRO_PrintPage_DNP::make();
    p->setMulticut(c.multicut);
    p->setMediaSize(c.media);
    p->setCutMode(120);
    p->setPrinterModel(WENDRO_PrinterModelAny);
    EXPECT_EQ(d.printer->printScoreForPage(p), c.score);
    EXPECT_EQ(p->reason(), c.reason);
  }
}

TEST(DnpPageNeverPrints, ASettingNoPrinterCanEverGiveFailsThePage) {
  struct Case {
    int32_t overcoat, quality;
    std::optional<std::string> model;
    std::optional<std::string> reason;
    int32_t cutMode = 0, multicut = 4, media = 31;
  } cases[] = {
      {0, 0, std::nullopt, std::nullopt},
      {21, 30, std::nullopt, std::nullopt},  // a DS820 gives both
      // Low Speed is offered by none: no command carries it, so it would print at the printer's own speed.
      {0, 20, std::nullopt, "No printer can give the Low Speed quality"},
      {0, 20, "DNP DS820", "No DNP DS820 can give the Low Speed quality", 0, 6, 50},
      {31, 0, std::nullopt, "No printer can give the Light Matte finish"},
      {15, 0, std::nullopt, "No printer can give the Watermark finish"},
      {0, 40, std::nullopt, "No printer can give the Unknown quality"},
      {21, 0, "DNP DS40", "No DNP DS40 can give the Fine Matte finish"},
      {0, 30, "DNP DS620", "No DNP DS620 can give the High Density quality"},
      {22, 0, "DNP DS620", std::nullopt},  // from firmware 1.3
      {31, 0, "Mitsubishi CP-D80DW", std::nullopt},  // not a DNP model: not ours to judge
      // Cuts: the 2-inch cut some models make at some firmware; one no command carries none.
      {0, 0, std::nullopt, std::nullopt, 120},
      {0, 0, "DNP DS40", std::nullopt, 120, 2, 30},
      {0, 0, "DNP DS80", "No DNP DS80 can make the 2-inch cut", 120, 6, 50},
      {0, 0, std::nullopt, "No printer can make the cut mode 7", 7},
      // Layouts: none at all, a media no family knows, one no roll of any model is cut into.
      {0, 0, std::nullopt, "The page names neither a layout nor a media", 0, 0, 0},
      {0, 0, std::nullopt, "The page names neither a layout nor a media", 0, 0, 99},
      {0, 0, std::nullopt, std::nullopt, 0, 0, 30},  // its media's own layout
      {0, 0, std::nullopt, "No printer can print the 4 x 8 layout (multicut 49)", 0, 49, 15},
      {0, 0, std::nullopt, "No printer can print the  layout (multicut 64)", 0, 64, 0},
      {0, 0, "DNP DS40", "No DNP DS40 can print the 8 x 10 layout (multicut 6)", 0, 6, 50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.overcoat << " " << c.quality << " " << c.model.value_or("any"));
    auto p = WENDRO_PrintPage_DNP::make();
    p->setOvercoat(c.overcoat);
    p->setQuality(c.quality);
    p->setCutMode(c.cutMode);
    p->setMulticut(c.multicut);
    p->setMediaSize(c.media);
    p->setRequiredModel(c.model);
    EXPECT_EQ(p->reasonNoPrinterCanEverPrint(), c.reason);
  }
}
