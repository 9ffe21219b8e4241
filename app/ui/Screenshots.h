#pragma once
// With ZELO_SCREENSHOTS naming a folder, the running application writes a picture of each of its
// windows there (main window, preview, printer window, colour-profile window and its menu,
// preferences, print panel) and quits: the interface can be looked at without a display.
#include <QString>
#include <functional>
#include <optional>

namespace ui {

class MainWindow;

// The folder named by ZELO_SCREENSHOTS, if any.
std::optional<QString> screenshotsFolderFromEnvironment();
// Waits (bounded) until the window shows printers and jobs, then opens and grabs each window in turn;
// done runs after the last picture is written.
void takeScreenshots(MainWindow* w, const QString& folder, std::function<void()> done);

}  // namespace ui
