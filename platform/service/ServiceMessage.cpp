#include "platform/service/ServiceMessage.h"

#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zelo::service {
namespace {

constexpr uint8_t kMagic[4] = {'Z', 'H', 'S', 'V'};

void putLE(uint8_t* p, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint64_t getLE(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// One gathered write of header, list and payload: the payload goes from the caller's buffer straight
// into the socket, with no copy of its own and no extra round of wake-ups per part. With a stall limit,
// a peer that takes nothing for that long ends the write (ETIMEDOUT).
bool sendAll(int fd, iovec* iov, int count, std::string* why, double stallSeconds) {
  const int flags = MSG_NOSIGNAL | (stallSeconds > 0 ? MSG_DONTWAIT : 0);
  while (count > 0) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = size_t(count);
    ssize_t w = ::sendmsg(fd, &msg, flags);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (stallSeconds > 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd p{fd, POLLOUT, 0};
        // Ends when the peer takes more, closes, or has taken nothing for the stall limit.
        const int r = ::poll(&p, 1, int(std::min(stallSeconds, 86400.0) * 1000));
        if (r > 0 || (r < 0 && errno == EINTR)) continue;
        if (r == 0) {
          if (why) *why = "the peer took nothing for " + std::to_string(int(stallSeconds)) + " s";
          errno = ETIMEDOUT;
        } else if (why) {
          *why = std::strerror(errno);
        }
        return false;
      }
      if (why) *why = std::strerror(errno);
      return false;
    }
    size_t left = size_t(w);
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<uint8_t*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return true;
}

// 1: all read; 0: closed before the first byte; -1: error or closed part-way.
int recvAll(int fd, uint8_t* p, size_t n, std::string* why) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, p + got, n - got, MSG_WAITALL);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (why) *why = std::strerror(errno);
      return got == 0 && (errno == ECONNRESET || errno == EPIPE) ? 0 : -1;
    }
    if (r == 0) {
      if (why) *why = got == 0 ? "closed" : "closed inside a message";
      return got == 0 ? 0 : -1;
    }
    got += size_t(r);
  }
  return 1;
}

}  // namespace

bool populateForWriting(void* p, size_t n) {
  const uintptr_t page = uintptr_t(::sysconf(_SC_PAGESIZE));
  const uintptr_t from = (uintptr_t(p) + page - 1) & ~(page - 1), to = (uintptr_t(p) + n) & ~(page - 1);
  // In steps: a step holds the process's memory map for reading, and a thread that changes the map
  // meanwhile (one being started, a large allocation) waits for one step, not for all of them.
  constexpr uintptr_t kStep = uintptr_t(2) << 20;
  for (uintptr_t a = from; a < to; a += kStep)
    if (::madvise(reinterpret_cast<void*>(a), std::min(kStep, to - a), MADV_POPULATE_WRITE) != 0) return false;
  return true;
}

void adviseHugePages(void* p, size_t n) {
  constexpr uintptr_t kHuge = uintptr_t(2) << 20;
  const uintptr_t from = (uintptr_t(p) + kHuge - 1) & ~(kHuge - 1), to = (uintptr_t(p) + n) & ~(kHuge - 1);
  if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

Data populatedBuffer(size_t n) {
  Data d;
  d.reserve(n);
  adviseHugePages(d.data(), n);
  d.resize(n);  // its zeroing takes the faults, one for every 2 MiB
  return d;
}

bool writeMessage(int fd, const Message& m, std::string* why, double stallSeconds) {
  Error err;
  auto body = writePlist(m.body, PlistFormat::Binary, &err);
  if (!body) {
    if (why) *why = err.localizedDescription;
    errno = EINVAL;
    return false;
  }
  if (body->size() > kMaxMessageBody || m.payload.size() > kMaxMessagePayload) {
    if (why) *why = "message too large";
    errno = EMSGSIZE;
    return false;
  }
  uint8_t header[16];
  std::memcpy(header, kMagic, 4);
  putLE(header + 4, body->size(), 4);
  putLE(header + 8, m.payload.size(), 8);
  iovec iov[3] = {{header, sizeof header},
                  {body->data(), body->size()},
                  {const_cast<uint8_t*>(m.payload.data()), m.payload.size()}};
  return sendAll(fd, iov, m.payload.empty() ? 2 : 3, why, stallSeconds);
}

ReadStatus readMessage(int fd, Message& m, std::string* why, const std::function<void(const Value& body)>& arriving) {
  uint8_t header[16];
  int r = recvAll(fd, header, sizeof header, why);
  if (r == 0) return ReadStatus::Closed;
  if (r < 0) return ReadStatus::Bad;
  uint64_t bodyLength = getLE(header + 4, 4);
  uint64_t payloadLength = getLE(header + 8, 8);
  if (std::memcmp(header, kMagic, 4) != 0 || bodyLength > kMaxMessageBody || payloadLength > kMaxMessagePayload) {
    if (why) *why = "bad message header";
    return ReadStatus::Bad;
  }
  Data body(bodyLength);
  if (recvAll(fd, body.data(), body.size(), why) != 1) return ReadStatus::Bad;
  Error err;
  auto v = readPlist(body, &err);
  if (!v) {
    if (why) *why = "unreadable message: " + err.localizedDescription;
    return ReadStatus::Bad;
  }
  m.body = std::move(*v);
  if (arriving) arriving(m.body);
  // Each step's pages are zeroed just before the step is read into them, while the sender fills the
  // socket with the next: the buffer is not made whole first with the sender stalled.
  constexpr size_t kStep = size_t(2) << 20;
  const size_t n = size_t(payloadLength);
  m.payload.clear();
  m.payload.reserve(n);
  adviseHugePages(m.payload.data(), n);
  for (size_t got = 0; got < n;) {
    const size_t step = std::min(n - got, kStep);
    m.payload.resize(got + step);  // within the capacity: the buffer stays where it is
    if (recvAll(fd, m.payload.data() + got, step, why) != 1) return ReadStatus::Bad;
    got += step;
  }
  return ReadStatus::Ok;
}

}  // namespace zelo::service
