/*
 * Carries a termination signal out of the handler into ordinary code: its number crosses a pipe as
 * one byte to a detached thread. The handlers are set last, when the pipe they write to is open.
 */
#include "app/ZELO_Signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/base/SignalStack.h"
#include "platform/dispatch/Dispatch.h"

namespace ZELO_Signals {

namespace {
int gPipe[2] = {-1, -1};

void onSignal(int sig) {
  // write may change errno, which the interrupted code may be about to read.
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  [[maybe_unused]] ssize_t n = ::write(gPipe[1], &b, 1);
  errno = saved;
}
}  // namespace

void installTerminationRequests(std::function<void(int)> request) {
  if (gPipe[0] >= 0) return;
  if (::pipe2(gPipe, O_CLOEXEC) != 0) return;
  std::thread([request = std::move(request)] {
    zelo::ensureSignalStack();
    for (;;) {
      unsigned char b = 0;
      ssize_t n = ::read(gPipe[0], &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      int sig = b;
      dispatch::Queue::main()->async([request, sig] { request(sig); });
    }
  }).detach();
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

}  // namespace ZELO_Signals
