#include "plot.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <thread>

#include "console.h"
#include "log.h"

namespace {

constexpr std::string_view kHeader = "TimeMS,Input,Output_1,Output_2";
constexpr std::string_view kBom = "\xEF\xBB\xBF";
// No row of a table comes near this; a longer line is malformed and is not kept.
constexpr size_t kMaxLine = 1024;
constexpr int kTop = 4095;

const char* const kTraceName[3] = {"Input", "Output_1", "Output_2"};
const char* const kTraceColour[3] = {"#1f77b4", "#d62728", "#2ca02c"};
constexpr const char* kBackground = "#ffffff";
constexpr const char* kBandColour = "#d9d9d9";
constexpr const char* kInk = "#333333";

// A whole number, digits after an optional minus sign (leading zeros allowed), in [lo, hi].
bool ParseWhole(std::string_view s, int lo, int hi, int& out) {
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && s[i] == '-') {
    negative = true;
    ++i;
  }
  if (i == s.size() || s.size() - i > 5) {
    // Leading zeros may make a valid value longer than 5 digits.
    while (i + 1 < s.size() && s[i] == '0') ++i;
    if (i == s.size() || s.size() - i > 5) return false;
  }
  int v = 0;
  for (; i < s.size(); ++i) {
    const unsigned d = static_cast<unsigned char>(s[i]) - '0';
    if (d > 9) return false;
    v = v * 10 + static_cast<int>(d);
  }
  if (negative) v = -v;
  if (v < lo || v > hi) return false;
  out = v;
  return true;
}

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

void Fold(PlotColumn& into, const PlotColumn& later, int trace) {
  const uint8_t bit = static_cast<uint8_t>(1u << trace);
  const bool loLater = later.lo[trace] < into.lo[trace];
  const bool hiLater = later.hi[trace] > into.hi[trace];
  bool loFirst;
  if (loLater == hiLater) {
    loFirst = loLater ? (later.loFirst & bit) != 0 : (into.loFirst & bit) != 0;
  } else {
    loFirst = hiLater;  // the extreme from the earlier rows came first
  }
  if (loLater) into.lo[trace] = later.lo[trace];
  if (hiLater) into.hi[trace] = later.hi[trace];
  into.loFirst = static_cast<uint8_t>(loFirst ? into.loFirst | bit : into.loFirst & ~bit);
}

void CopyTrace(PlotColumn& into, const PlotColumn& from, int trace) {
  const uint8_t bit = static_cast<uint8_t>(1u << trace);
  into.lo[trace] = from.lo[trace];
  into.hi[trace] = from.hi[trace];
  into.loFirst = static_cast<uint8_t>((into.loFirst & ~bit) | (from.loFirst & bit));
}

// Doubles the time per bin, merging neighbours in pairs.
void DoubleBins(Decimator& d) {
  const size_t half = (d.used + 1) / 2;
  for (size_t j = 0; j < half; ++j) {
    PlotColumn merged = d.bins[2 * j];
    if (2 * j + 1 < d.used) MergeColumns(merged, d.bins[2 * j + 1]);
    d.bins[j] = merged;
  }
  std::fill(d.bins.begin() + static_cast<std::ptrdiff_t>(half), d.bins.begin() + static_cast<std::ptrdiff_t>(d.used),
            PlotColumn{});
  d.used = half;
  d.current /= 2;
  d.dt *= 2;
  ++d.doublings;
}

