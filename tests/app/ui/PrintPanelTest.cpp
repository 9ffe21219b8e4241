// The one-page print panel: print and cancel with their completion, the profile menu and chooser.
#include <lcms2.h>

#include <QPushButton>
#include <QToolButton>
#include <QWindow>

#include "app/ui/PrintPanel.h"
#include "core/WENDRO_ColorProfiles.h"
#include "dnp/WENDRO_PrintPageDNP.h"
#include "emulators/mitsubishi/EmulatedMitsuPrinter.h"
#include "mitsubishi/WENDRO_USBPrinterMitsu1.h"
#include "tests/app/ui/UiFixture.h"
#include "tests/support/Photo.h"

using ui::PrintPanel;

namespace {

struct PrintPanelTest : UiFixture {
  static void finishAnimation(PrintPanel* p) {
    if (auto* a = p->currentAnimation()) a->setCurrentTime(a->totalDuration());
    pump();
  }
};

// A DNP page whose layouts are counted: each drawing of the page lays it out once.
struct CountedPage : WENDRO_PrintPage_DNP {
  std::atomic<int> layouts{0};
  std::optional<zelo::Image> imagePreProcessWithOptions(const WENDRO_ImageOptions* options) override {
    ++layouts;
    return WENDRO_PrintPage_DNP::imagePreProcessWithOptions(options);
  }
};

TEST_F(PrintPanelTest, AnOpenPanelRendersItsPreviewOncePerChangeAndSaysWhyItHasNone) {
  std::string studio = profile((sharedData() / "icc").string() + "/Studio.icc", cmsCreate_sRGBProfile());
  auto printer = attachDnp("DS1111");
  auto counted = [&](const zelo::Url& image) {
    auto page = WENDRO_PrintPage::make<CountedPage>();
    page->setMulticut(2);  // 6x4
    page->setInputImages(std::vector<zelo::Url>{image});
    page->setPrinter(printer);
    return page;
  };
  auto page = counted(writePhoto(home, "photo.png", 600, 400));
  int stores = 0;
  auto stored = zelo::observe(*page, "imagePreview", [&](const zelo::Change&) { stores += page->didUpdateImagePreview(); });
  PrintPanel* p = PrintPanel::initWithPrintPage(page);
  auto* shown = p->printPanel()->findChild<QLabel*>("imagePreview");
  ASSERT_TRUE(shown);
  auto aSecondMore = [] {
    for (int t = 0; t < 1000; t += 20) {
      QTest::qWait(20);
      dispatch::settle(0.01);
    }
  };
  ASSERT_TRUE(waitFor([&] { return stores == 1; }, 20000));
  aSecondMore();
  EXPECT_EQ(stores, 1);
  EXPECT_EQ(page->layouts, 1);
  EXPECT_FALSE(shown->pixmap().isNull());

  // The operator picks a profile (a file and its colour management at once): one more rendering.
  p->profileMenu()->popup(QPoint(10, 10));
  pump(1);
  QAction* pick = nullptr;
  for (QAction* a : p->profileMenu()->actions())
    if (a->text() == "Studio") pick = a;
  ASSERT_TRUE(pick);
  pick->trigger();
  p->profileMenu()->hide();
  ASSERT_TRUE(waitFor([&] { return stores == 2; }, 20000));
  aSecondMore();
  EXPECT_EQ(stores, 2);
  EXPECT_EQ(page->layouts, 2);
  p->cancelPrint();
  finishAnimation(p);

  // An image that cannot be read is tried once, and the panel says so.
  auto broken = counted(zelo::Url::fileURLWithPath(writeFile("broken.png")));
  PrintPanel* q = PrintPanel::initWithPrintPage(broken);
  auto* said = q->printPanel()->findChild<QLabel*>("imagePreview");
  ASSERT_TRUE(waitFor([&] { return said->text().startsWith("No preview"); }, 20000)) << said->text().toStdString();
  aSecondMore();
  EXPECT_EQ(broken->layouts, 1);
  EXPECT_EQ(said->text().toStdString(), "No preview: \"broken.png\" cannot be read as an image.");
  q->cancelPrint();
  finishAnimation(q);
}

TEST_F(PrintPanelTest, CancelReportsNoAndPrintsNothing) {
  auto printer = attachDnp("DS1111");
  printer->setSuspended(true);  // a printed page stays in the queue where the test sees it
  auto page = job("cancelled", printer);
  PrintPanel* p = PrintPanel::initWithPrintPage(page);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->title().toStdString(), printer->description());
  std::optional<bool> result;
  p->setCompletionBlock([&](bool printed) { result = printed; });
  pump();
  finishAnimation(p);  // the opening
  EXPECT_DOUBLE_EQ(p->printPanel()->windowOpacity(), 1.0);
  p->cancelPrint();
  ASSERT_TRUE(p->currentAnimation());
  EXPECT_EQ(p->currentAnimation()->totalDuration(), 230);
  EXPECT_FALSE(result);
  finishAnimation(p);
  EXPECT_EQ(result, false);
  EXPECT_TRUE(PrintPanel::livePanels().empty());
  EXPECT_TRUE(printer->queuePages().empty());
}

