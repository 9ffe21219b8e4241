/*
 * Builds the emulated Mitsubishi devices and registers a factory for each model name. The engine
 * is created first, its model data and serial number give the USB identity, and the device then
 * owns it.
 */
#include "emulators/mitsubishi/EmulatedMitsuPrinter.h"

#include "emulators/mitsubishi/EmulatedMitsuD90Printer.h"

namespace emulators {

namespace {
usb::EmulatedIdentity identityOf(const emu::MitsuPrinter& p) {
  const emu::MitsuModelInfo& info = p.modelInfo();
  // The USB identity carries the serial number without the spaces that pad it at the end.
  std::string serial = p.serialNumber();
  while (!serial.empty() && serial.back() == ' ') serial.pop_back();
  return usb::EmulatedIdentity{info.vendorID, info.productID, "Mitsubishi", info.name, serial};
}
}  // namespace

EmulatedMitsuPrinter::EmulatedMitsuPrinter(emu::MitsuModel model, std::string serialNumber)
    : EmulatedMitsuPrinter(std::make_unique<emu::MitsuPrinter>(model, std::move(serialNumber))) {}

EmulatedMitsuPrinter::EmulatedMitsuPrinter(std::unique_ptr<emu::MitsuPrinter> printer)
    : EmulatedMitsuDevice(identityOf(*printer)), printer_(std::move(printer)) {}

std::shared_ptr<EmulatedMitsuPrinter> EmulatedMitsuPrinter::make(const std::string& modelName, std::string serialNumber) {
  auto p = emu::MitsuPrinter::make(modelName, std::move(serialNumber));
  if (!p) return nullptr;
  return std::shared_ptr<EmulatedMitsuPrinter>(new EmulatedMitsuPrinter(std::move(p)));
}

void registerMitsuModels() {
  for (const std::string& name : emu::mitsuModelNames())
    registerModel(name, [name] { return EmulatedMitsuPrinter::make(name); });
  // This model has its own device class and engine, so it gets its own factory; without a serial
  // number the engine makes one from a running counter.
  registerModel("CP-D90DW", [] { return std::make_shared<EmulatedMitsuD90Printer>(); });
}

void EmulatedMitsuPrinter::setHistoryLimits(const emu::HistoryLimits& limits) {
  EmulatedPrinter::setHistoryLimits(limits);
  printer_->setHistoryLimits(limits);
}

}  // namespace emulators
