/*
 * Finds and removes the operating system's print queues of a DNP printer. The caller gets the
 * device names for a product first and hands them to the removal, which lists the queues once,
 * picks the matching names out of that text and runs one command for each. Nothing is kept between
 * calls.
 */
#include "dnp/DnpPrintQueues.h"

#include <algorithm>
#include <cctype>
#include <sstream>

#include "dnp/DnpProducts.h"
#include "platform/base/Format.h"
#include "support/Logger.h"
#include "support/WENDRO_SystemInfo.h"

using zelo::Format;

namespace {

// The print service's tools write their listings in the language of the locale; the fields are read
// from the untranslated form.
const std::vector<std::string> kToolEnvironment = {"LC_ALL=C"};

}  // namespace

std::vector<std::string> dnp_printQueueDeviceNamesForPrinter(const std::string& usbProductName,
                                                             std::uint32_t productID) {
  std::vector<std::string> names;
  if (!usbProductName.empty()) {
    // The print service writes the name into its device address with everything but the unreserved
    // characters percent-encoded ("DP DS620" -> "DP%20DS620").
    std::string encoded;
    // The unsigned type matters: isalnum is undefined for negative values, and the shifts below
    // must give indexes from 0 to 15.
    for (unsigned char c : usbProductName) {
      if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') encoded += static_cast<char>(c);
      else {
        static constexpr char kHex[] = "0123456789ABCDEF";
        // A space is 0x20, so its halves 2 and 0 give "%20".
        encoded += {'%', kHex[c >> 4], kHex[c & 15]};
      }
    }
    names.push_back(encoded);
  }
  constexpr const char* kDS620 = "DP-DS620";
  // The search avoids a second entry when the printer's own name is already "DP-DS620".
  if (productID == dnp::kProductRX1 && std::find(names.begin(), names.end(), kDS620) == names.end())
    names.push_back(kDS620);
  return names;
}

std::vector<std::string> dnp_printQueueNamesInListing(const std::string& listing, const std::string& deviceName) {
  std::vector<std::string> names;
  if (deviceName.empty()) return names;  // "?" alone would match every queue
  // The "?" ends the name, so "DP-DS620" does not match a longer name that merely begins with it.
  const std::string needle = deviceName + "?";
  std::istringstream lines(listing);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find(needle) == std::string::npos) continue;
    std::istringstream fields(line);
    std::string field, third;
    for (int i = 0; i < 3 && fields >> field; ++i)
      if (i == 2) third = field;
    // A line like "device for NAME: ..." has "NAME:" as its third field. A line with fewer fields
    // leaves third empty and is skipped.
    if (third.ends_with(':')) third.pop_back();
    if (!third.empty()) names.push_back(third);
  }
  return names;
}

std::vector<std::string> dnp_deleteExistingPrinterQueues(const std::vector<std::string>& deviceNames) {
  if (deviceNames.empty()) return {};
  auto listing = WENDRO_shell::runCommand("lpstat", {"-v"}, kToolEnvironment);
  if (!listing) return {};
  std::vector<std::string> removed;
  for (const auto& deviceName : deviceNames) {
    for (const auto& name : dnp_printQueueNamesInListing(listing->output, deviceName)) {
      // One queue can match several device names, but it is removed only once.
      if (std::find(removed.begin(), removed.end(), name) != removed.end()) continue;
      Logger::setError(Format("removing print queue %@ of %@", name, deviceName));
      WENDRO_shell::runCommand("lpadmin", {"-x", name}, kToolEnvironment);
      removed.push_back(name);
    }
  }
  return removed;
}
