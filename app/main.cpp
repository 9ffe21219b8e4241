// zelo-halden: the print server. Qt's event loop runs the main queue; the controller does the rest.
#include <unistd.h>

#include <QApplication>
#include <cstdio>
#include <string>
#include <vector>

#include "app/AppDelegate.h"
#include "app/ZELO_Families.h"
#include "app/ZELO_FolderSet.h"
#include "app/ZELO_Signals.h"
#include "app/desktop/LogindSleep.h"
#include "app/desktop/QtDesktop.h"
#include "app/desktop/QtMainQueue.h"
#include "app/desktop/QtPanels.h"
#include "app/ui/ApplicationWindows.h"
#include "emulators/EmulatedPrinter.h"
#include "support/Logger.h"

#if defined(__SANITIZE_ADDRESS__)
// Qt's font set-up keeps a fontconfig allocation for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig\n"; }
#endif

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("zelo-halden");
  QApplication::setQuitOnLastWindowClosed(false);  // the controller decides, asking first
  std::vector<std::string> arguments;
  for (const QString& a : QApplication::arguments().mid(1)) arguments.push_back(a.toStdString());

  zelo_qt::installMainQueueInEventLoop();
  zelo_qt::installPresenters();
  ZELO_FolderSetServices::shared().beep = [] { QApplication::beep(); };
  // Emulated printers replace the USB bus when asked for; nothing is looked for before the launch.
  emulators::installFromEnvironment();
  ZELO_Families::registerPrinterFamilies();

  auto delegate = AppDelegate::make(zelo_qt::makeDesktop());
  ZELO_Signals::installTerminationRequests([](int) {
    if (auto d = AppDelegate::shared()) d->handleQuitEvent();
  });
  zelo_qt::installLogindPowerSource();
  ui::installMainWindow(delegate);
  delegate->launch(AppDelegate::parseArguments(arguments));
  int status = app.exec();
  delegate->applicationWillTerminate();
  // The queues' worker threads run until the process ends; tearing down static objects under them is
  // what could fail now, after everything has been filed and logged.
  Logger::flush();
  std::fflush(nullptr);
  // The log capture copies what reached the standard error stream on a thread of its own.
  usleep(200 * 1000);
  _exit(status);
}
