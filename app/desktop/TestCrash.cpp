#include "app/desktop/TestCrash.h"

#include <QtGlobal>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/base/Format.h"
#include "platform/dispatch/Dispatch.h"
#include "support/Logger.h"

namespace ZELO_TestCrash {

namespace {
// Kept from being a loop or inlined: each call takes a frame of its own, until the stack is full.
__attribute__((noinline)) int deeper(int n) {
  volatile char frame[512];
  frame[n % sizeof frame] = static_cast<char>(n);
  return deeper(n + 1) + frame[0];
}
}  // namespace

void scheduleIfAsked() {
  const char* v = std::getenv("ZELO_TEST_CRASH");
  if (!v || !*v) return;
  std::string how = v;
  Logger::setError(zelo::Format("ZELO_TEST_CRASH: the program ends by %@ in a second", how));
  dispatch::Queue::main()->asyncAfter(1.0, [how] {
    Logger::setError(zelo::Format("ZELO_TEST_CRASH: ending by %@ now", how));
    if (how == "segv") {
      volatile uintptr_t address = 16;
      *reinterpret_cast<volatile int*>(address) = 1;
    } else if (how == "abort") {
      std::abort();
    } else if (how == "throw") {
      std::thread([how] { throw std::runtime_error("ZELO_TEST_CRASH asked for " + how); }).join();
    } else if (how == "qfatal") {
      qFatal("ZELO_TEST_CRASH asked for %s", how.c_str());
    } else if (how == "overflow") {
      dispatch::Queue::makeSerial("ZELO_TEST_CRASH")->async([] { deeper(0); });
    } else if (how == "asan") {
      auto* p = new int[4];
      delete[] p;
      volatile int gone = p[1];
      (void)gone;
    }
  });
}

}  // namespace ZELO_TestCrash
