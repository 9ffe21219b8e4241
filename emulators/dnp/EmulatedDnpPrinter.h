#pragma once
// A DNP printer on the emulated USB bus: the bulk-OUT transfers go to the DNP protocol engine, its
// replies come back on the bulk-IN pipe through the base's reply faults, each reply one transfer.
#include <atomic>
#include <memory>
#include <optional>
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
  // Each reply goes out as two transfers, the first of at bytes (none: one transfer). Reply faults
  // then strike each transfer on its own.
  void setReplySplit(std::optional<size_t> at);

  void setHistoryLimits(const emu::HistoryLimits& limits) override;
  size_t heldBytes() const override { return EmulatedPrinter::heldBytes() + dnp_->heldBytes(); }
  // "prints=N": the roll holds N prints (at most 99999); "seconds-per-print=S": how long a print takes.
  bool setOption(const std::string& name, const std::string& value) override;
  // The status numbers of the printer's table (Cover Open 1000, Scrap Box Missing 1010, Paper End 1100,
  // Ribbon End 1200, Paper Jam 1300), or any number STATUS may answer.
  std::optional<std::int32_t> operatorErrorCode(const std::string& name) const override;
  void setOperatorError(std::optional<std::int32_t> code) override;
  void clearOperatorError(std::int32_t code) override { dnp_->clearStatusCode(code); }

 protected:
  std::string commandName(const zelo::Data& command) const override;
  void didReceiveCommand(const Command& command) override;
  bool operatorErrorAtCommand(const std::string& command, int nth, std::int32_t code,
                              std::function<void()> made) override;

 private:
  EmulatedDnpPrinter(std::unique_ptr<emu::DnpPrinter> printer);
  std::unique_ptr<emu::DnpPrinter> dnp_;
  std::atomic<size_t> splitAt_{0};  // 0: no split
};

// Registers every DNP model under its name ("DS40" ... "QW410").
void registerDnpModels();

}  // namespace emulators
