// Hooks the windows to the controller: its live pages, its Halden folder, its window for sheets.
#include "app/ui/ApplicationWindows.h"

#include <QApplication>

#include "app/AppDelegate.h"
#include "app/ui/MainWindow.h"
#include "app/ui/Screenshots.h"

namespace ui {

MainWindow* installMainWindow(const std::shared_ptr<AppDelegate>& delegate) {
  // The callbacks hold the controller weakly, so the window does not keep it alive; once it is
  // gone they answer an empty list or do nothing.
  std::weak_ptr<AppDelegate> weak = delegate;
  MainWindowServices s;
  s.pagesPrinting = [weak] {
    auto d = weak.lock();
    return d ? d->pagesShown() : std::vector<WENDRO_PrintPagePtr>{};
  };
  s.pagesObservable = delegate.get();
  s.haldenFolderChanged = [weak](const std::string& path) {
    if (auto d = weak.lock()) d->moveHaldenFolder(path);
  };
  s.closeRequested = [weak] {
    if (auto d = weak.lock()) d->handleQuitEvent();
  };
  auto* w = new MainWindow(std::move(s));
  // Closing must not delete the window, because the controller was given this same pointer and the
  // caller receives it too.
  w->setAttribute(Qt::WA_DeleteOnClose, false);
  delegate->setWindow(w);
  w->show();
  // Only in this case does the application end by itself, with status 0, when the pictures are
  // done.
  if (auto folder = screenshotsFolderFromEnvironment())
    takeScreenshots(w, *folder, [] { QCoreApplication::exit(0); });
  return w;
}

}  // namespace ui
