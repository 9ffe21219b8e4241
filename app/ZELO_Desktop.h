#pragma once
// What the controller asks of the desktop: the file manager, the trash, notifications, the keyboard,
// bringing the program to the front and ending its event loop. The product's is Qt and the
// freedesktop services (app/desktop/QtDesktop.cpp); tests record the calls instead.
#include <functional>
#include <string>

struct ZELO_Notification {
  std::string title;
  std::string informativeText;
};

class ZELO_Desktop {
 public:
  virtual ~ZELO_Desktop() = default;
  // The file manager shows the folder.
  virtual void openURL(const std::string& path) = 0;
  // The freedesktop trash; false with the reason in error.
  virtual bool moveToTrash(const std::string& path, std::string* error) = 0;
  // Shown by the notification service; activated runs on the main queue when the operator clicks it.
  virtual void deliverNotification(const ZELO_Notification& n, std::function<void()> activated) = 0;
  // Control, Alt (Option) or Meta (Command) held now; false where the display cannot tell.
  virtual bool modifierKeysHeld() = 0;
  virtual void activate() = 0;
  // Ends the event loop; the controller has done its termination work before.
  virtual void quit(int exitStatus) = 0;
};
