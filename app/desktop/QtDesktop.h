#pragma once
// The desktop of the product: the file manager and the notification service over the session bus
// (freedesktop), the freedesktop trash through Qt, the keyboard state from Qt, and the event loop.
// Without a session bus a notification is a line in the log.
#include <memory>

#include "app/ZELO_Desktop.h"

namespace zelo_qt {
std::shared_ptr<ZELO_Desktop> makeDesktop();
}  // namespace zelo_qt
