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

// Rows formed into whole-row batches, each written once the next row might not fit.
struct Batch {
  explicit Batch(int out) : fout(out), size(IsRegularFile(out) ? FILE_BATCH : TABLE_BATCH) {}
  int fout;
  size_t size;  // TABLE_BATCH, or FILE_BATCH into a regular file
  size_t used = 0;
  TimeColumn times;       // the rows come in order: each time's digits follow from the last
  char data[FILE_BATCH];  // left unset: only what is formed is written
};

Error Flush(Batch& batch) {
  const size_t used = batch.used;
  batch.used = 0;
  return used > 0 ? WriteBatch(batch.fout, batch.data, used) : Error{};
}

// Rows [from, from + count): inputs[k] is the sample of row from + k, and records + RECORD_BYTES * k
// its record, or none when records is null (every value -1). measured counts the rows with both
// values. Each pass forms as many rows as the batch surely has room for, so that no row is checked.
Error AddRows(Batch& batch, size_t from, size_t count, const uint16_t* inputs, const uint8_t* records,
              int64_t& measured) {
  for (size_t done = 0; done < count;) {
    const size_t room = (batch.size - batch.used) / kRowRoom;
    if (room == 0) {
      if (Error err = Flush(batch)) return err;
      continue;
    }
    const size_t n = std::min(room, count - done);
    char* p = batch.data + batch.used;
    // A copy of its own, which the rows' stores cannot touch: it stays in registers.
    TimeColumn times = batch.times;
    if (records) {
      for (size_t k = done; k < done + n; ++k) {
        const DecodedPair pair = DecodeRecord(records + RECORD_BYTES * k);
        measured += pair.first >= 0 && pair.second >= 0;
        p += FormatRow(times, p, from + k, inputs[k], pair.first, pair.second);
      }
    } else {
      for (size_t k = done; k < done + n; ++k) p += FormatRow(times, p, from + k, inputs[k], -1, -1);
    }
    batch.times = times;
    batch.used = static_cast<size_t>(p - batch.data);
    done += n;
  }
  return {};
}

// The stream's rows [from, to), a block at a time: a block's samples and records lie together.
// Written, counted, and with giveBack their blocks given back.
Error WriteStreamRows(int fout, TableStream& stream, size_t from, size_t to, bool giveBack) {
  MeasurementBuffer& m = *stream.outputData;
  const SampleBlocks& sequence = *stream.sequence;
  Batch batch(fout);
  int64_t measured = 0;
  for (size_t i = from; i < to;) {
    const size_t k = i / BLOCK_SIZE, at = i % BLOCK_SIZE;
    const size_t n = std::min(to - i, BLOCK_SIZE - at);
    const uint8_t* records = m.blocks[k] ? m.blocks[k] + RECORD_BYTES * at : nullptr;
    if (Error err = AddRows(batch, i, n, BlockSamples(sequence, k).data() + at, records, measured)) return err;
    i += n;
  }
  if (Error err = Flush(batch)) return err;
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
  if (from >= to) return {};
  Batch batch(fout);
  int64_t measured = 0;
  // The rows with records, then those past them.
  const size_t measuredTo = std::clamp(outputData.size() / RECORD_BYTES, from, to);
  if (measuredTo > from) {
    if (Error err = AddRows(batch, from, measuredTo - from, sequence.data() + from,
                            outputData.data() + RECORD_BYTES * from, measured)) {
      return err;
    }
  }
  if (Error err = AddRows(batch, measuredTo, to - measuredTo, sequence.data() + measuredTo, nullptr, measured)) {
    return err;
  }
  return Flush(batch);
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
