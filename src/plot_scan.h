// The plot's one pass over the result table: its lines, checked against the table's grammar (table.h),
// and its rows in order, counted and binned. Large reads are parsed by a few helper tasks, started
// once, while the next bytes are read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "plot.h"
#include "plot_bins.h"

// The state of one pass over the table: lines, rows and bins.
struct TableScan {
  PlotOptions options;
  Decimator decimator;
  std::string pending;     // the start of a line cut by a chunk's end
  bool pendingLong = false; // that line is already too long to be a row
  uint64_t line = 0;       // lines finished so far; the header is line 1
  uint64_t rows = 0;       // rows of the table
  double lastTime = 0;
  std::string firstTimeText, lastTimeText;  // TimeMS of the table's first and last row, as written
  uint64_t drawn = 0, missing = 0;          // rows in the time range, and those of them missing
  double firstDrawn = 0, lastDrawn = 0;
  std::string error;       // the message that ends the run, once something is wrong
  // Parts handed to the helper tasks and not yet taken in, and the bins' doublings they were cut at.
  bool roundPending = false;
  int roundDoublings = 0;
};

// bins: the number of time bins the picture asks for.
void StartScan(TableScan& scan, const PlotOptions& options, size_t bins);
// Takes the next bytes of the table. False once the table is found wrong (scan.error says why).
bool FeedScan(TableScan& scan, std::string_view bytes);
// The same in two steps, so that the next bytes can be read meanwhile: StartFeed hands large bytes to
// the helper tasks and returns (the bytes must stay as they are until FinishFeed, or the next
// StartFeed or EndScan, has taken them in); FinishFeed waits for them and takes their rows in.
bool StartFeed(TableScan& scan, std::string_view bytes);
bool FinishFeed(TableScan& scan);
// The end of the input: the last line, and the checks on the whole table. False when it is wrong.
bool EndScan(TableScan& scan);
