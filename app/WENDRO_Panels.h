#pragma once
// Alerts and open panels asked for with an options dictionary, answered in a reply block on the main
// queue: a sheet (window-modal) on the asking object's window when it has one, application-modal
// otherwise. The product shows them as Qt dialogs (app/desktop/QtPanels.cpp); tests install a
// presenter that answers for the operator.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/plist/Value.h"

class QWidget;

namespace WENDRO_NSObjectOpenSave {

// The tag of an alert's first default button; the next ones count up from it.
inline constexpr int64_t NSAlertFirstButtonReturn = 1000;
inline constexpr int64_t NSModalResponseOK = 1;
inline constexpr int64_t NSModalResponseCancel = 0;
enum : int64_t { NSAlertStyleWarning = 0, NSAlertStyleInformational = 1, NSAlertStyleCritical = 2 };

struct AlertContent {
  std::string messageText;
  std::string informativeText;
  int64_t alertStyle = NSAlertStyleWarning;
  std::vector<std::pair<std::string, int64_t>> buttons;  // in the order added; the first is the default
  std::string description() const;
};

struct OpenPanelContent {
  std::optional<std::string> title, message;
  std::optional<std::string> prompt;  // the confirming button's title; the panel's own when none
  bool canChooseFiles = true;
  bool canChooseDirectories = true;
  bool canCreateDirectories = true;
  bool allowsMultipleSelection = false;
  std::optional<bool> canSelectHiddenExtension;
  std::optional<std::vector<std::string>> allowedFileTypes;  // extensions or type identifiers
  std::optional<std::string> directoryPath;
};

// The options as the alert and the panel take them; values of the wrong kind are ignored.
AlertContent alertContentFromOptions(const zelo::Value::Dict& options);
OpenPanelContent openPanelContentFromOptions(const zelo::Value::Dict& options, OpenPanelContent base = {});

using AlertReply = std::function<void(const AlertContent& alert, int64_t response)>;
using OpenPanelReply = std::function<void(int64_t response, const std::vector<std::string>& paths)>;

class Presenter {
 public:
  virtual ~Presenter() = default;
  // On the main queue; window none: application-modal. The reply runs once, on the main queue.
  virtual void showAlert(const AlertContent& alert, QWidget* window, AlertReply reply) = 0;
  virtual void showOpenPanel(const OpenPanelContent& panel, QWidget* window, OpenPanelReply reply) = 0;
};
std::shared_ptr<Presenter> presenter();
void setPresenter(std::shared_ptr<Presenter> p);

// Return at once; the alert or panel is built and shown on the main queue. `window` stands for the
// "window" option and the asking object's window. Without a presenter an alert is written to the log
// and answered with its first button; a panel is answered with Cancel.
void alertPanelWithOptions(const zelo::Value::Dict& options, QWidget* window, AlertReply reply);
void openPanelWithOptions(const zelo::Value::Dict& options, QWidget* window, OpenPanelReply reply);

}  // namespace WENDRO_NSObjectOpenSave
