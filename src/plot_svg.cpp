#include "plot_svg.h"

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <vector>

#include "table.h"

namespace {

const char* const kTraceName[3] = {"Input", "Output_1", "Output_2"};
const char* const kTraceColour[3] = {"#1f77b4", "#d62728", "#2ca02c"};
constexpr const char* kBackground = "#ffffff";
constexpr const char* kBandColour = "#d9d9d9";
constexpr const char* kInk = "#333333";

struct Layout {
  int left, right, top, bottom;  // the plot area's edges, in pixels
};

Layout LayoutFor(int width, int height) {
  const int leftMargin = std::min(64, width / 4);
  const int rightMargin = std::min(16, width / 10);
  const int topMargin = std::min(40, height / 5);
  const int bottomMargin = std::min(40, height / 5);
  return {leftMargin, width - rightMargin, topMargin, std::max(topMargin + 1, height - bottomMargin)};
}

// ---- Text of the image ----

void Append(std::string& s, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void Append(std::string& s, const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n > 0) s.append(buf, static_cast<size_t>(std::min<int>(n, sizeof buf - 1)));
}

// A coordinate with one decimal, without a trailing ".0".
void AppendCoord(std::string& s, double v) {
  const long tenths = std::lround(v * 10);
  const long whole = tenths / 10;
  const long frac = std::labs(tenths % 10);
  if (tenths < 0 && whole == 0) s += '-';
  s += std::to_string(whole);
  if (frac) {
    s += '.';
    s += static_cast<char>('0' + frac);
  }
}

// A tick step of 1, 2 or 5 times a power of ten that gives about `count` ticks over span; 0 when the
// span is too short to cut in steps a double can hold.
double NiceStep(double span, int count) {
  const double raw = span / std::max(1, count);
  if (!(raw >= DBL_MIN)) return 0;
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  const double f = raw / power;
  return (f < 1.5 ? 1 : f < 3.5 ? 2 : f < 7.5 ? 5 : 10) * power;
}

// The decimals that tell ticks `step` apart.
int StepDecimals(double step) { return std::max(0, static_cast<int>(-std::floor(std::log10(step) + 1e-9))); }

std::string TickLabel(double v, double step) {
  char buf[64];
  if (std::fabs(v) < step / 2) v = 0;
  const int decimals = StepDecimals(step);
  if (decimals <= 9 && std::fabs(v) < 1e9) {
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  } else {
    std::snprintf(buf, sizeof buf, "%.6g", v);
  }
  return buf;
}

// The first tick's value, which the labels of a time axis far from 0 count from: to the decimals of
// the step (its double may differ from the multiple of the step in the last digits), or, out of the
// range of fixed notation, in the fewest digits that read back as it.
std::string OffsetText(double v, double step) {
  char buf[400];
  if (std::fabs(v) >= 1e17) return std::string(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  const int n = std::snprintf(buf, sizeof buf, "%.*f", std::min(StepDecimals(step), 40), v);
  std::string text(buf, static_cast<size_t>(std::max(0, n)));
  if (text.find('.') != std::string::npos) {
    text.erase(text.find_last_not_of('0') + 1);
    if (text.back() == '.') text.pop_back();
  }
  return text;
}

// Where things go: the plot area, and the time range drawn across it.
struct Frame {
  int width, height;
  Layout l;
  int areaWidth, areaHeight;
  double xmin, xmax;  // xmax above xmin, and their difference finite

  double X(double t) const { return l.left + (t - xmin) / (xmax - xmin) * areaWidth; }
  double Y(int v) const { return l.top + static_cast<double>(kTopValue - v) / kTopValue * areaHeight; }
};

Frame FrameFor(const TableScan& scan) {
  const PlotOptions& o = scan.options;
  Frame f{o.width, o.height, LayoutFor(o.width, o.height), 0, 0, o.from.value_or(scan.firstDrawn),
          o.to.value_or(scan.lastDrawn)};
  f.areaWidth = f.l.right - f.l.left;
  f.areaHeight = f.l.bottom - f.l.top;
  if (!(f.xmax > f.xmin)) {  // one instant: centre it
    const double t = f.xmin;
    f.xmin = t - 0.5;
    f.xmax = t + 0.5;
    if (!(f.xmax > f.xmin)) {
      // Far from zero half a second is below a double's step: the neighbouring doubles, then.
      const double below = std::nextafter(t, -HUGE_VAL), above = std::nextafter(t, HUGE_VAL);
      f.xmin = std::isfinite(below) ? below : t;
      f.xmax = std::isfinite(above) ? above : t;
    }
  }
  return f;
}

void DrawHead(std::string& s, const Frame& f) {
  Append(s, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
  Append(s,
         "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" viewBox=\"0 0 %d %d\" "
         "font-family=\"DejaVu Sans, Arial, sans-serif\" font-size=\"12\">\n",
         f.width, f.height, f.width, f.height);
  Append(s, "<rect class=\"background\" x=\"0\" y=\"0\" width=\"%d\" height=\"%d\" fill=\"%s\"/>\n", f.width,
         f.height, kBackground);
}

void DrawTitle(std::string& s, const Frame& f, const TableScan& scan) {
  const auto rows = [](uint64_t n) { return std::to_string(n) + (n == 1 ? " row" : " rows"); };
  Append(s, "<text class=\"title\" x=\"%d\" y=\"%d\" fill=\"%s\">%s over %.6g s, %s with a missing "
         "measurement</text>\n",
         f.l.left, std::max(12, f.l.top - 14), kInk, rows(scan.drawn).c_str(), scan.lastDrawn - scan.firstDrawn,
         rows(scan.missing).c_str());
}

// A band this narrow still shows, even where one lost block is a small part of a pixel column.
constexpr double kMinBand = 2;

// The shaded bands: one per run of missing rows, from the last measured row before it to the first after.
void DrawBands(std::string& s, const Frame& f, const std::vector<PlotColumn>& columns) {
  const Layout& l = f.l;
  s += "<g class=\"bands\" fill=\"";
  s += kBandColour;
  s += "\">\n";
  const size_t n = columns.size();
  size_t prevWithRows = n;  // none yet
  for (size_t p = 0; p < n;) {
    if (!(columns[p].flags & kAnyMissing)) {
      if (columns[p].flags & kHasRows) prevWithRows = p;
      ++p;
      continue;
    }
    // Extend the band while the run of missing rows goes on into the next column that has rows.
    size_t last = p;
    for (size_t q = p + 1; q < n; ++q) {
      if (!(columns[q].flags & kHasRows)) continue;
      if ((columns[last].flags & kLastMissing) && (columns[q].flags & kFirstMissing)) {
        last = q;
      } else {
        break;
      }
    }
    size_t next = last + 1;
    while (next < n && !(columns[next].flags & kHasRows)) ++next;
    const bool startsWithRun = columns[p].flags & kFirstMissing;
    const bool endsWithRun = columns[last].flags & kLastMissing;
    double x0 = l.left + static_cast<double>(p);
    double x1 = l.left + static_cast<double>(last) + 1;
    if (startsWithRun && prevWithRows < n) x0 = std::min(x0, l.left + prevWithRows + 0.5);
    if (endsWithRun && next < n) x1 = std::max(x1, l.left + next + 0.5);
    if (x1 - x0 < kMinBand) {
      // Widened about its middle, inside the plot area.
      const double middle = std::clamp((x0 + x1) / 2, l.left + kMinBand / 2, l.right - kMinBand / 2);
      x0 = middle - kMinBand / 2;
      x1 = middle + kMinBand / 2;
    }
    s += "<rect class=\"band\" x=\"";
    AppendCoord(s, x0);
    s += "\" y=\"";
    s += std::to_string(l.top);
    s += "\" width=\"";
    AppendCoord(s, x1 - x0);
    s += "\" height=\"";
    s += std::to_string(f.areaHeight);
    s += "\"/>\n";
    prevWithRows = last;
    p = last + 1;
  }
  s += "</g>\n";
}

// The time axis's ticks into `ticks` and their labels into `labels`; returns the axis's name. Labels
// that would take more than 9 digits to tell the ticks apart (a TimeMS far from 0) count from the
// first tick instead, and the name gives its value.
std::string TimeTicks(const Frame& f, std::string& ticks, std::string& labels) {
  const double step = NiceStep(f.xmax - f.xmin, std::max(2, f.areaWidth / 110));
  if (!(step > 0)) return "TimeMS (s)";
  const double far = std::max(std::fabs(f.xmin), std::fabs(f.xmax));
  const int wholeDigits = far < 10 ? 1 : static_cast<int>(std::floor(std::log10(far))) + 1;
  const bool relative = wholeDigits + StepDecimals(step) > 9;
  const double firstTick = std::ceil(f.xmin / step - 1e-9);
  double origin = 0, previous = -HUGE_VAL;
  // A bounded count: far from zero, a step can be too fine to change the tick's double.
  for (int i = 0; i < 100 && (firstTick + i) * step <= f.xmax + step * 1e-9; ++i) {
    const double t = (firstTick + i) * step;
    if (!(t > previous)) continue;
    if (previous == -HUGE_VAL) origin = t;
    previous = t;
    const double x = f.X(t);
    ticks += "<line x1=\"";
    AppendCoord(ticks, x);
    ticks += "\" x2=\"";
    AppendCoord(ticks, x);
    Append(ticks, "\" y1=\"%d\" y2=\"%d\"/>\n", f.l.bottom, f.l.bottom + 5);
    labels += "<text x=\"";
    AppendCoord(labels, x);
    Append(labels, "\" y=\"%d\" text-anchor=\"middle\">%s</text>\n", f.l.bottom + 17,
           TickLabel(relative ? t - origin : t, step).c_str());
  }
  // Counted from a first tick at 0, the labels are the times themselves.
  if (!relative || previous == -HUGE_VAL || origin == 0) return "TimeMS (s)";
  return (origin < 0 ? "TimeMS + " : "TimeMS \u2212 ") + OffsetText(std::fabs(origin), step) + " (s)";
}

void ValueTicks(const Frame& f, std::string& ticks, std::string& labels) {
  for (const int v : {0, 1024, 2048, 3072, kTopValue}) {
    ticks += "<line y1=\"";
    AppendCoord(ticks, f.Y(v));
    ticks += "\" y2=\"";
    AppendCoord(ticks, f.Y(v));
    Append(ticks, "\" x1=\"%d\" x2=\"%d\"/>\n", f.l.left - 5, f.l.left);
    labels += "<text y=\"";
    AppendCoord(labels, f.Y(v) + 4);
    Append(labels, "\" x=\"%d\" text-anchor=\"end\">%d</text>\n", f.l.left - 8, v);
  }
}

// The frame of the plot area, the ticks and their labels, and the names of both axes.
void DrawAxes(std::string& s, const Frame& f) {
  const Layout& l = f.l;
  Append(s, "<rect class=\"frame\" x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"none\" stroke=\"%s\"/>\n",
         l.left, l.top, f.areaWidth, f.areaHeight, kInk);
  s += "<g class=\"ticks\" stroke=\"";
  s += kInk;
  s += "\">\n";
  std::string labels;
  const std::string timeName = TimeTicks(f, s, labels);
  ValueTicks(f, s, labels);
  s += "</g>\n<g class=\"labels\" fill=\"";
  s += kInk;
  s += "\">\n";
  s += labels;
  Append(s, "<text class=\"time-name\" x=\"%d\" y=\"%d\" text-anchor=\"end\">%s</text>\n", l.right, f.height - 4,
         timeName.c_str());
  // Up the left margin, clear of the value labels.
  const int x = std::max(12, l.left - 48), y = (l.top + l.bottom) / 2;
  Append(s,
         "<text class=\"value-name\" x=\"%d\" y=\"%d\" text-anchor=\"middle\" transform=\"rotate(-90 %d %d)\">"
         "value, 0\u20134095</text>\n",
         x, y, x, y);
  s += "</g>\n";
}

// One trace: per pixel column its extremes in the order the rows reached them. The outputs break at
// every missing row; a lone point is drawn as a short dash so that it shows.
void DrawTrace(std::string& s, const Frame& f, const std::vector<PlotColumn>& columns, int t) {
  Append(s,
         "<path class=\"trace\" data-name=\"%s\" fill=\"none\" stroke=\"%s\" stroke-width=\"2\" "
         "stroke-linejoin=\"round\" d=\"",
         kTraceName[t], kTraceColour[t]);
  const uint8_t need = t == 0 ? kHasRows : kHasOutputs;
  size_t points = 0;
  bool open = false;
  const auto close = [&] {
    if (open && points == 1) s += "h1";
    open = false;
  };
  for (size_t p = 0; p < columns.size(); ++p) {
    const PlotColumn& c = columns[p];
    if (!(c.flags & kHasRows)) continue;
    if (t > 0 && (c.flags & kFirstMissing)) close();
    if (!(c.flags & need)) {
      close();
      continue;
    }
    const double x = f.l.left + static_cast<double>(p) + 0.5;
    const bool loFirst = c.loFirst & (1u << t);
    const int a = loFirst ? c.lo[t] : c.hi[t], b = loFirst ? c.hi[t] : c.lo[t];
    if (!open) points = 0;
    s += open ? 'L' : 'M';
    open = true;
    AppendCoord(s, x);
    s += ' ';
    AppendCoord(s, f.Y(a));
    ++points;
    if (b != a) {
      s += 'L';
      AppendCoord(s, x);
      s += ' ';
      AppendCoord(s, f.Y(b));
      ++points;
    }
    // A missing row after this column's last measured one ends the line here.
    if (t > 0 && (c.flags & kLastMissing)) close();
  }
  close();
  s += "\"/>\n";
}

// The legend, right-aligned in the top margin.
void DrawLegend(std::string& s, const Frame& f) {
  const int entry = std::min(96, (f.width - 8) / 4);  // squeezed, but on the canvas, in a narrow picture
  int x = f.width - 4 - 4 * entry;
  const int y = std::max(12, f.l.top - 14);
  s += "<g class=\"legend\">\n";
  for (int t = 0; t < 3; ++t, x += entry) {
    Append(s, "<line x1=\"%d\" x2=\"%d\" y1=\"%d\" y2=\"%d\" stroke=\"%s\" stroke-width=\"2\"/>", x, x + 20, y - 4,
           y - 4, kTraceColour[t]);
    Append(s, "<text x=\"%d\" y=\"%d\" fill=\"%s\">%s</text>\n", x + 24, y, kInk, kTraceName[t]);
  }
  Append(s, "<rect x=\"%d\" y=\"%d\" width=\"20\" height=\"10\" fill=\"%s\"/>", x, y - 9, kBandColour);
  Append(s, "<text x=\"%d\" y=\"%d\" fill=\"%s\">missing</text>\n", x + 24, y, kInk);
  s += "</g>\n";
}

}  // namespace

int PlotAreaWidth(int width) {
  const Layout l = LayoutFor(width, 500);
  return l.right - l.left;
}

size_t PlotBinCount(int width) { return 2 * static_cast<size_t>(std::max(1, PlotAreaWidth(width))); }

std::string RenderPlot(const TableScan& scan) {
  const Frame f = FrameFor(scan);
  const std::vector<PlotColumn> columns = ToPixelColumns(scan.decimator, f.xmin, f.xmax, f.areaWidth);
  std::string s;
  s.reserve(64 * 1024);
  DrawHead(s, f);
  DrawTitle(s, f, scan);
  DrawBands(s, f, columns);
  DrawAxes(s, f);
  for (int t = 0; t < 3; ++t) DrawTrace(s, f, columns, t);
  DrawLegend(s, f);
  s += "</svg>\n";
  return s;
}
