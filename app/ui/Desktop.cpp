// Desktop services for the windows. Child processes get argument lists, never a shell line.
#include "app/ui/Desktop.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>
#include <atomic>
#include <filesystem>

#include "app/WENDRO_Panels.h"
#include "app/ZELO_Trash.h"
#include "platform/base/Format.h"
#include "support/Logger.h"

namespace ui {

namespace {
// Counts only the beeps made through beep() below, not direct calls to QApplication::beep; atomic,
// so any thread may read it.
std::atomic<int> beeps{0};
}  // namespace

void showAlert(QWidget* window, const AlertRequest& a, std::function<void(int)> reply) {
  zelo::Value::Array titles;
  for (auto& b : a.buttons) titles.push_back(zelo::Value(b.toStdString()));
  zelo::Value::Dict options{{"messageText", zelo::Value(a.message.toStdString())},
                            {"informativeText", zelo::Value(a.informative.toStdString())},
                            {"buttonTitles", zelo::Value(titles)}};
  // The reply is copied into the callback, so it stays valid after this function returns and the
  // caller's own copy is gone.
  WENDRO_NSObjectOpenSave::alertPanelWithOptions(options, window,
                                                 [reply](const WENDRO_NSObjectOpenSave::AlertContent&, int64_t r) { reply(int(r)); });
}

void showOpenPanel(QWidget* window, const OpenPanelRequest& r, std::function<void(int, QStringList)> reply) {
  zelo::Value::Array types;
  for (auto& e : r.allowedExtensions) types.push_back(zelo::Value(e.toStdString()));
  // Creating folders is offered just where folders can be chosen.
  zelo::Value::Dict options{{"title", zelo::Value(r.title.toStdString())},
                            {"message", zelo::Value(r.message.toStdString())},
                            {"canSelectHiddenExtension", zelo::Value(true)},
                            {"canChooseFiles", zelo::Value(r.canChooseFiles)},
                            {"canChooseDirectories", zelo::Value(r.canChooseDirectories)},
                            {"canCreateDirectories", zelo::Value(r.canChooseDirectories)},
                            {"allowsMultipleSelection", zelo::Value(r.allowsMultipleSelection)}};
  // These last three keys are set only when the request gives a value; an empty list of extensions
  // is left out rather than passed as a list that allows no type.
  if (!types.empty()) options["allowedFileTypes"] = zelo::Value(types);
  if (!r.prompt.isEmpty()) options["prompt"] = zelo::Value(r.prompt.toStdString());
  if (!r.directory.isEmpty())
    options["directoryURL"] = zelo::Value(zelo::Url::fileURLWithPath(r.directory.toStdString(), true).absoluteString());
  WENDRO_NSObjectOpenSave::openPanelWithOptions(options, window, [reply](int64_t response, const std::vector<std::string>& paths) {
    QStringList chosen;
    for (auto& p : paths) chosen << QString::fromStdString(p);
    // Callers see 1 for OK and 0 for every other response, so they need not know the panel's own
    // codes.
    reply(response == WENDRO_NSObjectOpenSave::NSModalResponseOK ? 1 : 0, chosen);
  });
}

void beep() {
  ++beeps;
  QApplication::beep();
}
int beepCount() { return beeps.load(); }

// One failure does not stop the rest. The answer maps each original path to its place in the
// trash, the pair restoreFromTrash needs, and a path that failed is logged and missing: of two
// paths with one refused, the map holds one entry.
std::map<std::string, std::string> moveToTrash(const std::vector<std::string>& paths) {
  std::map<std::string, std::string> moved;
  for (const auto& p : paths) {
    std::string why;
    if (auto inTrash = ZELO_Trash::moveToTrash(p, &why)) moved[p] = *inTrash;
    else Logger::setError(why);
  }
  return moved;
}

bool restoreFromTrash(const std::string& trashedPath, const std::string& originalPath) {
  std::string why;
  if (ZELO_Trash::restoreFromTrash(trashedPath, originalPath, &why)) return true;
  Logger::setError(why);
  return false;
}

void revealInFileManager(const std::vector<std::string>& paths) { revealInFileManager(paths, QDBusConnection::sessionBus()); }

void revealInFileManager(const std::vector<std::string>& paths, QDBusConnection bus) {
  if (paths.empty()) return;
  // The fallback opens just one folder, that of the first path, even when the paths lie in
  // several.
  std::string folder = QFileInfo(QString::fromStdString(paths.front())).absolutePath().toStdString();
  // The order of the tests matters: without a connection there is no interface to ask. The
  // question is whether some process owns the name now, so a file manager that is not running
  // counts as none.
  if (!bus.isConnected() || !bus.interface() || !bus.interface()->isServiceRegistered("org.freedesktop.FileManager1").value()) {
    openWithDesktop(folder);
    return;
  }
  QStringList uris;
  for (auto& p : paths) uris << QUrl::fromLocalFile(QString::fromStdString(p)).toString();
  QDBusMessage m = QDBusMessage::createMethodCall("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                  "org.freedesktop.FileManager1", "ShowItems");
  m << uris << QString();
  // A file manager that refuses or does not answer counts as none.
  auto* watch = new QDBusPendingCallWatcher(bus.asyncCall(m, 5000), qApp);
  QObject::connect(watch, &QDBusPendingCallWatcher::finished, watch, [watch, folder] {
    if (watch->isError()) openWithDesktop(folder);
    // deleteLater rather than delete, because the watcher is still emitting the signal that runs
    // this code.
    watch->deleteLater();
  });
}

void openWithDesktop(const std::string& path) {
  // fromLocalFile keeps characters such as "#" and "?" as part of the file name; parsed as a URL,
  // "/logs/a#1" would lose its end to a fragment.
  QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(path)));
}

// True means that xdg-email was started, not that a message was composed or sent. Subject, body
// and paths each travel as one argument, so quotes, spaces and line breaks in them need no
// escaping.
bool composeEmail(const QString& subject, const QString& body, const std::vector<std::string>& attachments) {
  QStringList args{"--utf8", "--subject", subject, "--body", body};
  for (auto& a : attachments) args << "--attach" << QString::fromStdString(a);
  QString program = QStandardPaths::findExecutable("xdg-email");
  // Started detached, so the helper lives on when this program ends; its exit status is not seen
  // here.
  if (program.isEmpty() || !QProcess::startDetached(program, args)) {
    Logger::setError("xdg-email could not be started; install xdg-utils to send the logs by e-mail");
    return false;
  }
  return true;
}

// Qt answers with the configured place, which need not exist yet, and with an empty string when it
// can determine none.
QString downloadsFolder() { return QStandardPaths::writableLocation(QStandardPaths::DownloadLocation); }
QString desktopFolder() { return QStandardPaths::writableLocation(QStandardPaths::DesktopLocation); }

// Command stands for Control here and Option for Alt. Further keys do not matter:
// Control+Alt+Shift passes both tests, Control alone only the second.
bool commandAndOptionHeld(Qt::KeyboardModifiers m) { return (m & Qt::ControlModifier) && (m & Qt::AltModifier); }
bool commandHeld(Qt::KeyboardModifiers m) { return bool(m & Qt::ControlModifier); }
// Qt's state as of the last events it handled, which can lag behind the keys physically held.
Qt::KeyboardModifiers currentModifiers() { return QGuiApplication::keyboardModifiers(); }

}  // namespace ui
