#include <gtest/gtest.h>

#include "DnpDriverFixture.h"
#include "core/WENDRO_PrintPage.h"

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
