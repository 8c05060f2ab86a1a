// `zel-io plot`: a result table drawn as one SVG image.
//
// The table streams through once. Each drawn row lands in a bin of a fixed number of time bins; a bin keeps
// the minimum and the maximum of every trace, so memory follows the picture's width, never the rows, and
// no peak is lost. Without a known end of the time range the bins double their time span whenever the
// rows outgrow them, merging neighbours in pairs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct PlotOptions {
  int width = 1200;  // pixels, 100..20000
  int height = 500;  // pixels, 50..20000
  // The time range to draw, in seconds of TimeMS, and the texts the user gave for it (for messages).
  std::optional<double> from, to;
  std::string fromText, toText;
};

// Reads the result table from fin and draws it. openOut is called only once the image is ready, and
// gives the descriptor to write it to. Every failure logs its line and ends the process with status 1.
void RunPlot(int fin, const PlotOptions& options, const std::function<int()>& openOut);

// ---- The pieces, in the order the table flows through them ----

// One row of the table: TimeMS and the three values (Input, Output_1, Output_2).
struct TableRow {
  double time = 0;
  int value[3] = {0, 0, 0};
};

// Parses one row's text (no line end). False when it is malformed: not four fields, TimeMS not a finite
// number, Input not a whole number 0..4095, an output not a whole number -1..4095. The order of rows
// is the caller's to check.
bool ParseTableRow(std::string_view line, TableRow& row);

// The extremes of the rows that fell into one bin or one pixel column. Trace 0 is Input, 1 and 2 the
// outputs. A row is missing when either output is -1; the outputs of missing rows are left out.
struct PlotColumn {
  double first = 0;  // TimeMS of its first row
  int16_t lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
  uint8_t loFirst = 0;  // bit t: trace t reached its minimum before its maximum
  uint8_t flags = 0;    // kHasRows, ...
};
constexpr uint8_t kHasRows = 1;      // at least one row
constexpr uint8_t kHasOutputs = 2;   // at least one row with both outputs measured
constexpr uint8_t kAnyMissing = 4;   // at least one missing row
constexpr uint8_t kFirstMissing = 8; // its first row is missing
constexpr uint8_t kLastMissing = 16; // its last row is missing

// Folds `later`, whose rows all come after those of `into`, into `into`.
void MergeColumns(PlotColumn& into, const PlotColumn& later);

// The time bins of one streaming pass.
struct Decimator {
  std::vector<PlotColumn> bins;  // fixed size: the bound on memory
  size_t used = 0;               // bins[0..used) may hold rows
  double t0 = 0;                 // start of bin 0
  double dt = 0;                 // time per bin; 0 until two distinct times were seen (re-binning)
  bool started = false;
  bool fixed = false;            // the range is known: bins never double
  double end = 0;                // its end, when fixed
  size_t current = 0;            // the bin of the last row
  int doublings = 0;             // times the bins have doubled so far
};

// Bins for a range whose end is unknown (`end` absent): anchored at the first row, doubling as needed.
// With `end`, the range [start, end] is cut into `count` equal bins; start is then the range's start.
void StartDecimator(Decimator& d, size_t count, std::optional<double> start, std::optional<double> end);
void AddRow(Decimator& d, const TableRow& row);
// Merges the rows of one bin counted when the bins had doubled `doublings` times (bin number
// floor((t - t0) / dt) of then), as AddRow of each of them would.
void AddBinned(Decimator& d, uint64_t bin, int doublings, const PlotColumn& c);
// The bins folded into `width` pixel columns of the axis [xmin, xmax] (xmax above xmin).
std::vector<PlotColumn> ToPixelColumns(const Decimator& d, double xmin, double xmax, int width);

// A row of the usual form, straight from a buffer: `p` is the start of a line, `end` the end of the
// bytes at hand. Returns where the next line starts, or nullptr when this line is anything but a
// well-formed row ended by LF or CRLF within [p, end), to be left to ParseTableRow. Never accepts a
// line that ParseTableRow refuses, and gives the same values. timeLength: the bytes of TimeMS.
const char* ParseRowFast(const char* p, const char* end, TableRow& row, size_t& timeLength);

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
};

// The plot area's width in pixels for a picture `width` wide.
int PlotAreaWidth(int width);

void StartScan(TableScan& scan, const PlotOptions& options);
// Takes the next bytes of the table. False once the table is found wrong (scan.error says why).
bool FeedScan(TableScan& scan, std::string_view bytes);
// The end of the input: the last line, and the checks on the whole table. False when it is wrong.
bool EndScan(TableScan& scan);

// The SVG image of a scan that ended well.
std::string RenderPlot(const TableScan& scan);
