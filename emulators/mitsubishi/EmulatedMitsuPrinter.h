#pragma once
// A Mitsubishi printer on the emulated USB bus: the bulk-OUT transfers go to the protocol engine, its
// replies come back on the bulk-IN pipe through the base's reply faults, each reply one transfer (a
// late one on the clock, after its delay).
#include <charconv>
#include <memory>
#include <string>
#include <system_error>

#include "emulators/EmulatedPrinter.h"
#include "emulators/mitsubishi/MitsuPrinter.h"
#include "platform/dispatch/Dispatch.h"

namespace emulators {

// What the two Mitsubishi devices share: the engine's replies handed to the bus, and the options both
// models take.
class EmulatedMitsuDevice : public EmulatedPrinter {
 protected:
  static constexpr std::uint8_t kPaperJam = 32;
  using EmulatedPrinter::EmulatedPrinter;

  template <class Engine>
  void answer(Engine& engine, const Command& command) {
    engine.receive(command.bytes, /*wholeTransfer=*/true);
    double late = 0;
    while (auto r = engine.takeReply(&late)) {
      if (late <= 0) {
        reply(std::move(*r));
        continue;
      }
      std::weak_ptr<usb::EmulatedDevice> weak = weak_from_this();
      dispatch::Queue::global()->asyncAfter(late, [weak, bytes = std::move(*r)]() mutable {
        if (auto device = weak.lock()) device->queueReply(std::move(bytes));
      });
    }
  }
  // "media=N" (a media code, a full roll loaded), "prints=N" (prints left, 65535: not known),
  // "jam-sheet=N" (the Nth sheet from now jams, Paper Jam 32, unprinted, until cleared) and
  // "roll-from-sheets" (what earlier sheets used of the roll stays used) and "silent-at-memory-check=S"
  // (at the first memory check the printer answers nothing for S seconds, then answers again).
  public:
  // The error numbers of the printers' tables: Scrap Box Missing 1, Ribbon End 5, Paper End 8, Cover
  // Open 10, Paper Jam 32, or any other number of a byte.
  std::optional<std::int32_t> operatorErrorCode(const std::string& name) const override {
    static const std::pair<const char*, std::int32_t> kNamed[] = {
        {"scrap-box", 1}, {"ribbon-end", 5}, {"paper-end", 8}, {"cover-open", 10}, {"paper-jam", kPaperJam}};
    for (const auto& [named, code] : kNamed)
      if (name == named) return code;
    unsigned code = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), code);
    if (name.empty() || ec != std::errc() || end != name.data() + name.size() || code < 1 || code > 255)
      return std::nullopt;
    return static_cast<std::int32_t>(code);
  }

 protected:
  template <class Engine>
  static void setEngineError(Engine& engine, std::optional<std::int32_t> code) {
    engine.setError(static_cast<std::uint8_t>(code.value_or(0)));
  }
  template <class Engine>
  static void clearEngineError(Engine& engine, std::int32_t code) {
    engine.clearError(static_cast<std::uint8_t>(code));
  }
  // The commands are the names of the engine's message log ("V3", "ZT", "GD0 status", "data").
  template <class Engine>
  static bool engineErrorAtMessage(Engine& engine, const std::string& message, int nth, std::int32_t code,
                                   std::function<void()> made) {
    engine.errorAtMessage(message, static_cast<std::uint8_t>(code), nth, std::move(made));
    return true;
  }
  template <class Engine>
  static bool setEngineOption(Engine& engine, const std::string& name, const std::string& value) {
    if (name == "roll-from-sheets" && value.empty()) {
      engine.keepRollFromSheets();
      return true;
    }
    unsigned number = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
    if (value.empty() || ec != std::errc() || end != value.data() + value.size()) return false;
    if (name == "media" && number <= 255) {
      engine.setMedia(static_cast<std::uint8_t>(number));
      return true;
    }
    if (name == "prints" && number <= 0xFFFF) {
      engine.setRemainingPrints(static_cast<std::uint16_t>(number));
      return true;
    }
    if (name == "jam-sheet" && number >= 1) {
      engine.failSheet(number, kPaperJam);
      return true;
    }
    if (name == "silent-at-memory-check" && number >= 1) {
      engine.silenceAtNextMemoryCheckFor(number);
      return true;
    }
    return false;
  }
};

class EmulatedMitsuPrinter : public EmulatedMitsuDevice {
 public:
  explicit EmulatedMitsuPrinter(emu::MitsuModel model, std::string serialNumber = {});
  static std::shared_ptr<EmulatedMitsuPrinter> make(const std::string& modelName, std::string serialNumber = {});

  emu::MitsuPrinter& mitsu() const { return *printer_; }

  void setHistoryLimits(const emu::HistoryLimits& limits) override;
  size_t heldBytes() const override { return EmulatedPrinter::heldBytes() + printer_->heldBytes(); }
  bool setOption(const std::string& name, const std::string& value) override {
    return setEngineOption(*printer_, name, value);
  }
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
  explicit EmulatedMitsuPrinter(std::unique_ptr<emu::MitsuPrinter> printer);
  std::unique_ptr<emu::MitsuPrinter> printer_;
};

// Registers "CP-D70DW", "CP-D80DW" and "CP-D90DW".
void registerMitsuModels();

}  // namespace emulators
