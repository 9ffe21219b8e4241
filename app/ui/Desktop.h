#pragma once
// The desktop services the windows use, on a stock Linux desktop: alerts and open panels hung on a
// window (through the application's alert and panel helpers, whose presenter tests replace), the
// freedesktop trash (with the way back), reveal in the file manager over D-Bus, the log e-mail through
// xdg-email.
#include <QString>
#include <QStringList>
#include <QDBusConnection>
#include <QGuiApplication>
#include <QWidget>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/Url.h"

namespace ui {

struct AlertRequest {
  QString message, informative;
  QStringList buttons;  // the first answers 1000, the next 1001, ...
};
// Shows the alert as a sheet on window (application-modal without one); reply gets the answer.
void showAlert(QWidget* window, const AlertRequest& a, std::function<void(int)> reply);

struct OpenPanelRequest {
  QString title, message;
  QString prompt;  // the confirming button's title; empty: the panel's own
  bool canChooseFiles = true, canChooseDirectories = false, allowsMultipleSelection = false;
  QStringList allowedExtensions;  // empty: any
  QString directory;
};
// reply(1, paths) on OK, reply(0, {}) on cancel.
void showOpenPanel(QWidget* window, const OpenPanelRequest& r, std::function<void(int, QStringList)> reply);

void beep();
// Counts beeps, for tests.
int beepCount();

// The freedesktop trash. Moves each file and gives, for those moved, their place in the trash.
std::map<std::string, std::string> moveToTrash(const std::vector<std::string>& paths);
// Moves a trashed item back to where it came from and drops its ".trashinfo"; false when it cannot.
bool restoreFromTrash(const std::string& trashedPath, const std::string& originalPath);

// The file manager shows the items selected (FileManager1.ShowItems on the session bus); without
// one, the folder of the first item is opened.
void revealInFileManager(const std::vector<std::string>& paths);
void revealInFileManager(const std::vector<std::string>& paths, QDBusConnection bus);
// Opens a folder or file with the desktop's application for it.
void openWithDesktop(const std::string& path);

// xdg-email with the subject and the files attached, no recipient; run from PATH with an argument list.
bool composeEmail(const QString& subject, const QString& body, const std::vector<std::string>& attachments);

// Folders of the user's desktop (QStandardPaths); "" when unknown.
QString downloadsFolder();
QString desktopFolder();

// Whether Ctrl (the platform's Command) and Alt (its Option) are both among the modifiers of the
// event being handled.
bool commandAndOptionHeld(Qt::KeyboardModifiers m);
bool commandHeld(Qt::KeyboardModifiers m);
Qt::KeyboardModifiers currentModifiers();

}  // namespace ui
