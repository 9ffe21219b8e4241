#pragma once
// What the printing core asks of the application: its answer to a change of a printer's readiness, and
// the settings it registers. The application installs its delegate at start-up; tests install their own.
#include <memory>

class WENDRO_USBPrinter;

class WENDRO_ApplicationDelegate {
 public:
  virtual ~WENDRO_ApplicationDelegate() = default;
  // A printer's readiness, media or the printer set changed: offer the waiting pages again. Collapsed
  // per burst by the application; the argument is not used.
  virtual void printerConfigurationUpdated(const std::shared_ptr<WENDRO_USBPrinter>& printer) = 0;
};

// The delegate of the running application; nothing until one is installed.
std::shared_ptr<WENDRO_ApplicationDelegate> WENDRO_applicationDelegate();
void WENDRO_setApplicationDelegate(std::shared_ptr<WENDRO_ApplicationDelegate> delegate);

// Settings the printing core reads (registered by the application with their defaults).
inline constexpr const char* kAllPrintersSuspended = "allPrintersSuspended";
inline constexpr const char* kMapLabelToSerialNumber = "mapLabelToSerialNumber";
inline constexpr const char* kPrefUseDestinationLabel = "prefUseDestinationLabel";
inline constexpr const char* kPrefActuallySendPrintCommand = "prefActuallySendPrintCommand";
inline constexpr const char* kStressTestHotPlug = "stressTestHotPlug";
inline constexpr const char* kThumbnailSizeCustom = "thumbnailSizeCustom";
