// The printer window and the colour-profile window offscreen with emulated printers.
#include <lcms2.h>

#include <QScreen>
#include <fstream>

#include "app/ui/PrinterWindow.h"
#include "tests/app/ui/UiFixture.h"
#include "emulators/mitsubishi/EmulatedMitsuPrinter.h"
#include "mitsubishi/WENDRO_USBPrinterMitsu1.h"
#include "tests/support/Photo.h"

using ui::PrinterWindowController;

namespace {

struct PrinterWindowTest : UiFixture {
  std::unique_ptr<ui::MainWindow> w;
  void SetUp() override {
    UiFixture::SetUp();
    w = mainWindow();
  }
  void TearDown() override {
    w.reset();
    UiFixture::TearDown();
  }
  PrinterWindowController* open(const WENDRO_USBPrinterPtr& p) {
    w->openPrinterInfoWindow(p);
    pump();
    auto it = PrinterWindowController::controllers().find(p->keyUSBSerial());
    return it == PrinterWindowController::controllers().end() ? nullptr : it->second.data();
  }
  QAction* menuItem(QMenu* m, const QString& title) {
    for (QAction* a : m->actions())
      if (a->text() == title) return a;
    return nullptr;
  }
};

TEST_F(PrinterWindowTest, OneWindowPerPrinterShowingItsRecord) {
  auto a = attachDnp("DS1111");
  auto b = attachDnp("DS2222", "DS820");
  PrinterWindowController* ca = open(a);
  ASSERT_TRUE(ca);
  EXPECT_EQ(open(a), ca) << "a second opening finds the same window";
  PrinterWindowController* cb = open(b);
  ASSERT_TRUE(cb);
  EXPECT_NE(ca, cb);
  EXPECT_NE(ca->frameAutosaveName(), cb->frameAutosaveName());
  EXPECT_EQ(ca->frameAutosaveName().toStdString(), a->keyUSBSerial());
  EXPECT_TRUE(ca->isVisible());

  // What the operator reads, each from what the printer itself answered.
  auto& dnp = devices["DS1111"]->dnp();
  struct Field { const char* id; QString shown; };
  for (const Field& f : std::vector<Field>{
           {"statusUSB", "OK"},
           {"statusPrinter", "Idle"},
           {WENDRO_PrinterModel, "DNP DS620"},
           {WENDRO_PrinterSerialNumber, "DS1111"},
           {WENDRO_PrinterMediaName, QString::fromStdString(a->mediaName())},
           {WENDRO_PrinterMediaQty, QString::number(dnp.remainingPrints())},
           {WENDRO_PrinterCounterCurrentPage, "0"},
       }) {
    SCOPED_TRACE(f.id);
    EXPECT_EQ(ca->fieldText(f.id), f.shown);
  }
  EXPECT_FALSE(ca->fieldText(WENDRO_PrinterMediaName).isEmpty());
  EXPECT_EQ(cb->fieldText(WENDRO_PrinterModel), "DNP DS820");
  // The family's own entries: counters, colour-table versions, sensor readings; no object address.
  QStringList ids;
  for (auto& id : ca->rowIds()) ids << id;
  for (const char* id : {"counterA", "colorTableVersion", "MDT"}) EXPECT_TRUE(ids.contains(id)) << id << ": " << ids.join(",").toStdString();
  EXPECT_FALSE(ids.contains("addressPrinter"));
  // A row follows its printer: the USB column of the main window and the window read the new text.
  a->setStatus("USB Busy");
  pump();
  EXPECT_EQ(ca->fieldText("statusUSB"), "USB Busy");
  EXPECT_EQ(w->arrayControllerPrinters()->index(0, ui::PrinterTableModel::USB).data().toString(), "USB Busy");

  // Closing leaves the registry; the next opening makes a new window.
  ca->ibCloseWindow();
  pump();
  EXPECT_FALSE(PrinterWindowController::hasWindowControllerForPrinter(a));
  EXPECT_TRUE(open(a));
}

TEST_F(PrinterWindowTest, EachPrintersWindowComesBackWhereItWasLeft) {
  auto a = attachDnp("DS1111");
  PrinterWindowController* c = open(a);
  ASSERT_TRUE(c);
  // Sheets have no place of their own offscreen: the saved frame is what must come back.
  QRect frame = c->geometry().adjusted(37, 23, 37 + 51, 23 + 19);
  c->setGeometry(frame);
  c->ibCloseWindow();
  pump();
  PrinterWindowController* again = open(a);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->geometry(), frame);
}

