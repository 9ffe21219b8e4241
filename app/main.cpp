// zelo-halden: the print server. Qt's event loop runs the main queue; the controller does the rest.
#include <malloc.h>
#include <unistd.h>

#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <optional>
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
#include "app/desktop/TestCrash.h"
#include "app/ui/ApplicationWindows.h"
#include "core/WENDRO_USBPrinter.h"
#include "emulators/EmulatedPrinter.h"
#include "platform/base/Format.h"
#include "support/Logger.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
// Qt's font set-up keeps a fontconfig allocation for the life of the process, and libdbus its read
// buffer on Qt's bus thread, which runs until the process ends. Qt 6.8 keeps each thread's FreeType data
// in a thread storage that it destroys before the main thread's.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig\nleak:libdbus-1\n"
#if QT_VERSION >= QT_VERSION_CHECK(6, 8, 0)
         "leak:libQt6Gui.so\n"
#endif
      ;
}
#endif

namespace {
bool set(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

// With no display to connect to, the program runs without windows (Qt's offscreen platform) rather
// than abort, and keeps printing. A platform the user named is used as it stands. Answers the reason
// it would give for running without windows, or nothing when the user chose the platform.
std::optional<std::string> choosePlatform() {
  if (set("QT_QPA_PLATFORM")) return std::nullopt;
  if (!set("DISPLAY") && !set("WAYLAND_DISPLAY")) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    return std::string("there is no display (DISPLAY and WAYLAND_DISPLAY are unset)");
  }
  // Qt tries the platforms in turn: the display's own, then offscreen when it refuses the connection.
  const bool x = set("DISPLAY");
  setenv("QT_QPA_PLATFORM", x ? "xcb;offscreen" : "wayland;offscreen", 1);
  return zelo::Format("the display %@ refused the connection", std::getenv(x ? "DISPLAY" : "WAYLAND_DISPLAY"));
}
QtMessageHandler gQtHandler = nullptr;

// The queues' worker threads run until the process ends; tearing down static objects under them is
// what could fail, so the process ends without it, once its lines are written (and, with flush,
// passed on by the log capture). checkLeaks: the sanitizer's leak check first, which _exit skips (a
// leak ends the process with the checker's status).
[[noreturn]] void endWithoutTeardown(int status, bool checkLeaks) {
  std::fflush(nullptr);
  Logger::flushAtEnd();
#if defined(__SANITIZE_ADDRESS__)
  if (checkLeaks) __lsan_do_leak_check();
#else
  (void)checkLeaks;
#endif
  _exit(status);
}

// The offscreen platform says of each window call it cannot do that it cannot ("This plugin does not
// support raise()"), and Qt says that a session without XDG_RUNTIME_DIR (a machine without a desktop)
// has none: nothing anybody could act on, so they go to the debug level; the rest is logged as Qt says it.
// Qt ends the process with exit(1) once it says that its X11 connection broke (the X server died, the
// session ended); the program ends so itself, with status 1, so that a relaunch unit starts it again.
void qtMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  const bool noticeOnly = (type == QtWarningMsg && text.startsWith("This plugin does not support")) ||
                          text.startsWith("QStandardPaths: XDG_RUNTIME_DIR not set");
  if (noticeOnly || type == QtDebugMsg) {
    Logger::setDebug(text.toStdString());
    return;
  }
  if (type == QtFatalMsg) {
    // Qt aborts once this returns: the lines held for the log file, its reasons among them, go first.
    Logger::releaseHeldLines();
    Logger::flush();
    if (gQtHandler) gQtHandler(type, context, text);
  } else {
    // In the log's own form, into its file.
    Logger::setError(text.toStdString());
  }
  if (text.startsWith("The X11 connection broke")) {
    Logger::setError("The connection to the display broke: the program ends");
    endWithoutTeardown(1, false);
  }
}
}  // namespace

int main(int argc, char** argv) {
  // The log capture is this program started again; it goes no further.
  Logger::runCaptureIfAsked(argc, argv);
  // Answered before anything is set up, so that asking makes no file and starts nothing.
  {
    std::vector<std::string> raw(argv + 1, argv + argc);
    auto asked = AppDelegate::parseArguments(raw);
    if (asked.help || asked.version) {
      std::fputs((asked.help ? AppDelegate::usageText() : AppDelegate::versionText()).c_str(), stdout);
      return std::fflush(stdout) == 0 ? 0 : 1;
    }
  }
  // Pages pass through buffers of megabytes on many threads. glibc raises its mmap threshold to the
  // largest block freed, after which such buffers come from the threads' arenas, which keep them when
  // freed: the process grew by hundreds of megabytes. A fixed threshold hands each one back; at 4 MiB
  // the smaller buffers are reused, for less processor time and the same memory (bench_malloc).
  mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
  // What is said before the log file opens (the buses, the toolkit) follows its banner there.
  Logger::holdLinesUntilLogFile();
  gQtHandler = qInstallMessageHandler(qtMessage);
  const std::optional<std::string> headlessWhy = choosePlatform();
  QApplication app(argc, argv);
  // Programs this one starts (the file manager, the mail composer) choose their own platform.
  if (headlessWhy) unsetenv("QT_QPA_PLATFORM");
  const QString platform = QGuiApplication::platformName();
  const bool withoutWindows = platform == "offscreen" || platform == "minimal";
  QApplication::setApplicationName("zelo-halden");
  QApplication::setQuitOnLastWindowClosed(false);  // the controller decides, asking first
  std::vector<std::string> arguments;
  for (const QString& a : QApplication::arguments().mid(1)) arguments.push_back(a.toStdString());

  zelo_qt::installMainQueueInEventLoop();
  // Nobody sees an alert drawn offscreen: without presenters each alert is logged and answered by its
  // default button, and a quit while a page prints waits for the page instead of asking.
  if (!withoutWindows) zelo_qt::installPresenters();
  ZELO_FolderSetServices::shared().beep = [] { QApplication::beep(); };
  // Emulated printers replace the USB bus when asked for; nothing is looked for before the launch.
  emulators::installFromEnvironment();
  ZELO_Families::registerPrinterFamilies();
  // The window's printer table (and a quit) asks for the printers: discovery, which claims each one,
  // waits until the single-instance rule has settled that this copy stays.
  WENDRO_USBPrinter::holdDiscoveryUntilStarted();

  auto delegate = AppDelegate::make(zelo_qt::makeDesktop());
  ZELO_Signals::installTerminationRequests([](int sig) {
    if (auto d = AppDelegate::shared()) d->handleTerminationSignal(sig);
  });
  zelo_qt::installLogindPowerSource();
  ui::installMainWindow(delegate);
  auto options = AppDelegate::parseArguments(arguments);
  if (withoutWindows)
    options.withoutWindows = headlessWhy ? *headlessWhy
                                         : zelo::Format("QT_QPA_PLATFORM is %@", platform.toStdString());
  delegate->launch(options);
  ZELO_TestCrash::scheduleIfAsked();
  int status = app.exec();
  delegate->applicationWillTerminate();
  endWithoutTeardown(status, true);
}
