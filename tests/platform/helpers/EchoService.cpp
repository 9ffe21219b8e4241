// A service for the connection tests: answers each message with its body and payload, plus its own
// process number. "exit" in the body's "do" ends the process without a reply; "garbage" answers with
// bytes that are no message.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/service/ServiceListener.h"

using namespace zelo::service;

namespace {

struct Echo final : ServiceExportedObject {
  void handleMessage(Message m, ReplyBlock reply) override {
    const std::string what = m.body.string("do").value_or("");
    if (what == "exit") std::_Exit(3);
    if (what == "garbage") {
      const char junk[16] = "not a message!!";
      (void)!::send(ServiceListener::kServiceListenerFd, junk, sizeof junk, MSG_NOSIGNAL);
      return;
    }
    m.body.set("pid", int64_t(::getpid()));
    reply(std::move(m));
  }
};

struct Delegate final : ServiceListenerDelegate {
  bool shouldAcceptNewConnection(ServiceListener&, ServiceIncomingConnection& c) override {
    c.setExportedObject(std::make_shared<Echo>());
    c.resume();
    return true;
  }
};

}  // namespace

int main() {
  Delegate d;
  ServiceListener l;
  l.setDelegate(&d);
  return l.resume() ? 0 : 1;
}
