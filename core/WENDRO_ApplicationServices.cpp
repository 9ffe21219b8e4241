/*
 * Holds one process-wide delegate under a mutex; readers get their own shared_ptr copy, so a
 * delegate replaced meanwhile lives until they drop it.
 */
#include "core/WENDRO_ApplicationServices.h"

#include <mutex>

namespace {
std::mutex gDelegateMutex;
std::shared_ptr<WENDRO_ApplicationDelegate>& delegateSlot() {
  // Never freed, so code running during static destruction still finds the slot.
  static auto* d = new std::shared_ptr<WENDRO_ApplicationDelegate>();
  return *d;
}
}  // namespace

std::shared_ptr<WENDRO_ApplicationDelegate> WENDRO_applicationDelegate() {
  std::lock_guard g(gDelegateMutex);
  return delegateSlot();
}

void WENDRO_setApplicationDelegate(std::shared_ptr<WENDRO_ApplicationDelegate> delegate) {
  std::lock_guard g(gDelegateMutex);
  delegateSlot() = std::move(delegate);
}
