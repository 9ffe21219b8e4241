// A stand-in conversion service for the client's tests, steered by $ZELO_FAKE_VARNIX:
//   "die"            the process kills itself once a call has arrived, without a reply;
//   "die-part-way"   the same, with an unfinished result file of its call left behind;
//   "stop-part-way"  the process stops itself (SIGSTOP) there instead, and never answers;
//   "reply:P1,P2..." every call is answered with these paths, as a forged service would;
//   "error:C:TEXT"   every call is answered with the error of code C and that text;
//   "deaf"           the process reads nothing of its connection, and ends after 40 s.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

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

// The error of an "error:C:TEXT" mode.
std::optional<zelo::Error> forgedError() {
  const std::string request = std::getenv("ZELO_FAKE_VARNIX") ? std::getenv("ZELO_FAKE_VARNIX") : "";
  if (request.rfind("error:", 0) != 0) return std::nullopt;
  const size_t colon = request.find(':', 6);
  if (colon == std::string::npos) return std::nullopt;
  return zelo::Error(zelo::kPOSIXErrorDomain, std::atoll(request.substr(6, colon - 6).c_str()), request.substr(colon + 1));
}

std::string callUUID;  // from --call, as the real service takes it

// Ends the call without a reply as the mode says, the unfinished file of a conversion part-way left.
void withoutReply() {
  const std::string mode = std::getenv("ZELO_FAKE_VARNIX") ? std::getenv("ZELO_FAKE_VARNIX") : "";
  if (mode.ends_with("-part-way")) {
    auto folder = varnix::temporaryFolder();
    if (folder && !callUUID.empty()) std::ofstream(*folder + "/." + callUUID + ".raw.part") << std::string(4096, 'p');
  }
  ::raise(mode.starts_with("stop") ? SIGSTOP : SIGKILL);
  ::raise(SIGKILL);  // continued: still no answer
}

struct Fake final : VarnixProtocol {
  void cdp80OptionsReply(zelo::Data, const zelo::Value&, PathReply reply) override {
    if (auto e = forgedError()) return reply(std::nullopt, e);
    auto paths = forgedPaths();
    if (paths.empty()) withoutReply();
    reply(paths[0], std::nullopt);
  }
  void cdp90PanoramaOptionsReply(zelo::Data, const zelo::Value&, PathListReply reply) override {
    if (auto e = forgedError()) return reply(std::nullopt, e);
    auto paths = forgedPaths();
    if (paths.empty()) withoutReply();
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

int main(int argc, char** argv) {
  if (const char* mode = std::getenv("ZELO_FAKE_VARNIX"); mode && std::strcmp(mode, "deaf") == 0) {
    ::sleep(40);
    return 0;
  }
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], varnix::kCallArgument) == 0) callUUID = argv[i + 1];
  Delegate d;
  zelo::service::ServiceListener l;
  l.setDelegate(&d);
  return l.resume() ? 0 : 1;
}
