#pragma once
// Pictures for the screen: a page's bitmap or an image file, matched through its colour profile into
// sRGB, the space the windows draw in, so that the operator sees the colours that will print.
#include <QImage>
#include <QSize>
#include <string>

#include "platform/image/Bitmap.h"

namespace ui {

// Any bitmap (8 or 16 bits, grey or RGB, alpha or filler first or last, in any profile) as an opaque
// sRGB picture; transparent parts lie over white. Null when the bitmap cannot be converted.
QImage screenImage(const zelo::Bitmap& bitmap);
// The image file with its orientation applied, reduced to fit the box and matched from its own
// profile into sRGB; null when it cannot be read as an image.
QImage screenImageOfFile(const std::string& path, QSize box);

}  // namespace ui