void AddToColumn(PlotColumn& c, const TableRow& row) {
  const bool missing = row.value[1] == -1 || row.value[2] == -1;
  const int traces = missing ? 1 : 3;
  for (int t = 0; t < traces; ++t) {
    const int16_t v = static_cast<int16_t>(row.value[t]);
    const uint8_t bit = static_cast<uint8_t>(1u << t);
    const bool fresh = t == 0 ? !(c.flags & kHasRows) : !(c.flags & kHasOutputs);
    if (fresh) {
      c.lo[t] = c.hi[t] = v;
    } else if (v < c.lo[t]) {
      c.lo[t] = v;
      c.loFirst = static_cast<uint8_t>(c.loFirst & ~bit);
    } else if (v > c.hi[t]) {
      c.hi[t] = v;
      c.loFirst = static_cast<uint8_t>(c.loFirst | bit);
    }
  }
  if (!(c.flags & kHasRows)) {
    c.flags = missing ? kHasRows | kFirstMissing : kHasRows;
    c.first = row.time;
  }
  if (missing) {
    c.flags = static_cast<uint8_t>(c.flags | kAnyMissing | kLastMissing);
  } else {
    c.flags = static_cast<uint8_t>((c.flags | kHasOutputs) & ~kLastMissing);
  }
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

// A tick step of 1, 2 or 5 times a power of ten that gives about `count` ticks over span.
double NiceStep(double span, int count) {
  const double raw = span / std::max(1, count);
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  const double f = raw / power;
  return (f < 1.5 ? 1 : f < 3.5 ? 2 : f < 7.5 ? 5 : 10) * power;
}

std::string TickLabel(double v, double step) {
  char buf[64];
  if (std::fabs(v) < step / 2) v = 0;
  const int decimals = std::max(0, static_cast<int>(-std::floor(std::log10(step) + 1e-9)));
  if (decimals <= 6 && std::fabs(v) < 1e9) {
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  } else {
    std::snprintf(buf, sizeof buf, "%.6g", v);
  }
  return buf;
}

}  // namespace

bool ParseTableRow(std::string_view line, TableRow& row) {
  size_t c1 = line.find(',');
  if (c1 == std::string_view::npos) return false;
  size_t c2 = line.find(',', c1 + 1);
  if (c2 == std::string_view::npos) return false;
  size_t c3 = line.find(',', c2 + 1);
  if (c3 == std::string_view::npos || line.find(',', c3 + 1) != std::string_view::npos) return false;
  const char* begin = line.data();
  const char* timeEnd = begin + c1;
  if (c1 == 0) return false;
  double t;
  const auto [end, ec] = std::from_chars(begin, timeEnd, t, std::chars_format::general);
  if (ec != std::errc() || end != timeEnd || !std::isfinite(t)) return false;
  if (!ParseWhole(line.substr(c1 + 1, c2 - c1 - 1), 0, kTop, row.value[0])) return false;
  if (!ParseWhole(line.substr(c2 + 1, c3 - c2 - 1), -1, kTop, row.value[1])) return false;
  if (!ParseWhole(line.substr(c3 + 1), -1, kTop, row.value[2])) return false;
  row.time = t;
  return true;
}

void MergeColumns(PlotColumn& into, const PlotColumn& later) {
  if (!(later.flags & kHasRows)) return;
  if (!(into.flags & kHasRows)) {
    into = later;
    return;
  }
  Fold(into, later, 0);
  if (later.flags & kHasOutputs) {
    if (into.flags & kHasOutputs) {
      Fold(into, later, 1);
      Fold(into, later, 2);
    } else {
      CopyTrace(into, later, 1);
      CopyTrace(into, later, 2);
    }
  }
  const uint8_t kept = into.flags & (kHasRows | kHasOutputs | kAnyMissing | kFirstMissing);
  into.flags = static_cast<uint8_t>(kept | (later.flags & (kHasOutputs | kAnyMissing | kLastMissing)));
}

void StartDecimator(Decimator& d, size_t count, std::optional<double> start, std::optional<double> end) {
  d.bins.assign(std::max<size_t>(count, 2), PlotColumn{});
  d.used = 0;
  d.fixed = end.has_value();
  d.end = end.value_or(0);
  d.t0 = start.value_or(0);
  d.dt = 0;
  d.current = 0;
  d.doublings = 0;
  d.started = d.fixed && start.has_value();
  if (d.started) d.dt = (*end - *start) / static_cast<double>(d.bins.size());
}

