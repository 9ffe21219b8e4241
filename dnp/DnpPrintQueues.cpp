#include "dnp/DnpPrintQueues.h"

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

std::string dnp_printQueueDeviceNameForProduct(std::uint32_t productID) {
  switch (productID) {
    case dnp::kProductDS40: return "DP-DS40";
    case dnp::kProductDS80: return "DP-DS80";
    case dnp::kProductDS80DX: return "DP-DS80D";
    case dnp::kProductRX1: return "DS-RX1";
    case dnp::kProductDS620: return "DP-DS620";
    case dnp::kProductDS820: return "DP-DS820";
    case dnp::kProductQW410: return "DP-QW410";
    default: return {};
  }
}

std::vector<std::string> dnp_printQueueNamesInListing(const std::string& listing, const std::string& deviceName) {
  std::vector<std::string> names;
  if (deviceName.empty()) return names;  // "?" alone would match every queue
  const std::string needle = deviceName + "?";
  std::istringstream lines(listing);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find(needle) == std::string::npos) continue;
    std::istringstream fields(line);
    std::string field, third;
    for (int i = 0; i < 3 && fields >> field; ++i)
      if (i == 2) third = field;
    if (third.ends_with(':')) third.pop_back();
    if (!third.empty()) names.push_back(third);
  }
  return names;
}

std::vector<std::string> dnp_deleteExistingPrinterQueues(const std::string& deviceName) {
  auto listing = WENDRO_shell::runCommand("lpstat", {"-v"}, kToolEnvironment);
  if (!listing) return {};
  std::vector<std::string> names = dnp_printQueueNamesInListing(listing->output, deviceName);
  for (const auto& name : names) {
    Logger::setError(Format("removing print queue %@ of %@", name, deviceName));
    WENDRO_shell::runCommand("lpadmin", {"-x", name}, kToolEnvironment);
  }
  return names;
}
