#pragma once
// The service's end of its one connection: the socket its parent handed over as descriptor 3. The
// delegate decides whether to accept the connection and which exported object serves it; messages
// run one after another on the connection's own serial queue, each answered by its reply block.
#include <functional>
#include <memory>

#include "platform/dispatch/Dispatch.h"
#include "platform/service/ServiceMessage.h"

namespace zelo::service {

using ReplyBlock = std::function<void(Message reply)>;

// What a service exports: it answers each message, normally once, by calling reply.
class ServiceExportedObject {
 public:
  virtual ~ServiceExportedObject() = default;
  // A message's list has come and its payload is on its way: the object may start making ready what
  // the message will need. Called on the connection's reading thread, once a message, in order, each
  // before that message's handleMessage (which may never come when the connection breaks first).
  virtual void messageArriving(const Value& body) { (void)body; }
  virtual void handleMessage(Message request, ReplyBlock reply) = 0;
};

class ServiceListener;

// The connection as the delegate sees it.
class ServiceIncomingConnection {
 public:
  void setExportedObject(std::shared_ptr<ServiceExportedObject> object) { object_ = std::move(object); }
  void resume() { resumed_ = true; }

 private:
  friend class ServiceListener;
  std::shared_ptr<ServiceExportedObject> object_;
  bool resumed_ = false;
};

class ServiceListenerDelegate {
 public:
  virtual ~ServiceListenerDelegate() = default;
  virtual bool shouldAcceptNewConnection(ServiceListener& listener, ServiceIncomingConnection& connection) = 0;
};

class ServiceListener {
 public:
  explicit ServiceListener(int fd = kServiceListenerFd) : fd_(fd) {}
  static constexpr int kServiceListenerFd = 3;

  void setDelegate(ServiceListenerDelegate* d) { delegate_ = d; }
  // Serves the connection until the peer closes it (or sends nonsense); returns once every message
  // taken has been answered. Returns false when there was no connection to serve or it was refused.
  bool resume();

 private:
  int fd_;
  ServiceListenerDelegate* delegate_ = nullptr;
};

}  // namespace zelo::service
