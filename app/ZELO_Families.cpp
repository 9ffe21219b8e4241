#include "app/ZELO_Families.h"

#include "dnp/WENDRO_PrintPageDNP.h"
#include "dnp/WENDRO_USBPrinterDNP.h"

namespace ZELO_Families {

void registerPrinterFamilies() {
  WENDRO_USBPrinterDNP::registerClass();
  WENDRO_PrintPage_DNP::registerClass();
}

}  // namespace ZELO_Families
