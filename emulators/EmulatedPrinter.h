#pragma once
// The base of the software printers: a USB device that gathers what the host writes into commands,
// logs each command, answers through a reply queue, and can be told to misbehave as real printers do.
// A family emulator says where one command ends and what it answers.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "emulators/History.h"
#include "platform/usb/EmulatedBackend.h"

namespace emulators {

enum class ReplyFault {
  None,
  NoAnswer,  // replies are dropped
  Garbage,   // replies keep their length, their bytes are noise
  Short,     // replies lose their second half
};

class EmulatedPrinter : public usb::EmulatedDevice {
 public:
  struct Command {
    std::string name;  // the family's name of the command, empty when it has none
    zelo::Data bytes;
  };

  explicit EmulatedPrinter(usb::EmulatedIdentity identity);

  // The newest commands, within the history limits.
  std::vector<Command> commandLog() const;
  std::vector<std::string> commandNames() const;
  void clearCommandLog();
  // Every command received, logged or not.
  std::uint64_t commandCount() const;
  // What this printer and its protocol engine keep of their past (HistoryLimits::forTests() at first).
  virtual void setHistoryLimits(const emu::HistoryLimits& limits);
  // A model's own option of ZELO_USB_EMULATE, as name and value ("prints", "5000"); false when the
  // model has no such option or the value is none of its values.
  virtual bool setOption(const std::string& name, const std::string& value) { return false; }
  // Bytes received that do not make a whole command yet.
  size_t pendingInputBytes() const;
  // The room this printer's buffers hold for data on its way (its histories aside): between jobs,
  // next to nothing.
  virtual size_t heldBytes() const;

  // Leaves the bus as soon as a whole command of that family name has arrived (once).
  void unplugOnCommand(std::string name);

  // An operator error: "NAME@COMMAND" strikes as that command arrives (its Nth arrival from now with
  // "NAME@COMMAND#N"), before the printer acts on it; "NAME@S" strikes S seconds from now. NAME is
  // cover-open, paper-end, ribbon-end, paper-jam, scrap-box or a number of the model's own status or
  // error table. Cleared clearAfter seconds after it struck (none: it stands until cleared by hand).
  // False, and nothing planned, for a name or a time the model does not know.
  bool planOperatorError(const std::string& when, std::optional<double> clearAfter);
  // The model's code for an operator error's name or number; none when it has no such error.
  virtual std::optional<std::int32_t> operatorErrorCode(const std::string& name) const { return std::nullopt; }
  // The printer reports the error; none clears it, as the operator does.
  virtual void setOperatorError(std::optional<std::int32_t> code) {}
  // The operator mends that error alone: another the printer reports by then (a jam, its roll run out)
  // stands.
  virtual void clearOperatorError(std::int32_t code) {}

  // The next count replies (all of them by default) suffer fault; ReplyFault::None ends a fault.
  void setReplyFault(ReplyFault fault, uint64_t count = UINT64_MAX);
  // The bus-level faults are those of usb::EmulatedDevice: failWriteOnTransfer, setHeldByOtherApplication,
  // unplugOnTransfer and unplug.

 protected:
  // The length of the command at the start of bytes, or 0 when more bytes are needed. Each bulk-OUT
  // transfer is one command unless a family says otherwise.
  virtual size_t commandLength(const uint8_t* bytes, size_t available) const { return available; }
  virtual std::string commandName(const zelo::Data& command) const { return {}; }
  // One whole command, after it was logged. Runs on the host's thread.
  virtual void didReceiveCommand(const Command& command) {}
  // Answers the host: the reply goes through the reply faults into the bulk-IN queue.
  void reply(zelo::Data bytes);
  // The error strikes as the nth arrival from now of the command comes (the model's names), then made
  // runs (it may only schedule work); false when the model cannot plan it.
  virtual bool operatorErrorAtCommand(const std::string& command, int nth, std::int32_t code,
                                      std::function<void()> made) {
    return false;
  }

 private:
  void didReceiveBulkOut(const zelo::Data& bytes) final;

  mutable std::mutex logMutex_;
  emu::History<Command> log_;
  zelo::Data input_;
  std::string unplugOnCommand_;
  ReplyFault fault_ = ReplyFault::None;
  uint64_t faultCount_ = 0;
  uint32_t noise_ = 0x2545F491;
};

inline std::size_t historyBytes(const EmulatedPrinter::Command& c) { return c.name.size() + c.bytes.size(); }

using Factory = std::function<std::shared_ptr<EmulatedPrinter>()>;

// Emulated printers by model name ("DS620", "CP-D90DW", ...); the families register theirs.
void registerModel(const std::string& model, Factory factory);
std::shared_ptr<EmulatedPrinter> makeModel(const std::string& model);
std::vector<std::string> registeredModels();

// Attaches one emulated printer for each model of a comma-separated list; unknown names are logged
// and skipped. A model may carry options, each after a colon: "DS620:unplug-at=IMAGE MPLANE" leaves the
// bus when that command arrives (a printer unplugged in mid-page); the others are the model's own
// (setOption). Unknown options are logged and ignored.
std::vector<std::shared_ptr<EmulatedPrinter>> attachModels(usb::EmulatedBackend& backend, const std::string& list);

// With ZELO_USB_EMULATE set, makes an emulated backend holding its printers the process's USB
// backend and returns it; nothing otherwise. Its printers keep HistoryLimits::forRuns(). Call before the first printer is looked for.
std::shared_ptr<usb::EmulatedBackend> installFromEnvironment();

}  // namespace emulators
