#pragma once
// Writes what an emulated printer laid down as a PNG file, so that anyone can look at it.
#include <cstdint>
#include <string>

#include "platform/plist/Value.h"

namespace emu {

// rgb: width x height pixels of 3 bytes, top row first. False, with the reason, when the file
// cannot be written.
bool writeRgbPng(const std::string& path, std::uint32_t width, std::uint32_t height, const zelo::Data& rgb,
                 std::string* error = nullptr);
// The same with 4 bytes a pixel, the last one straight alpha.
bool writeRgbaPng(const std::string& path, std::uint32_t width, std::uint32_t height, const zelo::Data& rgba,
                  std::string* error = nullptr);

// A printed sheet where a user looks for it: in the folder $ZELO_USB_EMULATE_OUT names (nothing is
// written without it), "<model>-<serial>-<number>.png" (characters of the serial number a file name
// should not hold as "_"; a name taken already gets "-2", "-3", ...) and beside it a ".txt" of the same
// name with the printer, the sheet's number and then settings. Failures are logged.
void writeSheetFiles(const std::string& model, const std::string& serial, unsigned number, std::uint32_t width,
                     std::uint32_t height, const zelo::Data& rgb, const std::string& settings);

// The prints the sheets of this printer already in $ZELO_USB_EMULATE_OUT made (their "copies:", one
// where none is given; a panorama counts at its last section): what a printer that outlives the program
// has used of its roll. 0 without the folder.
std::int64_t printsOfSheetsWritten(const std::string& model, const std::string& serial);

}  // namespace emu
