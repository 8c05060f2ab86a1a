// The plot: reading the result table (line ends, the header, malformed rows and the field at fault, the
// time range), the bins (every peak kept through re-binning, memory fixed by the width), the image (bands
// over missing rows at least 2 px wide, the axes' names and time labels, time ranges at the edges of the
// doubles), and the errors of a run, which end it before the output is opened.
#include "plot.h"
#include "plot_bins.h"
#include "plot_scan.h"
#include "plot_svg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "console.h"
#include "log.h"
#include "test_support.h"

namespace {

constexpr const char* kHeaderLine = "TimeMS,Input,Output_1,Output_2\n";
constexpr const char* kNotTable = "Not a result table: the first line must be TimeMS,Input,Output_1,Output_2";
const std::string kBackInTime = "field 1 is less than in the row before";

// Scans `text` fed in pieces of `chunk` bytes (0: all at once); returns the error, or "" when it is good.
std::string ScanError(const std::string& text, const PlotOptions& options, size_t chunk, TableScan* out = nullptr) {
  TableScan local;
  TableScan& scan = out ? *out : local;
  StartScan(scan, options, PlotBinCount(options.width));
  bool ok = true;
  if (chunk == 0) chunk = text.size() + 1;
  for (size_t pos = 0; ok && pos < text.size(); pos += chunk) ok = FeedScan(scan, std::string_view(text).substr(pos, chunk));
  if (ok) ok = EndScan(scan);
  return ok ? "" : scan.error;
}

PlotOptions Range(std::optional<double> from, std::optional<double> to) {
  PlotOptions o;
  o.from = from;
  o.to = to;
  if (from) o.fromText = std::to_string(*from).substr(0, 3);
  if (to) o.toText = std::to_string(*to).substr(0, 3);
  return o;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// The numbers of every `name="..."` attribute in svg, in order.
std::vector<double> Attributes(const std::string& svg, const std::string& name) {
  std::vector<double> out;
  const std::string key = " " + name + "=\"";
  for (size_t pos = svg.find(key); pos != std::string::npos; pos = svg.find(key, pos + 1)) {
    out.push_back(std::strtod(svg.c_str() + pos + key.size(), nullptr));
  }
  return out;
}

// The plot area as the frame's rectangle gives it: left, top, right, bottom.
struct Area {
  double left, top, right, bottom;
};
Area FrameOf(const std::string& svg) {
  const size_t at = svg.find("class=\"frame\"");
  const std::string frame = svg.substr(at, svg.find("/>", at) - at);
  const double x = Attributes(frame, "x")[0], y = Attributes(frame, "y")[0];
  return {x, y, x + Attributes(frame, "width")[0], y + Attributes(frame, "height")[0]};
}

// The (x, y) points of one trace's path of M and L commands (an "h1" dash adds nothing new).
std::vector<std::pair<double, double>> TracePoints(const std::string& svg, const std::string& name) {
  const size_t at = svg.find("d=\"", svg.find("data-name=\"" + name + "\""));
  const std::string d = svg.substr(at + 3, svg.find('"', at + 3) - at - 3);
  std::vector<std::pair<double, double>> points;
  for (size_t i = 0; i < d.size(); ++i) {
    if (d[i] != 'M' && d[i] != 'L') continue;
    char* end = nullptr;
    const double x = std::strtod(d.c_str() + i + 1, &end);
    points.push_back({x, std::strtod(end, nullptr)});
  }
  return points;
}

// The text of every <text> element whose opening tag holds `with`.
std::vector<std::string> Texts(const std::string& svg, const std::string& with) {
  std::vector<std::string> out;
  for (size_t pos = svg.find("<text"); pos != std::string::npos; pos = svg.find("<text", pos + 1)) {
    const size_t close = svg.find('>', pos);
    if (svg.substr(pos, close - pos).find(with) == std::string::npos) continue;
    out.push_back(svg.substr(close + 1, svg.find("</text>", close) - close - 1));
  }
  return out;
}

// Every point of the traces, band and time tick inside the plot area: nothing drawn off the picture.
void ExpectInsideTheArea(const std::string& svg, const std::string& what) {
  const Area a = FrameOf(svg);
  for (const char* name : {"Input", "Output_1", "Output_2"}) {
    for (const auto& [x, y] : TracePoints(svg, name)) {
      EXPECT_TRUE(a.left <= x && x <= a.right && a.top <= y && y <= a.bottom) << what << ": " << name << " at " << x;
    }
  }
  const size_t bands = svg.find("<g class=\"bands\""), ticks = svg.find("<g class=\"ticks\"");
  const std::string bandPart = svg.substr(bands, svg.find("</g>", bands) - bands);
  const std::vector<double> x = Attributes(bandPart, "x"), width = Attributes(bandPart, "width");
  for (size_t i = 0; i < x.size(); ++i) {
    EXPECT_TRUE(a.left <= x[i] && x[i] + width[i] <= a.right) << what << ": band at " << x[i];
  }
  const std::string tickPart = svg.substr(ticks, svg.find("</g>", ticks) - ticks);
  for (size_t pos = tickPart.find("<line x1=\""); pos != std::string::npos; pos = tickPart.find("<line x1=\"", pos + 1)) {
    const double tx = std::strtod(tickPart.c_str() + pos + 10, nullptr);  // a time tick: value ticks start with y1
    EXPECT_TRUE(a.left <= tx && tx <= a.right) << what << ": time tick at " << tx;
  }
}

TEST(PlotScan, GivesEachWrongTableItsMessage) {
  const std::string h = kHeaderLine;
  const std::string longRow = "0," + std::string(2000, '1') + ",0,0\n";
  struct Case {
    std::string text;
    PlotOptions options;
    std::string error;
  } cases[] = {
      {"", {}, kNotTable},
      {"\n", {}, kNotTable},
      {"TimeMS,Input,Output_1\n0,1,2\n", {}, kNotTable},
      {"timems,input,output_1,output_2\n", {}, kNotTable},
      {"TimeMS,Input,Output_1,Output_2 \n", {}, kNotTable},
      {"\xEF\xBB\xBF\xEF\xBB\xBFTimeMS,Input,Output_1,Output_2\n0,0,0,0\n", {}, kNotTable},
      {"TimeMS,Input,Output_1,Output_2" + std::string(2000, ' ') + "\n", {}, kNotTable},
      {h, {}, "The table has no rows"},
      {"TimeMS,Input,Output_1,Output_2", {}, "The table has no rows"},
      {"\xEF\xBB\xBFTimeMS,Input,Output_1,Output_2\r\n", {}, "The table has no rows"},
      {h + "0,0,0,0\n\n", {}, "Line 3 of the table is malformed: it is empty"},
      {h + "0,0,0,0\r\n\r\n1,0,0,0\r\n", {}, "Line 3 of the table is malformed: it is empty"},
      {h + "\n0,0,0,0\n", {}, "Line 2 of the table is malformed: it is empty"},
      {h + "0,0,0,0\n1,0,0,0\n0.5,0,0,0\n", {}, "Line 4 of the table is malformed: " + kBackInTime},
      {h + "0,0,0,0\n\xEF\xBB\xBF" "1,0,0,0\n", {}, "Line 3 of the table is malformed: field 1 is not a finite number"},
      {h + "0,0,0,0\n" + longRow + "2,0,0,0\n", {}, "Line 3 of the table is malformed: it is longer than 1024 bytes"},
      {h + "0,0,0,0\n1,0,0", {}, "Line 3 of the table is malformed: it has 3 fields, not 4"},
      {h + "0,0,0,0\n1,0,0,0\r\r\n", {}, "Line 3 of the table is malformed: field 4 is not a whole number"},
      // A value as a spreadsheet writes it back is not the table's.
      {h + "0,0,0,0\n1,2048.0,0,0\n", {}, "Line 3 of the table is malformed: field 2 is not a whole number"},
      {h + "0,0,0,0\n1,0,4096,0\n", {}, "Line 3 of the table is malformed: field 3 is outside -1..4095"},
      // Bounds not given are the table's first or last TimeMS as written there.
      {h + "0.000,0,0,0\n5e-1,0,0,0\n", Range(2, std::nullopt), "No rows between 2.0 s and 5e-1 s"},
      {h + "0.000,0,0,0\n5e-1,0,0,0\n", Range(std::nullopt, -1), "No rows between 0.000 s and -1. s"},
      {h + "0,0,0,0\n1,0,0,0\n2,0,0,0\n", Range(1.2, 1.8), "No rows between 1.2 s and 1.8 s"},
      // A malformed row past the range still counts.
      {h + "0,0,0,0\n1,0,0,0\n2,x,0,0\n", Range(0, 0.5), "Line 4 of the table is malformed: field 2 is not a whole number"},
  };
  for (const Case& c : cases) {
    // Whole, and cut at every byte: a line end, a byte-order mark or a row split between reads.
    for (size_t chunk : {size_t{0}, size_t{1}, size_t{7}}) {
      EXPECT_EQ(ScanError(c.text, c.options, chunk), c.error) << "chunk " << chunk << ": " << c.text.substr(0, 80);
    }
  }
}

TEST(PlotScan, TakesLineEndsMarksAndRanges) {
  struct Case {
    std::string text;
    PlotOptions options;
    uint64_t rows, drawn, missing;
    double first, last;
  } cases[] = {
      {std::string(kHeaderLine) + "0,1,2,3\n1,1,2,3\n", {}, 2, 2, 0, 0, 1},
      {"\xEF\xBB\xBFTimeMS,Input,Output_1,Output_2\r\n0,1,-1,3\r\n0,1,2,3\r\n2,1,2,-1", {}, 3, 3, 2, 0, 2},
      {std::string(kHeaderLine) + "0,0,0,0\n1,0,-1,0\n2,0,0,0\n3,0,0,-1\n4,0,0,0\n", Range(1, 3), 5, 3, 2, 1, 3},
      {std::string(kHeaderLine) + "0,0,0,0\n1,0,0,0\n2,0,0,0\n", Range(1.5, std::nullopt), 3, 1, 0, 2, 2},
      {std::string(kHeaderLine) + "0,0,0,0\n1,0,0,0\n2,0,0,0\n", Range(std::nullopt, 1), 3, 2, 0, 0, 1},
  };
  for (const Case& c : cases) {
    for (size_t chunk : {size_t{0}, size_t{1}}) {
      TableScan scan;
      ASSERT_EQ(ScanError(c.text, c.options, chunk, &scan), "") << c.text;
      EXPECT_EQ(scan.rows, c.rows) << c.text;
      EXPECT_EQ(scan.drawn, c.drawn) << c.text;
      EXPECT_EQ(scan.missing, c.missing) << c.text;
      EXPECT_EQ(scan.firstDrawn, c.first) << c.text;
      EXPECT_EQ(scan.lastDrawn, c.last) << c.text;
    }
  }
}

// A long stream through re-binning: every spike is still the extreme of its own pixel column, no column
// shows a value that no row had, and the bins never grew.
TEST(PlotBins, RebinningKeepsEveryPeakInFixedMemory) {
  constexpr int kWidth = 1000;
  constexpr size_t kRows = 1'000'000;
  Decimator d;
  StartDecimator(d, 2 * kWidth, std::nullopt, std::nullopt);
  const size_t bins = d.bins.size(), capacity = d.bins.capacity();
  std::mt19937 random(7);
  std::vector<std::pair<size_t, int>> spikes;  // row, value: alternately up and down, all values distinct
  for (size_t row = 1000; row + 2000 < kRows; row += 4000 + random() % 1000) {
    const int n = static_cast<int>(spikes.size());
    spikes.push_back({row, n % 2 ? 1000 - n : 3000 + n});
  }
  const double step = 1.0 / 48000;
  size_t next = 0;
  for (size_t i = 0; i < kRows; ++i) {
    TableRow row;
    row.time = static_cast<double>(static_cast<float>(i) * static_cast<float>(step));
    int v = 2048;
    if (next < spikes.size() && spikes[next].first == i) v = spikes[next++].second;
    row.value[0] = row.value[1] = row.value[2] = v;
    AddRow(d, row);
  }
  EXPECT_EQ(d.bins.size(), bins);
  EXPECT_EQ(d.bins.capacity(), capacity);
  EXPECT_LE(d.used, bins);
  EXPECT_GT(d.used, bins / 2);  // doubled no further than needed

  const double xmin = 0, xmax = static_cast<float>(kRows - 1) * static_cast<float>(step);
  const std::vector<PlotColumn> columns = ToPixelColumns(d, xmin, xmax, kWidth);
  std::vector<int> expectHi(kWidth, 2048), expectLo(kWidth, 2048);
  for (const auto& [row, value] : spikes) {
    const double t = static_cast<float>(row) * static_cast<float>(step);
    const size_t p = static_cast<size_t>((t - xmin) / (xmax - xmin) * kWidth);
    // A bin starts before its later rows, so a spike may sit one column to the left.
    bool found = false;
    for (size_t q : {p, p - 1}) {
      for (int trace = 0; trace < 3; ++trace) {
        if (columns[q].hi[trace] != value && columns[q].lo[trace] != value) break;
        if (trace == 2) found = true;
      }
    }
    EXPECT_TRUE(found) << "spike " << value << " at row " << row << " lost";
  }
  for (size_t p = 0; p < columns.size(); ++p) {
    ASSERT_TRUE(columns[p].flags & kHasRows) << "column " << p << " empty";
    for (int trace = 0; trace < 3; ++trace) {
      for (int v : {columns[p].lo[trace], columns[p].hi[trace]}) {
        if (v == 2048) continue;
        bool isSpike = false;
        for (const auto& s : spikes) isSpike = isSpike || s.second == v;
        EXPECT_TRUE(isSpike) << "column " << p << " shows " << v;
      }
    }
  }
}

// The line through a column goes to its minimum and maximum in the order the rows reached them, also
// after bins were merged.
TEST(PlotBins, KeepsTheOrderOfExtremesThroughMerges) {
  for (bool rising : {true, false}) {
    Decimator d;
    StartDecimator(d, 64, std::nullopt, std::nullopt);
    for (int i = 0; i < 4000; ++i) {
      TableRow row;
      row.time = i;
      const int v = i % 1000;  // four ramps: each column sees one direction only but for the wrap
      row.value[0] = rising ? v : 4095 - v;
      row.value[1] = row.value[2] = 2000;
      AddRow(d, row);
    }
    const std::vector<PlotColumn> columns = ToPixelColumns(d, 0, 3999, 40);
    for (size_t p = 0; p < columns.size(); ++p) {
      if (p % 10 == 9) continue;  // the column where a ramp wraps
      const PlotColumn& c = columns[p];
      ASSERT_LT(c.lo[0], c.hi[0]) << p;
      EXPECT_EQ((c.loFirst & 1) != 0, rising) << "column " << p;
    }
  }
  // A spike up then a dip, in that order, in one column made from two bins.
  PlotColumn a, b;
  a.flags = b.flags = kHasRows;
  a.lo[0] = 2000, a.hi[0] = 4000, a.loFirst = 1;  // up
  b.lo[0] = 10, b.hi[0] = 2000, b.loFirst = 0;    // then down
  MergeColumns(a, b);
  EXPECT_EQ(a.lo[0], 10);
  EXPECT_EQ(a.hi[0], 4000);
  EXPECT_EQ(a.loFirst & 1, 0);
}

// The bands: one per maximal run of missing rows, runs in one pixel column merged, whatever the
// number of rows, with --to or without.
TEST(PlotBands, OneBandPerRunOfMissingRows) {
  struct Case {
    const char* name;
    size_t rows;
    std::vector<std::pair<size_t, size_t>> runs;  // [first, last] rows missing
    size_t bands;
  } cases[] = {
      {"one run", 1000, {{400, 499}}, 1},
      {"two runs apart", 1000, {{100, 199}, {600, 610}}, 2},
      {"two runs a measured row apart", 1000, {{500, 500}, {502, 502}}, 2},
      {"a single missing row", 1000, {{500, 500}}, 1},
      {"first and last rows", 1000, {{0, 9}, {990, 999}}, 2},
      {"every row", 50, {{0, 49}}, 1},
      {"many rows, one long run", 2'000'000, {{500'000, 1'500'000}}, 1},
      {"many rows, runs within one column", 2'000'000, {{1'000'000, 1'000'010}, {1'000'020, 1'000'030}}, 1},
      {"many rows, runs far apart", 2'000'000, {{100'000, 100'001}, {900'000, 900'001}, {1'700'000, 1'700'000}}, 3},
  };
  for (const Case& c : cases) {
    for (bool knownEnd : {false, true}) {
      PlotOptions o;
      if (knownEnd) {
        o.to = static_cast<double>(c.rows);
        o.toText = "end";
      }
      TableScan scan;
      StartScan(scan, o, PlotBinCount(o.width));
      std::string text = kHeaderLine;
      size_t run = 0;
      for (size_t i = 0; i < c.rows; ++i) {
        while (run < c.runs.size() && i > c.runs[run].second) ++run;
        const bool missing = run < c.runs.size() && i >= c.runs[run].first;
        text += std::to_string(i) + (missing ? ",5,-1,7\n" : ",5,6,7\n");
        if (text.size() > 60000) {
          ASSERT_TRUE(FeedScan(scan, text));
          text.clear();
        }
      }
      ASSERT_TRUE(FeedScan(scan, text));
      ASSERT_TRUE(EndScan(scan)) << scan.error;
      const std::string svg = RenderPlot(scan);
      EXPECT_EQ(Count(svg, "class=\"band\""), c.bands) << c.name << (knownEnd ? " with --to" : "");
      // However few rows a run covers, its band is wide enough to see.
      const size_t bands = svg.find("<g class=\"bands\"");
      for (double width : Attributes(svg.substr(bands, svg.find("</g>", bands) - bands), "width")) {
        EXPECT_GE(width, 2) << c.name << (knownEnd ? " with --to" : "");
      }
      ExpectInsideTheArea(svg, c.name);
    }
  }
}

TEST(PlotImage, TitleTracesAndZoom) {
  std::string text = kHeaderLine;
  for (int i = 0; i < 10; ++i) text += std::to_string(i) + (i == 5 ? ",100,-1,300\n" : ",100,200,300\n");
  TableScan scan;
  ASSERT_EQ(ScanError(text, {}, 0, &scan), "");
  std::string svg = RenderPlot(scan);
  EXPECT_NE(svg.find(">10 rows over 9 s, 1 row with a missing measurement<"), std::string::npos) << svg;
  EXPECT_EQ(Count(svg, "class=\"trace\""), 3u);
  EXPECT_NE(svg.find("width=\"1200\" height=\"500\""), std::string::npos);

  PlotOptions o = Range(2, 4);
  o.width = 300;
  o.height = 120;
  ASSERT_EQ(ScanError(text, o, 0, &scan), "");
  svg = RenderPlot(scan);
  EXPECT_NE(svg.find(">3 rows over 2 s, 0 rows with a missing measurement<"), std::string::npos) << svg;
  EXPECT_NE(svg.find("width=\"300\" height=\"120\""), std::string::npos);
  // The Input trace has one point per row in range: a move and two lines.
  const size_t input = svg.find("data-name=\"Input\"");
  ASSERT_NE(input, std::string::npos);
  const std::string d = svg.substr(input, svg.find("/>", input) - input);
  EXPECT_EQ(Count(d, "M"), 1u) << d;
  EXPECT_EQ(Count(d, "L"), 2u) << d;
}

// Both axes are named, and the time ticks' labels tell them apart wherever the table lies: in full
// near 0, counted from the first tick (whose value the name gives) far from it. Each label, added to
// the offset, is the time at its tick.
TEST(PlotImage, AxesAreNamedAndTimeLabelsDiffer) {
  struct Case {
    double first, step;    // of the 1000 rows
    std::string timeName;  // the time axis's name, or how it starts
  } cases[] = {
      {0, 1.0 / 48000, "TimeMS (s)"},
      {0, 1e-12, "TimeMS (s)"},  // counted from a first tick at 0: no offset to name
      {100, 0.25, "TimeMS (s)"},
      {208, 1e-8, "TimeMS (s)"},  // ticks 1e-6 s apart: 9 digits, still in full
      {208, 1e-9, "TimeMS \u2212 208"},
      {1e9, 0.001, "TimeMS \u2212 1000000000 (s)"},
      {1e9 + 0.5, 1e-6, "TimeMS \u2212 1000000000.5"},
      {-2e9, 1, "TimeMS + 2000000000 (s)"},
      {4503599627370496.0, 1, "TimeMS \u2212 4503599627370500 (s)"},
      {1e300, 1e290, "TimeMS \u2212 1"},
  };
  for (const Case& c : cases) {
    std::string text = kHeaderLine;
    char line[80];
    for (int i = 0; i < 1000; ++i) {
      std::snprintf(line, sizeof line, "%.17g,100,200,300\n", c.first + i * c.step);
      text += line;
    }
    TableScan scan;
    ASSERT_EQ(ScanError(text, {}, 0, &scan), "") << c.first;
    const std::string svg = RenderPlot(scan);
    EXPECT_EQ(Texts(svg, "class=\"value-name\""), std::vector<std::string>{"value, 0\u20134095"});
    const std::vector<std::string> names = Texts(svg, "class=\"time-name\"");
    ASSERT_EQ(names.size(), 1u);
    const std::string& name = names[0];
    EXPECT_TRUE(name.starts_with(c.timeName) && name.ends_with(" (s)")) << c.first << ": " << name;

    const Area a = FrameOf(svg);
    const size_t sign = name.find_first_of("+\xE2");  // "+" or the first byte of the minus sign
    double offset = 0;
    if (sign != std::string::npos) {
      offset = std::strtod(name.c_str() + name.find(' ', sign) + 1, nullptr) * (name[sign] == '+' ? -1 : 1);
    }
    // The time labels: centred under their ticks, the only <text> that starts with its x.
    std::vector<std::string> texts;
    std::vector<double> xs;
    for (size_t pos = svg.find("<text x=\""); pos != std::string::npos; pos = svg.find("<text x=\"", pos + 1)) {
      const size_t close = svg.find('>', pos);
      if (svg.substr(pos, close - pos).find("text-anchor=\"middle\"") == std::string::npos) continue;
      xs.push_back(std::strtod(svg.c_str() + pos + 9, nullptr));
      texts.push_back(svg.substr(close + 1, svg.find("</text>", close) - close - 1));
    }
    ASSERT_GE(texts.size(), 2u) << c.first;
    const double xmin = scan.firstDrawn, xmax = scan.lastDrawn;
    for (size_t i = 0; i < texts.size(); ++i) {
      if (i > 0) {
        EXPECT_NE(texts[i], texts[i - 1]) << c.first;
      }
      const double shown = offset + std::strtod(texts[i].c_str(), nullptr);
      const double at = xmin + (xs[i] - a.left) / (a.right - a.left) * (xmax - xmin);
      EXPECT_NEAR(shown, at, (xmax - xmin) / 100) << c.first << ": label " << texts[i] << " at x=" << xs[i];
    }
  }
}

// Time ranges at the edges of the doubles. Each once converted a NaN to a pixel index: one instant far
// from 0, where half a second is below a double's step; a span so short that the width over it is
// infinite; a span beyond the doubles, now refused. The sanitizer build traps any such conversion.
TEST(PlotImage, TimeRangesAtTheEdgesOfTheDoubles) {
  const std::string h = kHeaderLine;
  struct Case {
    const char* name;
    std::string text;
    PlotOptions options;
    std::string error;
  } cases[] = {
      {"one instant at 2^52 + 2", h + "4503599627370498,1,-1,3\n4503599627370498,4095,2,3\n", {}, ""},
      {"one instant at 1e16", h + "1e16,1,-1,3\n1e16,4095,2,3\n", {}, ""},
      {"one instant at 1e300", h + "1e300,1,2,3\n1e300,4000,-1,3\n", {}, ""},
      {"one instant at the largest double", h + "1.7976931348623157e308,1,2,3\n", {}, ""},
      {"one instant at the lowest double", h + "-1.7976931348623157e308,1,2,3\n", {}, ""},
      {"the shortest span", h + "0,1,2,3\n4.9e-324,4095,-1,3\n1e-323,100,200,300\n", {}, ""},
      {"a short span of normal doubles", h + "0,1,2,3\n5e-307,4095,4095,4095\n", {}, ""},
      {"the shortest range", h + "0,1,2,3\n4.9e-324,4095,-1,3\n", Range(0, 4.9e-324), ""},
      {"a span beyond the doubles", h + "-1e308,1,2,3\n1e308,1,2,3\n", {}, "Time span of the table is too large"},
      {"a range beyond the doubles", h + "0,1,2,3\n1,1,2,3\n", Range(-1e308, 1e308),
       "Time span of the table is too large"},
      {"beyond the doubles after a range's start", h + "-1e308,1,2,3\n1e308,1,2,3\n", Range(-1e308, std::nullopt),
       "Time span of the table is too large"},
  };
  for (const Case& c : cases) {
    for (size_t chunk : {size_t{0}, size_t{1}}) {
      TableScan scan;
      ASSERT_EQ(ScanError(c.text, c.options, chunk, &scan), c.error) << c.name;
      if (!c.error.empty()) continue;
      const std::string svg = RenderPlot(scan);
      EXPECT_EQ(Count(svg, "class=\"trace\""), 3u) << c.name;
      EXPECT_FALSE(TracePoints(svg, "Input").empty()) << c.name;
      ExpectInsideTheArea(svg, c.name);
    }
  }
}

// A table of `rows` rows in steps of 1/48000 s, a triangle with lost stretches, as text.
std::string TriangleTable(size_t rows, size_t badRow = SIZE_MAX) {
  std::string text = kHeaderLine;
  char line[64];
  for (size_t i = 0; i < rows; ++i) {
    const int v = 1000 + std::abs(static_cast<int>(i % 3000) - 1500);
    const bool lost = i % 20000 > 19000;
    const double t = i == badRow ? 0 : static_cast<double>(i) / 48000;
    std::snprintf(line, sizeof line, "%.9g,%d,%d,%d\n", t, v, lost ? -1 : v - 5, i % 777 == 0 ? 4095 : v + 5);
    text += line;
  }
  return text;
}

// Large reads are parsed by several tasks; the scan must come out as if every line had come alone.
TEST(PlotScan, LargeReadsGiveTheSamePictureAndLinesAsSmallOnes) {
  const std::string text = TriangleTable(150'000);
  ASSERT_GT(text.size(), 3u << 20);
  // The first read waits for the bins' time step; the later ones are shared out.
  const size_t read = 1 << 20;
  for (const PlotOptions& o : {PlotOptions{}, Range(0.5, std::nullopt), Range(std::nullopt, 2), Range(0.25, 2.5)}) {
    TableScan whole, pieces;
    ASSERT_EQ(ScanError(text, o, read, &whole), "");
    ASSERT_EQ(ScanError(text, o, 4000, &pieces), "");
    EXPECT_EQ(whole.rows, pieces.rows);
    EXPECT_EQ(whole.drawn, pieces.drawn);
    EXPECT_EQ(whole.missing, pieces.missing);
    EXPECT_EQ(RenderPlot(whole), RenderPlot(pieces)) << o.fromText << " " << o.toText;
  }
  // Rows out of order around the middle of the second read, where it is cut between tasks, and last.
  const size_t middle = static_cast<size_t>(std::count(text.begin(), text.begin() + read * 3 / 2, '\n')) - 1;
  for (size_t bad = middle - 3; bad <= middle + 3; ++bad) {
    const std::string wrong = TriangleTable(150'000, bad);
    EXPECT_EQ(ScanError(wrong, {}, read), "Line " + std::to_string(bad + 2) + " of the table is malformed: " + kBackInTime);
  }
  EXPECT_EQ(ScanError(TriangleTable(150'000, 149'999), {}, read), "Line 150001 of the table is malformed: " + kBackInTime);
  // No row in range: the table's last TimeMS, as written, from the last of the tasks' parts.
  PlotOptions late = Range(9, std::nullopt);
  late.fromText = "9";
  EXPECT_EQ(ScanError(text, late, read), "No rows between 9 s and 3.12497917 s");
}

// Runs RunPlot in a child: a wrong table ends it with status 1 before the output is opened.
TEST(PlotRun, ErrorsEndTheRunBeforeTheOutputIsOpened) {
  const auto runOn = [](const std::string& bytes) {
    int fds[2];
    if (!MakePipe(fds)) std::abort();
    (void)WriteAll(fds[1], bytes);
    CloseFd(fds[1]);
    RunPlot(fds[0], PlotOptions{}, []() -> int { ExitNow(7); });
    ExitNow(0);
  };
  EXPECT_EXIT(runOn("TimeMS,Input\n"), testing::ExitedWithCode(1), "Not a result table: the first line must be");
  EXPECT_EXIT(runOn(std::string(kHeaderLine) + "0,0,0,0\n1,0,0\n"), testing::ExitedWithCode(1),
              "Line 3 of the table is malformed: it has 3 fields, not 4");
  EXPECT_EXIT(runOn(std::string(kHeaderLine) + "0,0,0,0\n"), testing::ExitedWithCode(7), "");
}

}  // namespace
