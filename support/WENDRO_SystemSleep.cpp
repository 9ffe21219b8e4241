/*
 * Fans each power message out to the observers' blocks and, for the two messages that need a
 * reply, sends one answer back after they have finished. The source's deliveries hop onto one
 * serial queue, where handleMessage copies the live blocks, starts them on the global queue and
 * leaves the reply to the group's notification. The observer table and the current source share
 * one mutex, which is released before any block or source method is called.
 */
#include "support/WENDRO_SystemSleep.h"

#include <atomic>
#include <map>
#include <vector>

#include "support/WENDRO_Dispatch.h"

namespace {
struct Table {
  WENDRO_SystemSleep::CanSleepBlock canSleep;
  WENDRO_SystemSleep::Block willSleep, willWake, didWake;
};

std::mutex gMutex;
// Ordered by ownership, not by address: an expired key keeps its place, so the map stays sorted
// after an observer dies.
std::map<std::weak_ptr<void>, Table, std::owner_less<std::weak_ptr<void>>> gObservers;
std::shared_ptr<WENDRO_SystemSleep::PowerSource> gSource;

std::vector<Table> liveTables() {
  std::lock_guard g(gMutex);
  std::vector<Table> out;
  for (auto it = gObservers.begin(); it != gObservers.end();) {
    // erase already returns the next entry, hence no ++it on this path.
    if (it->first.expired()) {
      it = gObservers.erase(it);
      continue;
    }
    // Copied so the blocks run without the lock; a block may then add or remove observers without
    // deadlock.
    out.push_back(it->second);
    ++it;
  }
  return out;
}
}  // namespace

dispatch::QueuePtr WENDRO_SystemSleep::sharedSerialQueue() {
  // Never destroyed: asked for by blocks that may run beside exit().
  static auto* q = new dispatch::QueuePtr(WENDRO_Dispatch::dispatchQueueSerialWithDebugLabel("WENDRO_SystemSleep"));
  return *q;
}

void WENDRO_SystemSleep::setPowerSource(std::shared_ptr<PowerSource> source) {
  {
    std::lock_guard g(gMutex);
    gSource = source;
  }
  // gSource is set before the start, so the answer to the very first message finds it.
  if (source)
    source->start([](uint32_t type, int64_t argument) {
      sharedSerialQueue()->async([type, argument] { handleMessage(type, argument); });
    });
}

void WENDRO_SystemSleep::addObserver(const std::shared_ptr<void>& observer, CanSleepBlock canSleep,
                                     Block willSleep, Block willWake, Block didWake) {
  if (!observer) return;
  if (!canSleep && !willSleep && !willWake && !didWake) return removeObserver(observer);
  std::lock_guard g(gMutex);
  gObservers[observer] = Table{std::move(canSleep), std::move(willSleep), std::move(willWake), std::move(didWake)};
}

void WENDRO_SystemSleep::removeObserver(const std::shared_ptr<void>& observer) {
  std::lock_guard g(gMutex);
  gObservers.erase(observer);
}

void WENDRO_SystemSleep::handleMessage(uint32_t type, int64_t argument) {
  const bool needsReply = type == kIOMessageCanSystemSleep || type == kIOMessageSystemWillSleep;
  // Shared ownership, because handleMessage returns while the blocks still run.
  auto vetoes = std::make_shared<std::atomic<int32_t>>(0);
  dispatch::Group group;
  auto global = dispatch::Queue::global(dispatch::QOS_CLASS_DEFAULT);
  for (auto& t : liveTables()) {
    switch (type) {
      case kIOMessageCanSystemSleep:
        if (t.canSleep) group.async(global, [b = t.canSleep, vetoes] { if (!b()) vetoes->fetch_add(1); });
        break;
      case kIOMessageSystemWillSleep:
        if (t.willSleep) group.async(global, t.willSleep);
        break;
      case kIOMessageSystemWillPowerOn:
        if (t.willWake) group.async(global, t.willWake);
        break;
      case kIOMessageSystemHasPoweredOn:
        if (t.didWake) group.async(global, t.didWake);
        break;
      default:
        break;
    }
  }
  if (!needsReply) return;
  group.notify(global, [type, argument, vetoes] {
    std::shared_ptr<PowerSource> source;
    {
      std::lock_guard g(gMutex);
      source = gSource;
    }
    if (!source) return;
    // Only can-sleep blocks add vetoes, so a will-sleep message, or one without observers, is
    // allowed.
    if (vetoes->load() > 0) source->cancelPowerChange(type, argument);
    else source->allowPowerChange(type, argument);
  });
}
