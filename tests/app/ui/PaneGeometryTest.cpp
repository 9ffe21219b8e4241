// The pane heights and divider limits of the main window, as numbers.
#include "app/ui/PaneGeometry.h"

#include <gtest/gtest.h>

using namespace PaneGeometry;

namespace {

const TableMetrics kTable{17, 20, 2};  // header, row, intercell: a row takes 22

TEST(PaneGeometry, HeightsFromRowCounts) {
  struct Case { long count; double printers, printing, waiting; };
  for (Case c : std::vector<Case>{
           {0, 5 + 17 + 22 * 4, 17 + 22 * 2, 17},  // no printers: 4 rows; no jobs: 2 rows and the header alone
           {1, 5 + 17 + 22 * 4, 17 + 22 * 2, 17 + 22},
           {5, 5 + 17 + 22 * 6, 17 + 22 * 5, 17 + 22 * 5},
           {10, 5 + 17 + 22 * 11, 17 + 22 * 10, 17 + 22 * 10},
       }) {
    SCOPED_TRACE(c.count);
    EXPECT_EQ(heightPrinters(c.count, 5, kTable), c.printers);
    EXPECT_EQ(heightPrintingJobs(c.count, kTable, 300), c.printing);
    EXPECT_EQ(heightProblemJobs(c.count, kTable), c.waiting);
  }
  // Tables not laid out yet measure nothing.
  EXPECT_EQ(heightPrinters(2, 0, {}), 80);
  EXPECT_EQ(heightPrintingJobs(2, {}, 300), 150);
  EXPECT_EQ(heightProblemJobs(3, {}), 0);
}

Split split(double printingWanted, long waiting) {
  Split s;
  s.minPos = 120;
  s.maxPos = 600;
  s.thick = 1;
  s.heightPrinters = 115;
  s.heightPrintingJobs = printingWanted;
  s.printing = s.waiting = kTable;
  s.waitingCount = waiting;
  s.heightProblemJobs = heightProblemJobs(waiting, kTable);
  return s;
}

TEST(PaneGeometry, DividerLimits) {
  // Divider 0 is held at the printers pane's height whatever is proposed.
  for (double proposed : {0.0, 115.0, 300.0}) {
    EXPECT_EQ(constrainMin(0, proposed, split(61, 0)), std::max(proposed, 115.0));
    EXPECT_EQ(constrainMax(0, proposed, split(61, 0)), std::min(proposed, 115.0));
  }
  struct Case { const char* what; double printingWanted; long waiting; double min, max; };
  for (Case c : std::vector<Case>{
           // Room enough: the waiting pane sits at its height, just its header with no jobs.
           {"no waiting jobs", 61, 0, 600 - 17 - 1, 600 - 17 - 1},
           {"three waiting, room", 61, 3, 600 - 83 - 1, 600 - 83 - 1},
           // The printing pane wants more than is left: drag down to one waiting row, two with 2+.
           {"one waiting, crowded", 500, 1, 600 - 39 - 1, 600 - (17 + 22)},
           {"three waiting, crowded", 500, 3, 600 - 83 - 1, 600 - (17 + 22 * 2)},
           // Only part of the way when the printing pane wants less than that.
           {"crowded but modest", 410, 3, 600 - 83 - 1, 120 + 410},
       }) {
    SCOPED_TRACE(c.what);
    Split s = split(c.printingWanted, c.waiting);
    EXPECT_EQ(constrainMin(1, 0, s), c.min);
    EXPECT_EQ(constrainMax(1, 0, s), c.max);
    EXPECT_EQ(constrainMax(1, 9999, s), c.max) << "the proposal is not used";
  }
  // Never above one printing row, however tall the waiting pane wants to be.
  Split tall = split(61, 30);
  EXPECT_EQ(constrainMin(1, 0, tall), 120 + 17 + 20 + 2);
  EXPECT_EQ(constrainMax(1, 0, tall), 120 + 61);
  // Further dividers: the proposal within minPos and 400.
  EXPECT_EQ(constrainMin(2, 50, tall), 120);
  EXPECT_EQ(constrainMax(2, 500, tall), 400);
}

TEST(PaneGeometry, ResizeKeepsPrintersAndClampsTheWaitingPane) {
  Split s = split(61, 0);
  Frames f = resize(601, 300, s);  // the waiting pane's top would be too high: moved down to its limit
  EXPECT_EQ(f.topHeight, 115);
  EXPECT_EQ(f.middleY, 116);
  EXPECT_EQ(f.bottomY, 582);
  EXPECT_EQ(f.middleHeight, 582 - 115 - 2);
  EXPECT_EQ(f.bottomHeight, 601 - 582);
  s.heightPrinters = 0;
  EXPECT_EQ(resize(400, 300, s).topHeight, 100);
}

}  // namespace