void AddRow(Decimator& d, const TableRow& row) {
  const double t = row.time;
  if (!d.started) {
    // The range starts at the first row.
    d.started = true;
    d.t0 = t;
    if (d.fixed) d.dt = d.end > t ? (d.end - t) / static_cast<double>(d.bins.size()) : 1;
  }
  // Re-binning starts at one row per bin: a bin a little shorter than the first step, so that rows at
  // float-rounded multiples of it still get bins of their own.
  if (d.dt == 0 && t > d.t0) d.dt = (t - d.t0) * (1 - 1e-5);
  if (d.dt > 0) {
    const size_t n = d.bins.size();
    // Beyond the last bin: double until the row falls in one.
    while (!d.fixed && (t - d.t0) / d.dt >= static_cast<double>(n)) DoubleBins(d);
    const double q = (t - d.t0) / d.dt;
    const size_t k = q >= static_cast<double>(n) ? n - 1 : q > 0 ? static_cast<size_t>(q) : 0;
    d.current = std::max(k, d.current);
  }
  AddToColumn(d.bins[d.current], row);
  d.used = std::max(d.used, d.current + 1);
}

void AddBinned(Decimator& d, uint64_t bin, int doublings, const PlotColumn& c) {
  const size_t n = d.bins.size();
  // The bin was counted at 2^doublings times finer bins; floor(q / 2^j) = floor(q) >> j.
  const auto at = [&] { return d.doublings - doublings >= 64 ? 0 : bin >> (d.doublings - doublings); };
  while (!d.fixed && at() >= n) DoubleBins(d);
  d.current = std::max(static_cast<size_t>(std::min<uint64_t>(at(), n - 1)), d.current);
  MergeColumns(d.bins[d.current], c);
  d.used = std::max(d.used, d.current + 1);
}

std::vector<PlotColumn> ToPixelColumns(const Decimator& d, double xmin, double xmax, int width) {
  std::vector<PlotColumn> pixels(static_cast<size_t>(std::max(1, width)));
  const double scale = pixels.size() / (xmax - xmin);
  for (size_t j = 0; j < d.used; ++j) {
    if (!(d.bins[j].flags & kHasRows)) continue;
    const double x = std::floor((d.bins[j].first - xmin) * scale);
    const size_t p = x <= 0 ? 0 : x >= static_cast<double>(pixels.size()) ? pixels.size() - 1 : static_cast<size_t>(x);
    MergeColumns(pixels[p], d.bins[j]);
  }
  return pixels;
}

int PlotAreaWidth(int width) {
  const Layout l = LayoutFor(width, 500);
  return l.right - l.left;
}

void StartScan(TableScan& scan, const PlotOptions& options) {
  scan = TableScan{};
  scan.options = options;
  // Two bins per pixel column: after the last doubling each bin is at most about one column wide.
  const size_t bins = 2 * static_cast<size_t>(std::max(1, PlotAreaWidth(options.width)));
  StartDecimator(scan.decimator, bins, options.from, options.to);
}

namespace {

bool Fail(TableScan& scan, std::string message) {
  scan.error = std::move(message);
  return false;
}

// A row that parsed: its order, its place in the time range, its bin.
bool TakeRow(TableScan& scan, const TableRow& row, std::string_view timeText) {
  if (scan.rows > 0 && row.time < scan.lastTime) return Fail(scan, Format("Line %d of the table is malformed", scan.line));
  if (scan.rows == 0) scan.firstTimeText.assign(timeText);
  ++scan.rows;
  scan.lastTime = row.time;
  const PlotOptions& o = scan.options;
  if ((o.from && row.time < *o.from) || (o.to && row.time > *o.to)) {
    // Only a table with no row in range names its last TimeMS, and then every row is out of range.
    scan.lastTimeText.assign(timeText);
    return true;
  }
  if (scan.drawn == 0) scan.firstDrawn = row.time;
  ++scan.drawn;
  scan.lastDrawn = row.time;
  if (row.value[1] == -1 || row.value[2] == -1) ++scan.missing;
  AddRow(scan.decimator, row);
  return true;
}

bool TakeLine(TableScan& scan, std::string_view line, bool tooLong) {
  ++scan.line;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (scan.line == 1) {
    if (line.starts_with(kBom)) line.remove_prefix(kBom.size());
    if (tooLong || line != kHeader) {
      return Fail(scan, "Not a result table: the first line must be TimeMS,Input,Output_1,Output_2");
    }
    return true;
  }
  TableRow row;
  if (tooLong || !ParseTableRow(line, row)) return Fail(scan, Format("Line %d of the table is malformed", scan.line));
  return TakeRow(scan, row, line.substr(0, line.find(',')));
}

}  // namespace

