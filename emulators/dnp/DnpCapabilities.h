#pragma once
// What each emulated DNP model takes: its media, the sheets of its layouts, and the values of its
// setting commands. This is the printer's side, read from the printers' description; it shares no
// table with the driver, so that a driver that sends what a printer would refuse is caught.
#include <cstdint>
#include <optional>
#include <string>

#include "emulators/dnp/DnpPrinter.h"

namespace emu {

// A sheet at 300 dpi in both directions.
struct DnpSheetSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The sheet of a multicut code the printers know; nothing for any other. The host's composites of
// strips (66, 68, 95, 96) reach the printer as the layouts they are cut as (2 or 4), so they and the
// strips themselves are no codes of the printer.
std::optional<DnpSheetSize> dnpPrinterSheet(std::int32_t multicut);
// Whether a loaded roll can be cut into the layout, and the layout it prints without a MULTICUT.
bool dnpMediaAllowsMulticut(std::int32_t media, std::int32_t multicut);
std::int32_t dnpMediaDefaultMulticut(std::int32_t media);

// The firmware text's version: the leading number of its last word ("DS620 1.30" -> 1.3), 0 without.
double dnpFirmwareNumber(const std::string& firmware);

bool dnpModelTakesMulticut(DnpModel model, double firmware, std::int32_t multicut);
bool dnpModelTakesOvercoat(DnpModel model, double firmware, std::int32_t overcoat);
bool dnpModelTakesPrintSpeed(DnpModel model, std::int32_t speed);
bool dnpModelTakesCutMode(DnpModel model, double firmware, std::int32_t cutMode);
bool dnpModelTakesDecurl(DnpModel model, const std::string& payload);
bool dnpModelPrints600Dpi(DnpModel model);

}  // namespace emu
