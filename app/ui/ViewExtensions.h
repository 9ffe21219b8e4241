#pragma once
// The view walk by kind and the file thumbnail of the windows' support code.
#include <QIcon>
#include <QWidget>

#include "platform/base/Url.h"

namespace WENDRO_Extras_NSView {

// Calls block for every widget below root that is a T, until it sets stop: first the matching direct
// children of a widget, then the descents into those children in order. root itself is not passed.
template <class T, class F>
bool enumerateSubviewsOfKind(QWidget* root, F&& block) {
  const QObjectList kids = root->children();
  for (QObject* o : kids)
    if (auto* w = qobject_cast<T*>(o); w && o->isWidgetType()) {
      bool stop = false;
      block(w, stop);
      if (stop) return true;
    }
  for (QObject* o : kids)
    if (o->isWidgetType() && enumerateSubviewsOfKind<T>(static_cast<QWidget*>(o), block)) return true;
  return false;
}

}  // namespace WENDRO_Extras_NSView

namespace WENDRO_Extras_NSURL {
// The same image for every URL, the desktop's icon for several documents; the file is not read.
QIcon thumbnail(const zelo::Url& url);
}  // namespace WENDRO_Extras_NSURL