namespace {

// Eight bytes as read from memory, first byte lowest.
uint64_t LittleEndian(uint64_t w) {
  if constexpr (std::endian::native == std::endian::big) return __builtin_bswap64(w);
  return w;
}

}  // namespace

const char* ParseRowFast(const char* p, const char* end, TableRow& row, size_t& timeLength) {
  static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                      1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  const char* s = p;
  const bool negative = s < end && *s == '-';
  if (negative) ++s;
  // Up to 19 digits fit in 64 bits; leading zeros add nothing to the value.
  uint64_t mantissa = 0;
  const char* const whole = s;
  while (s < end && static_cast<unsigned>(*s - '0') <= 9) mantissa = mantissa * 10 + static_cast<unsigned>(*s++ - '0');
  int exponent = 0;
  ptrdiff_t digits = s - whole;
  if (s < end && *s == '.') {
    const char* const fraction = ++s;
    while (s < end && static_cast<unsigned>(*s - '0') <= 9) mantissa = mantissa * 10 + static_cast<unsigned>(*s++ - '0');
    exponent = -static_cast<int>(s - fraction);
    digits += s - fraction;
  }
  if (digits == 0 || digits > 19 || mantissa > (uint64_t{1} << 53)) return nullptr;
  if (s < end && (*s == 'e' || *s == 'E')) {
    ++s;
    const bool negativeExponent = s < end && *s == '-';
    if (s < end && (*s == '-' || *s == '+')) ++s;
    int e = 0, n = 0;
    for (; s < end && static_cast<unsigned>(*s - '0') <= 9 && n < 4; ++s, ++n) e = e * 10 + (*s - '0');
    if (n == 0 || n == 4) return nullptr;
    exponent += negativeExponent ? -e : e;
  }
  if (s == end || *s != ',') return nullptr;
  timeLength = static_cast<size_t>(s - p);
  // Exact when both the digits and the power of ten are exact doubles: one rounding, as a full parse.
  double t = 0;
  if (mantissa != 0) {
    if (exponent < -22 || exponent > 22) return nullptr;
    const double m = static_cast<double>(mantissa);
    t = exponent < 0 ? m / kPow10[-exponent] : m * kPow10[exponent];
  }
  row.time = negative ? -t : t;
  for (int field = 0; field < 3; ++field) {
    ++s;  // the comma
    int v = 0, n = 0;
    if (field > 0 && s + 1 < end && s[0] == '-' && s[1] == '1') {
      v = -1;
      s += 2;
      n = 1;
    } else if (end - s >= 8) {
      // Eight bytes at once: the run of digits at their start, and its value, without a loop.
      uint64_t w;
      std::memcpy(&w, s, 8);
      w = LittleEndian(w);
      uint64_t x = w - 0x3030303030303030u;
      const uint64_t nonDigit = ((x + 0x7676767676767676u) | x) & 0x8080808080808080u;
      n = nonDigit ? std::countr_zero(nonDigit) / 8 : 8;
      if (n == 0 || n >= 5) return nullptr;
      x = (x & ((uint64_t{1} << (8 * n)) - 1)) << (8 * (8 - n));  // its digits last, zeros first
      x = (x * 10 + (x >> 8)) & 0x00FF00FF00FF00FFu;
      x = (x * 100 + (x >> 16)) & 0x0000FFFF0000FFFFu;
      x = (x * 10000 + (x >> 32)) & 0xFFFFFFFFu;
      v = static_cast<int>(x);
      s += n;
    } else {
      for (; s < end && static_cast<unsigned>(*s - '0') <= 9 && n < 5; ++s, ++n) v = v * 10 + (*s - '0');
    }
    if (n == 0 || n == 5 || v > kTop || s == end) return nullptr;
    row.value[field] = v;
    if (*s != (field < 2 ? ',' : '\n')) {
      if (field < 2 || *s != '\r' || s + 1 == end || s[1] != '\n') return nullptr;
      ++s;
    }
  }
  return s + 1;
}

