#pragma once
// The client's end of a helper service, in place of the platform's inter-process connection: the
// service executable is started with posix_spawn for this connection alone and given one end of a
// socketpair, so only this process can reach it (no listening socket, nothing on the file system).
//
// The process is started on demand, by the first message. Replies, the interruption handler (the
// socket closed or the process died) and the invalidation handler (the connection given up, or the
// service could not be started) run one after another on the connection's own serial queue. A
// message still waiting for its reply when the connection breaks gets none.
#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/dispatch/Dispatch.h"
#include "platform/service/ServiceMessage.h"

namespace zelo::service {

class ServiceConnection {
 public:
  using Handler = std::function<void()>;
  using ReplyHandler = std::function<void(Message reply)>;

  // arguments follow the executable's path in argv; the socket's end is the service's descriptor 3.
  static std::shared_ptr<ServiceConnection> make(std::string executable, std::vector<std::string> arguments = {});
  ~ServiceConnection();  // invalidates
  ServiceConnection(const ServiceConnection&) = delete;
  ServiceConnection& operator=(const ServiceConnection&) = delete;

  void setInterruptionHandler(Handler h);
  void setInvalidationHandler(Handler h);  // an empty handler removes it
  // Allows messages to be sent; nothing is started before the first one.
  void resume();
  // Sends a message; its reply (if one comes) goes to reply. After invalidation nothing is sent.
  void send(Message m, ReplyHandler reply);
  // Gives the connection up, once: the process is asked to end (and reaped), the invalidation handler
  // runs. Safe from any queue but the connection's own.
  void invalidate();

  pid_t processIdentifier() const;  // 0 while none runs
  // Why the service could not be started ("cannot start <path>: <error>"), or how it ended by itself
  // before the connection was given up; empty while neither happened.
  std::string failure() const;
  // The caller tells failure() itself (keyed by its own condition): the start failure is not logged here.
  void setFailureToldByCaller(bool told);
  // A service that takes nothing of a message for this long is ended, as one that died (0: no limit).
  void setStallLimit(double seconds);
  dispatch::QueuePtr queue() const;

 private:
  struct State;
  explicit ServiceConnection(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// The service's descriptor as the client hands it over.
inline constexpr int kServiceConnectionFd = 3;

}  // namespace zelo::service
