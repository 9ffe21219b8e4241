// varnix: the conversion service. Started by its client for one connection (descriptor 3); converts
// until the client closes it, then ends. "--call UUID" names the first call's files for the client.
#include <cstdlib>
#include <cstring>

#include "Varnix/Varnix.h"
#include "platform/base/Format.h"

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], varnix::kCallArgument) != 0) continue;
    if (varnix::isCanonicalUUID(argv[i + 1])) varnix::setFirstUUID(argv[i + 1]);
    else varnix::log(zelo::Format("Error: %s takes a UUID, not '%s'", varnix::kCallArgument, argv[i + 1]));
  }
  auto folder = varnix::temporaryFolder();
  if (!folder) {
    varnix::log("Error: no temporary folder of its own for the result files");
    return EXIT_FAILURE;
  }
  if (int n = varnix::sweepFolder(*folder)) varnix::log(zelo::Format("removed %d stale result files", n));
  ServiceDelegate delegate(*folder);
  zelo::service::ServiceListener listener;
  listener.setDelegate(&delegate);
  return listener.resume() ? EXIT_SUCCESS : EXIT_FAILURE;
}