namespace {

bool FeedLines(TableScan& scan, std::string_view bytes) {
  while (!bytes.empty()) {
    if (scan.line > 0 && scan.pending.empty() && !scan.pendingLong) {
      // Whole rows of the usual form go straight from the buffer; anything else takes the full parse.
      const char* p = bytes.data();
      const char* const end = p + bytes.size();
      TableRow row;
      size_t timeLength = 0;
      while (const char* next = ParseRowFast(p, end, row, timeLength)) {
        ++scan.line;
        if (!TakeRow(scan, row, std::string_view(p, timeLength))) return false;
        p = next;
      }
      bytes.remove_prefix(static_cast<size_t>(p - bytes.data()));
      if (bytes.empty()) break;
    }
    const size_t lf = bytes.find('\n');
    if (lf == std::string_view::npos) {
      const size_t room = kMaxLine + 1 - std::min(kMaxLine + 1, scan.pending.size());
      if (bytes.size() > room) scan.pendingLong = true;
      scan.pending.append(bytes.substr(0, std::min(room, bytes.size())));
      return true;
    }
    const std::string_view piece = bytes.substr(0, lf);
    bytes.remove_prefix(lf + 1);
    bool ok;
    if (scan.pending.empty() && !scan.pendingLong) {
      ok = TakeLine(scan, piece, piece.size() > kMaxLine);
    } else {
      const size_t room = kMaxLine + 1 - std::min(kMaxLine + 1, scan.pending.size());
      const bool tooLong = scan.pendingLong || piece.size() > room;
      scan.pending.append(piece.substr(0, std::min(room, piece.size())));
      ok = TakeLine(scan, scan.pending, tooLong || scan.pending.size() > kMaxLine);
      scan.pending.clear();
      scan.pendingLong = false;
    }
    if (!ok) return false;
  }
  return true;
}

// A stretch of whole lines that a helper task reads ahead: the rows of the usual form from `begin` up
// to `stop` (the first line that is anything else or out of order, or the end), counted and binned as
// the scan would, at the bins of the moment the stretch was handed out.
struct alignas(64) ScannedPart {  // a cache line of its own: each helper writes its own part
  const char* begin = nullptr;
  const char* end = nullptr;
  const char* stop = nullptr;
  uint64_t rows = 0, drawn = 0, missing = 0;
  double firstTime = 0, lastTime = 0, firstDrawn = 0, lastDrawn = 0;
  std::string_view firstTimeText;
  std::vector<std::pair<uint64_t, PlotColumn>> bins;  // bin number, its rows
};
// Reused from one read to the next, so that their pages are touched once.
std::vector<ScannedPart> scannedParts;
// Below this, helpers cost more than they save.
constexpr size_t kParallelBytes = 512 * 1024;

void ScanPart(ScannedPart& part, const PlotOptions& o, const Decimator& d) {
  part.rows = part.drawn = part.missing = 0;
  part.bins.clear();
  const double n = static_cast<double>(d.bins.size());
  const char* p = part.begin;
  TableRow row;
  size_t timeLength = 0;
  while (p < part.end) {
    const char* next = ParseRowFast(p, part.end, row, timeLength);
    if (!next || (part.rows > 0 && row.time < part.lastTime)) break;
    const double q = (row.time - d.t0) / d.dt;
    if (!(q < 0x1p60)) break;  // far ahead of the bins: left to the scan
    const std::string_view timeText(p, timeLength);
    if (part.rows++ == 0) {
      part.firstTime = row.time;
      part.firstTimeText = timeText;
    }
    part.lastTime = row.time;
    p = next;
    if ((o.from && row.time < *o.from) || (o.to && row.time > *o.to)) continue;
    if (part.drawn++ == 0) part.firstDrawn = row.time;
    part.lastDrawn = row.time;
    if (row.value[1] == -1 || row.value[2] == -1) ++part.missing;
    const uint64_t bin = d.fixed && q >= n ? d.bins.size() - 1 : q > 0 ? static_cast<uint64_t>(q) : 0;
    if (part.bins.empty() || part.bins.back().first != bin) part.bins.push_back({bin, PlotColumn{}});
    AddToColumn(part.bins.back().second, row);
  }
  part.stop = p;
}

// Takes a part's rows into the scan, as if they had come one by one.
void TakePart(TableScan& scan, const ScannedPart& part, int doublings) {
  if (part.rows == 0) return;
  scan.line += part.rows;
  if (scan.rows == 0) scan.firstTimeText.assign(part.firstTimeText);
  scan.rows += part.rows;
  scan.lastTime = part.lastTime;
  if (part.drawn > 0) {
    if (scan.drawn == 0) scan.firstDrawn = part.firstDrawn;
    scan.drawn += part.drawn;
    scan.lastDrawn = part.lastDrawn;
    scan.missing += part.missing;
    for (const auto& [bin, column] : part.bins) AddBinned(scan.decimator, bin, doublings, column);
  }
}

}  // namespace

