#pragma once
// The alerts the DNP driver puts before the operator. The application shows them through the presenter
// it installs (modal, on the main queue); without one they are written to the log, so that an
// unattended server still records what the operator was to do.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

inline constexpr const char* kDnpPowerCycleAlertText =
    "Please power-cycle the selected printer now to complete the process!";
inline constexpr const char* kDnpPrinterBusyAlertText = "The Selected Printer is Unavailable. (Busy)";

// The tag of an alert's first button, its default.
inline constexpr std::int64_t kDnpAlertFirstButtonReturn = 1000;

struct WENDRO_DNPAlert {
  std::string messageText;  // English; the presenter localises it with the text as key
  std::string informativeText;
  std::optional<std::string> iconPath;   // the printer's picture
  std::vector<std::string> buttonTitles;  // none: the platform's single default button
  bool operator==(const WENDRO_DNPAlert&) const = default;
};

class WENDRO_DNPAlertPresenter {
 public:
  virtual ~WENDRO_DNPAlertPresenter() = default;
  // Runs the alert modally on the main queue and answers the tag of the button pressed (1000 for the
  // first, 1001 for the second, ...).
  virtual std::int64_t runModal(const WENDRO_DNPAlert& alert) = 0;
};

std::shared_ptr<WENDRO_DNPAlertPresenter> WENDRO_dnpAlertPresenter();
void WENDRO_setDNPAlertPresenter(std::shared_ptr<WENDRO_DNPAlertPresenter> presenter);

WENDRO_DNPAlert dnp_powerCycleAlert(std::optional<std::string> iconPath);
WENDRO_DNPAlert dnp_printerBusyAlert(std::optional<std::string> iconPath);

// Hands the alert to the presenter asynchronously on the main queue and returns at once; the button
// pressed is not looked at.
void dnp_showAlert(WENDRO_DNPAlert alert);
