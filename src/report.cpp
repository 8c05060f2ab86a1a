// The result table: rows formed a batch at a time and written in whole rows, by a task of its own
// while the exchange runs.
#include "report.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "base64.h"
#include "console.h"
#include "cores.h"
#include "files.h"
#include "table.h"

namespace {

using Clock = std::chrono::steady_clock;

// FormatRow's room for one row; a batch is sent when less than this is left of it.
constexpr size_t kRowRoom = 64;
// How often the writer looks for newly final rows: a block of 48 kHz samples lasts 21 ms, so the
// table stays within a few ms of the device, and the writer wakes up 200 times a second at most.
constexpr auto kWriterLook = std::chrono::milliseconds(5);
// A real device gives at most 75,000 rows a second (3,000,000 baud, 10 bits a byte, 4 bytes a row).
// While the exchange runs the writer keeps to ten times that: the table of any real device stays
// current, and where a virtual device answers at once on a core or two, the core is left to the
// exchange instead of to rows that nobody waits for yet. The rest follows at full speed at the end.
constexpr double kExchangeRowsPerSecond = 750'000;
// With this many cores the writer is not paced: the exchange keeps cores of its own, and a writer
// that keeps up with an instant device holds only the blocks it has not written yet. On fewer, a
// writer at full speed would take the exchange's core, so it keeps to the pace and the blocks wait.
constexpr unsigned kUnpacedCores = 3;
// The most the writer takes at once in the exchange: what a look's pause allows, 3750 rows.
constexpr double kRowBurst = kExchangeRowsPerSecond * std::chrono::duration<double>(kWriterLook).count();
// How long a process that ends waits for a table write under way: a file takes a batch in far less.
constexpr auto kWriteUnderWay = std::chrono::milliseconds(100);

// Held for each write of the table; taken for good by HoldTableWrites.
std::timed_mutex tableWrites;

Error WriteBatch(int fout, const char* data, size_t size) {
  std::lock_guard<std::timed_mutex> hold(tableWrites);
  return WriteAll(fout, std::span<const char>(data, size));
}

// Rows [from, to) in batches of whole rows; recordAt(i) gives row i's record, or null for a row with
// none. measured counts the rows written with both values.
template <typename Sequence, typename RecordAt>
Error WriteRowsOf(int fout, const Sequence& sequence, RecordAt recordAt, size_t from, size_t to,
                  int64_t& measured) {
  char batch[FILE_BATCH];
  const size_t size = IsRegularFile(fout) ? FILE_BATCH : TABLE_BATCH;
  size_t used = 0;
  for (size_t i = from; i < to; ++i) {
    if (size - used < kRowRoom) {
      if (Error err = WriteBatch(fout, batch, used)) return err;
      used = 0;
    }
    DecodedPair pair = {-1, -1};
    if (const uint8_t* record = recordAt(i)) pair = DecodeRecord(record);
    measured += pair.first >= 0 && pair.second >= 0;
    used += FormatRow(batch + used, i, sequence[i], pair.first, pair.second);
  }
  if (used > 0) return WriteBatch(fout, batch, used);
  return {};
}

// The stream's rows [from, to): written, counted, and with giveBack their blocks given back.
Error WriteStreamRows(int fout, TableStream& stream, size_t from, size_t to, bool giveBack) {
  MeasurementBuffer& m = *stream.outputData;
  int64_t measured = 0;
  Error err = WriteRowsOf(
      fout, *stream.sequence, [&m](size_t i) { return RecordOf(m, i); }, from, to, measured);
  if (err) return err;
  stream.measuredRows += measured;
  stream.writtenRows = to;
  // Every block whose rows are all written now: the receiver stores only into rows that are not final.
  if (giveBack) {
    for (size_t k = from / BLOCK_SIZE; k < m.blocks.size() && (k + 1) * BLOCK_SIZE <= to; ++k) GiveBackBlock(m, k);
  }
  return {};
}

void Finish(TableStream& stream, Error err) {
  // Notified under the lock: the task in FinishTable may leave, and the stream end, as soon as it
  // sees finished.
  std::lock_guard<std::mutex> hold(stream.lock);
  stream.finished = true;
  stream.failure = std::move(err);
  stream.changed.notify_all();
}

void TableWriter(int fout, TableStream* stream) {
  const size_t rows = stream->sequence->size();
  Error err = WriteBatch(fout, kTableHeaderLine.data(), kTableHeaderLine.size());
  size_t written = 0;
  double allowed = kRowBurst;  // rows the writer may take now while the exchange runs
  auto counted = Clock::now();
  const bool paced = stream->paced;
  while (!err && written < rows) {
    const bool over = !paced || stream->exchangeOver.load(std::memory_order_acquire);
    const size_t final = static_cast<size_t>(stream->finalRows.load(std::memory_order_acquire));
    size_t to = final;
    if (!over && final > written) {
      const auto now = Clock::now();
      allowed = std::min(kRowBurst,
                         allowed + kExchangeRowsPerSecond * std::chrono::duration<double>(now - counted).count());
      counted = now;
      // Within the pace every final row goes at once. Beyond it the rows go in whole bursts, as
      // the pace allows them: a few rows at a time would cost a write each.
      if (static_cast<double>(final - written) > allowed) {
        to = allowed >= kRowBurst ? written + static_cast<size_t>(kRowBurst) : written;
      }
    }
    if (to > written) {
      err = WriteStreamRows(fout, *stream, written, to, true);
      allowed -= static_cast<double>(to - written);
      written = to;
      continue;
    }
    std::unique_lock<std::mutex> hold(stream->lock);
    if (final > written) {
      // Ahead of the pace: the next rows wait for the pace or for the exchange's end.
      stream->changed.wait_for(hold, kWriterLook,
                               [stream] { return stream->exchangeOver.load(std::memory_order_acquire); });
    } else {
      stream->changed.wait_for(hold, kWriterLook, [stream, written] {
        return static_cast<size_t>(stream->finalRows.load(std::memory_order_acquire)) > written;
      });
    }
  }
  Finish(*stream, std::move(err));
}

}  // namespace

