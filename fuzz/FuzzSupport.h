#pragma once
// What every harness shares: the invariant check that turns a broken promise into a crash libFuzzer
// keeps (and the replay in ctest fails on), a scratch folder for harnesses that need files, and the
// emulated bus for those that drive a printer.
// Nothing here may hold state from one input to the next.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "platform/dispatch/Clock.h"
#include "platform/plist/Value.h"
#include "platform/usb/EmulatedBackend.h"

// Aborts with the message when the condition does not hold.
#define FUZZ_CHECK(cond, msg)                                                         \
  do {                                                                                \
    if (!(cond)) {                                                                    \
      std::fprintf(stderr, "invariant broken at %s:%d: %s (%s)\n", __FILE__, __LINE__, \
                   std::string(msg).c_str(), #cond);                                  \
      std::abort();                                                                   \
    }                                                                                 \
  } while (0)

namespace fuzz {

inline zelo::Data bytes(const uint8_t* data, size_t size) { return zelo::Data(data, data + size); }

// Takes bytes from the front of the input, for harnesses that draw several values from one input.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
  size_t left() const { return static_cast<size_t>(end_ - p_); }
  uint8_t byte() { return p_ < end_ ? *p_++ : 0; }
  uint16_t u16() { return static_cast<uint16_t>(byte() | byte() << 8); }
  uint32_t u32() { return u16() | static_cast<uint32_t>(u16()) << 16; }
  // Up to the next NUL (or the end), without it.
  std::string text() {
    std::string s;
    while (p_ < end_ && *p_) s += static_cast<char>(*p_++);
    if (p_ < end_) ++p_;
    return s;
  }
  zelo::Data rest() {
    zelo::Data d(p_, end_);
    p_ = end_;
    return d;
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

// Equal as a property list keeps values: of the same kind (signed and unsigned integers count as one),
// reals bit for bit and dates exactly (NaN equals NaN), dates to the second when wholeSeconds, containers element by element.
bool sameValue(const zelo::Value& a, const zelo::Value& b, bool wholeSeconds = false);

// True when the value has a plain property-list form (no null, no uid) and, for xml, no date beyond
// what the XML form holds, so that writing it and reading it back must give it again.
bool hasExactForm(const zelo::Value& v, bool xml);
// Writes the value in the format and reads it back: both must work, and the result be the same value.
void checkRoundTrip(const zelo::Value& v, zelo::PlistFormat format, bool wholeSeconds = false);

// A folder of the process's own below the temporary folder, made on first use and emptied at exit.
const std::string& scratchFolder();

// Copies the file over to (aborting when it cannot): through streams, which go on after a signal
// (libFuzzer's time-out alarm) interrupts a read or write, where std::filesystem::copy_file throws.
void copyFile(const std::string& from, const std::string& to);

// For harnesses that drive a real driver over the emulated bus: home and settings in the scratch
// folder, a manual clock (so a read's time-out passes without waiting) and the bus every printer uses.
struct EmulatedBus {
  std::shared_ptr<dispatch::ManualClock> clock;
  std::shared_ptr<usb::EmulatedBackend> bus;
};
EmulatedBus useEmulatedBus();

}  // namespace fuzz
