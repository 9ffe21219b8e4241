/*
 * Reads and writes take separate paths over one shared State. A read gets its own FdReadLoop
 * thread, which gathers bytes and posts pieces to the caller's queue; writes run one after another
 * on the serial ioQueue, so a blocking write holds up only later work on that channel. Closures
 * hold State by shared_ptr, so it outlives the IOChannel while work is queued. A path is opened by
 * whichever operation gets there first. close() ends the reader, then queues the closing of the
 * descriptor and the clean-up behind the writes already accepted.
 */
#include "platform/dispatch/IOChannel.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/dispatch/FdReadLoop.h"

namespace dispatch {

namespace {
// The bytes move into a shared vector first and the pointer is taken afterwards, because it must
// point into the storage that owner keeps alive.
DispatchData owned(std::vector<uint8_t> bytes) {
  auto v = std::make_shared<std::vector<uint8_t>>(std::move(bytes));
  DispatchData d;
  d.bytes = v->data();
  d.size = v->size();
  d.owner = std::move(v);
  return d;
}

// With size 10 and from 4, bytes moves on by 4 and size becomes 6; owner still holds the whole
// buffer. from must not exceed size, or the unsigned subtraction wraps.
DispatchData tail(const DispatchData& d, size_t from) {
  DispatchData t = d;
  t.bytes = d.bytes + from;
  t.size = d.size - from;
  return t;
}

// Writes all of [p, p+n) to fd; a reader that has gone away gives EPIPE, never the signal that would
// end the process. Returns how much was written and the error that stopped it (0 when none).
std::pair<size_t, int> writeAll(int fd, const uint8_t* p, size_t n) {
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  // Blocks the signal for this thread alone, so other threads and the process's handler stay as
  // they were.
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  sigset_t pendingBefore;
  sigpending(&pendingBefore);
  // A SIGPIPE that was pending before the write is not ours, so it must not be consumed below.
  bool wasPending = sigismember(&pendingBefore, SIGPIPE) == 1;
  size_t done = 0;
  int err = 0;
  while (done < n) {
    ssize_t w = ::write(fd, p + done, n - done);
    if (w > 0) {
      done += static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A full non-blocking descriptor is no error here: wait without a time limit until it may
      // take more, then try again.
      pollfd pf{fd, POLLOUT, 0};
      ::poll(&pf, 1, -1);
      continue;
    }
    // A return of zero sets no errno, so EIO is used and the loop ends instead of spinning.
    err = w < 0 ? errno : EIO;
    break;
  }
  // Our own SIGPIPE is now pending. It is taken with a zero timeout before the old mask returns,
  // since unblocking it first would deliver it.
  if (err == EPIPE && !wasPending) {
    timespec zero{0, 0};
    while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return {done, err};
}
}  // namespace

struct IOChannel::State {
  int fd = -1;
  bool ownsFd = false;
  bool isPath = false;
  std::string path;
  int oflag = 0;
  mode_t mode = 0;
  bool opened = false;
  int openError = 0;
  QueuePtr ioQueue = Queue::makeSerial("dispatch.io");
  QueuePtr cleanupQueue;
  CleanupHandler cleanup;
  // With this default a read hands nothing on until it ends.
  std::atomic<size_t> lowWater{SIZE_MAX};
  // Turns new reads away as soon as close() begins, while closedOnQueue changes only after the
  // earlier writes have run.
  std::atomic<bool> closed{false};
  bool closedOnQueue = false;  // touched on ioQueue only

  std::mutex m;  // guards opening, the clean-up's single call and the reader
  bool cleanupCalled = false;
  std::unique_ptr<FdReadLoop> reader;
  // Null before the first read, then true once the final done of the latest read has been claimed.
  std::shared_ptr<std::atomic<bool>> readFinished;
  QueuePtr readQueue;
  IOHandler readHandler;

  ~State() {
    if (ownsFd && fd >= 0) ::close(fd);
  }

  // With m held.
  void callCleanupLocked(int error) {
    // A failed open and a later close() both come here. The first wins, so a client told of the
    // error gets no second call with 0.
    if (cleanupCalled) return;
    cleanupCalled = true;
    if (!cleanup) return;
    auto q = cleanupQueue ? cleanupQueue : Queue::main();
    q->async([c = cleanup, error] { c(error); });
  }

