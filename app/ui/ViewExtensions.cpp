// The windows' thumbnail of a file.
#include "app/ui/ViewExtensions.h"

#include <QApplication>
#include <QStyle>

namespace WENDRO_Extras_NSURL {

QIcon thumbnail(const zelo::Url&) {
  static const QIcon icon = [] {
    QIcon themed = QIcon::fromTheme("folder-documents");
    return themed.isNull() ? QApplication::style()->standardIcon(QStyle::SP_FileDialogDetailedView) : themed;
  }();
  return icon;
}

}  // namespace WENDRO_Extras_NSURL
