// The pane heights and divider limits of the main window; the quantities are named beside each sum.
#include "app/ui/PaneGeometry.h"

#include <algorithm>

namespace PaneGeometry {

double heightPrinters(long count, double chrome, const TableMetrics& t) {
  long n = std::max(count, 3L) + 1;
  // chrome + table chrome + header + n rows of (rowHeight + intercell)
  double h = chrome + t.chromeHeight + t.headerHeight + (t.rowHeight + t.intercellHeight) * double(n);
  return h == 0 ? 80 : h;
}

double heightPrintingJobs(long count, const TableMetrics& t, double superviewHeight) {
  long n = std::max(count, 2L);
  // table chrome + header + n rows of (rowHeight + intercell)
  double h = t.chromeHeight + t.headerHeight + (t.rowHeight + t.intercellHeight) * double(n);
  return h == 0 ? superviewHeight / 2 : h;
}

double heightProblemJobs(long count, const TableMetrics& t) {
  // table chrome + header + n rows of (rowHeight + intercell)
  return t.chromeHeight + t.headerHeight + (t.rowHeight + t.intercellHeight) * double(std::max(count, 0L));
}

namespace {
// Divider 1's lowest coordinate keeps one printing row; its wanted one leaves the waiting pane its height.
double lowest(const Split& s) {
  return s.minPos + (s.printing.chromeHeight + s.printing.headerHeight + s.printing.rowHeight + 2);
}
double wanted(const Split& s) { return s.maxPos - s.heightProblemJobs - s.thick; }
}  // namespace

double constrainMin(int index, double proposed, const Split& s) {
  if (index == 0) return std::max(proposed, s.heightPrinters);
  if (index == 1) return std::max(lowest(s), wanted(s));
  return std::max(proposed, s.minPos);
}

double constrainMax(int index, double proposed, const Split& s) {
  if (index == 0) return std::min(proposed, s.heightPrinters);
  if (index != 1) return std::min(proposed, 400.0);
  double d = lowest(s), a0 = wanted(s);
  double b = s.minPos + s.heightPrintingJobs;
  double a = a0;
  if (b > a0) {
    // The printing pane wants more than is left: the waiting pane may shrink to one row (two with 2+).
    double k = s.waitingCount >= 2 ? 2 : 1;
    double c = s.maxPos - (s.waiting.chromeHeight + s.waiting.headerHeight + (s.waiting.rowHeight + 2) * k);
    a = std::min(b, c);
  }
  return std::max(d, std::min(s.maxPos, a));
}

Frames resize(double H, double bottomY, const Split& s) {
  Frames f;
  f.topHeight = s.heightPrinters == 0 ? H / 4 : s.heightPrinters;
  double y = bottomY;
  double lo = constrainMin(1, y, s), hi = constrainMax(1, y, s);
  if (lo > y) y = lo;
  else if (y > hi) y = hi;
  f.middleY = f.topHeight + s.thick;
  f.middleHeight = y - f.topHeight - 2 * s.thick;
  f.bottomY = y;
  f.bottomHeight = H - y;
  return f;
}

}  // namespace PaneGeometry