TEST_F(PrintPanelTest, PrintHandsThePageToItsPrinterBeforeTheSlide) {
  auto printer = attachDnp("DS1111");
  printer->setSuspended(true);
  auto page = job("printed", printer);
  PrintPanel* p = PrintPanel::initWithPrintPage(page);
  std::optional<bool> result;
  p->setCompletionBlock([&](bool printed) { result = printed; });
  p->printPanel()->findChild<QPushButton*>("printPage")->click();
  pump();
  EXPECT_EQ(printer->queuePages(), std::vector<WENDRO_PrintPagePtr>{page});
  ASSERT_TRUE(p->currentAnimation());
  EXPECT_EQ(p->currentAnimation()->totalDuration(), 550);
  EXPECT_FALSE(result);
  finishAnimation(p);
  EXPECT_EQ(result, true);

  // A page no printer can take is not printed: the panel stays open until it is cancelled.
  PrintPanel* q = PrintPanel::initWithPrintPage(job("nowhere"));
  EXPECT_EQ(q->title(), "nowhere-1.jpg");
  q->printPage();
  finishAnimation(q);
  EXPECT_EQ(PrintPanel::livePanels(), std::vector<PrintPanel*>{q});
  q->cancelPrint();
  finishAnimation(q);
  EXPECT_TRUE(PrintPanel::livePanels().empty());
}

TEST_F(PrintPanelTest, ProfilesFromTheMenuAndFromTheChooser) {
  std::string icc = (sharedData() / "icc").string();
  std::string studio = profile(icc + "/Studio.icc", cmsCreate_sRGBProfile());
  // The printer's own profile is linear: grey 128 of sRGB prints as 55 in it, and as 128 in an sRGB profile.
  auto printer = attachDnp("DS1111");
  printer->setUrlICCProfile(zelo::Url::fileURLWithPath(ownProfile((home / "linear.icc").string(), 1.0)).absoluteString());
  auto page = WENDRO_PrintPage::make<WENDRO_PrintPage_DNP>();
  page->setMulticut(2);  // 6x4
  page->setInputImages(std::vector<zelo::Url>{writeClearPhoto(home, "grey.png", 300, 200, 128, 128, 128, 255)});
  page->setPrinter(printer);
  auto printsAs = [&] {
    auto b = page->imageRaster();
    return b ? int(b->row(b->height / 2)[(b->width / 2) * b->components]) : -1;
  };
  PrintPanel* p = PrintPanel::initWithPrintPage(page);
  auto* button = p->printPanel()->findChild<QToolButton*>("colorProfilePopUp");
  ASSERT_TRUE(button);
  EXPECT_EQ(button->text(), "Printer's Color Profile");
  EXPECT_NEAR(printsAs(), 55, 2);

  p->menuNeedsUpdate(p->profileMenu());
  QAction* pick = nullptr;
  for (QAction* a : p->profileMenu()->actions())
    if (a->text() == "Studio") pick = a;
  ASSERT_TRUE(pick);
  EXPECT_FALSE(pick->isChecked());
  pick->trigger();
  EXPECT_EQ(page->printerProfileICC()->path(), studio);
  EXPECT_EQ(page->colorManagement(), 2);
  EXPECT_EQ(button->text(), "Studio");
  EXPECT_NEAR(printsAs(), 128, 1);
  p->menuNeedsUpdate(p->profileMenu());
  for (QAction* a : p->profileMenu()->actions())
    if (a->text() == "Studio") { EXPECT_TRUE(a->isChecked()); }

  // A CMYK file through the chooser changes nothing; an RGB one is copied and is what the page prints
  // with, as the button says.
  page->setColorManagement(1);
  page->setPrinterProfileICC(std::nullopt);
  cmsHPROFILE cmyk = cmsCreateInkLimitingDeviceLink(cmsSigCmykData, 300);
  panelAnswer = QStringList{QString::fromStdString(profile((home / "Downloads" / "cmyk.icc").string(), cmyk))};
  p->setColorProfile();
  pump();
  EXPECT_FALSE(page->printerProfileICC());
  EXPECT_NEAR(printsAs(), 55, 2);
  panelAnswer = QStringList{QString::fromStdString(profile((home / "Downloads" / "Mine.icc").string(), cmsCreate_sRGBProfile()))};
  p->setColorProfile();
  pump();
  ASSERT_TRUE(page->printerProfileICC());
  EXPECT_EQ(page->printerProfileICC()->path(), icc + "/Mine.icc");
  EXPECT_EQ(page->colorManagement(), 2);
  EXPECT_EQ(button->text(), "Mine.icc");
  EXPECT_NEAR(printsAs(), 128, 1);

  // The chosen file gone: the page prints in sRGB, not in its printer's profile, and the button does
  // not say that it does.
  fs::remove(icc + "/Mine.icc");
  page->setAutoRotate(!page->autoRotate());  // drawn again
  ASSERT_TRUE(waitFor([&] { return button->text() != "Mine.icc"; }, 20000));
  EXPECT_NE(button->text(), "Printer's Color Profile");
  EXPECT_NEAR(printsAs(), 128, 1);

  // And the printer lays it down so.
  p->printPanel()->findChild<QPushButton*>("printPage")->click();
  auto sheet = nextSheet("DS1111");
  ASSERT_TRUE(sheet);
  EXPECT_NEAR(centre(*sheet)[0], 128, 1);
  finishAnimation(p);
}

