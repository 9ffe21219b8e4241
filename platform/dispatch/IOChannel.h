#pragma once
// Stream channels in the manner of the platform's dispatch I/O: reads and writes on a descriptor or a
// path, performed off the caller's queue, with their handlers called on the queue the caller names.
// Writes on one channel happen in the order they were handed over; a read of unlimited length goes on
// until the end of the stream, an error, or the channel's closing.
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "platform/dispatch/Dispatch.h"
#include "platform/dispatch/DispatchData.h"

namespace dispatch {

class IOChannel {
 public:
  // Called once, on the clean-up queue, when the channel is closed (error 0) or when it fails to open
  // its path (the system's error number). The descriptor of a channel made on one may then be reused.
  using CleanupHandler = std::function<void(int error)>;
  // done: the operation has ended; data: what was read (a read) or what was not written (a write).
  using IOHandler = std::function<void(bool done, const DispatchData& data, int error)>;

  // A channel on a descriptor the caller keeps; closing the channel does not close it.
  static std::shared_ptr<IOChannel> makeStream(int fd, QueuePtr cleanupQueue, CleanupHandler cleanup);
  // A channel that opens path with oflag and mode at its first operation and closes it at close().
  static std::shared_ptr<IOChannel> makeWithPath(const std::string& path, int oflag, mode_t mode,
                                                 QueuePtr cleanupQueue, CleanupHandler cleanup);
  ~IOChannel();
  IOChannel(const IOChannel&) = delete;
  IOChannel& operator=(const IOChannel&) = delete;

  // A read hands data on once at least this many bytes have come (or at the end of the stream).
  void setLowWater(size_t bytes);
  // Reads up to length bytes (SIZE_MAX: until the end), calling handler with each piece and finally
  // with done. One read at a time; a read asked for while another runs ends at once with EBUSY.
  void read(size_t length, QueuePtr q, IOHandler handler);
  // Writes all of data, then calls handler once with done.
  void write(DispatchData data, QueuePtr q, IOHandler handler);
  // Writes handed over before still complete; a read in progress ends with ECANCELED.
  void close();

 private:
  IOChannel();
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace dispatch
