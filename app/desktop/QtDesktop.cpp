/*
 * Carries out the program's desktop requests with Qt and the session bus. A notification sent by
 * deliverNotification gets an id from the service, under which its action waits in the listener;
 * the service's signals later bring that id back, to run the action or to drop it. The listener
 * and the bus interface are made together in the constructor, and without a session bus both stay
 * null.
 */
#include "app/desktop/QtDesktop.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QUrl>
#include <QWidget>
#include <map>

#include "app/ZELO_Trash.h"
#include "platform/base/Format.h"
#include "support/Logger.h"
#include "support/WENDRO_Dispatch.h"

using zelo::Format;

namespace zelo_qt {

// Receives the notification service's signal of a clicked notification.
class NotificationListener : public QObject {
  Q_OBJECT
 public:
  std::map<uint32_t, std::function<void()>> pending;
 public slots:
  // Any action key counts as the click. An id not in pending, such as one already clicked or
  // closed, is ignored.
  void actionInvoked(uint id, const QString& key) {
    auto it = pending.find(id);
    if (it == pending.end()) return;
    auto f = it->second;
    // Erased before the call, so that the action runs at most once and may itself change the map.
    pending.erase(it);
    if (f) f();
  }
  void closed(uint id, uint) { pending.erase(id); }
};

namespace {
constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";

class QtDesktop final : public ZELO_Desktop {
 public:
  QtDesktop() {
    auto bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
      Logger::setError("No session bus: notifications are written to the log only");
      return;
    }
    listener_ = std::make_unique<NotificationListener>();
    bus.connect(kService, kPath, kService, "ActionInvoked", listener_.get(), SLOT(actionInvoked(uint, QString)));
    bus.connect(kService, kPath, kService, "NotificationClosed", listener_.get(), SLOT(closed(uint, uint)));
    notifications_ = std::make_unique<QDBusInterface>(kService, kPath, kService, bus);
  }

  void openURL(const std::string& path) override {
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(path))))
      Logger::setError(Format("Cannot show %@ in the file manager", path));
  }

  bool moveToTrash(const std::string& path, std::string* error) override {
    // The item can be in the trash and error still hold text, as when the trash could not be
    // synced nor the item put back; the result is then true.
    return ZELO_Trash::moveToTrash(path, error).has_value();
  }

  void deliverNotification(const ZELO_Notification& n, std::function<void()> activated) override {
    if (notifications_ && notifications_->isValid()) {
      // Id 0 replaces no earlier notification, -1 leaves the display time to the service, and
      // "default" is the key of a click on the notification itself.
      QDBusReply<uint> id = notifications_->call(
          "Notify", QString("Zelo-Halden"), 0u, QString(), QString::fromStdString(n.title),
          QString::fromStdString(n.informativeText), QStringList{"default", "Show failed jobs"},
          QVariantMap{{"sound-name", "message-new-instant"}}, -1);
      if (id.isValid()) {
        listener_->pending[id.value()] = [activated] { WENDRO_Dispatch::performAsyncOnMainQueue(activated); };
        Logger::setDebug(Format("Notification %u: %@ %@", id.value(), n.title, n.informativeText));
        return;
      }
    }
    // Reached without a session bus, without the service, or when its call failed.
    Logger::setError(Format("Notification: %@ %@", n.title, n.informativeText));
  }

  bool modifierKeysHeld() override {
    auto m = QGuiApplication::queryKeyboardModifiers();
    // Shift does not count.
    return m & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
  }

  void activate() override {
    if (QWidget* w = QApplication::activeWindow()) {
      w->raise();
      w->activateWindow();
      return;
    }
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->isVisible()) {
        w->raise();
        w->activateWindow();
        return;
      }
  }

  // Queued, so that a quit asked for before the loop runs (a second copy) still ends it.
  void quit(int status) override {
    QMetaObject::invokeMethod(QCoreApplication::instance(), [status] { QCoreApplication::exit(status); },
                              Qt::QueuedConnection);
  }

 private:
  std::unique_ptr<NotificationListener> listener_;
  std::unique_ptr<QDBusInterface> notifications_;
};
}  // namespace

std::shared_ptr<ZELO_Desktop> makeDesktop() { return std::make_shared<QtDesktop>(); }

}  // namespace zelo_qt

#include "QtDesktop.moc"