TEST_F(PrintPanelTest, ThePictureIsThePageMatchedToTheScreen) {
  WENDRO_USBPrinterMitsu1::registerClass();
  ownProfile((sharedData() / "icc").string() + "/Studio.icc", 1.7);
  auto grey = writeClearPhoto(home, "grey.png", 600, 400, 128, 128, 128, 255);
  auto linear = attachDnp("DS1111");
  linear->setUrlICCProfile(zelo::Url::fileURLWithPath(ownProfile((home / "linear.icc").string(), 1.0)).absoluteString());
  auto d80 = attach(emulators::EmulatedMitsuPrinter::make("CP-D80DW", "M80001"));
  ASSERT_TRUE(d80);
  // The Mitsubishi family's own profile, linear here, among the resources.
  fs::path resources = home / "resources";
  fs::create_directories(resources);
  ownProfile((resources / "CPD70_SF.icc").string(), 1.0);
  setenv("ZELO_RESOURCES_DIR", resources.c_str(), 1);
  struct Unset {
    ~Unset() { unsetenv("ZELO_RESOURCES_DIR"); }
  } unset;
  struct Case {
    const char* name;
    WENDRO_USBPrinterPtr printer;
    size_t bits;  // of the page's picture
    int device;   // its centre as the printer's numbers, in 8 bits
    bool followsChoice;  // a Mitsubishi page prints in its family's profile whatever is picked
  };
  for (const Case& c : std::vector<Case>{{"DNP page in a linear profile", linear, 8, 55, true},
                                          {"CP-D80DW page in its family's linear profile", d80, 16, 55, false}}) {
    SCOPED_TRACE(c.name);
    // The test print of the printer window: the printer's own page class, configured by it.
    auto page = WENDRO_PrintPage::makeNamed(c.printer->classForPrintPage());
    ASSERT_TRUE(page);
    c.printer->configurePrintPage(page);
    page->setPrinter(c.printer);
    page->setInputImages(std::vector<zelo::Url>{grey});
    PrintPanel* p = PrintPanel::initWithPrintPage(page);
    auto* shown = p->printPanel()->findChild<QLabel*>("imagePreview");
    ASSERT_TRUE(waitFor([&] { return !shown->pixmap().isNull(); }, 20000)) << shown->text().toStdString();
    auto picture = page->imagePreview();
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->bitsPerComponent, c.bits);
    auto centreOf = [](const zelo::Bitmap& b) {
      const uint8_t* row = b.row(b.height / 2);
      size_t i = (b.width / 2) * b.components;
      return b.bitsPerComponent == 16 ? int(reinterpret_cast<const uint16_t*>(row)[i] / 257) : int(row[i]);
    };
    EXPECT_NEAR(centreOf(*picture), c.device, 2);
    QImage screen = shown->pixmap().toImage();
    QColor mid = screen.pixelColor(screen.width() / 2, screen.height() / 2);
    EXPECT_NEAR(mid.red(), 128, 2);
    EXPECT_NEAR(mid.green(), 128, 2);
    EXPECT_NEAR(mid.blue(), 128, 2);

    // A pick changes what prints and what is shown alike; a page that prints in its family's profile
    // whatever is picked offers no pick, and one made all the same changes nothing, marks nothing.
    auto* button = p->printPanel()->findChild<QToolButton*>("colorProfilePopUp");
    EXPECT_EQ(button->isEnabled(), c.followsChoice);
    const QString before = button->text();
    p->menuNeedsUpdate(p->profileMenu());
    QAction* studio = nullptr;
    for (QAction* a : p->profileMenu()->actions())
      if (a->text() == "Studio") studio = a;
    ASSERT_TRUE(studio);
    studio->trigger();
    pump();
    EXPECT_EQ(button->text(), c.followsChoice ? QString("Studio") : before);
    EXPECT_EQ(page->colorManagement(), c.followsChoice ? 2 : 1);
    auto prints = page->imageRaster();
    ASSERT_TRUE(prints);
    if (c.followsChoice) EXPECT_GT(std::abs(centreOf(*prints) - c.device), 10);
    else EXPECT_NEAR(centreOf(*prints), c.device, 2);
    p->menuNeedsUpdate(p->profileMenu());
    for (QAction* a : p->profileMenu()->actions())
      if (a->text() == "Studio") EXPECT_EQ(a->isChecked(), c.followsChoice);
    p->cancelPrint();
    finishAnimation(p);
  }
}

