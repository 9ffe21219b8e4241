/*
 * Turns device-supplied text into bounded file name parts and writes property lists to the
 * documents folder, creating it if absent. Callers pass such text through safeFileNamePart first,
 * since writeToDocuments joins fileName as given.
 */
#include "core/WENDRO_USBPrinterFiles.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace WENDRO_USBPrinterFiles {

std::string documentsFolder() {
  if (const char* d = std::getenv("XDG_DOCUMENTS_DIR"); d && *d == '/') return d;
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : "/tmp") + "/Documents";
}

std::string safeFileNamePart(const std::string& text) {
  std::string out;
  for (unsigned char c : text) out += (c < 0x20 || c == 0x7F || c == '/' || c == '\\') ? '_' : static_cast<char>(c);
  // "a..." becomes "a_.": each replacement shortens the text, so the loop ends.
  for (size_t at; (at = out.find("..")) != std::string::npos;) out.replace(at, 2, "_");
  // Room for the rest of the name within the 255 bytes a file name may have; cut at a character's start.
  size_t cut = 100;
  // With a two-byte character at offsets 99 and 100, cut steps back to 99 and drops it whole.
  if (out.size() > cut) {
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  return out;
}

bool writeToDocuments(const zelo::Value& value, const std::string& fileName) {
  std::error_code ec;
  std::filesystem::path dir = documentsFolder();
  std::filesystem::create_directories(dir, ec);
  return zelo::writePlistFile(value, (dir / fileName).string(), zelo::PlistFormat::XML);
}

}  // namespace WENDRO_USBPrinterFiles
