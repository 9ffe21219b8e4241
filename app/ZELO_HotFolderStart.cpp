// The hot folders' hand-over to the controller. It must never hold the controller alive: every
// service looks it up through a weak reference and does nothing once it is gone.
#include "app/ZELO_HotFolderStart.h"

#include "app/AppDelegate.h"
#include "app/WENDRO_Panels.h"
#include "app/ZELO_HotFolderPath.h"

void ZELO_startHotFolders(const std::shared_ptr<AppDelegate>& app) {
  std::weak_ptr<AppDelegate> weak = app;
  auto& services = ZELO_FolderSetServices::shared();
  services.openPackage = [weak](const zelo::Url& package) {
    auto self = weak.lock();
    return self && self->applicationOpenFileURL(package);
  };
  services.jobsFolder = [weak]() -> std::optional<zelo::Url> {
    auto self = weak.lock();
    if (!self) return std::nullopt;
    return self->fileURLForKey(ZELO_defaultsKey_FolderJobsToBePrinted);
  };
  services.openPanel = [weak](const zelo::Value::Dict& options, WENDRO_NSObjectOpenSave::OpenPanelReply reply) {
    auto self = weak.lock();
    WENDRO_NSObjectOpenSave::openPanelWithOptions(options, self ? self->window() : nullptr, std::move(reply));
  };
  services.openPanelOnWindow = [](const zelo::Value::Dict& options, QWidget* window,
                                  WENDRO_NSObjectOpenSave::OpenPanelReply reply) {
    WENDRO_NSObjectOpenSave::openPanelWithOptions(options, window, std::move(reply));
  };
  services.notify = [weak](const std::string& title, const std::string& text, const std::string& path) {
    auto self = weak.lock();
    if (!self) return;
    // A click shows the item where it lies.
    self->desktop().deliverNotification({title, text}, [weak, path] {
      if (auto app = weak.lock()) app->desktop().openURL(path);
    });
  };
  services.reveal = [weak](const std::string& path) {
    if (auto self = weak.lock()) self->desktop().openURL(path);
  };
  ZELO_HotFolderPath::defaultFolder();
}

void ZELO_stopHotFolders() { ZELO_FolderSetKind::saveAllPendingFolderSets(); }
