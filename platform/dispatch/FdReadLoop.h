#pragma once
// A thread that waits for a descriptor to become readable and calls a function each time, until the
// function says to end or the loop is stopped. The thread is woken through an eventfd, so stopping
// never depends on the descriptor ever becoming readable.
#include <functional>
#include <memory>

namespace dispatch {

class FdReadLoop {
 public:
  // onReadable runs on the loop's thread; it returns false to end the loop. It also runs for every
  // barrier(), readable or not, so that it can drain a non-blocking descriptor.
  FdReadLoop(int fd, std::function<bool()> onReadable);
  ~FdReadLoop();  // stops and joins
  FdReadLoop(const FdReadLoop&) = delete;
  FdReadLoop& operator=(const FdReadLoop&) = delete;

  // Ends the loop and joins its thread. Must not be called from onReadable.
  void stop();
  // Waits until the loop's thread has run onReadable once after this call (at once when the loop has
  // ended). Must not be called from onReadable.
  void barrier();
  bool isRunning() const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace dispatch
