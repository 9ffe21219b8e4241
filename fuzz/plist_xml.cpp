// XML property lists (settings, job files, printer information): whatever reads, writes back in both
// forms and reads again as the same value.
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto v = zelo::readPlist(data, size);
  if (!v) return 0;
  fuzz::checkRoundTrip(*v, zelo::PlistFormat::XML);
  fuzz::checkRoundTrip(*v, zelo::PlistFormat::Binary);
  return 0;
}
