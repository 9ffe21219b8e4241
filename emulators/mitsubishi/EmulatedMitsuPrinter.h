#pragma once
// A Mitsubishi printer on the emulated USB bus: the bulk-OUT transfers go to the protocol engine, its
// replies come back on the bulk-IN pipe through the base's reply faults, each reply one transfer.
#include <memory>
#include <string>

#include "emulators/EmulatedPrinter.h"
#include "emulators/mitsubishi/MitsuPrinter.h"

namespace emulators {

class EmulatedMitsuPrinter : public EmulatedPrinter {
 public:
  explicit EmulatedMitsuPrinter(emu::MitsuModel model, std::string serialNumber = {});
  static std::shared_ptr<EmulatedMitsuPrinter> make(const std::string& modelName, std::string serialNumber = {});

  emu::MitsuPrinter& mitsu() const { return *printer_; }

  void setHistoryLimits(const emu::HistoryLimits& limits) override;
  // "prints=N" loads a roll of N prints; "roll-from-sheets" keeps what earlier sheets used of it.
  bool setOption(const std::string& name, const std::string& value) override;
  size_t heldBytes() const override { return EmulatedPrinter::heldBytes() + printer_->heldBytes(); }

 protected:
  void didReceiveCommand(const Command& command) override;

 private:
  explicit EmulatedMitsuPrinter(std::unique_ptr<emu::MitsuPrinter> printer);
  std::unique_ptr<emu::MitsuPrinter> printer_;
};

// Registers "CP-D70DW", "CP-D80DW" and "CP-D90DW".
void registerMitsuModels();

}  // namespace emulators
