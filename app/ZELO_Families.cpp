/*
 * Passes registration on to each family's own classes and the station observer to VarnixClient,
 * keeping no state of its own.
 */
#include "app/ZELO_Families.h"

#include "dnp/WENDRO_PrintPageDNP.h"
#include "dnp/WENDRO_USBPrinterDNP.h"
#include "mitsubishi/VarnixClient.h"
#include "mitsubishi/WENDRO_USBPrinterMitsu1.h"
#include "mitsubishi/WENDRO_USBPrinterMitsu90.h"

namespace ZELO_Families {

void registerPrinterFamilies() {
  WENDRO_USBPrinterDNP::registerClass();
  WENDRO_PrintPage_DNP::registerClass();
  WENDRO_USBPrinterMitsu1::registerClass();
  WENDRO_USBPrinterMitsu90::registerClass();
}

void observeStationCondition(std::function<void(const std::optional<std::string>& why)> told) {
  // An empty function is handed on like any other.
  VarnixClient::setServiceConditionObserver(std::move(told));
}

}  // namespace ZELO_Families
