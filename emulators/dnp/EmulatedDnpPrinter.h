#pragma once
// A DNP printer on the emulated USB bus: the bulk-OUT transfers go to the DNP protocol engine, its
// replies come back on the bulk-IN pipe through the base's reply faults, each reply one transfer.
#include <memory>
#include <string>

#include "emulators/EmulatedPrinter.h"
#include "emulators/dnp/DnpPrinter.h"

namespace emulators {

class EmulatedDnpPrinter : public EmulatedPrinter {
 public:
  // An empty serial number gives one made from the model's name and a running number.
  explicit EmulatedDnpPrinter(emu::DnpModel model, std::string serialNumber = {});
  // Nothing for an unknown model name.
  static std::shared_ptr<EmulatedDnpPrinter> make(const std::string& modelName, std::string serialNumber = {});

  // The printer itself: tests set its state through it and read what it received and printed.
  emu::DnpPrinter& dnp() const { return *dnp_; }

 protected:
  std::string commandName(const zelo::Data& command) const override;
  void didReceiveCommand(const Command& command) override;

 private:
  EmulatedDnpPrinter(std::unique_ptr<emu::DnpPrinter> printer);
  std::unique_ptr<emu::DnpPrinter> dnp_;
};

// Registers every DNP model under its name ("DS40" ... "QW410").
void registerDnpModels();

}  // namespace emulators
