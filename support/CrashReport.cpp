// The report of a fatal signal: which signal, where, and the stack, written to the standard error
// stream from the signal handler, after which the log capture is given time to write it out.
//
// Everything here runs in a signal handler: no allocation, no locks, no stdio; the time is formatted
// from the clock with the local offset noted earlier.
#include <execinfo.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "platform/base/SignalStack.h"
#include "platform/dispatch/Dispatch.h"
#include "support/LogCapture.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace logcapture {

namespace {

constexpr int kSyncMs = 3000;
constexpr int kLoggerWaitMs = 500;

struct Fatal {
  int sig;
  const char* name;
  const char* text;
  struct sigaction previous;
};
Fatal gFatal[] = {{SIGSEGV, "SIGSEGV", "Segmentation fault", {}},
                  {SIGBUS, "SIGBUS", "Bus error", {}},
                  {SIGFPE, "SIGFPE", "Floating point exception", {}},
                  {SIGILL, "SIGILL", "Illegal instruction", {}},
                  {SIGABRT, "SIGABRT", "Aborted", {}}};

std::atomic<long> gUtcOffset{0};
std::atomic<long> gOffsetNoted{0};
std::atomic<int> gReporting{0};

struct Text {
  char buf[1024];
  size_t n = 0;
  void add(const char* s) {
    while (*s && n < sizeof buf) buf[n++] = *s++;
  }
  void num(unsigned long v, int width = 1, int base = 10) {
    char d[32];
    int k = 0;
    do {
      d[k++] = "0123456789abcdef"[v % base];
      v /= base;
    } while (v && k < 32);
    while (k < width && k < 32) d[k++] = '0';
    while (k > 0 && n < sizeof buf) buf[n++] = d[--k];
  }
};

// The Logger's time stamp, "yyyy-MM-dd HH:mm:ss.SSS", from days since 1970 (civil calendar).
void addTime(Text& t) {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  long secs = ts.tv_sec + gUtcOffset.load();
  long days = secs / 86400, rest = secs % 86400;
  if (rest < 0) rest += 86400, --days;
  long z = days + 719468, era = (z >= 0 ? z : z - 146096) / 146097;
  long doe = z - era * 146097, yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long doy = doe - (365 * yoe + yoe / 4 - yoe / 100), mp = (5 * doy + 2) / 153;
  long d = doy - (153 * mp + 2) / 5 + 1, m = mp < 10 ? mp + 3 : mp - 9, y = yoe + era * 400 + (m <= 2);
  t.num(y, 4), t.add("-"), t.num(m, 2), t.add("-"), t.num(d, 2), t.add(" ");
  t.num(rest / 3600, 2), t.add(":"), t.num(rest / 60 % 60, 2), t.add(":"), t.num(rest % 60, 2), t.add(".");
  t.num(ts.tv_nsec / 1000000, 3);
}

void sleepMs(int ms) {
  timespec d{0, ms * 1000000L};
  while (::nanosleep(&d, &d) != 0) {
  }
}

// The Logger's last lines are on their way on a thread of their own.
void waitForLoggerLines() {
  for (int waited = 0; loggerLinesInFlight() > 0 && !onLoggerWritingThread() && waited < kLoggerWaitMs; waited += 10)
    sleepMs(10);
}

void onFatal(int sig, siginfo_t* info, void*) {
  Fatal* f = nullptr;
  for (auto& x : gFatal)
    if (x.sig == sig) f = &x;
  if (gReporting.fetch_add(1) == 0) {
    int saved = errno;
    waitForLoggerLines();
    Text t;
    addTime(t);
    t.add("[Q ");
    if (dispatch::Queue* q = dispatch::Queue::current()) t.add(q->label().c_str());
    t.add("] The program ends on signal ");
    t.add(f->name);
    t.add(" (");
    t.add(f->text);
    t.add(")");
    // A signal sent by a process carries its sender where a fault carries the address.
    if (sig != SIGABRT && info->si_code > 0) {
      t.add(" at address 0x");
      t.num(reinterpret_cast<unsigned long>(info->si_addr), 1, 16);
    }
    // abort() sends its signal from this process: the program's own end, sent by nobody else.
    if (info->si_code <= 0 && !(sig == SIGABRT && info->si_pid == ::getpid())) {
      t.add(", sent by process ");
      t.num(static_cast<unsigned long>(info->si_pid));
    }
    t.add("; its stack:\n");
    (void)!::write(2, t.buf, t.n);
    void* frames[64];
    int n = ::backtrace(frames, 64);
    ::backtrace_symbols_fd(frames, n, 2);
    syncWithCapture(kSyncMs, true);
    errno = saved;
  }
  // The handler that was there before (the sanitizer's, or the default) ends the process.
  ::sigaction(sig, &f->previous, nullptr);
  if (info->si_code <= 0 || sig == SIGABRT) ::raise(sig);
}

#if defined(__SANITIZE_ADDRESS__)
void onSanitizerDeath() {
  waitForLoggerLines();
  syncWithCapture(kSyncMs, true);
}
#endif

}  // namespace

void noteLocalTime() {
  time_t now = ::time(nullptr);
  if (now - gOffsetNoted.load(std::memory_order_relaxed) < 60) return;
  gOffsetNoted.store(now, std::memory_order_relaxed);
  struct tm tm {};
  ::localtime_r(&now, &tm);
  gUtcOffset.store(tm.tm_gmtoff);
}

void installCrashReport() {
  gOffsetNoted.store(0);
  noteLocalTime();
  // backtrace() loads its unwinder on first use: not in the handler.
  void* warm[2];
  ::backtrace(warm, 2);
  // Room for the handler when the stack itself is what overflowed (the threads the program starts take
  // theirs as they begin).
  zelo::ensureSignalStack();
  struct sigaction sa {};
  sa.sa_sigaction = onFatal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  for (auto& f : gFatal) ::sigaction(f.sig, &sa, &f.previous);
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_set_death_callback(onSanitizerDeath);
#endif
}

}  // namespace logcapture
