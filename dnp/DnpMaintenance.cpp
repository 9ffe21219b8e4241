/*
 * Builds the payloads for clearing a counter and setting the serial switch, and interprets the
 * switch's answer: it becomes a decimal text, which dnp_serialSwitchIsOn reads back as the flag
 * that dnp_powerCycleNeeded compares with the USB state.
 */
#include "dnp/DnpMaintenance.h"

#include <cstring>

#include "dnp/DnpProducts.h"
#include "dnp/dnp-photo.h"
#include "platform/base/Unicode.h"

std::optional<zelo::Data> dnp_counterClearPayload(char letter) {
  if (letter != 'A' && letter != 'B' && letter != 'M') return std::nullopt;
  return zelo::Data{'C', static_cast<std::uint8_t>(letter), 0x0D, 0x00};
}

zelo::Data dnp_serialSwitchPayload(bool on) { return zelo::Data{'0', static_cast<std::uint8_t>(on ? '1' : '0'), 0x0D, 0x00}; }

bool dnp_hasISerialSupport(std::uint32_t productID, double firmwareVersion) {
  switch (productID) {
    case dnp::kProductDS620:
    case dnp::kProductDS820:
    case dnp::kProductQW410: return true;
    case dnp::kProductRX1:
      return firmwareVersion >= 2.04;
    default: return false;
  }
}

std::optional<std::string> dnp_serialSwitchStateForAnswer(const std::optional<zelo::Data>& answer) {
  if (!answer || answer->empty()) return std::nullopt;
  const auto* bytes = reinterpret_cast<const char*>(answer->data());
  // Stops at the first NUL or at the end of the data, so the answer needs no terminator; '1', CR,
  // NUL gives "1" and CR.
  std::string text(bytes, strnlen(bytes, answer->size()));
  // Bytes that are no text hold no number either; the record keeps only strings.
  if (!zelo::isValidUtf8(text)) return std::string();
  // Keeps an answer that starts with NUL as "", distinct from the "0" stored for text without a
  // number.
  if (text.empty()) return text;
  return std::to_string(dnp_leadingInteger(text).value_or(0));
}

// An entry that is not a string counts as off.
bool dnp_serialSwitchIsOn(const zelo::Value& entry) {
  const std::string* s = entry.asString();
  return s && dnp_leadingInteger(*s).value_or(0) != 0;
}

std::string dnp_serialSwitchDisplayText(bool hasSupport, bool on) {
  if (!hasSupport) return "Unavailable";
  return on ? "Enabled" : "Disabled";
}

bool dnp_powerCycleNeeded(bool switchOn, bool presentsUSBSerialNumber) { return switchOn != presentsUSBSerialNumber; }
