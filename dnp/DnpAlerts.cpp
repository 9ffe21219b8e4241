/*
 * Builds the driver's alerts and shows them on the main queue, through one mutex-guarded presenter
 * slot that can be replaced at any time.
 */
#include "dnp/DnpAlerts.h"

#include <mutex>

#include "platform/base/Format.h"
#include "support/Logger.h"
#include "support/WENDRO_Dispatch.h"

namespace {

std::mutex gMutex;
std::shared_ptr<WENDRO_DNPAlertPresenter> gPresenter;

}  // namespace

std::shared_ptr<WENDRO_DNPAlertPresenter> WENDRO_dnpAlertPresenter() {
  std::lock_guard g(gMutex);
  return gPresenter;
}

void WENDRO_setDNPAlertPresenter(std::shared_ptr<WENDRO_DNPAlertPresenter> presenter) {
  std::lock_guard g(gMutex);
  gPresenter = std::move(presenter);
}

WENDRO_DNPAlert dnp_powerCycleAlert(std::optional<std::string> iconPath) {
  return {kDnpPowerCycleAlertText, "", std::move(iconPath), {}};
}

WENDRO_DNPAlert dnp_printerBusyAlert(std::optional<std::string> iconPath) {
  return {kDnpPrinterBusyAlertText, "", std::move(iconPath), {}};
}

void dnp_showAlert(WENDRO_DNPAlert alert) {
  WENDRO_Dispatch::performAsyncOnMainQueue([alert = std::move(alert)] {
    // Looked up only when the block runs, so a presenter installed after the call still counts;
    // the local pointer keeps it alive without holding the lock during the modal run.
    if (auto presenter = WENDRO_dnpAlertPresenter()) presenter->runModal(alert);
    else Logger::setError(zelo::Format("ALERT: %@", alert.messageText));
  });
}
