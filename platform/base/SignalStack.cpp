#include "platform/base/SignalStack.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>

namespace zelo {

namespace {

// The crash report formats its line and walks the stack on it: room for both.
constexpr size_t kStackSize = 64 * 1024;

struct ThreadStack {
  void* mapping = nullptr;
  size_t size = 0;
  ~ThreadStack() {
    if (!mapping) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    ::sigaltstack(&off, nullptr);
    ::munmap(mapping, size);
  }
};

thread_local ThreadStack tlsStack;

}  // namespace

void ensureSignalStack() {
  if (tlsStack.mapping) return;
  stack_t current{};
  if (::sigaltstack(nullptr, &current) != 0 || !(current.ss_flags & SS_DISABLE)) return;
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  // A guard page below: a handler that overflows this stack too is stopped at once, not let into memory beside it.
  const size_t size = kStackSize + page;
  void* m = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (m == MAP_FAILED) return;
  ::mprotect(m, page, PROT_NONE);
  stack_t s{};
  s.ss_sp = static_cast<char*>(m) + page;
  s.ss_size = kStackSize;
  if (::sigaltstack(&s, nullptr) != 0) {
    ::munmap(m, size);
    return;
  }
  tlsStack.mapping = m;
  tlsStack.size = size;
}

}  // namespace zelo