TEST_F(PrinterWindowTest, ClosesWhenThePrinterGoesOrReportsOffline) {
  auto a = attachDnp("DS1111");
  auto b = attachDnp("DS2222");
  QPointer<PrinterWindowController> ca = open(a);
  QPointer<PrinterWindowController> cb = open(b);
  for (const char* status : {"USB Busy", "USB Offline"}) {
    b->setStatus(status);
    pump();
  }
  EXPECT_FALSE(cb && cb->isVisible()) << "\"USB Offline\" closes the window";
  EXPECT_TRUE(ca && ca->isVisible()) << "\"USB Busy\" does not";

  devices["DS1111"]->unplug();
  ASSERT_TRUE(dispatch::runMainQueueUntil([&] {
    pump(1);
    return !ca || !ca->isVisible();
  }));
  EXPECT_FALSE(PrinterWindowController::hasWindowControllerForPrinter(a));
}

TEST_F(PrinterWindowTest, ResetClosesTheWindowBeforeAsking) {
  auto a = attachDnp("DS1111");
  QPointer<PrinterWindowController> c = open(a);
  bool openWhenAsked = true;
  presenter->alert = [&](const ui::AlertRequest& r) {
    alerts.push_back(r);
    openWhenAsked = c && c->isVisible();
    return 1001;
  };
  c->resetPrinter();
  pump();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].message.toStdString(), "Really Reset " + a->description() + "?");
  EXPECT_FALSE(openWhenAsked);
  EXPECT_FALSE(a->isReleased());
}

TEST_F(PrinterWindowTest, AProfileChosenForAPrinterIsWhatItsNextPagePrintsWithAndIsKept) {
  auto a = attachDnp("DS1111");
  auto b = attachDnp("DS2222");
  std::string icc = (sharedData() / "icc").string();
  std::string studio = ownProfile(icc + "/Studio.icc", 1.7);
  PrinterWindowController* c = open(a);
  c->ibColorManagementButton();
  pump();
  auto* cs = c->fColorsyncWindowController();
  ASSERT_TRUE(cs);
  EXPECT_TRUE(cs->isVisible());
  EXPECT_EQ(cs->chosenProfileText(), "Printing with the printer's own profile");
  QMenu* menu = cs->profileMenu();
  cs->menuNeedsUpdate(menu);
  QStringList titles;
  for (QAction* x : menu->actions())
    if (!x->isSeparator()) titles << x->text();
  EXPECT_EQ(titles.last(), "Other Color Profile\u2026");
  ASSERT_TRUE(menuItem(menu, "Studio"));
  EXPECT_FALSE(menuItem(menu, "Studio")->isChecked());

  // What a printer lays down for grey 128 of sRGB: a test page of its own page class, printed.
  auto grey = writeClearPhoto(home, "grey.png", 300, 200, 128, 128, 128, 255);
  auto printedOn = [&](const WENDRO_USBPrinterPtr& p) {
    auto page = WENDRO_PrintPage::makeNamed(p->classForPrintPage());
    p->configurePrintPage(page);
    page->setPrinter(p);
    page->setInputImages(std::vector<zelo::Url>{grey});
    page->print();
    auto sheet = nextSheet(p->printerSerialNumber());
    return sheet ? centre(*sheet)[0] : -1;
  };
  // The same grey converted into the chosen profile by lcms2 itself.
  int inStudio = [&] {
    cmsHPROFILE srgb = cmsCreate_sRGBProfile(), own = cmsOpenProfileFromFile(studio.c_str(), "r");
    cmsHTRANSFORM t = cmsCreateTransform(srgb, TYPE_RGB_8, own, TYPE_RGB_8, INTENT_PERCEPTUAL, 0);
    uint8_t in[3] = {128, 128, 128}, out[3] = {};
    cmsDoTransform(t, in, out, 1);
    cmsDeleteTransform(t);
    cmsCloseProfile(own);
    cmsCloseProfile(srgb);
    return int(out[0]);
  }();
  const int before = printedOn(a);
  ASSERT_GE(before, 0);
  ASSERT_GT(std::abs(before - inStudio), 3) << "the chosen profile must print differently";
  menuItem(menu, "Studio")->trigger();
  EXPECT_EQ(cs->chosenProfileText(), "Printing with: Studio.icc");
  // The next page of this printer prints in the chosen profile; the other printer's does not.
  EXPECT_NEAR(printedOn(a), inStudio, 1);
  EXPECT_EQ(printedOn(b), before);
  // The menu marks it, also the next time it opens.
  cs->menuNeedsUpdate(menu);
  EXPECT_TRUE(menuItem(menu, "Studio")->isChecked());

  // Kept by serial number: the same printer plugged in again (a new object) prints with it.
  devices["DS1111"]->unplug();
  ASSERT_TRUE(dispatch::runMainQueueUntil([&] {
    pump(1);
    return a->isReleased();
  }));
  auto again = attachDnp("DS1111");
  ASSERT_NE(again, a);
  ASSERT_TRUE(again->urlICCProfile());
  EXPECT_NEAR(printedOn(again), inStudio, 1);

  // A profile file that has gone: the printer falls back to its own profile rather than to nothing.
  fs::remove(studio);
  EXPECT_EQ(printedOn(again), before);
}

