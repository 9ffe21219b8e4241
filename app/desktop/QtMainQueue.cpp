#include "app/desktop/QtMainQueue.h"

#include <QCoreApplication>
#include <QObject>
#include <QPointer>
#include <atomic>

#include "platform/dispatch/Dispatch.h"

namespace zelo_qt {

namespace {
std::atomic<bool> gPosted{false};
// Never destroyed: timers on other threads may still wake the main queue while the process exits.
QPointer<QObject>& gReceiver = *new QPointer<QObject>();

void pump() {
  gPosted = false;
  // A pass is bounded; blocks left over ask for another pass instead of waiting for the next wake.
  if (dispatch::pumpMainQueue() >= 100000 && !gPosted.exchange(true) && gReceiver)
    QMetaObject::invokeMethod(gReceiver, &pump, Qt::QueuedConnection);
}
}  // namespace

void installMainQueueInEventLoop() {
  if (gReceiver) return;
  gReceiver = new QObject(QCoreApplication::instance());
  dispatch::setMainQueueWakeHook([] {
    // One event in flight at a time; the pass it starts runs everything queued meanwhile.
    if (gPosted.exchange(true)) return;
    QObject* r = gReceiver;
    if (r) QMetaObject::invokeMethod(r, &pump, Qt::QueuedConnection);
  });
  // Blocks queued before the loop existed.
  if (dispatch::Queue::main()->pending() > 0 && !gPosted.exchange(true))
    QMetaObject::invokeMethod(gReceiver, &pump, Qt::QueuedConnection);
}

}  // namespace zelo_qt
