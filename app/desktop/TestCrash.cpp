#include "app/desktop/TestCrash.h"

#include <signal.h>
#include <unistd.h>

#include <QtGlobal>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "app/ZELO_Filing.h"
#include "platform/base/Format.h"
#include "platform/base/SignalStack.h"
#include "platform/dispatch/Dispatch.h"
#include "support/Logger.h"

namespace ZELO_TestCrash {

namespace {
int deeper(int n);
// Called through a pointer the compiler cannot see through: each call takes a frame of its own, until
// the stack is full, and the compiler neither makes a loop of it nor warns of the recursion it asks for.
int (*volatile gDeeper)(int) = deeper;
int deeper(int n) {
  volatile char frame[512];
  frame[n % sizeof frame] = static_cast<char>(n);
  return gDeeper(n + 1) + frame[0];
}
}  // namespace

void scheduleIfAsked() {
  const char* v = std::getenv("ZELO_TEST_CRASH");
  if (!v || !*v) return;
  std::string how = v;
  if (how.rfind("filing-step=", 0) == 0) {
    const int at = std::atoi(how.c_str() + 12);
    Logger::setError(zelo::Format("ZELO_TEST_CRASH: the program kills itself at step %d of a filing", at));
    auto steps = std::make_shared<std::atomic<int>>(0);
    ZELO_Filing::setStepHookForTests([at, steps](const std::string& step, const std::string& path) {
      if (++*steps == at) {
        // Straight into the capture's pipe: a line handed to the Logger's queue would die with it.
        const std::string line = zelo::Format("ZELO_TEST_CRASH: killed at step %d (%@ %@)\n", at, step, path);
        (void)!::write(STDERR_FILENO, line.data(), line.size());
        ::raise(SIGKILL);
      }
      return 0;
    });
    return;
  }
  Logger::setError(zelo::Format("ZELO_TEST_CRASH: the program ends by %@ in a second", how));
  dispatch::Queue::main()->asyncAfter(1.0, [how] {
    Logger::setError(zelo::Format("ZELO_TEST_CRASH: ending by %@ now", how));
    if (how == "segv") {
      volatile uintptr_t address = 16;
      *reinterpret_cast<volatile int*>(address) = 1;
    } else if (how == "abort") {
      std::abort();
    } else if (how == "throw") {
      std::thread([how] {
        zelo::ensureSignalStack();
        throw std::runtime_error("ZELO_TEST_CRASH asked for " + how);
      }).join();
    } else if (how == "qfatal") {
      qFatal("ZELO_TEST_CRASH asked for %s", how.c_str());
    } else if (how == "overflow") {
      dispatch::Queue::makeSerial("ZELO_TEST_CRASH")->async([] { deeper(0); });
    } else if (how == "asan") {
      // Read back through a volatile pointer: the compiler cannot tell that it is the one freed.
      int* volatile p = new int[4];
      delete[] p;
      volatile int gone = p[1];
      (void)gone;
    }
  });
}

}  // namespace ZELO_TestCrash
