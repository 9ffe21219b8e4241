#pragma once
// The operating system's power messages (may sleep, will sleep, will power on, has powered on) handed
// to the blocks of any number of observers, with the answer the system waits for before it sleeps:
// given once every observer's block has returned, a refusal when a can-sleep block said no. The
// messages come from a power source the application installs (logind on Linux); without one none arrive.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/dispatch/Dispatch.h"

class WENDRO_SystemSleep {
 public:
  enum : uint32_t {
    kIOMessageCanSystemSleep = 0xE0000270,
    kIOMessageSystemWillSleep = 0xE0000280,
    kIOMessageSystemHasPoweredOn = 0xE0000300,
    kIOMessageSystemWillPowerOn = 0xE0000320,
  };
  using CanSleepBlock = std::function<bool()>;
  using Block = std::function<void()>;

  // Where the messages come from and where the answers go.
  class PowerSource {
   public:
    virtual ~PowerSource() = default;
    virtual void start(std::function<void(uint32_t type, int64_t argument)> deliver) = 0;
    virtual void allowPowerChange(uint32_t type, int64_t argument) = 0;
    virtual void cancelPowerChange(uint32_t type, int64_t argument) = 0;
  };
  // Once, before the first observer; the source starts delivering at once.
  static void setPowerSource(std::shared_ptr<PowerSource> source);

  // Registers the blocks for the observer (held weakly), replacing earlier ones; no blocks at all
  // removes the observer.
  static void addObserver(const std::shared_ptr<void>& observer, CanSleepBlock canSleep, Block willSleep,
                          Block willWake, Block didWake);
  static void removeObserver(const std::shared_ptr<void>& observer);
  static dispatch::QueuePtr sharedSerialQueue();
  // One power message, on sharedSerialQueue (the source's deliveries come here).
  static void handleMessage(uint32_t type, int64_t argument);
};