Error WriteRows(int fout, std::span<const uint16_t> sequence, std::span<const uint8_t> outputData, size_t from,
                size_t to) {
  const size_t records = outputData.size() / RECORD_BYTES;
  int64_t measured = 0;
  return WriteRowsOf(
      fout, sequence, [&](size_t i) { return i < records ? outputData.data() + RECORD_BYTES * i : nullptr; }, from,
      to, measured);
}

Error WriteTable(int fout, std::span<const uint16_t> sequence, std::span<const uint8_t> outputData) {
  if (Error err = WriteBatch(fout, kTableHeaderLine.data(), kTableHeaderLine.size())) return err;
  return WriteRows(fout, sequence, outputData, 0, sequence.size());
}

int64_t MeasuredRows(const TableStream& stream) {
  int64_t rows = stream.measuredRows;
  for (size_t i = stream.writtenRows; i < stream.sequence->size(); ++i) {
    if (const uint8_t* record = RecordOf(*stream.outputData, i)) {
      const DecodedPair pair = DecodeRecord(record);
      rows += pair.first >= 0 && pair.second >= 0;
    }
  }
  return rows;
}

void StartTableWriter(int fout, TableStream& stream) {
  stream.paced = UsableCores() < kUnpacedCores;
  std::thread(TableWriter, fout, &stream).detach();
}

void PublishFinalRows(TableStream& stream, int64_t rows) {
  const int64_t was = stream.finalRows.exchange(rows, std::memory_order_acq_rel);
  // Without the lock: a wake-up missed costs the writer one look.
  if (!stream.paced && rows / static_cast<int64_t>(BLOCK_SIZE) != was / static_cast<int64_t>(BLOCK_SIZE)) {
    stream.changed.notify_one();
  }
}

void WriteTableNow(int fout, TableStream& stream) {
  Error err = WriteBatch(fout, kTableHeaderLine.data(), kTableHeaderLine.size());
  if (!err) err = WriteStreamRows(fout, stream, 0, stream.sequence->size(), false);
  Finish(stream, std::move(err));
}

Error FinishTable(TableStream& stream) {
  stream.finalRows.store(static_cast<int64_t>(stream.sequence->size()), std::memory_order_release);
  std::unique_lock<std::mutex> hold(stream.lock);
  stream.exchangeOver.store(true, std::memory_order_release);
  stream.changed.notify_all();
  stream.changed.wait(hold, [&stream] { return stream.finished; });
  return stream.failure;
}

void HoldTableWrites() { (void)tableWrites.try_lock_for(kWriteUnderWay); }
