#pragma once
// The heights the main window's three panes want and the limits of the two dividers between them, as
// plain numbers so that they can be checked without a window. Coordinates run from the top of the
// split view downwards; a divider's coordinate is its top edge.
namespace PaneGeometry {

struct TableMetrics {
  double headerHeight = 0;
  double rowHeight = 0;
  double intercellHeight = 0;
  double chromeHeight = 0;  // the table's frame, and its horizontal scroll bar when one is needed
};

// Each pane holds its table's chrome besides the header and rows, so that no row is ever hidden behind
// the frame or a scroll bar.
// The printers pane: at least 3 rows plus one spare, with its header and the scroll view's chrome
// (superview height − scroll view height); 80 when that comes to exactly 0.
double heightPrinters(long count, double chrome, const TableMetrics& t);
// The printing pane: at least 2 rows; half its superview when the sum is exactly 0.
double heightPrintingJobs(long count, const TableMetrics& t, double superviewHeight);
// The waiting pane: its rows (none: the header alone).
double heightProblemJobs(long count, const TableMetrics& t);

struct Split {
  double minPos = 0;  // smallest and largest coordinate of the divider asked about
  double maxPos = 0;
  double thick = 0;   // divider thickness
  double heightPrinters = 0, heightPrintingJobs = 0, heightProblemJobs = 0;
  TableMetrics printing, waiting;
  long waitingCount = 0;
};

// The limits of divider `index` for a proposed coordinate (divider 1 ignores it).
double constrainMin(int index, double proposed, const Split& s);
double constrainMax(int index, double proposed, const Split& s);

struct Frames {
  double topHeight = 0;
  double middleY = 0, middleHeight = 0;
  double bottomY = 0, bottomHeight = 0;
};
// The panes after a resize to height H: the printers pane keeps its height (H/4 while it has none),
// the waiting pane's top stays within divider 1's limits, the printing pane takes what remains.
// `bottomY` is the waiting pane's top before the resize; s.minPos and s.maxPos are divider 1's.
Frames resize(double H, double bottomY, const Split& s);

}  // namespace PaneGeometry
