// Desktop services for the windows. Child processes get argument lists, never a shell line.
#include "app/ui/Desktop.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>
#include <atomic>
#include <filesystem>

#include "platform/base/Format.h"
#include "support/Logger.h"

namespace ui {

namespace {
std::function<int(const AlertRequest&)>& alertAnswerer() {
  static std::function<int(const AlertRequest&)> f;
  return f;
}
std::function<std::optional<QStringList>(const OpenPanelRequest&)>& panelAnswerer() {
  static std::function<std::optional<QStringList>(const OpenPanelRequest&)> f;
  return f;
}
std::atomic<int> beeps{0};
}  // namespace

void setAlertAnswerer(std::function<int(const AlertRequest&)> answerer) { alertAnswerer() = std::move(answerer); }
void setOpenPanelAnswerer(std::function<std::optional<QStringList>(const OpenPanelRequest&)> answerer) {
  panelAnswerer() = std::move(answerer);
}

void showAlert(QWidget* window, const AlertRequest& a, std::function<void(int)> reply) {
  if (auto& answer = alertAnswerer()) {
    int code = answer(a);
    QTimer::singleShot(0, qApp, [reply, code] { reply(code); });
    return;
  }
  auto* box = new QMessageBox(window ? window->window() : nullptr);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setText(a.message);
  box->setInformativeText(a.informative);
  std::vector<QAbstractButton*> buttons;
  for (int i = 0; i < a.buttons.size(); ++i)
    buttons.push_back(box->addButton(a.buttons[i], i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole));
  box->setWindowModality(window ? Qt::WindowModal : Qt::ApplicationModal);
  QObject::connect(box, &QMessageBox::finished, box, [box, buttons, reply](int) {
    int code = 1000 + int(buttons.size());
    for (size_t i = 0; i < buttons.size(); ++i)
      if (box->clickedButton() == buttons[i]) code = 1000 + int(i);
    reply(code);
  });
  box->open();
}

void showOpenPanel(QWidget* window, const OpenPanelRequest& r, std::function<void(int, QStringList)> reply) {
  if (auto& answer = panelAnswerer()) {
    auto chosen = answer(r);
    QTimer::singleShot(0, qApp, [reply, chosen] { chosen ? reply(1, *chosen) : reply(0, {}); });
    return;
  }
  auto* d = new QFileDialog(window ? window->window() : nullptr, r.title, r.directory);
  d->setAttribute(Qt::WA_DeleteOnClose);
  d->setLabelText(QFileDialog::Accept, r.prompt.isEmpty() ? QString("Open") : r.prompt);
  if (r.canChooseDirectories && !r.canChooseFiles) d->setFileMode(QFileDialog::Directory);
  else d->setFileMode(r.allowsMultipleSelection ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
  if (!r.allowedExtensions.isEmpty()) {
    QStringList globs;
    for (auto& e : r.allowedExtensions) globs << "*." + e;
    d->setNameFilter(r.message + " (" + globs.join(' ') + ")");
  }
  d->setWindowModality(window ? Qt::WindowModal : Qt::ApplicationModal);
  QObject::connect(d, &QFileDialog::finished, d, [d, reply](int result) {
    result == QDialog::Accepted ? reply(1, d->selectedFiles()) : reply(0, {});
  });
  d->open();
}

void beep() {
  ++beeps;
  QApplication::beep();
}
int beepCount() { return beeps.load(); }

std::map<std::string, std::string> moveToTrash(const std::vector<std::string>& paths) {
  std::map<std::string, std::string> moved;
  for (const auto& p : paths) {
    QString inTrash;
    if (QFile::moveToTrash(QString::fromStdString(p), &inTrash)) moved[p] = inTrash.toStdString();
  }
  return moved;
}

bool restoreFromTrash(const std::string& trashedPath, const std::string& originalPath) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (fs::exists(fs::symlink_status(originalPath, ec))) return false;  // never over a file that took its place
  fs::rename(trashedPath, originalPath, ec);
  if (ec) return false;
  // The trash keeps "<trash>/files/<name>" and "<trash>/info/<name>.trashinfo".
  fs::path item(trashedPath);
  fs::path info = item.parent_path().parent_path() / "info" / (item.filename().string() + ".trashinfo");
  fs::remove(info, ec);
  return true;
}

void revealInFileManager(const std::vector<std::string>& paths) { revealInFileManager(paths, QDBusConnection::sessionBus()); }

void revealInFileManager(const std::vector<std::string>& paths, QDBusConnection bus) {
  if (paths.empty()) return;
  std::string folder = QFileInfo(QString::fromStdString(paths.front())).absolutePath().toStdString();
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
    watch->deleteLater();
  });
}

void openWithDesktop(const std::string& path) {
  QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(path)));
}

bool composeEmail(const QString& subject, const QString& body, const std::vector<std::string>& attachments) {
  QStringList args{"--utf8", "--subject", subject, "--body", body};
  for (auto& a : attachments) args << "--attach" << QString::fromStdString(a);
  QString program = QStandardPaths::findExecutable("xdg-email");
  if (program.isEmpty() || !QProcess::startDetached(program, args)) {
    Logger::setError("xdg-email could not be started; install xdg-utils to send the logs by e-mail");
    return false;
  }
  return true;
}

QString downloadsFolder() { return QStandardPaths::writableLocation(QStandardPaths::DownloadLocation); }
QString desktopFolder() { return QStandardPaths::writableLocation(QStandardPaths::DesktopLocation); }

bool commandAndOptionHeld(Qt::KeyboardModifiers m) { return (m & Qt::ControlModifier) && (m & Qt::AltModifier); }
bool commandHeld(Qt::KeyboardModifiers m) { return bool(m & Qt::ControlModifier); }
Qt::KeyboardModifiers currentModifiers() { return QGuiApplication::keyboardModifiers(); }

}  // namespace ui
