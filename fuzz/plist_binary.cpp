// Binary property lists (job packages, archives' containers): whatever reads writes back as the same
// value; in XML it keeps everything but the fractions of seconds of its dates.
#include <cstring>

#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8 || std::memcmp(data, "bplist00", 8) != 0) return 0;
  auto v = zelo::readPlist(data, size);
  if (!v || !fuzz::hasExactForm(*v, false)) return 0;  // uids and nulls belong to archives
  fuzz::checkRoundTrip(*v, zelo::PlistFormat::Binary);
  if (fuzz::hasExactForm(*v, true)) fuzz::checkRoundTrip(*v, zelo::PlistFormat::XML, true);
  return 0;
}
