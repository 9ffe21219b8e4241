#pragma once
// What the printing core asks of the application: its answer to a change of a printer's readiness, and
// the settings it registers. The application installs its delegate at start-up; tests install their own.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class WENDRO_USBPrinter;
class WENDRO_PrintPage;

// What a driver tells of a page immediately before the command that makes the printer print it (DNP
// START, the last transfer of a Mitsubishi job's data): enough to tell afterwards, from the printer's
// own count, whether that start printed.
struct WENDRO_PageStart {
  std::shared_ptr<WENDRO_PrintPage> page;
  std::string printerSerialNumber;
  std::string printerModel;  // makeAndModel
  // The printer's count of prints left before this start; none where it reports none.
  std::optional<int64_t> printsLeft;
  // Sheets this program started earlier on the printer that its count may not show yet (the printer
  // was not seen idle since); none when it may still be making sheets nobody counted (as after a
  // restart, until it is first seen idle).
  std::optional<int64_t> printsPending;
  int64_t copies = 1;       // sheets this start makes
  int64_t copiesMade = 0;   // of the page's copies, those made by its earlier passes
  int64_t copiesAsked = 1;  // all of the page's copies
};

class WENDRO_ApplicationDelegate {
 public:
  virtual ~WENDRO_ApplicationDelegate() = default;
  // A printer's readiness, media or the printer set changed: offer the waiting pages again. Collapsed
  // per burst by the application; the argument is not used.
  virtual void printerConfigurationUpdated(const std::shared_ptr<WENDRO_USBPrinter>& printer) = 0;
  // On the printer's I/O queue, before the printer is told to print: the application makes its record
  // that the page may be printing, durably. False, with the reason: nothing could be recorded, so the
  // printer must not start the page (it waits). Without a delegate every start goes ahead.
  virtual bool pageWillStart(const WENDRO_PageStart& start, std::string* refusal) { return true; }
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