TEST_F(PrinterWindowTest, AnImportedProfileBecomesThePrintersProfile) {
  auto a = attachDnp("DS1111");
  std::string icc = (sharedData() / "icc").string();
  PrinterWindowController* c = open(a);
  c->ibColorManagementButton();
  pump();
  auto* cs = c->fColorsyncWindowController();
  ASSERT_TRUE(cs);
  std::string chosen = ownProfile((home / "Downloads" / "Import.icm").string(), 2.1);
  panelAnswer = QStringList{QString::fromStdString(chosen)};
  cs->setColorProfile();
  pump();
  ASSERT_EQ(panels.size(), 1u);
  EXPECT_EQ(panels[0].allowedExtensions, (QStringList{"icc", "icm"}));
  EXPECT_EQ(panels[0].message, "Select color profile");
  EXPECT_EQ(panels[0].directory, ui::downloadsFolder());
  EXPECT_TRUE(fs::exists(icc + "/Import.icm"));
  ASSERT_TRUE(a->urlICCProfile());
  EXPECT_EQ(zelo::Url::withString(*a->urlICCProfile())->path(), icc + "/Import.icm");
  EXPECT_EQ(cs->chosenProfileText(), "Printing with: Import.icm");

  cs->ibCloseButton();
  pump();
  EXPECT_FALSE(cs->isVisible());
}

TEST_F(PrinterWindowTest, APrinterWhosePagesKeepTheirOwnProfileOffersNoProfileToPrintWith) {
  // A Mitsubishi printer's pages print in their family's profile whatever the printer's is: the window
  // says so, offers no pick, and an import joins the catalogue without being taken for the printer.
  WENDRO_USBPrinterMitsu1::registerClass();
  std::string icc = (sharedData() / "icc").string();
  ownProfile(icc + "/Studio.icc", 1.7);
  auto d80 = attach(emulators::EmulatedMitsuPrinter::make("CP-D80DW", "M80001"));
  ASSERT_TRUE(d80);
  auto grey = writeClearPhoto(home, "grey.png", 300, 200, 128, 128, 128, 255);
  auto printsAs = [&] {
    auto page = WENDRO_PrintPage::makeNamed(d80->classForPrintPage());
    d80->configurePrintPage(page);
    page->setPrinter(d80);
    page->setInputImages(std::vector<zelo::Url>{grey});
    auto b = page->imageRaster();
    return b ? int(reinterpret_cast<const uint16_t*>(b->row(b->height / 2))[(b->width / 2) * b->components]) : -1;
  };
  PrinterWindowController* c = open(d80);
  ASSERT_TRUE(c);
  c->ibColorManagementButton();
  pump();
  auto* cs = c->fColorsyncWindowController();
  ASSERT_TRUE(cs);
  EXPECT_EQ(cs->chosenProfileText(), "This printer's pages always print in their own colour profile");
  EXPECT_FALSE(cs->findChild<QToolButton*>("profilePopUp")->isEnabled());
  const int before = printsAs();
  cs->menuNeedsUpdate(cs->profileMenu());
  ASSERT_TRUE(menuItem(cs->profileMenu(), "Studio"));
  menuItem(cs->profileMenu(), "Studio")->trigger();
  EXPECT_FALSE(d80->urlICCProfile());
  EXPECT_EQ(cs->chosenProfileText(), "This printer's pages always print in their own colour profile");
  EXPECT_EQ(printsAs(), before);
  panelAnswer = QStringList{QString::fromStdString(ownProfile((home / "Downloads" / "Import.icm").string(), 2.1))};
  cs->setColorProfile();
  pump();
  EXPECT_TRUE(fs::exists(icc + "/Import.icm"));
  EXPECT_FALSE(d80->urlICCProfile());
}

}  // namespace