  // The error of opening the path, 0 once it is open.
  int ensureOpen() {
    std::lock_guard g(m);
    // The open is tried once. A failure is remembered in openError, and later calls return it
    // without touching the path again.
    if (opened || !isPath) return openError;
    opened = true;
    int f;
    do f = ::open(path.c_str(), oflag | O_CLOEXEC, mode);
    while (f < 0 && errno == EINTR);
    if (f < 0) {
      openError = errno;
      callCleanupLocked(openError);
    } else {
      fd = f;
      ownsFd = true;
    }
    return openError;
  }
};

IOChannel::IOChannel() : s_(std::make_shared<State>()) {}

std::shared_ptr<IOChannel> IOChannel::makeStream(int fd, QueuePtr cleanupQueue, CleanupHandler cleanup) {
  std::shared_ptr<IOChannel> c(new IOChannel);
  c->s_->fd = fd;
  c->s_->cleanupQueue = std::move(cleanupQueue);
  c->s_->cleanup = std::move(cleanup);
  return c;
}

std::shared_ptr<IOChannel> IOChannel::makeWithPath(const std::string& path, int oflag, mode_t mode,
                                                   QueuePtr cleanupQueue, CleanupHandler cleanup) {
  std::shared_ptr<IOChannel> c(new IOChannel);
  c->s_->isPath = true;
  c->s_->path = path;
  c->s_->oflag = oflag;
  c->s_->mode = mode;
  c->s_->cleanupQueue = std::move(cleanupQueue);
  c->s_->cleanup = std::move(cleanup);
  return c;
}

IOChannel::~IOChannel() { close(); }

// May change during a read, as the loop loads the value after each piece.
void IOChannel::setLowWater(size_t bytes) { s_->lowWater.store(bytes == 0 ? 1 : bytes); }

void IOChannel::read(size_t length, QueuePtr q, IOHandler handler) {
  if (!q) q = Queue::global();
  auto s = s_;
  if (s->closed.load()) {
    q->async([handler] { handler(true, {}, ECANCELED); });
    return;
  }
  if (int err = s->ensureOpen()) {
    q->async([handler, err] { handler(true, {}, err); });
    return;
  }
  std::unique_ptr<FdReadLoop> previous;
  std::lock_guard g(s->m);
  if (s->readFinished && !s->readFinished->load()) {
    q->async([handler] { handler(true, {}, EBUSY); });
    return;
  }
  previous = std::move(s->reader);  // an ended loop, joined below once the lock is released
  auto finished = std::make_shared<std::atomic<bool>>(false);
  s->readFinished = finished;
  s->readQueue = q;
  s->readHandler = handler;
  auto remaining = std::make_shared<size_t>(length);
  auto pendingBytes = std::make_shared<std::vector<uint8_t>>();
  int fd = s->fd;
  auto deliver = [q, handler](bool done, std::vector<uint8_t> bytes, int err) {
    q->async([handler, done, d = owned(std::move(bytes)), err] { handler(done, d, err); });
  };
  // The exchange lets only one of this and close() send the final done. Bytes still below the
  // low-water mark go out first, as a piece with done false.
  auto end = [finished, deliver, pendingBytes](int err) {
    if (finished->exchange(true)) return;
    if (!pendingBytes->empty()) deliver(false, std::move(*pendingBytes), 0);
    deliver(true, {}, err);
  };
  s->reader = std::make_unique<FdReadLoop>(fd, [s, fd, remaining, pendingBytes, deliver, end]() -> bool {
    uint8_t buf[65536];
    // Never asks for more than is left: for a length of 100000 the first request is 65536 and, if
    // that is filled, the next is 34464.
    size_t want = *remaining < sizeof buf ? *remaining : sizeof buf;
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return true;
      end(errno);
      return false;
    }
    if (n == 0) {
      end(0);
      return false;
    }
    pendingBytes->insert(pendingBytes->end(), buf, buf + n);
    *remaining -= static_cast<size_t>(n);
    if (*remaining == 0) {
      end(0);
      return false;
    }
    if (pendingBytes->size() >= s->lowWater.load()) {
      deliver(false, std::move(*pendingBytes), 0);
      // Gives the moved-from vector a known empty state before it is filled again.
      pendingBytes->clear();
    }
    return true;
  });
  // previous is joined after the lock is released: it was declared before the guard.
}

void IOChannel::write(DispatchData data, QueuePtr q, IOHandler handler) {
  if (!q) q = Queue::global();
  auto s = s_;
  s->ioQueue->async([s, data = std::move(data), q, handler = std::move(handler)] {
    auto report = [&](bool done, const DispatchData& rest, int err) {
      if (handler) q->async([handler, done, rest, err] { handler(done, rest, err); });
    };
    // Checked inside the queued block, so a write handed over before close() still finds this
    // false and is carried out.
    if (s->closedOnQueue) {
      report(true, data, ECANCELED);
      return;
    }
    if (int err = s->ensureOpen()) {
      report(true, data, err);
      return;
    }
    auto [written, err] = writeAll(s->fd, data.bytes, data.size);
    if (err) report(true, tail(data, written), err);
    else report(true, {}, 0);
  });
}

void IOChannel::close() {
  auto s = s_;
  if (s->closed.exchange(true)) return;
  std::unique_ptr<FdReadLoop> reader;
  std::shared_ptr<std::atomic<bool>> finished;
  QueuePtr rq;
  IOHandler rh;
  {
    std::lock_guard g(s->m);
    reader = std::move(s->reader);
    finished = s->readFinished;
    rq = s->readQueue;
    rh = std::move(s->readHandler);
  }
  // Joined with m released, so other users of State do not wait for the thread to end. After the
  // join no more pieces can be posted, so ECANCELED is queued behind them.
  reader.reset();  // stops and joins
  if (finished && !finished->exchange(true) && rh) rq->async([rh] { rh(true, {}, ECANCELED); });
  // After the writes already handed over.
  s->ioQueue->async([s] {
    s->closedOnQueue = true;
    std::lock_guard g(s->m);
    // Resetting fd and ownsFd keeps ~State() from closing the same number again, when it may
    // already belong to another file.
    if (s->ownsFd && s->fd >= 0) {
      ::close(s->fd);
      s->fd = -1;
      s->ownsFd = false;
    }
    s->callCleanupLocked(0);
  });
}

}  // namespace dispatch
