/*
 * Tells the power-source callback of sleep and wake as logind announces them, two messages for
 * each. A delay lock, held as the open descriptor fd_, makes logind wait: start takes it, the
 * answer to the will-sleep message closes it and so lets the sleep go on, and the wake takes a new
 * one.
 */
#include "app/desktop/LogindSleep.h"

#include <unistd.h>

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>
#include <QDBusUnixFileDescriptor>
#include <memory>
#include <mutex>

#include "platform/base/Format.h"
#include "support/Logger.h"
#include "support/WENDRO_Dispatch.h"
#include "support/WENDRO_SystemSleep.h"

using zelo::Format;

namespace zelo_qt {

class LogindListener : public QObject, public WENDRO_SystemSleep::PowerSource {
  Q_OBJECT
 public:
  void start(std::function<void(uint32_t, int64_t)> deliver) override {
    deliver_ = std::move(deliver);
    auto bus = QDBusConnection::systemBus();
    bus.connect("org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                "PrepareForSleep", this, SLOT(prepareForSleep(bool)));
    takeInhibitor();
  }
  void allowPowerChange(uint32_t type, int64_t) override {
    // An answer to the may-sleep message leaves the lock held, so that the will-sleep message is
    // still heard before the system sleeps.
    if (type == WENDRO_SystemSleep::kIOMessageSystemWillSleep)
      WENDRO_Dispatch::performAsyncOnMainQueue([this] { releaseInhibitor(); });
  }
  void cancelPowerChange(uint32_t type, int64_t argument) override {
    Logger::setError("An observer asked to keep the system awake; logind's delay lock cannot refuse sleep");
    // Handled like a consent: a lock kept here would only delay the sleep until logind's time
    // limit.
    allowPowerChange(type, argument);
  }

 public slots:
  void prepareForSleep(bool sleeping) {
    if (sleeping) {
      deliver_(WENDRO_SystemSleep::kIOMessageCanSystemSleep, 0);
      deliver_(WENDRO_SystemSleep::kIOMessageSystemWillSleep, 0);
    } else {
      deliver_(WENDRO_SystemSleep::kIOMessageSystemWillPowerOn, 0);
      deliver_(WENDRO_SystemSleep::kIOMessageSystemHasPoweredOn, 0);
      takeInhibitor();
    }
  }

 private:
  void takeInhibitor() {
    // Taking a second lock would overwrite fd_ and leave the first open with nothing to close it.
    if (fd_ >= 0) return;
    QDBusInterface manager("org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                           QDBusConnection::systemBus());
    QDBusReply<QDBusUnixFileDescriptor> r = manager.call("Inhibit", QString("sleep"), QString("Zelo-Halden"),
                                                        QString("The print server is told before sleeping"),
                                                        QString("delay"));
    if (!r.isValid()) {
      Logger::setError(Format("No sleep inhibitor from logind: %@", r.error().message().toStdString()));
      return;
    }
    // The reply closes its own descriptor when it goes; the duplicate keeps the lock held after
    // that.
    fd_ = ::dup(r.value().fileDescriptor());
  }
  void releaseInhibitor() {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
  }

  std::function<void(uint32_t, int64_t)> deliver_;
  int fd_ = -1;
};

void installLogindPowerSource() {
  if (!QDBusConnection::systemBus().isConnected()) {
    Logger::setError("No system bus: sleep and wake are not observed");
    return;
  }
  WENDRO_SystemSleep::setPowerSource(std::make_shared<LogindListener>());
}

}  // namespace zelo_qt

#include "LogindSleep.moc"