bool FeedScan(TableScan& scan, std::string_view bytes) {
  if (!scan.error.empty()) return false;
  const unsigned tasks = std::min(4u, std::thread::hardware_concurrency());
  if (bytes.size() < kParallelBytes || tasks < 2) return FeedLines(scan, bytes);
  if (scan.line == 0 || !scan.pending.empty() || scan.pendingLong) {
    // The header, or the end of a line cut by the last read, first.
    const size_t lf = bytes.find('\n');
    if (lf == std::string_view::npos) return FeedLines(scan, bytes);
    if (!FeedLines(scan, bytes.substr(0, lf + 1))) return false;
    bytes.remove_prefix(lf + 1);
  }
  // Only once the bins have a time step can rows be binned out of order of arrival. (Until a row is
  // drawn they have none, so the table's last TimeMS for "No rows between" always comes line by line.)
  if (!scan.decimator.started || scan.decimator.dt <= 0) return FeedLines(scan, bytes);
  // Parsing is most of the work, and rows parse apart from each other: the bytes are cut at line ends
  // into one part per task, each parsed and binned at today's bins. The parts then join the scan in
  // order; merging a bin of a part is merging a run of rows, whatever the bins became meanwhile.
  scannedParts.resize(tasks);
  const char* const end = bytes.data() + bytes.size();
  const char* cut = bytes.data();
  for (unsigned i = 0; i < tasks; ++i) {
    ScannedPart& part = scannedParts[i];
    part.begin = cut;
    if (i + 1 < tasks) {
      const char* target = std::max(cut, bytes.data() + bytes.size() / tasks * (i + 1));
      const void* lf = target < end ? std::memchr(target, '\n', static_cast<size_t>(end - target)) : nullptr;
      cut = lf ? static_cast<const char*>(lf) + 1 : end;
    } else {
      cut = end;
    }
    part.end = cut;
  }
  const Decimator& d = scan.decimator;
  const int doublings = d.doublings;
  std::vector<std::thread> helpers;
  for (unsigned i = 1; i < tasks; ++i) {
    helpers.emplace_back(ScanPart, std::ref(scannedParts[i]), std::cref(scan.options), std::cref(d));
  }
  ScanPart(scannedParts[0], scan.options, d);
  for (std::thread& h : helpers) h.join();
  for (const ScannedPart& part : scannedParts) {
    if (part.rows > 0 && scan.rows > 0 && part.firstTime < scan.lastTime) {
      // Out of order with the part before: the line-by-line scan finds and names the line.
      if (!FeedLines(scan, std::string_view(part.begin, static_cast<size_t>(part.end - part.begin)))) return false;
      continue;
    }
    TakePart(scan, part, doublings);
    // The rest of the part, from a line that needs the full parse: in order, as any other line.
    if (!FeedLines(scan, std::string_view(part.stop, static_cast<size_t>(part.end - part.stop)))) return false;
  }
  return true;
}

