#pragma once
// Waiting on a real process (the program started by an end-to-end test), which runs on the wall clock
// that the manual clock cannot move. Bounded, so a broken program fails the test rather than hangs it.
#include <chrono>
#include <functional>
#include <thread>

// True once pred holds, checked every tenth of a second; false when it still fails after `seconds`.
inline bool waitUntil(const std::function<bool()>& pred, double seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return pred();
}
