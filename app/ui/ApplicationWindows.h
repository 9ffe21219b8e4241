#pragma once
// The main window of the running application, made once at start-up for its controller.
#include <memory>

class AppDelegate;

namespace ui {

class MainWindow;

// Makes and shows the main window, fed by the controller's live pages; with ZELO_SCREENSHOTS set it
// then writes a picture of every window there and ends the application.
MainWindow* installMainWindow(const std::shared_ptr<AppDelegate>& delegate);

}  // namespace ui
