/*
 * Joins a DNP protocol engine to an emulated USB device. Each command transfer goes into the
 * engine, whose waiting replies are then drained at once and handed to the base, whole or cut in
 * two at the set split. The rest turns text options, operator errors and history limits into calls
 * on that same engine, which the object owns. registerDnpModels() makes the models known by name,
 * each with a factory that builds a printer through make().
 */
#include "emulators/dnp/EmulatedDnpPrinter.h"
#include "platform/base/Numbers.h"
#include "platform/dispatch/Dispatch.h"

#include <charconv>
#include <cstdint>
#include <algorithm>
#include <cstdlib>

#include "emulators/PngFile.h"

namespace emulators {

namespace {

usb::EmulatedIdentity identityOf(const emu::DnpPrinter& p) {
  const emu::DnpModelInfo& info = p.modelInfo();
  // The serial-number descriptor exists only while the printer's serial switch was on at power-up.
  return usb::EmulatedIdentity{info.vendorID, info.productID, "DNP", info.productName,
                               p.usbSerialString().value_or("")};
}

std::string trimmedRight(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

}  // namespace

EmulatedDnpPrinter::EmulatedDnpPrinter(emu::DnpModel model, std::string serialNumber)
    : EmulatedDnpPrinter(std::make_unique<emu::DnpPrinter>(model, std::move(serialNumber))) {}

// The base is initialised before dnp_, so the identity is read while printer still holds the
// engine; the move comes after.
EmulatedDnpPrinter::EmulatedDnpPrinter(std::unique_ptr<emu::DnpPrinter> printer)
    : EmulatedPrinter(identityOf(*printer)), dnp_(std::move(printer)) {}

std::shared_ptr<EmulatedDnpPrinter> EmulatedDnpPrinter::make(const std::string& modelName, std::string serialNumber) {
  auto p = emu::DnpPrinter::make(modelName, std::move(serialNumber));
  if (!p) return nullptr;
  // The constructor that takes an engine is private, out of reach of std::make_shared, so new is
  // used here.
  return std::shared_ptr<EmulatedDnpPrinter>(new EmulatedDnpPrinter(std::move(p)));
}

// "INFO MEDIA", "STATUS": the header's category and name; empty for a transfer that is no frame.
std::string EmulatedDnpPrinter::commandName(const zelo::Data& command) const {
  // A frame header is at least 32 bytes and starts with ESC and "P". The category fills bytes 2 to
  // 7 and the name bytes 8 to 23, both padded with spaces that are cut off.
  if (command.size() < 32 || command[0] != 0x1B || command[1] != 'P') return {};
  std::string category = trimmedRight(std::string(command.begin() + 2, command.begin() + 8));
  std::string name = trimmedRight(std::string(command.begin() + 8, command.begin() + 24));
  return name.empty() ? category : category + " " + name;
}

void EmulatedDnpPrinter::didReceiveCommand(const Command& command) {
  dnp_->receive(command.bytes);
  while (dnp_->pendingReplies() > 0) {
    zelo::Data whole = dnp_->takeReply(SIZE_MAX);
    const size_t at = splitAt_.load();
    // With a split at 4, a reply of 10 bytes goes out as 4 and 6, while one of 4 bytes or fewer
    // stays whole, so no empty second transfer arises.
    if (at == 0 || at >= whole.size()) {
      reply(std::move(whole));
      continue;
    }
    reply(zelo::Data(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(at)));
    reply(zelo::Data(whole.begin() + static_cast<std::ptrdiff_t>(at), whole.end()));
  }
}

void EmulatedDnpPrinter::setReplySplit(std::optional<size_t> at) { splitAt_ = at.value_or(0); }

void registerDnpModels() {
  for (const std::string& name : emu::dnpModelNames())
    registerModel(name, [name] { return EmulatedDnpPrinter::make(name); });
}

void EmulatedDnpPrinter::setHistoryLimits(const emu::HistoryLimits& limits) {
  EmulatedPrinter::setHistoryLimits(limits);
  dnp_->setHistoryLimits(limits);
}

bool EmulatedDnpPrinter::setOption(const std::string& name, const std::string& value) {
  if (name == "roll-from-sheets" && value.empty()) {
    // A printer outlives the program: what its earlier sheets used of the roll stays used.
    dnp_->setRemainingPrints(std::max<int64_t>(
        0, dnp_->remainingPrints() - emu::printsOfSheetsWritten(dnp_->modelInfo().name, dnp_->serialNumber())));
    return true;
  }
  char* end = nullptr;
  const double number = zelo::parseReal(value.c_str(), &end);
  // The negated comparison also refuses NaN, and the test of *end refuses text after the number.
  if (value.empty() || *end != '\0' || !(number >= 0)) return false;
  // The range is tested before the cast, which keeps the conversion defined; 12.5 would turn into
  // 12, differ and be refused.
  if (name == "prints" && number <= 99999 && number == static_cast<double>(static_cast<int64_t>(number))) {
    dnp_->setRemainingPrints(static_cast<int64_t>(number));
    return true;
  }
  if (name == "seconds-per-print" && number <= 3600) {
    dnp_->setSecondsPerPrint(number);
    return true;
  }
  if (name == "media-after" && number > 0 && number <= 86400) {
    // No roll the printer knows until then ("missing"); then the roll it was given.
    const std::string loaded = dnp_->mediaTypeAnswer();
    dnp_->setMediaTypeAnswer("MT990");
    // The timer holds only a weak pointer, so a printer released before the delay is over is not
    // kept alive and the change is dropped.
    std::weak_ptr<usb::EmulatedDevice> weak = weak_from_this();
    dispatch::Queue::global()->asyncAfter(number, [weak, loaded] {
      if (auto p = std::static_pointer_cast<EmulatedDnpPrinter>(weak.lock())) p->dnp().setMediaTypeAnswer(loaded);
    });
    return true;
  }
  return false;
}

std::optional<std::int32_t> EmulatedDnpPrinter::operatorErrorCode(const std::string& name) const {
  static const std::pair<const char*, std::int32_t> kNamed[] = {
      {"cover-open", 1000}, {"scrap-box", 1010}, {"paper-end", 1100}, {"ribbon-end", 1200}, {"paper-jam", 1300}};
  for (const auto& [named, code] : kNamed)
    if (name == named) return code;
  std::int32_t code = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), code);
  // The whole name must be a number from 1 to 99999: "1300x" stops before the end and "-5" is too
  // small, so both give nothing.
  if (name.empty() || ec != std::errc() || end != name.data() + name.size() || code < 1 || code > 99999)
    return std::nullopt;
  return code;
}

void EmulatedDnpPrinter::setOperatorError(std::optional<std::int32_t> code) {
  if (code) dnp_->setStatusCode(*code);
  else dnp_->clearStatusCode();
}

bool EmulatedDnpPrinter::operatorErrorAtCommand(const std::string& command, int nth, std::int32_t code,
                                                std::function<void()> made) {
  emu::DnpPrinter::Change change;
  change.status = code;
  change.made = std::move(made);
  dnp_->changeAtCommand(command, std::move(change), nth);
  return true;
}

}  // namespace emulators
