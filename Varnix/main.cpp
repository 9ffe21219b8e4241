// varnix: the conversion service. Started by its client for one connection (descriptor 3); converts
// until the client closes it, then ends.
#include <cstdlib>

#include "Varnix/Varnix.h"
#include "platform/base/Format.h"

int main() {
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