bool EndScan(TableScan& scan) {
  if (!scan.error.empty()) return false;
  // A last line without its line feed.
  if (!scan.pending.empty() || scan.pendingLong) {
    if (!TakeLine(scan, scan.pending, scan.pendingLong || scan.pending.size() > kMaxLine)) return false;
    scan.pending.clear();
  }
  if (scan.line == 0) return Fail(scan, "Not a result table: the first line must be TimeMS,Input,Output_1,Output_2");
  if (scan.rows == 0) return Fail(scan, "The table has no rows");
  if (scan.drawn == 0) {
    const PlotOptions& o = scan.options;
    return Fail(scan, Format("No rows between %s s and %s s", o.from ? o.fromText : scan.firstTimeText,
                             o.to ? o.toText : scan.lastTimeText));
  }
  return true;
}

std::string RenderPlot(const TableScan& scan) {
  const PlotOptions& o = scan.options;
  const int width = o.width, height = o.height;
  const Layout l = LayoutFor(width, height);
  const int areaWidth = l.right - l.left, areaHeight = l.bottom - l.top;
  double xmin = o.from.value_or(scan.firstDrawn);
  double xmax = o.to.value_or(scan.lastDrawn);
  if (!(xmax > xmin)) {  // one instant: centre it
    xmin -= 0.5;
    xmax += 0.5;
  }
  const std::vector<PlotColumn> columns = ToPixelColumns(scan.decimator, xmin, xmax, areaWidth);
  const auto X = [&](double t) { return l.left + (t - xmin) / (xmax - xmin) * areaWidth; };
  const auto Y = [&](int v) { return l.top + static_cast<double>(kTop - v) / kTop * areaHeight; };

  std::string s;
  s.reserve(64 * 1024);
  Append(s, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
  Append(s,
         "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" viewBox=\"0 0 %d %d\" "
         "font-family=\"DejaVu Sans, Arial, sans-serif\" font-size=\"12\">\n",
         width, height, width, height);
  Append(s, "<rect class=\"background\" x=\"0\" y=\"0\" width=\"%d\" height=\"%d\" fill=\"%s\"/>\n", width, height,
         kBackground);
  const auto rows = [](uint64_t n) { return std::to_string(n) + (n == 1 ? " row" : " rows"); };
  Append(s, "<text class=\"title\" x=\"%d\" y=\"%d\" fill=\"%s\">%s over %.6g s, %s with a missing "
         "measurement</text>\n",
         l.left, std::max(12, l.top - 14), kInk, rows(scan.drawn).c_str(), scan.lastDrawn - scan.firstDrawn,
         rows(scan.missing).c_str());

  // The shaded bands: one per run of missing rows, from the last measured row before it to the first after.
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
    s += "<rect class=\"band\" x=\"";
    AppendCoord(s, x0);
    s += "\" y=\"";
    s += std::to_string(l.top);
    s += "\" width=\"";
    AppendCoord(s, x1 - x0);
    s += "\" height=\"";
    s += std::to_string(areaHeight);
    s += "\"/>\n";
    prevWithRows = last;
    p = last + 1;
  }
  s += "</g>\n";

  // Axes: the frame, ticks and their labels.
  Append(s, "<rect class=\"frame\" x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"none\" stroke=\"%s\"/>\n",
         l.left, l.top, areaWidth, areaHeight, kInk);
  s += "<g class=\"ticks\" stroke=\"";
  s += kInk;
  s += "\">\n";
  std::string labels;
  const double step = NiceStep(xmax - xmin, std::max(2, areaWidth / 110));
  const double firstTick = std::ceil(xmin / step - 1e-9);
  // A bounded count: far from zero, a step can be too fine to change the tick's double.
  for (int i = 0; i < 100 && (firstTick + i) * step <= xmax + step * 1e-9; ++i) {
    const double t = (firstTick + i) * step;
    const double x = X(t);
    s += "<line x1=\"";
    AppendCoord(s, x);
    s += "\" x2=\"";
    AppendCoord(s, x);
    Append(s, "\" y1=\"%d\" y2=\"%d\"/>\n", l.bottom, l.bottom + 5);
    labels += "<text x=\"";
    AppendCoord(labels, x);
    Append(labels, "\" y=\"%d\" text-anchor=\"middle\">%s</text>\n", l.bottom + 17, TickLabel(t, step).c_str());
  }
  for (const int v : {0, 1024, 2048, 3072, 4095}) {
    s += "<line y1=\"";
    AppendCoord(s, Y(v));
    s += "\" y2=\"";
    AppendCoord(s, Y(v));
    Append(s, "\" x1=\"%d\" x2=\"%d\"/>\n", l.left - 5, l.left);
    labels += "<text y=\"";
    AppendCoord(labels, Y(v) + 4);
    Append(labels, "\" x=\"%d\" text-anchor=\"end\">%d</text>\n", l.left - 8, v);
  }
  s += "</g>\n<g class=\"labels\" fill=\"";
  s += kInk;
  s += "\">\n";
  s += labels;
  Append(s, "<text x=\"%d\" y=\"%d\" text-anchor=\"end\">TimeMS (s)</text>\n", l.right, height - 4);
  s += "</g>\n";

  // The traces: per pixel column its extremes in the order the rows reached them. The outputs break at
  // every missing row; a lone point is drawn as a short dash so that it shows.
  for (int t = 0; t < 3; ++t) {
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
    for (size_t p = 0; p < n; ++p) {
      const PlotColumn& c = columns[p];
      if (!(c.flags & kHasRows)) continue;
      if (t > 0 && (c.flags & kFirstMissing)) close();
      if (!(c.flags & need)) {
        close();
        continue;
      }
      const double x = l.left + static_cast<double>(p) + 0.5;
      const bool loFirst = c.loFirst & (1u << t);
      const int a = loFirst ? c.lo[t] : c.hi[t], b = loFirst ? c.hi[t] : c.lo[t];
      if (!open) points = 0;
      s += open ? 'L' : 'M';
      open = true;
      AppendCoord(s, x);
      s += ' ';
      AppendCoord(s, Y(a));
      ++points;
      if (b != a) {
        s += 'L';
        AppendCoord(s, x);
        s += ' ';
        AppendCoord(s, Y(b));
        ++points;
      }
      // A missing row after this column's last measured one ends the line here.
      if (t > 0 && (c.flags & kLastMissing)) close();
    }
    close();
    s += "\"/>\n";
  }

  // The legend, right-aligned in the top margin.
  const int entry = std::min(96, (width - 8) / 4);  // squeezed, but on the canvas, in a narrow picture
  int x = width - 4 - 4 * entry;
  const int y = std::max(12, l.top - 14);
  s += "<g class=\"legend\">\n";
  for (int t = 0; t < 3; ++t, x += entry) {
    Append(s, "<line x1=\"%d\" x2=\"%d\" y1=\"%d\" y2=\"%d\" stroke=\"%s\" stroke-width=\"2\"/>", x, x + 20, y - 4,
           y - 4, kTraceColour[t]);
    Append(s, "<text x=\"%d\" y=\"%d\" fill=\"%s\">%s</text>\n", x + 24, y, kInk, kTraceName[t]);
  }
  Append(s, "<rect x=\"%d\" y=\"%d\" width=\"20\" height=\"10\" fill=\"%s\"/>", x, y - 9, kBandColour);
  Append(s, "<text x=\"%d\" y=\"%d\" fill=\"%s\">missing</text>\n", x + 24, y, kInk);
  s += "</g>\n</svg>\n";
  return s;
}

void RunPlot(int fin, const PlotOptions& options, const std::function<int()>& openOut) {
  // Never destroyed: the bins live until the process ends.
  TableScan& scan = *new TableScan;
  StartScan(scan, options);
  // Large reads, filled from as many reads of a pipe as it takes, so that parsing can be shared out.
  std::vector<char> buf(2 * 1024 * 1024);
  for (bool more = true; more;) {
    size_t filled = 0;
    while (filled < buf.size()) {
      size_t n = 0;
      if (Error err = ReadSome(fin, std::span<char>(buf).subspan(filled), n)) Fatal("Failed to read input: %v", err);
      if (n == 0) {
        more = false;
        break;
      }
      filled += n;
    }
    if (!FeedScan(scan, std::string_view(buf.data(), filled))) Fatal("%s", scan.error);
  }
  if (!EndScan(scan)) Fatal("%s", scan.error);
  const std::string svg = RenderPlot(scan);
  const int fout = openOut();
  if (Error err = WriteAll(fout, svg)) Fatal("Result write failed: %v", err);
}
