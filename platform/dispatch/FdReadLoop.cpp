/*
 * Watches one file descriptor on a thread of its own and calls a callback there when the
 * descriptor can be read or reports an error, until the callback returns false or stop() is
 * called. An eventfd polled beside it lets other threads interrupt the wait, after they have set a
 * stop or barrier request under the state's mutex.
 */
#include "platform/dispatch/FdReadLoop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <thread>

#include "platform/base/SignalStack.h"
#include "platform/dispatch/Dispatch.h"

namespace dispatch {

struct FdReadLoop::State {
  int fd = -1;
  int wakeFd = -1;
  std::function<bool()> onReadable;
  std::thread thread;
  std::mutex m;
  Waitable w;
  bool stopRequested = false;
  bool ended = false;
  uint64_t barrierRequested = 0;
  uint64_t barrierDone = 0;

  ~State() {
    if (wakeFd >= 0) ::close(wakeFd);
  }
  void wake() {
    uint64_t one = 1;
    ssize_t n;
    do n = ::write(wakeFd, &one, sizeof one);
    while (n < 0 && errno == EINTR);
  }
  void run() {
    for (;;) {
      pollfd p[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
      int r = ::poll(p, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (p[1].revents & POLLIN) {
        uint64_t v;
        (void)!::read(wakeFd, &v, sizeof v);
      }
      uint64_t requested;
      {
        std::lock_guard g(m);
        if (stopRequested) break;
        // Copied once per round, so a barrier asked for during the callback is left for the next
        // one. If the request goes from 2 to 3 meanwhile, barrierDone becomes 2 and the eventfd
        // wakes poll again for 3.
        requested = barrierRequested;
      }
      bool readable = (p[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
      bool go = true;
      // A barrier calls onReadable() even when poll reported nothing on fd, so a callback always
      // lies between the request and its completion.
      if (readable || requested != barrierDone) go = onReadable();
      if (requested != barrierDone) {
        std::lock_guard g(m);
        barrierDone = requested;
        w.notifyAll();
      }
      if (!go) break;
    }
    std::lock_guard g(m);
    ended = true;
    w.notifyAll();
  }
};

FdReadLoop::FdReadLoop(int fd, std::function<bool()> onReadable) : s_(std::make_shared<State>()) {
  s_->fd = fd;
  s_->onReadable = std::move(onReadable);
  s_->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s_->wakeFd < 0) {
    s_->ended = true;
    return;
  }
  s_->thread = std::thread([s = s_] {
    zelo::ensureSignalStack();
    s->run();
  });
}

FdReadLoop::~FdReadLoop() { stop(); }

void FdReadLoop::stop() {
  {
    std::lock_guard g(s_->m);
    s_->stopRequested = true;
  }
  if (s_->wakeFd >= 0) s_->wake();
  // The callback may itself call stop(), and a thread cannot join itself.
  if (s_->thread.joinable() && s_->thread.get_id() != std::this_thread::get_id()) s_->thread.join();
}

void FdReadLoop::barrier() {
  std::unique_lock lk(s_->m);
  if (s_->ended || s_->stopRequested) return;
  uint64_t mine = ++s_->barrierRequested;
  s_->wake();
  s_->w.waitUntil(lk, [&] { return s_->ended || s_->barrierDone >= mine; });
}

bool FdReadLoop::isRunning() const {
  std::lock_guard g(s_->m);
  return !s_->ended && !s_->stopRequested;
}

}  // namespace dispatch
