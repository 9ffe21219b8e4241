// Pictures of every window, for looking at the interface without a display. Opens the windows the
// operator would open; changes no setting and prints nothing (the print panel is cancelled).
#include "app/ui/Screenshots.h"

#include <QDir>
#include <QPixmap>
#include <QTimer>
#include <cstdlib>
#include <memory>

#include "app/ui/MainWindow.h"
#include "app/ui/PreferencesWindow.h"
#include "app/ui/PreviewPanel.h"
#include "app/ui/PrintPanel.h"
#include "app/ui/PrinterWindow.h"
#include "platform/base/Format.h"
#include "support/Logger.h"

namespace ui {

std::optional<QString> screenshotsFolderFromEnvironment() {
  const char* d = std::getenv("ZELO_SCREENSHOTS");
  if (!d || !*d) return std::nullopt;
  return QString::fromLocal8Bit(d);
}

namespace {

struct Run {
  QPointer<MainWindow> w;
  QString folder;
  std::function<void()> done;
  std::vector<std::function<void(Run&)>> steps;
  size_t next = 0;
  int waited = 0;
  int delay = 400;  // before the next step
};

void save(QWidget* widget, const QString& folder, const char* name) {
  if (!widget) return;
  QString path = QDir(folder).filePath(QString(name) + ".png");
  bool ok = widget->grab().save(path);
  Logger::setError(zelo::Format("screenshot %@: %@", path.toStdString(), ok ? "written" : "FAILED"));
}

void step(std::shared_ptr<Run> r) {
  if (!r->w || r->next >= r->steps.size()) {
    if (r->done) r->done();
    return;
  }
  r->delay = 400;
  r->steps[r->next++](*r);
  // Each window gets time to lay itself out and draw before the next step grabs it.
  QTimer::singleShot(r->delay, [r] { step(r); });
}

// Opens the print panel on a test page of the printer with the first job's image.
bool testPage(Run& r, const WENDRO_USBPrinterPtr& printer) {
  WENDRO_PrintPagePtr job = r.w->pageModel()->pageAt(0);
  if (!job) return false;
  auto page = WENDRO_PrintPage::makeNamed(printer->classForPrintPage());
  if (!page) return false;
  printer->configurePrintPage(page);
  page->setPrinter(printer);
  page->setInputImages(job->inputImages());
  return PrintPanel::initWithPrintPage(page) != nullptr;
}

}  // namespace

void takeScreenshots(MainWindow* w, const QString& folder, std::function<void()> done) {
  QDir().mkpath(folder);
  auto r = std::make_shared<Run>();
  r->w = w;
  r->folder = folder;
  r->done = std::move(done);
  r->steps = {
      [](Run& r) { save(r.w, r.folder, "main-window"); },
      [](Run& r) {
        QTableView* t = r.w->controllerPagesWaiting()->rowCount() > 0 ? r.w->tableViewWaiting() : r.w->tableViewPrinting();
        t->selectRow(0);
        r.w->showQuickLookPreviewPanel(t);
      },
      [](Run& r) {
        save(r.w->previewPanel(), r.folder, "preview");
        r.w->previewPanel()->hide();
        if (auto p = r.w->arrayControllerPrinters()->printerAt(0)) r.w->openPrinterInfoWindow(p);
      },
      [](Run& r) {
        auto& c = PrinterWindowController::controllers();
        if (c.empty() || !c.begin()->second) return;
        save(c.begin()->second, r.folder, "printer-window");
        c.begin()->second->ibColorManagementButton();
      },
      [](Run& r) {
        auto& c = PrinterWindowController::controllers();
        if (c.empty() || !c.begin()->second) return;
        auto* cs = c.begin()->second->fColorsyncWindowController();
        if (!cs) return;
        save(cs, r.folder, "colour-profile-window");
        cs->menuNeedsUpdate(cs->profileMenu());
        cs->profileMenu()->popup(cs->mapToGlobal(QPoint(20, 60)));
      },
      [](Run& r) {
        auto& c = PrinterWindowController::controllers();
        if (c.empty() || !c.begin()->second) return;
        auto* cs = c.begin()->second->fColorsyncWindowController();
        if (!cs) return;
        save(cs->profileMenu(), r.folder, "colour-profile-menu");
        cs->profileMenu()->hide();
        cs->ibCloseButton();
        c.begin()->second->ibCloseWindow();
      },
      [](Run& r) { r.w->ibOpenPrefPanel(); },
      [](Run& r) {
        save(r.w->fPrefWindowController(), r.folder, "preferences");
        r.w->fPrefWindowController()->ibCloseWindow();
        // A test page of the first printer with the first job's image, as the printer window's test print makes it.
        auto printer = r.w->arrayControllerPrinters()->printerAt(0);
        if (printer && testPage(r, printer)) r.delay = 1000;  // its opening animation; the picture is drawn meanwhile
      },
      [](Run& r) {
        for (PrintPanel* p : PrintPanel::livePanels()) {
          save(p->printPanel(), r.folder, "print-panel");
          p->cancelPrint();
        }
        // The same for a Mitsubishi printer, whose page draws its picture in 16 bits.
        for (int i = 0; i < r.w->arrayControllerPrinters()->rowCount(); ++i) {
          auto printer = r.w->arrayControllerPrinters()->printerAt(i);
          if (printer && printer->classForPrintPage() == "WENDRO_PrintPageMitsu1" && testPage(r, printer)) {
            r.delay = 1000;
            break;
          }
        }
      },
      [](Run& r) {
        for (PrintPanel* p : PrintPanel::livePanels()) {
          save(p->printPanel(), r.folder, "print-panel-mitsubishi");
          p->cancelPrint();
        }
      },
  };
  // Start once printers are shown and a job prints, or after thirty seconds whatever the panes hold.
  auto* poll = new QTimer(w);
  poll->setInterval(200);
  QObject::connect(poll, &QTimer::timeout, poll, [r, poll] {
    bool printing = false;
    if (r->w)
      for (auto& page : r->w->controllerPagesPrinting()->arrangedPages()) printing |= page->status() == "Printing";
    bool ready = r->w && r->w->arrayControllerPrinters()->rowCount() > 0 && printing;
    if (!ready && ++r->waited <= 150) return;
    poll->stop();
    poll->deleteLater();
    QTimer::singleShot(1000, [r] { step(r); });  // the panes settle at their heights
  });
  poll->start();
}

}  // namespace ui
