#include "platform/service/ServiceListener.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

#include "platform/base/Log.h"

namespace zelo::service {

bool ServiceListener::resume() {
  if (::fcntl(fd_, F_GETFD) < 0) {
    zelo::platformLog("service: no connection on descriptor " + std::to_string(fd_));
    return false;
  }
  ::fcntl(fd_, F_SETFD, FD_CLOEXEC);
  ServiceIncomingConnection connection;
  if (!delegate_ || !delegate_->shouldAcceptNewConnection(*this, connection) || !connection.resumed_ ||
      !connection.object_) {
    ::close(fd_);
    return false;
  }
  auto queue = dispatch::Queue::makeSerial("service.connection");
  // The queue's thread is started now, while the process is idle: started with the first message, it
  // would wait for a busy memory map (the message's own pages being made) on the call's path.
  queue->async([] {});
  auto writeLock = std::make_shared<std::mutex>();
  const int fd = fd_;
  for (;;) {
    Message request;
    std::string why;
    ReadStatus st = readMessage(fd, request, &why, [&](const Value& body) { connection.object_->messageArriving(body); });
    if (st != ReadStatus::Ok) {
      if (st == ReadStatus::Bad) zelo::platformLog("service: connection dropped: " + why);
      break;
    }
    queue->async([object = connection.object_, writeLock, fd, r = std::move(request)]() mutable {
      object->handleMessage(std::move(r), [writeLock, fd](Message reply) {
        std::lock_guard g(*writeLock);
        std::string why;
        if (!writeMessage(fd, reply, &why)) zelo::platformLog("service: reply not sent: " + why);
      });
    });
  }
  queue->sync([] {});  // every message taken is answered before the socket closes
  ::close(fd);
  return true;
}

}  // namespace zelo::service