TEST_F(PrintPanelTest, ClosingTheWindowAnyWayEndsThePanelAsCancelled) {
  auto printer = attachDnp("DS1111");
  printer->setSuspended(true);
  struct Way {
    const char* name;
    std::function<void(QWidget*)> close;
  };
  for (const Way& way : std::vector<Way>{
           {"close()", [](QWidget* w) { w->close(); }},
           // The window manager's close (title bar, Alt+F4) reaches the window as its QWindow's close.
           {"window manager", [](QWidget* w) { w->windowHandle()->close(); }},
       }) {
    SCOPED_TRACE(way.name);
    for (bool withPrinter : {true, false}) {
      auto page = WENDRO_PrintPage::make<WENDRO_PrintPage_DNP>();
      page->setMulticut(2);
      page->setInputImages(std::vector<zelo::Url>{writePhoto(home, "photo.png", 600, 400)});
      if (withPrinter) page->setPrinter(printer);
      std::weak_ptr<WENDRO_PrintPage> held = page;
      QPointer<PrintPanel> p = PrintPanel::initWithPrintPage(page);
      page.reset();
      std::optional<bool> result;
      p->setCompletionBlock([&](bool printed) { result = printed; });
      ASSERT_TRUE(waitFor([&] { return held.lock() && held.lock()->imagePreview(); }, 20000));
      QPointer<QWidget> window = p->printPanel();
      way.close(window);
      pump();
      EXPECT_EQ(result, false);
      EXPECT_FALSE(p) << "the panel is gone";
      EXPECT_FALSE(window) << "and its window";
      EXPECT_TRUE(PrintPanel::livePanels().empty());
      ASSERT_TRUE(waitFor([&] { return held.expired(); })) << "the page and its picture are let go";
      EXPECT_TRUE(printer->queuePages().empty());
    }
  }
  {
    // Closed while its picture is still being drawn: the drawing ends on its own and lets the page go.
    auto page = WENDRO_PrintPage::make<WENDRO_PrintPage_DNP>();
    page->setMulticut(2);
    page->setInputImages(std::vector<zelo::Url>{writePhoto(home, "photo.png", 600, 400)});
    page->setPrinter(printer);
    std::weak_ptr<WENDRO_PrintPage> held = page;
    QPointer<PrintPanel> p = PrintPanel::initWithPrintPage(page);
    page.reset();
    ASSERT_TRUE(held.lock()->didUpdateImagePreview());
    p->printPanel()->windowHandle()->close();
    pump();
    EXPECT_FALSE(p);
    ASSERT_TRUE(waitFor([&] { return held.expired(); }, 20000));
  }
  // A printed page stays printed when its window is closed while it slides out.
  auto page = job("printed", printer);
  QPointer<PrintPanel> p = PrintPanel::initWithPrintPage(page);
  std::optional<bool> result;
  p->setCompletionBlock([&](bool printed) { result = printed; });
  p->printPage();
  p->printPanel()->close();
  pump();
  EXPECT_EQ(result, true);
  EXPECT_FALSE(p);
}

TEST_F(PrintPanelTest, AdjustWidthOnlyForPopUpButtons) {
  PrintPanel* p = PrintPanel::initWithPrintPage(job("w"));
  QPushButton plain("Print");
  int before = plain.minimumWidth();
  p->adjustWidth(&plain);
  QTest::qWait(200);
  EXPECT_EQ(plain.minimumWidth(), before);
  p->cancelPrint();
  finishAnimation(p);
}

