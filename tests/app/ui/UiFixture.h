#pragma once
// The windows offscreen with emulated DNP printers and live pages: one QApplication for the process,
// the manual clock for the core, a temporary home with its own trash, colour folder and settings, and
// answerers in place of alerts and open panels.
#include <gtest/gtest.h>
#include <lcms2.h>
#include <stdlib.h>

#include <QAction>
#include <QApplication>
#include <QDesktopServices>
#include <QTest>
#include <array>
#include <fstream>

#include "app/WENDRO_Panels.h"
#include "app/ui/Desktop.h"
#include "app/ui/MainWindow.h"
#include "core/WENDRO_ApplicationServices.h"
#include "dnp/WENDRO_USBPrinterDNP.h"
#include "emulators/dnp/EmulatedDnpPrinter.h"
#include "tests/app/AppFixture.h"
#include "tests/core/PrinterFixture.h"

inline QApplication& testApp() {
  // No desktop session: reveal falls back to opening the folder, which the tests catch. Set once,
  // before the application's threads start reading the environment.
  static bool once = [] { return setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/zelo-test-bus", 1) == 0; }();
  (void)once;
  return testApplication();
}

// Catches what the windows ask the desktop to open.
class OpenedUrls : public QObject {
  Q_OBJECT
 public:
  QStringList paths;
 public slots:
  void open(const QUrl& url) { paths << url.toLocalFile(); }
};

// The live pages as the application controller keeps them.
struct LivePages : zelo::Observable {
  std::vector<WENDRO_PrintPagePtr> pages;
  void set(std::vector<WENDRO_PrintPagePtr> p) {
    willChangeValueForKey("pagesPrinting");
    pages = std::move(p);
    didChangeValueForKey("pagesPrinting");
  }
};

// The desktop's data folder (colour profiles, trash), one per process, removed at its end.
inline const fs::path& sharedData() {
  static fs::path dir = [] {
    char tmpl[] = "/tmp/zelo-ui-data-XXXXXX";
    fs::path d = mkdtemp(tmpl);
    static struct Remove {
      fs::path d;
      ~Remove() { fs::remove_all(d); }
    } remove{d};
    return d;
  }();
  return dir;
}

// Answers the windows' alerts and open panels for the operator, recording what was asked.
struct RecordingPresenter : WENDRO_NSObjectOpenSave::Presenter {
  std::function<int(const ui::AlertRequest&)> alert;
  std::function<std::optional<QStringList>(const ui::OpenPanelRequest&)> panel;
  void showAlert(const WENDRO_NSObjectOpenSave::AlertContent& a, QWidget*, WENDRO_NSObjectOpenSave::AlertReply reply) override {
    ui::AlertRequest r{QString::fromStdString(a.messageText), QString::fromStdString(a.informativeText), {}};
    for (auto& b : a.buttons) r.buttons << QString::fromStdString(b.first);
    int answer = alert ? alert(r) : 1000;
    if (reply) reply(a, answer);
  }
  void showOpenPanel(const WENDRO_NSObjectOpenSave::OpenPanelContent& p, QWidget*, WENDRO_NSObjectOpenSave::OpenPanelReply reply) override {
    ui::OpenPanelRequest r;
    r.title = QString::fromStdString(p.title.value_or(""));
    r.message = QString::fromStdString(p.message.value_or(""));
    r.prompt = QString::fromStdString(p.prompt.value_or(""));
    r.canChooseFiles = p.canChooseFiles;
    r.canChooseDirectories = p.canChooseDirectories;
    r.allowsMultipleSelection = p.allowsMultipleSelection;
    for (auto& t : p.allowedFileTypes.value_or(std::vector<std::string>{})) r.allowedExtensions << QString::fromStdString(t);
    r.directory = QString::fromStdString(p.directoryPath.value_or(""));
    while (r.directory.endsWith('/') && r.directory.size() > 1) r.directory.chop(1);
    auto chosen = panel ? panel(r) : std::nullopt;
    std::vector<std::string> paths;
    for (auto& c : chosen.value_or(QStringList{})) paths.push_back(c.toStdString());
    reply(chosen ? 1 : 0, paths);
  }
};

struct UiFixture : PrinterFixture {
  std::shared_ptr<RecordingPresenter> presenter = std::make_shared<RecordingPresenter>();
  LivePages live;
  OpenedUrls opened;
  std::vector<ui::AlertRequest> alerts;
  std::vector<int> answers;  // given to the alerts in turn; 1000 when they run out
  std::vector<ui::OpenPanelRequest> panels;
  std::optional<QStringList> panelAnswer;
  int haldenChanges = 0;

  void SetUp() override {
    PrinterFixture::SetUp();
    testApp();
    // The colour catalogue watches its folders for the life of the process: one data folder for all.
    setenv("XDG_DATA_HOME", sharedData().c_str(), 1);
    fs::remove_all(sharedData() / "Trash");
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);
    WENDRO_USBPrinterDNP::registerClass();
    zelo::Settings::standard().setValue(zelo::Value(true), kPrefActuallySendPrintCommand);
    QDesktopServices::setUrlHandler("file", &opened, "open");
    WENDRO_NSObjectOpenSave::setPresenter(presenter);
    presenter->alert = [this](const ui::AlertRequest& a) {
      alerts.push_back(a);
      if (answers.empty()) return 1000;
      int x = answers.front();
      answers.erase(answers.begin());
      return x;
    };
    presenter->panel = [this](const ui::OpenPanelRequest& r) {
      panels.push_back(r);
      return panelAnswer;
    };
  }
  void TearDown() override {
    for (QWidget* w : QApplication::topLevelWidgets()) w->close();
    pump();
    for (QWidget* w : QApplication::topLevelWidgets()) delete w;
    QDesktopServices::unsetUrlHandler("file");
    WENDRO_NSObjectOpenSave::setPresenter(nullptr);
    PrinterFixture::TearDown();
  }

  // Runs the Qt loop and the core's queues until both are quiet.
  static void pump(int rounds = 4) {
    for (int i = 0; i < rounds; ++i) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      dispatch::settle(0.05);
    }
    QCoreApplication::processEvents();
  }
  // Waits (real time, bounded) for a Qt timer of the windows.
  static bool waitFor(const std::function<bool()>& pred, int ms = 3000) {
    for (int t = 0; t < ms && !pred(); t += 10) {
      QTest::qWait(10);
      dispatch::settle(0.01);
    }
    return pred();
  }

  std::map<std::string, std::shared_ptr<emulators::EmulatedDnpPrinter>> devices;  // by serial number
  WENDRO_USBPrinterPtr attachDnp(const std::string& serial, const std::string& model = "DS620") {
    auto d = emulators::EmulatedDnpPrinter::make(model, serial);
    devices[serial] = d;
    auto p = attach(d);
    dispatch::advanceAndSettle(*clock, 0.2);
    return p;
  }

  std::string writeFile(const std::string& rel, const std::string& content = "x") {
    fs::path p = home / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << content;
    return p.string();
  }

  // A job with its files; images are the first files.
  WENDRO_PrintPagePtr job(const std::string& name, const WENDRO_USBPrinterPtr& printer = nullptr, int images = 1) {
    auto page = WENDRO_PrintPage::make();
    std::vector<zelo::Url> files, inputs;
    for (int i = 0; i < images; ++i) {
      auto u = zelo::Url::fileURLWithPath(writeFile("jobs/" + name + "-" + std::to_string(i + 1) + ".jpg"));
      files.push_back(u);
      inputs.push_back(u);
    }
    page->setFileURLs(files);
    page->setInputImages(inputs);
    if (printer) page->setPrinter(printer);
    return page;
  }

  static std::string profile(const std::string& path, cmsHPROFILE p) {
    fs::create_directories(fs::path(path).parent_path());
    cmsSaveProfileToFile(p, path.c_str());
    cmsCloseProfile(p);
    return path;
  }
  // An RGB profile of its own: sRGB primaries with a gamma that no shipped profile has (1.0: grey
  // 128 of sRGB is 55 in it).
  static std::string ownProfile(const std::string& path, double gamma) {
    cmsCIExyY white{0.3127, 0.3290, 1.0};
    cmsCIExyYTRIPLE primaries{{0.64, 0.33, 1.0}, {0.30, 0.60, 1.0}, {0.15, 0.06, 1.0}};
    cmsToneCurve* curve = cmsBuildGamma(nullptr, gamma);
    cmsToneCurve* curves[3] = {curve, curve, curve};
    cmsHPROFILE p = cmsCreateRGBProfile(&white, &primaries, curves);
    cmsFreeToneCurve(curve);
    return profile(path, p);
  }
  // Moves the clock on until the DNP printer has laid down one more sheet; its picture as printed.
  std::shared_ptr<const emu::DnpSheet> nextSheet(const std::string& serial) {
    auto& dnp = devices[serial]->dnp();
    const size_t before = dnp.sheets().size();
    for (int i = 0; i < 400 && dnp.sheets().size() == before; ++i) {
      dispatch::advanceAndSettle(*clock, 0.25);
      QCoreApplication::processEvents();
    }
    return dnp.sheets().size() > before ? dnp.sheets().back() : nullptr;
  }
  // The centre pixel of a sheet as laid down (R, G, B).
  static std::array<int, 3> centre(const emu::DnpSheet& s) {
    zelo::Data rgb = s.rgb();
    const uint8_t* p = rgb.data() + (size_t(s.height / 2) * s.width + s.width / 2) * 3;
    return {p[0], p[1], p[2]};
  }

  std::unique_ptr<ui::MainWindow> mainWindow() {
    ui::MainWindowServices s;
    s.pagesPrinting = [this] { return live.pages; };
    s.pagesObservable = &live;
    s.haldenFolderChanged = [this](const std::string&) { ++haldenChanges; };
    auto w = std::make_unique<ui::MainWindow>(s);
    w->show();
    pump();
    return w;
  }
};

// A file manager on a private session bus, for the reveal.
class FakeFileManager : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
 public:
  QStringList shown;
 public slots:
  void ShowItems(const QStringList& uris, const QString&) { shown << uris; }
};
