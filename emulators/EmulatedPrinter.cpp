/*
 * Splits what the host writes into whole commands, logs them and hands each to the model's
 * handler, while answers pass a fault filter on their way to the reply queue. One mutex guards the
 * log, the unfinished input, the unplug trigger and the reply fault; it is released before a
 * handler runs, because handlers may call reply(), which takes it again. The rest keeps a registry
 * of factories by model name and turns a comma-separated list into printers attached to a backend.
 * The built-in models are registered on the first use of that registry.
 */
#include "emulators/EmulatedPrinter.h"

#include <cstdlib>
#include <map>

#include "platform/base/Format.h"
#include "platform/base/Numbers.h"
#include "platform/dispatch/Dispatch.h"

namespace emulators {

EmulatedPrinter::EmulatedPrinter(usb::EmulatedIdentity identity)
    : usb::EmulatedDevice(std::move(identity)),
      log_(emu::HistoryLimits::forTests().commands, emu::HistoryLimits::forTests().commandBytes) {}

std::vector<EmulatedPrinter::Command> EmulatedPrinter::commandLog() const {
  std::lock_guard g(logMutex_);
  return log_.items();
}

std::vector<std::string> EmulatedPrinter::commandNames() const {
  std::lock_guard g(logMutex_);
  std::vector<std::string> v;
  for (auto& c : log_.items()) v.push_back(c.name);
  return v;
}

std::uint64_t EmulatedPrinter::commandCount() const {
  std::lock_guard g(logMutex_);
  return log_.total();
}

void EmulatedPrinter::setHistoryLimits(const emu::HistoryLimits& limits) {
  std::lock_guard g(logMutex_);
  log_.setLimits(limits.commands, limits.commandBytes);
}

void EmulatedPrinter::clearCommandLog() {
  std::lock_guard g(logMutex_);
  log_.clear();
}

size_t EmulatedPrinter::pendingInputBytes() const {
  std::lock_guard g(logMutex_);
  return input_.size();
}

size_t EmulatedPrinter::heldBytes() const {
  std::lock_guard g(logMutex_);
  // Capacity, not size: an emptied buffer that still owns its allocation would count here.
  return input_.capacity();
}

void EmulatedPrinter::setReplyFault(ReplyFault fault, uint64_t count) {
  std::lock_guard g(logMutex_);
  fault_ = fault;
  faultCount_ = fault == ReplyFault::None ? 0 : count;
}

// Works in two phases: commands are cut out and logged under the lock, then acted on without it. A
// command may span several transfers, and one transfer may carry several commands.
void EmulatedPrinter::didReceiveBulkOut(const zelo::Data& bytes) {
  std::vector<Command> whole;
  {
    std::lock_guard g(logMutex_);
    input_.insert(input_.end(), bytes.begin(), bytes.end());
    size_t at = 0;
    // With 100 bytes waiting and commands of 40 bytes, two are taken, at reaches 80, and a length
    // of 0 for the remaining 20 ends the loop; those 20 stay in input_ for the next transfer.
    while (at < input_.size()) {
      size_t n = commandLength(input_.data() + at, input_.size() - at);
      if (n == 0) break;
      // A length beyond the bytes at hand is cut down, so that the copy below cannot run past the
      // end of input_.
      n = std::min(n, input_.size() - at);
      Command c;
      c.bytes.assign(input_.begin() + at, input_.begin() + at + n);
      c.name = commandName(c.bytes);
      // The log gets its copy first, since the move on the next step leaves c without its
      // contents.
      log_.push_back(c);
      whole.push_back(std::move(c));
      at += n;
    }
    input_.erase(input_.begin(), input_.begin() + at);
    if (input_.empty()) emu::release(input_);
  }
  for (auto& c : whole) {
    bool leave = false;
    {
      std::lock_guard g(logMutex_);
      // An empty trigger means that none is set, so a command without a name never matches. The
      // trigger is cleared on the match and works once.
      leave = !unplugOnCommand_.empty() && c.name == unplugOnCommand_;
      if (leave) unplugOnCommand_.clear();
    }
    // The matching command and those after it in the same batch are already logged, but the
    // printer does not act on them.
    if (leave) return unplug();
    didReceiveCommand(c);
  }
}

void EmulatedPrinter::unplugOnCommand(std::string name) {
  std::lock_guard g(logMutex_);
  unplugOnCommand_ = std::move(name);
}

bool EmulatedPrinter::planOperatorError(const std::string& when, std::optional<double> clearAfter) {
  const size_t at = when.find('@');
  if (at == std::string::npos || at + 1 >= when.size()) return false;
  const std::optional<std::int32_t> code = operatorErrorCode(when.substr(0, at));
  if (!code) return false;
  std::string trigger = when.substr(at + 1);
  // The range is tested in negated form so that a NaN is refused too; the checks of parsed numbers
  // below do the same.
  if (clearAfter && !(*clearAfter > 0 && *clearAfter <= 86400)) return false;
  // The timers hold only a weak reference, so a pending error does not keep the printer alive.
  // This needs a printer owned by a shared_ptr; otherwise lock() gives null and the timers do
  // nothing.
  std::weak_ptr<usb::EmulatedDevice> weak = weak_from_this();
  auto self = [weak] { return std::static_pointer_cast<EmulatedPrinter>(weak.lock()); };
  // The operator mends it: ends with the time, or with the printer.
  auto clearLater = [self, clearAfter, code] {
    if (clearAfter)
      dispatch::Queue::global()->asyncAfter(*clearAfter, [self, code] {
        if (auto p = self()) p->clearOperatorError(*code);
      });
  };
  char* end = nullptr;
  const double seconds = zelo::parseReal(trigger.c_str(), &end);
  // Only a trigger that is a number to its last character is a time; anything else is taken as a
  // command name.
  if (*end == '\0') {
    if (!(seconds >= 0 && seconds <= 86400)) return false;
    // Struck at its time: ends with the time, or with the printer.
    dispatch::Queue::global()->asyncAfter(seconds, [self, code, clearLater] {
      if (auto p = self()) {
        p->setOperatorError(code);
        clearLater();
      }
    });
    return true;
  }
  int nth = 1;
  if (const size_t hash = trigger.rfind('#'); hash != std::string::npos) {
    const std::string count = trigger.substr(hash + 1);
    const double n = zelo::parseReal(count.c_str(), &end);
    // The range test must come before the cast to int, which is undefined for values that do not
    // fit. The last comparison refuses fractions: 2.5 becomes 2 and differs.
    if (count.empty() || *end != '\0' || !(n >= 1 && n <= 1e6) || n != static_cast<double>(static_cast<int>(n)))
      return false;
    nth = static_cast<int>(n);
    trigger.resize(hash);
  }
  return !trigger.empty() && operatorErrorAtCommand(trigger, nth, *code, clearLater);
}

void EmulatedPrinter::reply(zelo::Data bytes) {
  {
    std::lock_guard g(logMutex_);
    if (faultCount_ > 0) {
      // UINT64_MAX means a fault without end and is not counted down. A dropped reply uses up one
      // of the count like any other.
      if (faultCount_ != UINT64_MAX) --faultCount_;
      switch (fault_) {
        case ReplyFault::NoAnswer: return;
        case ReplyFault::Garbage:
          for (auto& b : bytes) {
            // A xorshift generator: its state must not be zero, or it would yield zeros for good.
            // The state carries over between replies, so each continues the sequence, which is the
            // same for every new printer.
            noise_ ^= noise_ << 13;
            noise_ ^= noise_ >> 17;
            noise_ ^= noise_ << 5;
            b = static_cast<uint8_t>(noise_);
          }
          break;
        case ReplyFault::Short: bytes.resize(bytes.size() / 2); break;
        case ReplyFault::None: break;
      }
    }
  }
  queueReply(std::move(bytes));
}

// ---------------------------------------------------------------------------------------------------

void registerBuiltInModels();  // Models.cpp

namespace {
std::mutex gRegistryMutex;
std::map<std::string, Factory>& factories() {
  // The map is never destroyed, so it stays usable while other static objects are torn down.
  static auto* r = new std::map<std::string, Factory>();
  return *r;
}
// Registering the built-ins calls registerModel, which comes back to registry() inside call_once;
// entering the same once_flag again would deadlock. Being per thread, the flag lets only the
// registering thread pass, while others wait until the built-ins are in.
thread_local bool tlsRegisteringBuiltIns = false;
// The built-in models come first, so that a model registered later replaces one of them.
std::map<std::string, Factory>& registry() {
  static std::once_flag once;
  if (!tlsRegisteringBuiltIns)
    std::call_once(once, [] {
      tlsRegisteringBuiltIns = true;
      registerBuiltInModels();
      tlsRegisteringBuiltIns = false;
    });
  return factories();
}
}  // namespace

void registerModel(const std::string& model, Factory factory) {
  // registry() must run before the mutex is taken: its first call registers the built-ins through
  // this very function, which locks the mutex itself.
  auto& r = registry();
  std::lock_guard g(gRegistryMutex);
  r[model] = std::move(factory);
}

std::shared_ptr<EmulatedPrinter> makeModel(const std::string& model) {
  Factory f;
  {
    auto& r = registry();
    std::lock_guard g(gRegistryMutex);
    auto it = r.find(model);
    if (it == r.end()) return nullptr;
    // The factory is copied so that it runs without the registry lock and may use the registry
    // itself.
    f = it->second;
  }
  return f ? f() : nullptr;
}

std::vector<std::string> registeredModels() {
  auto& r = registry();
  std::lock_guard g(gRegistryMutex);
  std::vector<std::string> v;
  for (auto& [k, f] : r) v.push_back(k);
  return v;
}

std::vector<std::shared_ptr<EmulatedPrinter>> attachModels(usb::EmulatedBackend& backend, const std::string& list) {
  std::vector<std::shared_ptr<EmulatedPrinter>> out;
  size_t at = 0;
  // The bound includes list.size() so that the text after the last comma gets its turn; at then
  // becomes size + 1 and ends the loop. Empty items are skipped.
  while (at <= list.size()) {
    size_t comma = list.find(',', at);
    if (comma == std::string::npos) comma = list.size();
    std::string name = list.substr(at, comma - at);
    size_t b = name.find_first_not_of(" \t"), e = name.find_last_not_of(" \t");
    name = b == std::string::npos ? std::string() : name.substr(b, e - b + 1);
    at = comma + 1;
    std::vector<std::string> options;
    // Options are peeled off from the right and put in front, which keeps their written order.
    // "DS620:error=paper-end@5:clear-after=10" leaves the name "DS620" and two options.
    for (size_t colon = name.rfind(':'); colon != std::string::npos; colon = name.rfind(':')) {
      options.insert(options.begin(), name.substr(colon + 1));
      name.resize(colon);
    }
    if (name.empty()) continue;
    auto p = makeModel(name);
    if (!p) {
      usb::log(zelo::Format("no emulated printer of the model \"%s\"; skipped", name.c_str()));
      continue;
    }
    double arriveAfter = 0;
    std::optional<std::string> error;
    std::optional<double> clearAfter;
    for (const std::string& option : options) {
      const size_t eq = option.find('=');
      const std::string key = option.substr(0, eq), value = eq == std::string::npos ? std::string() : option.substr(eq + 1);
      char* end = nullptr;
      // Outside "arrive-after" end stays null here, so the branch below must test the key before
      // it reads *end.
      const double seconds = key == "arrive-after" ? zelo::parseReal(value.c_str(), &end) : 0;
      if (key == "unplug-at") p->unplugOnCommand(value);
      else if (key == "error") error = value;
      else if (key == "clear-after") {
        const double n = zelo::parseReal(value.c_str(), &end);
        if (value.empty() || *end != '\0' || !(n > 0) || n > 86400)
          usb::log(zelo::Format("bad value of the option \"%s\" of an emulated printer; ignored", option.c_str()));
        else clearAfter = n;
      }
      else if (key == "arrive-after" && !value.empty() && *end == '\0' && seconds > 0 && seconds <= 86400)
        arriveAfter = seconds;
      else if (key == "held-for" || key == "fail-claims") {
        const double n = zelo::parseReal(value.c_str(), &end);
        if (value.empty() || *end != '\0' || !(n >= 0) || n > 1e6)
          usb::log(zelo::Format("bad value of the option \"%s\" of an emulated printer; ignored", option.c_str()));
        else if (key == "held-for") p->holdByOtherApplicationFor(n);
        else p->failClaims(kIOReturnNotResponding, static_cast<uint64_t>(n));
      } else if (!p->setOption(key, value))
        usb::log(zelo::Format("unknown option \"%s\" of an emulated printer; ignored", option.c_str()));
    }
    // Planned after all options are read, so "error" and "clear-after" may come in either order. A
    // time in "error" counts from here, not from a delayed arrival.
    if (error && !p->planOperatorError(*error, clearAfter))
      usb::log(zelo::Format("bad value of the option \"error=%s\" of an emulated printer; ignored", error->c_str()));
    else if (!error && clearAfter)
      usb::log("the option \"clear-after\" of an emulated printer clears no \"error\"; ignored");
    if (arriveAfter > 0) {
      // Switched on later: ends with the time, or with the bus.
      std::weak_ptr<usb::EmulatedBackend> bus = backend.weak_from_this();
      // The timer owns the printer but not the bus: if the backend is gone by then, nothing is
      // attached.
      dispatch::Queue::global()->asyncAfter(arriveAfter, [bus, p] {
        if (auto b = bus.lock()) b->attach(p);
      });
    } else {
      backend.attach(p);
    }
    out.push_back(p);
  }
  return out;
}

std::shared_ptr<usb::EmulatedBackend> installFromEnvironment() {
  const char* list = std::getenv("ZELO_USB_EMULATE");
  if (!list || !*list) return nullptr;
  auto backend = std::make_shared<usb::EmulatedBackend>();
  // The backend is shared only after this loop, so the first search already finds every printer
  // without a delayed arrival.
  for (auto& p : attachModels(*backend, list)) p->setHistoryLimits(emu::HistoryLimits::forRuns());
  usb::setSharedBackend(backend);
  return backend;
}

}  // namespace emulators
