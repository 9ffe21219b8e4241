// The printer window and the colour-profile window offscreen with emulated printers.
#include <lcms2.h>

#include "app/ui/PrinterWindow.h"
#include "tests/app/ui/UiFixture.h"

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
  static std::string profile(const std::string& path, cmsHPROFILE p) {
    fs::create_directories(fs::path(path).parent_path());
    cmsSaveProfileToFile(p, path.c_str());
    cmsCloseProfile(p);
    return path;
  }
};

TEST_F(PrinterWindowTest, OneWindowPerPrinterShowingItsRecord) {
  auto a = attachDnp("DS1111");
  auto b = attachDnp("DS2222");
  PrinterWindowController* ca = open(a);
  ASSERT_TRUE(ca);
  EXPECT_EQ(open(a), ca) << "a second opening finds the same window";
  PrinterWindowController* cb = open(b);
  ASSERT_TRUE(cb);
  EXPECT_NE(ca, cb);
  EXPECT_NE(ca->frameAutosaveName(), cb->frameAutosaveName());
  EXPECT_EQ(ca->frameAutosaveName().toStdString(), a->keyUSBSerial());
  EXPECT_TRUE(ca->isVisible());
  EXPECT_EQ(ca->fieldText(WENDRO_PrinterSerialNumber), "DS1111");
  EXPECT_EQ(ca->fieldText("statusUSB").toStdString(), a->status());
  EXPECT_EQ(ca->fieldText("statusPrinter").toStdString(), a->printerStatus().value_or(""));
  EXPECT_EQ(ca->fieldText(WENDRO_PrinterMediaName).toStdString(), a->mediaName());

  // Closing leaves the registry; the next opening makes a new window.
  ca->ibCloseWindow();
  pump();
  EXPECT_FALSE(PrinterWindowController::hasWindowControllerForPrinter(a));
  EXPECT_TRUE(open(a));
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

TEST_F(PrinterWindowTest, ColourProfileWindowListsTheCatalogueAndImportsAProfile) {
  auto a = attachDnp("DS1111");
  std::string icc = (sharedData() / "icc").string();
  profile(icc + "/Studio.icc", cmsCreate_sRGBProfile());
  PrinterWindowController* c = open(a);
  c->ibColorManagementButton();
  pump();
  auto* cs = c->fColorsyncWindowController();
  ASSERT_TRUE(cs);
  EXPECT_TRUE(cs->isVisible());
  QMenu* menu = cs->profileMenu();
  cs->menuNeedsUpdate(menu);
  QStringList titles;
  for (QAction* a : menu->actions())
    if (!a->isSeparator()) titles << a->text();
  EXPECT_TRUE(titles.contains("Studio"));
  EXPECT_EQ(titles.last(), "Other Color Profile\u2026");

  // Import: a profile chosen in Downloads is copied into the user's colour folder.
  std::string chosen = profile((home / "Downloads" / "Import.icm").string(), cmsCreate_sRGBProfile());
  panelAnswer = QStringList{QString::fromStdString(chosen)};
  cs->setColorProfile();
  pump();
  ASSERT_EQ(panels.size(), 1u);
  EXPECT_EQ(panels[0].allowedExtensions, (QStringList{"icc", "icm"}));
  EXPECT_EQ(panels[0].message, "Select color profile");
  EXPECT_EQ(panels[0].directory, ui::downloadsFolder());
  EXPECT_TRUE(fs::exists(icc + "/Import.icm"));

  cs->ibCloseButton();
  pump();
  EXPECT_FALSE(cs->isVisible());
}

}  // namespace
