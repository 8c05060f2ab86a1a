// The result table on standard output: the header, then one row per sample of the filled sequence,
// written in whole-row batches. Into a file or a pipe the rows go out while the device still plays,
// as each block's mark makes them final, so the table is complete soon after the last measurement;
// on a terminal they follow the exchange.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>

#include "error.h"
#include "measurements.h"

// The largest write of the table: PIPE_BUF, so that a pipe takes each batch whole, and a reader never
// sees a row cut.
inline constexpr size_t TABLE_BATCH = 4096;
// The largest write of the table into a regular file, which takes every write whole: fewer writes
// cost the report a third of its time at 64 KiB, and an eighth less again at 256 KiB, where the
// file system's work for each write no longer shows.
inline constexpr size_t FILE_BATCH = 256 * 1024;

// Writes rows [from, to) to fout in batches of whole rows, each at most TABLE_BATCH bytes (FILE_BATCH
// into a regular file) and written as soon as it is formed. Row i takes sample i of sequence and the record of outputData's bytes 4i..4i+3;
// a row past the records, or one whose bytes are no character pairs, shows -1. Returns the first failed
// write's error; nothing is attempted after it.
Error WriteRows(int fout, std::span<const uint16_t> sequence, std::span<const uint8_t> outputData, size_t from,
                size_t to);

// The whole table: the header in a write of its own, then every row.
Error WriteTable(int fout, std::span<const uint16_t> sequence, std::span<const uint8_t> outputData);

// What the table's writer shares with the exchange: the sequence and the measurement buffer, and how
// many rows of them are final. The rows below finalRows never change again; the writer reads nothing
// else of the exchange. The writer task gives each block of the buffer back once it has written the
// block's rows; a table written at once (WriteTableNow) keeps them.
struct TableStream {
  const SampleBlocks* sequence = nullptr;
  MeasurementBuffer* outputData = nullptr;
  // Stored with release by the receiver (and at the end by the main task), loaded with acquire.
  std::atomic<int64_t> finalRows{0};
  // Set by FinishTable: the exchange has ended, and the writer takes the rest at full speed.
  std::atomic<bool> exchangeOver{false};

  // The writer's end, under lock.
  std::mutex lock;
  std::condition_variable changed;
  bool finished = false;
  Error failure;  // the first failed write; the writer stops at it
  // Set by StartTableWriter: the writer keeps to a pace while the exchange runs (too few cores for
  // it to run beside the exchange), so it is not woken for each block.
  bool paced = true;
  // The rows written, and those of them with both values measured; read once finished.
  size_t writtenRows = 0;
  int64_t measuredRows = 0;
};

// Starts the writer task on stream: the header at once, then the final rows as they are published,
// until all sequence.size() rows are written or a write fails.
void StartTableWriter(int fout, TableStream& stream);

// The receiver's rows below `rows` are final (and the records of their blocks stored): an unpaced
// writer waiting for rows is woken at each new block, so that it holds little more than the blocks on
// their way.
void PublishFinalRows(TableStream& stream, int64_t rows);

// Writes the whole table of stream on the calling task (the rows after the exchange, as a terminal
// gets them), and marks the stream finished.
void WriteTableNow(int fout, TableStream& stream);

// Every row is final now: wakes the writer, waits for it to end and returns its first failure.
Error FinishTable(TableStream& stream);

// The rows of the table with both values measured, its rows without -1: those the writer counted, and
// a look at the records of the rest. Only once the stream is finished.
int64_t MeasuredRows(const TableStream& stream);

// Lets no write of the table begin from now on, and waits a little for one under way, so that a
// process that ends now leaves the table at a row's end. A write that a full pipe holds is not waited
// for: a pipe takes a batch whole or not at all.
void HoldTableWrites();
