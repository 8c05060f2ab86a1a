#include "plot_scan.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "cores.h"

#include "log.h"

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
// No row of a table comes near this; a longer line is malformed and is not kept.
constexpr size_t kMaxLine = 1024;

}  // namespace

void StartScan(TableScan& scan, const PlotOptions& options, size_t bins) {
  scan = TableScan{};
  scan.options = options;
  StartDecimator(scan.decimator, bins, options.from, options.to);
}

namespace {

bool Fail(TableScan& scan, std::string message) {
  scan.error = std::move(message);
  return false;
}

bool Malformed(TableScan& scan, std::string_view why) {
  return Fail(scan, Format("Line %d of the table is malformed: %s", scan.line, why));
}

constexpr std::string_view kSpanTooLarge = "Time span of the table is too large";
const std::string kNotATable = "Not a result table: the first line must be " + std::string(kTableHeader);

// A row that parsed: its order, its place in the time range, its bin.
bool TakeRow(TableScan& scan, const TableRow& row, std::string_view timeText) {
  if (scan.rows > 0 && row.time < scan.lastTime) return Malformed(scan, "field 1 is less than in the row before");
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
  // A span beyond the doubles has no pixel scale: refused at the row that makes it, not after the whole
  // table has been read. (EndScan still refuses a --from or --to that makes one.)
  if (!std::isfinite(row.time - scan.firstDrawn)) return Fail(scan, std::string(kSpanTooLarge));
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
    if (tooLong || line != kTableHeader) {
      return Fail(scan, kNotATable);
    }
    return true;
  }
  if (tooLong) return Malformed(scan, Format("it is longer than %d bytes", kMaxLine));
  TableRow row;
  if (const RowCheck check = ParseTableRow(line, row); !check) return Malformed(scan, RowFaultText(check));
  return TakeRow(scan, row, line.substr(0, line.find(',')));
}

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

namespace {

// The helper tasks, started once for the whole table: each parses the part of its number whenever a
// new round of parts is handed out, and counts the round done.
struct ScanPool {
  std::mutex lock;
  std::condition_variable changed;
  size_t workers = 0;   // started so far; they last as long as the process
  uint64_t round = 0;   // the parts handed out so far, in rounds
  size_t busy = 0;      // workers still parsing this round
  const PlotOptions* options = nullptr;
  const Decimator* decimator = nullptr;
};
// Never destroyed: the helpers wait on it until the process ends.
ScanPool& pool = *new ScanPool;

void ScanWorker(size_t index) {
  uint64_t seen = 0;
  for (;;) {
    std::unique_lock<std::mutex> hold(pool.lock);
    pool.changed.wait(hold, [&seen] { return pool.round != seen; });
    seen = pool.round;
    const PlotOptions& options = *pool.options;
    const Decimator& d = *pool.decimator;
    hold.unlock();
    ScanPart(scannedParts[index], options, d);
    hold.lock();
    if (--pool.busy == 0) pool.changed.notify_all();
  }
}

// The parts' tasks: up to four, and no more than the cores the process may use. Asked once.
unsigned ScanTasks() {
  static const unsigned tasks = std::min(4u, UsableCores());
  return tasks;
}

// Takes the parsed parts into the scan in order, once the round is done.
bool TakeRound(TableScan& scan) {
  {
    std::unique_lock<std::mutex> hold(pool.lock);
    pool.changed.wait(hold, [] { return pool.busy == 0; });
  }
  scan.roundPending = false;
  const int doublings = scan.roundDoublings;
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

}  // namespace

bool StartFeed(TableScan& scan, std::string_view bytes) {
  if (!scan.error.empty()) return false;
  if (scan.roundPending && !TakeRound(scan)) return false;
  const unsigned tasks = ScanTasks();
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
  {
    std::lock_guard<std::mutex> hold(pool.lock);
    for (; pool.workers < tasks; ++pool.workers) std::thread(ScanWorker, pool.workers).detach();
    pool.options = &scan.options;
    pool.decimator = &scan.decimator;
    pool.busy = tasks;
    ++pool.round;
  }
  pool.changed.notify_all();
  scan.roundPending = true;
  scan.roundDoublings = scan.decimator.doublings;
  return true;
}

bool FinishFeed(TableScan& scan) {
  if (!scan.error.empty()) return false;
  if (scan.roundPending) return TakeRound(scan);
  return true;
}

bool FeedScan(TableScan& scan, std::string_view bytes) { return StartFeed(scan, bytes) && FinishFeed(scan); }

bool EndScan(TableScan& scan) {
  if (!FinishFeed(scan)) return false;
  // A last line without its line feed.
  if (!scan.pending.empty() || scan.pendingLong) {
    if (!TakeLine(scan, scan.pending, scan.pendingLong || scan.pending.size() > kMaxLine)) return false;
    scan.pending.clear();
  }
  if (scan.line == 0) return Fail(scan, kNotATable);
  if (scan.rows == 0) return Fail(scan, "The table has no rows");
  if (scan.drawn == 0) {
    const PlotOptions& o = scan.options;
    return Fail(scan, Format("No rows between %s s and %s s", o.from ? o.fromText : scan.firstTimeText,
                             o.to ? o.toText : scan.lastTimeText));
  }
  // The axis runs over --from and --to where they are given.
  if (!std::isfinite(scan.options.to.value_or(scan.lastDrawn) - scan.options.from.value_or(scan.firstDrawn))) {
    return Fail(scan, std::string(kSpanTooLarge));
  }
  return true;
}
