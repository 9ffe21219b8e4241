#pragma once
// The CP-D90DW on the emulated USB bus: bulk-OUT transfers go to its protocol engine, each reply
// comes back as one bulk-IN transfer through the base's reply faults.
#include <memory>
#include <string>

#include "emulators/mitsubishi/EmulatedMitsuPrinter.h"
#include "emulators/mitsubishi/MitsuD90Printer.h"

namespace emulators {

class EmulatedMitsuD90Printer : public EmulatedMitsuDevice {
 public:
  explicit EmulatedMitsuD90Printer(std::string serialNumber = {});
  emu::MitsuD90Printer& mitsu() const { return *printer_; }

  void setHistoryLimits(const emu::HistoryLimits& limits) override;
  size_t heldBytes() const override { return EmulatedPrinter::heldBytes() + printer_->heldBytes(); }
  // The options of both models, "status-bytes=N" (the status reply padded to N bytes, 59 to 192) and
  // "jam-while-printing=N" (the Nth sheet from the start jams while it prints, seen at the second
  // status after its data).
  bool setOption(const std::string& name, const std::string& value) override;
  void setOperatorError(std::optional<std::int32_t> code) override { setEngineError(*printer_, code); }
  void clearOperatorError(std::int32_t code) override { clearEngineError(*printer_, code); }

 protected:
  void didReceiveCommand(const Command& command) override { answer(*printer_, command); }
  bool operatorErrorAtCommand(const std::string& command, int nth, std::int32_t code,
                              std::function<void()> made) override {
    return engineErrorAtMessage(*printer_, command, nth, code, std::move(made));
  }
  // Each transfer is one command, named as the engine names its messages ("data" for a job's data).
  std::string commandName(const zelo::Data& command) const override {
    return printer_->transferName(command.data(), command.size());
  }

 private:
  explicit EmulatedMitsuD90Printer(std::unique_ptr<emu::MitsuD90Printer> printer);
  std::unique_ptr<emu::MitsuD90Printer> printer_;
};

}  // namespace emulators
