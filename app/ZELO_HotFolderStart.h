#pragma once
// Where the hot folders meet the application: the package hand-over goes to the controller's own open
// request (Linux has no open-document service that would hand it back), the sets' panels and reveals
// to the controller's desktop. Called once launching has finished; never before the controller exists.
#include <memory>

class AppDelegate;

// Installs the folder sets' services for the controller and asks for the default hot-folder set,
// which loads the sets and starts the watch of every enabled one.
void ZELO_startHotFolders(const std::shared_ptr<AppDelegate>& app);
// Writes a save of the sets that is still pending; at quit.
void ZELO_stopHotFolders();
