#pragma once
// The DNP printer's maintenance commands: clearing a print counter and the USB serial switch (whether
// the printer presents a USB serial number). Payloads, the reading of the switch's answer and the
// decisions around it; plain functions, safe from any thread.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/plist/Value.h"

// The record entry of the switch state: the printer's last answer as a decimal text ("1", "0", "").
inline constexpr const char* WENDRO_DNP_USB_ISerialisSet = "WENDRO_DNP_USB_ISerialisSet";
inline constexpr const char* WENDRO_DNP_USB_SuppressPowerCycleAlert = "WENDRO_DNP_USB_SuppressPowerCycleAlert";

// "C", the letter, CR, NUL; nothing for a letter other than A, B or M.
std::optional<zelo::Data> dnp_counterClearPayload(char letter);
// "0", "1" or "0", CR, NUL.
zelo::Data dnp_serialSwitchPayload(bool on);

// DS620, DS820 and QW410; RX1 from firmware 2.04.
bool dnp_hasISerialSupport(std::uint32_t productID, double firmwareVersion);

// The state to store for an answer to the switch query: nothing (the state stays as it was) for a
// missing or empty answer; "" for an answer without text; else the decimal text of its leading number
// (none: "0"), so "01" gives "1" and "ON" gives "0".
std::optional<std::string> dnp_serialSwitchStateForAnswer(const std::optional<zelo::Data>& answer);
// On when the entry is a text naming a number other than 0.
bool dnp_serialSwitchIsOn(const zelo::Value& entry);
// "Unavailable", "Enabled" or "Disabled".
std::string dnp_serialSwitchDisplayText(bool hasSupport, bool on);
// The printer must be power-cycled when the state read back and the presence of a USB serial-number
// string disagree.
bool dnp_powerCycleNeeded(bool switchOn, bool presentsUSBSerialNumber);
