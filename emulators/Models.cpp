#include "emulators/EmulatedPrinter.h"
#include "emulators/dnp/EmulatedDnpPrinter.h"
#include "emulators/mitsubishi/EmulatedMitsuPrinter.h"

namespace emulators {

// The printer families register their emulated models here, by the model names that
// ZELO_USB_EMULATE uses.
void registerBuiltInModels() {
  registerDnpModels();
  registerMitsuModels();
}

}  // namespace emulators
