#include "platform/service/ServiceConnection.h"

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/base/Log.h"
#include "platform/base/SignalStack.h"

extern char** environ;

namespace zelo::service {

namespace {
// Closed when its last user lets go, so that a write in flight never lands on a reused descriptor.
struct Socket {
  int fd;
  explicit Socket(int f) : fd(f) {}
  ~Socket() { ::close(fd); }
};
}  // namespace

struct ServiceConnection::State : std::enable_shared_from_this<State> {
  std::string executable;
  std::vector<std::string> arguments;
  dispatch::QueuePtr queue;

  std::mutex m;
  Handler interruption;
  Handler invalidation;
  bool resumed = false;
  bool invalidated = false;
  std::shared_ptr<Socket> socket;  // none while no process runs
  pid_t pid = 0;
  std::thread reader;
  std::deque<ReplyHandler> waiting;  // replies come in the order of the messages
  std::string failure;  // why the last process could not start or ended by itself
  bool failureToldByCaller = false;
  double stallSeconds = 0;

  // Starts the process; with m held. False when it cannot be started.
  bool start() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
    // A raster of tens of megabytes then crosses in a few large steps, not hundreds of small ones
    // (the system caps the size; a smaller buffer only costs time).
    const int buffer = 4 << 20;
    ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // dup2 clears close-on-exec on the copy only; every other descriptor of ours stays closed to it.
    posix_spawn_file_actions_adddup2(&fa, sv[1], kServiceConnectionFd);
    std::vector<char*> argv;
    argv.push_back(executable.data());
    for (auto& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t child = 0;
    int rc = posix_spawn(&child, executable.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(sv[1]);
    if (rc != 0) {
      ::close(sv[0]);
      failure = "cannot start " + executable + ": " + std::strerror(rc);
      if (!failureToldByCaller) zelo::platformLog("service: " + failure);
      return false;
    }
    socket = std::make_shared<Socket>(sv[0]);
    pid = child;
    // The reader of an earlier, interrupted process has cleared socket under m and only returns now.
    if (reader.joinable()) reader.join();
    reader = std::thread([self = shared_from_this(), sock = socket, p = pid] {
      zelo::ensureSignalStack();
      self->readReplies(sock, p);
    });
    return true;
  }

  void readReplies(const std::shared_ptr<Socket>& sock, pid_t p) {
    const int f = sock->fd;
    for (;;) {
      Message reply;
      std::string why;
      if (readMessage(f, reply, &why) != ReadStatus::Ok) break;
      std::lock_guard g(m);
      if (invalidated || waiting.empty()) continue;  // a reply nobody asked for is dropped
      auto handler = std::move(waiting.front());
      waiting.pop_front();
      queue->async([handler = std::move(handler), r = std::move(reply)]() mutable { handler(std::move(r)); });
    }
    // The socket is closed (the process has ended or is ending) or speaks nonsense: end it and reap it.
    // Under m, so that invalidate() never signals a reaped, perhaps reused, process number.
    std::lock_guard g(m);
    ::shutdown(f, SHUT_RDWR);
    ::kill(p, SIGKILL);
    int status = 0;
    while (::waitpid(p, &status, 0) < 0 && errno == EINTR) {
    }
    if (socket == sock) {
      socket.reset();
      pid = 0;
    }
    waiting.clear();
    if (!invalidated) {
      failure = WIFEXITED(status) ? executable + " ended with status " + std::to_string(WEXITSTATUS(status))
                                  : executable + " ended without an answer";
      if (auto h = interruption) queue->async(h);
    }
  }
};

std::shared_ptr<ServiceConnection> ServiceConnection::make(std::string executable, std::vector<std::string> arguments) {
  auto s = std::make_shared<State>();
  s->executable = std::move(executable);
  s->arguments = std::move(arguments);
  s->queue = dispatch::Queue::makeSerial("service.connection");
  return std::shared_ptr<ServiceConnection>(new ServiceConnection(std::move(s)));
}

ServiceConnection::~ServiceConnection() { invalidate(); }

void ServiceConnection::setInterruptionHandler(Handler h) {
  std::lock_guard g(s_->m);
  s_->interruption = std::move(h);
}

void ServiceConnection::setInvalidationHandler(Handler h) {
  std::lock_guard g(s_->m);
  s_->invalidation = std::move(h);
}

void ServiceConnection::resume() {
  std::lock_guard g(s_->m);
  s_->resumed = true;
}

void ServiceConnection::send(Message msg, ReplyHandler reply) {
  std::unique_lock g(s_->m);
  if (s_->invalidated || !s_->resumed) return;
  if (!s_->socket && !s_->start()) {
    g.unlock();
    invalidate();
    return;
  }
  auto sock = s_->socket;
  const double stall = s_->stallSeconds;
  s_->waiting.push_back(std::move(reply));
  g.unlock();
  // A peer gone is told by the interruption that follows, once, as the reader sees the socket close:
  // a line here too would come again at every try of a service that keeps ending.
  std::string why;
  if (writeMessage(sock->fd, msg, &why, stall)) return;
  const int error = errno;
  if (error == ETIMEDOUT) {
    // Ended as one that died, and told so by the reader: a write never waits for good on a service
    // that stopped reading. Under m, so that a reaped process number is never signalled.
    g.lock();
    if (s_->socket == sock && s_->pid > 0) ::kill(s_->pid, SIGKILL);
    return;
  }
  if (error != EPIPE && error != ECONNRESET) zelo::platformLog("service: message not sent: " + why);
}

void ServiceConnection::invalidate() {
  std::thread reader;
  Handler handler;
  {
    std::lock_guard g(s_->m);
    if (s_->invalidated) return;
    s_->invalidated = true;
    if (s_->socket) {
      ::shutdown(s_->socket->fd, SHUT_RDWR);  // an idle service sees the end of its input and exits
      if (!s_->waiting.empty()) ::kill(s_->pid, SIGTERM);  // a call nobody will read
    }
    s_->waiting.clear();
    reader = std::move(s_->reader);
    handler = s_->invalidation;
  }
  if (reader.joinable()) reader.join();
  if (handler) s_->queue->async(handler);
}

pid_t ServiceConnection::processIdentifier() const {
  std::lock_guard g(s_->m);
  return s_->pid;
}

dispatch::QueuePtr ServiceConnection::queue() const { return s_->queue; }

void ServiceConnection::setStallLimit(double seconds) {
  std::lock_guard g(s_->m);
  s_->stallSeconds = seconds;
}

void ServiceConnection::setFailureToldByCaller(bool told) {
  std::lock_guard g(s_->m);
  s_->failureToldByCaller = told;
}

std::string ServiceConnection::failure() const {
  std::lock_guard g(s_->m);
  return s_->failure;
}

}  // namespace zelo::service