TEST_F(PrintPanelTest, APageWithoutAPrinterOffersThoseThatCanPrintItOrSaysNoneCan) {
  attachDnp("DS1111");  // a 6x8 printer: no 8x12 print
  auto page = WENDRO_PrintPage::make<WENDRO_PrintPage_DNP>();
  page->setInputImages(job("poster")->inputImages());
  page->setMediaSize(51);
  page->setMulticut(7);
  page->setPrinterModel(WENDRO_PrinterModelAny);
  PrintPanel* p = PrintPanel::initWithPrintPage(page);
  std::optional<bool> result;
  p->setCompletionBlock([&](bool printed) { result = printed; });
  pump();
  EXPECT_TRUE(p->offeredPrinters().empty());
  EXPECT_TRUE(p->problemLabel()->isVisible());
  EXPECT_TRUE(p->problemLabel()->text().startsWith("No printer can print this page")) << p->problemLabel()->text().toStdString();
  EXPECT_FALSE(p->printButton()->isEnabled());
  p->printPage();  // pressed all the same: nothing is reported printed, the panel stays
  finishAnimation(p);
  EXPECT_FALSE(result);
  ASSERT_EQ(PrintPanel::livePanels(), std::vector<PrintPanel*>{p});

  // An 8x12 printer comes: it is offered and chosen, and Print hands the page to it.
  auto d = emulators::EmulatedDnpPrinter::make("DS820", "DS8888");
  d->dnp().setMedia(51);
  devices["DS8888"] = d;
  auto big = attach(d);
  big->setSuspended(true);  // the page stays in its queue where the test sees it
  // Offered once its record says what it holds.
  for (int i = 0; i < 50 && p->offeredPrinters().empty(); ++i) {
    dispatch::advanceAndSettle(*clock, 0.2);
    pump(1);
  }
  ASSERT_EQ(p->offeredPrinters(), std::vector<WENDRO_USBPrinterPtr>{big});
  EXPECT_EQ(page->printer(), big);
  EXPECT_TRUE(p->printButton()->isEnabled());
  EXPECT_FALSE(p->problemLabel()->isVisible());
  EXPECT_EQ(p->title().toStdString(), big->description());
  p->printPage();
  EXPECT_EQ(big->queuePages(), std::vector<WENDRO_PrintPagePtr>{page});
  finishAnimation(p);
  EXPECT_EQ(result, true);
}

TEST_F(PrintPanelTest, APrinterThatWentAwayIsNotReportedAsPrintingAndTheOneThatCameBackPrints) {
  auto printer = attachDnp("DS1111");
  // The printer window's test print: a page of the printer's own class, configured by it.
  auto page = WENDRO_PrintPage::makeNamed(printer->classForPrintPage());
  printer->configurePrintPage(page);
  page->setPrinter(printer);
  page->setInputImages(std::vector<zelo::Url>{writePhoto(home, "orphan.png", 600, 400)});
  PrintPanel* p = PrintPanel::initWithPrintPage(page);
  EXPECT_FALSE(p->printerChooser()->isVisible());
  std::optional<bool> result;
  p->setCompletionBlock([&](bool printed) { result = printed; });
  devices["DS1111"]->unplug();
  ASSERT_TRUE(dispatch::runMainQueueUntil([&] {
    pump(1);
    return printer->isReleased();
  }));
  p->printPage();
  finishAnimation(p);
  EXPECT_FALSE(result);
  EXPECT_TRUE(p->problemLabel()->isVisible());
  EXPECT_EQ(p->problemLabel()->text(), "The printer is no longer there; the page prints on it once it is back.");
  EXPECT_FALSE(p->printButton()->isEnabled());

  // Another printer is not the one the page was made for; the same printer plugged in again (a new
  // printer object) is, and Print hands it the page.
  attachDnp("DS2222");
  pump();
  EXPECT_FALSE(p->printButton()->isEnabled());
  auto again = attachDnp("DS1111");
  again->setSuspended(true);  // the page stays in its queue where the test sees it
  ASSERT_TRUE(waitFor([&] { return p->printButton()->isEnabled(); }));
  EXPECT_FALSE(p->problemLabel()->isVisible());
  EXPECT_EQ(page->printer(), again);
  EXPECT_EQ(p->printPanel()->windowTitle().toStdString(), again->description());
  p->printPage();
  EXPECT_EQ(again->queuePages(), std::vector<WENDRO_PrintPagePtr>{page});
  finishAnimation(p);
  EXPECT_EQ(result, true);
}

}  // namespace
