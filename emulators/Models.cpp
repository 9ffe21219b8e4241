#include "emulators/EmulatedPrinter.h"
#include "emulators/dnp/EmulatedDnpPrinter.h"

namespace emulators {

// The printer families register their emulated models here, by the model names that
// ZELO_USB_EMULATE uses.
void registerBuiltInModels() { registerDnpModels(); }

}  // namespace emulators
