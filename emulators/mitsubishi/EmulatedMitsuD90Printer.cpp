#include "emulators/mitsubishi/EmulatedMitsuD90Printer.h"

namespace emulators {

EmulatedMitsuD90Printer::EmulatedMitsuD90Printer(std::string serialNumber)
    : EmulatedMitsuD90Printer(std::make_unique<emu::MitsuD90Printer>(std::move(serialNumber))) {}

// The CP-D90DW's serial number is the USB device's.
EmulatedMitsuD90Printer::EmulatedMitsuD90Printer(std::unique_ptr<emu::MitsuD90Printer> printer)
    : EmulatedPrinter(usb::EmulatedIdentity{emu::MitsuD90Printer::kVendorID, emu::MitsuD90Printer::kProductID,
                                            "Mitsubishi", "CP-D90DW", printer->serialNumber()}),
      printer_(std::move(printer)) {}

void EmulatedMitsuD90Printer::didReceiveCommand(const Command& command) {
  printer_->receive(command.bytes, /*wholeTransfer=*/true);
  while (auto r = printer_->takeReply()) reply(std::move(*r));
}

void EmulatedMitsuD90Printer::setHistoryLimits(const emu::HistoryLimits& limits) {
  EmulatedPrinter::setHistoryLimits(limits);
  printer_->setHistoryLimits(limits);
}

bool EmulatedMitsuD90Printer::setOption(const std::string& name, const std::string& value) {
  return mitsuSetOption(*printer_, name, value);
}

}  // namespace emulators
