#pragma once
// The Qt face of the alerts and open panels, and of the DNP driver's alerts.
#include <memory>

#include "app/WENDRO_Panels.h"

class QMessageBox;

namespace zelo_qt {

// Builds the message box of an alert: one push button per entry, in order, the first the default.
// Each button carries its tag in the property "zeloTag".
QMessageBox* makeMessageBox(const WENDRO_NSObjectOpenSave::AlertContent& alert, QWidget* window);

std::shared_ptr<WENDRO_NSObjectOpenSave::Presenter> makePanelPresenter();
// Installs the panel presenter and the DNP driver's alert presenter.
void installPresenters();

}  // namespace zelo_qt
