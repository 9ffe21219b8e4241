// A stand-in conversion service for the client's tests, steered by $ZELO_FAKE_VARNIX:
//   "die"            the process kills itself once a call has arrived, without a reply;
//   "reply:P1,P2..." every call is answered with these paths, as a forged service would.
#include <signal.h>

#include <cstdlib>
#include <sstream>

#include "Varnix/VarnixProtocol.h"

namespace {

std::vector<std::string> forgedPaths() {
  std::string request = std::getenv("ZELO_FAKE_VARNIX") ? std::getenv("ZELO_FAKE_VARNIX") : "";
  std::vector<std::string> paths;
  if (request.rfind("reply:", 0) != 0) return paths;
  std::stringstream list(request.substr(6));
  for (std::string p; std::getline(list, p, ',');) paths.push_back(p);
  return paths;
}

struct Fake final : VarnixProtocol {
  void cdp80OptionsReply(zelo::Data, const zelo::Value&, PathReply reply) override {
    auto paths = forgedPaths();
    if (paths.empty()) ::raise(SIGKILL);
    reply(paths[0], std::nullopt);
  }
  void cdp90PanoramaOptionsReply(zelo::Data, const zelo::Value&, PathListReply reply) override {
    auto paths = forgedPaths();
    if (paths.empty()) ::raise(SIGKILL);
    reply(paths, std::nullopt);
  }
};

struct Delegate final : zelo::service::ServiceListenerDelegate {
  bool shouldAcceptNewConnection(zelo::service::ServiceListener&, zelo::service::ServiceIncomingConnection& c) override {
    c.setExportedObject(std::make_shared<varnix::ExportedObject>(std::make_shared<Fake>()));
    c.resume();
    return true;
  }
};

}  // namespace

int main() {
  Delegate d;
  zelo::service::ServiceListener l;
  l.setDelegate(&d);
  return l.resume() ? 0 : 1;
}
