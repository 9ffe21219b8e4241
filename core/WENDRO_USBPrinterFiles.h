#pragma once
// The diagnostic dumps of USB interfaces, written to the user's documents folder under names made
// from text the device supplied.
#include <string>

#include "platform/plist/Value.h"

namespace WENDRO_USBPrinterFiles {

// The user's documents folder ($XDG_DOCUMENTS_DIR, else ~/Documents).
std::string documentsFolder();
// text made fit for one part of a file name: no "/", no "..", no control characters, not too long.
std::string safeFileNamePart(const std::string& text);
// Writes the value as a property list, atomically, to fileName in the documents folder; false on failure.
bool writeToDocuments(const zelo::Value& value, const std::string& fileName);

}  // namespace WENDRO_USBPrinterFiles
