#include "dnp/WENDRO_USBPrinterDNP.h"
#include "mitsubishi/WENDRO_USBPrinterMitsu1.h"
#include "support/Logger.h"
#include "emulators/EmulatedPrinter.h"
#include "platform/base/Format.h"

int main(int argc, char** argv) {
  // Before the first printer is looked for: emulated printers replace the USB bus when asked for.
  emulators::installFromEnvironment();
  WENDRO_USBPrinterDNP::registerClass();
  WENDRO_USBPrinterMitsu1::registerClass();
  Logger::setError(zelo::Format("%s started", "zelo-halden"));
  Logger::flush();
  return 0;
}
