/*
 * Sets up the CP-D90DW device around its engine and handles the two options that only this model
 * has, passing the others to the shared Mitsubishi code. History limits go to both the base and
 * the engine, since each holds bytes of its own.
 */
#include "emulators/mitsubishi/EmulatedMitsuD90Printer.h"

#include <charconv>

namespace emulators {

EmulatedMitsuD90Printer::EmulatedMitsuD90Printer(std::string serialNumber)
    : EmulatedMitsuD90Printer(std::make_unique<emu::MitsuD90Printer>(std::move(serialNumber))) {}

// The CP-D90DW's serial number is the USB device's.
EmulatedMitsuD90Printer::EmulatedMitsuD90Printer(std::unique_ptr<emu::MitsuD90Printer> printer)
    : EmulatedMitsuDevice(usb::EmulatedIdentity{emu::MitsuD90Printer::kVendorID, emu::MitsuD90Printer::kProductID,
                                                "Mitsubishi", "CP-D90DW", printer->serialNumber()}),
      printer_(std::move(printer)) {}

void EmulatedMitsuD90Printer::setHistoryLimits(const emu::HistoryLimits& limits) {
  EmulatedPrinter::setHistoryLimits(limits);
  printer_->setHistoryLimits(limits);
}

bool EmulatedMitsuD90Printer::setOption(const std::string& name, const std::string& value) {
  if (name != "status-bytes" && name != "jam-while-printing") return setEngineOption(*printer_, name, value);
  std::size_t number = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
  // Only a plain whole number passes: an empty value, a sign or text after the digits is refused.
  if (value.empty() || ec != std::errc() || end != value.data() + value.size()) return false;
  if (name == "status-bytes") return printer_->setStatusReplyLength(number);
  // Sheets count from 1, and 0 would arm nothing in the engine, so it is refused.
  if (number == 0) return false;
  printer_->failSheetWhilePrinting(number, kPaperJam);
  return true;
}

}  // namespace emulators
