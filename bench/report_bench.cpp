// The result report alone: a table of 1,000,000 rows written into a file by WriteTable, in whole-row
// batches of at most 256 KiB (FILE_BATCH), beside a bare loop that writes the same bytes, already formatted, in
// one write per row, as the report once did, and beside plain 64 KiB writes of them, the floor. The last
// case times the decoding and formatting alone, which is what is left of WriteTable's time once the
// writes are batched. The first case checks every row of a 10,000,000-row table against the digits
// of std::to_chars, the bytes of before, and fails the run on the first row that differs. Compare the
// medians of one run:
//   report_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base64.h"
#include "report.h"
#include "table.h"
#include "../tests/reference_time.h"

namespace {

constexpr size_t kRows = 1'000'000;

std::string TablePath() {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir && *dir ? dir : "/tmp") + "/zel-report-bench-" + std::to_string(getpid()) + ".csv";
}

// A played sequence and what the device answered for it: every sample echoed in both values.
struct Run {
  std::vector<uint16_t> sequence;
  std::vector<uint8_t> outputData;
  std::string formatted;               // the table WriteTable makes of them
  std::vector<std::string_view> rows;  // its lines, header first
};

const Run& TheRun() {
  static const Run run = [] {
    Run r;
    r.sequence.resize(kRows);
    for (size_t i = 0; i < kRows; ++i) r.sequence[i] = static_cast<uint16_t>((7 + 37 * i) % 4096);
    const std::vector<uint8_t> encoded = EncodeBase64Buffer(r.sequence);
    r.outputData.resize(4 * kRows);
    for (size_t i = 0; i < kRows; ++i) {
      for (size_t k = 0; k < 4; ++k) r.outputData[4 * i + k] = encoded[2 * i + k % 2];
    }
    const std::string path = TablePath();
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || WriteTable(fd, r.sequence, r.outputData)) std::abort();
    const off_t size = lseek(fd, 0, SEEK_END);
    r.formatted.resize(static_cast<size_t>(size));
    if (pread(fd, r.formatted.data(), r.formatted.size(), 0) != size) std::abort();
    close(fd);
    unlink(path.c_str());
    for (size_t start = 0; start < r.formatted.size();) {
      const size_t end = r.formatted.find('\n', start) + 1;
      r.rows.emplace_back(r.formatted.data() + start, end - start);
      start = end;
    }
    if (r.rows.size() != kRows + 1) std::abort();
    return r;
  }();
  return run;
}

// An empty file for each pass, so that every pass writes the same fresh blocks.
struct TableFile {
  std::string path = TablePath();
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ~TableFile() {
    close(fd);
    unlink(path.c_str());
  }
  void Empty() {
    if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0) std::abort();
  }
};

// Before anything is timed: every row of a 10,000,000-row table, byte for byte, against the reference.
// A faster formatter that changed one row would make every figure below meaningless.
void BM_TenMillionRowsAsBefore(benchmark::State& state) {
  constexpr size_t kCheckedRows = 10'000'000;
  char row[64], alone[64];
  for (auto _ : state) {
    TimeColumn column;  // as the table's writer forms its rows, one after another
    for (size_t i = 0; i < kCheckedRows; ++i) {
      const auto input = static_cast<uint16_t>((7 + 37 * i) % 4096);
      const int32_t out = static_cast<int32_t>(i % 4097) - 1;
      const std::string got(row, FormatRow(column, row, i, input, out, input));
      const std::string want = ReferenceTime(RowTime(i)) + "," + std::to_string(input) + "," + std::to_string(out) +
                               "," + std::to_string(input) + "\n";
      if (got != want || std::string(alone, FormatRow(alone, i, input, out, input)) != want) {
        state.SkipWithError(("row " + std::to_string(i) + " differs: " + got).c_str());
        return;
      }
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kCheckedRows));
}
BENCHMARK(BM_TenMillionRowsAsBefore)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_WriteTable(benchmark::State& state) {
  const Run& run = TheRun();
  TableFile file;
  for (auto _ : state) {
    state.PauseTiming();
    file.Empty();
    state.ResumeTiming();
    if (WriteTable(file.fd, run.sequence, run.outputData)) state.SkipWithError("write failed");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRows));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * run.formatted.size()));
}
BENCHMARK(BM_WriteTable)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareRowWrites(benchmark::State& state) {
  const Run& run = TheRun();
  TableFile file;
  for (auto _ : state) {
    state.PauseTiming();
    file.Empty();
    state.ResumeTiming();
    for (std::string_view row : run.rows) {
      if (write(file.fd, row.data(), row.size()) != static_cast<ssize_t>(row.size())) {
        state.SkipWithError("write failed");
        break;
      }
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRows));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * run.formatted.size()));
}
BENCHMARK(BM_BareRowWrites)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: the same bytes, already formatted, in plain 64 KiB writes. WriteTable's goal is at most
// three times this, in the same run.
void BM_WriteLoop64K(benchmark::State& state) {
  const Run& run = TheRun();
  TableFile file;
  constexpr size_t kChunk = 64 * 1024;
  for (auto _ : state) {
    state.PauseTiming();
    file.Empty();
    state.ResumeTiming();
    for (size_t at = 0; at < run.formatted.size(); at += kChunk) {
      const size_t n = std::min(kChunk, run.formatted.size() - at);
      if (write(file.fd, run.formatted.data() + at, n) != static_cast<ssize_t>(n)) {
        state.SkipWithError("write failed");
        break;
      }
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRows));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * run.formatted.size()));
}
BENCHMARK(BM_WriteLoop64K)->Unit(benchmark::kMillisecond)->UseRealTime();

// WriteTable's own work without the writes: decoding the records and forming the rows. Together with
// the bare loop it accounts for WriteTable's time.
void BM_DecodeAndFormatRows(benchmark::State& state) {
  const Run& run = TheRun();
  char row[64];
  for (auto _ : state) {
    size_t bytes = 0;
    TimeColumn column;
    for (size_t i = 0; i < kRows; ++i) {
      const DecodedPair pair = DecodeRecord(run.outputData.data() + RECORD_BYTES * i);
      bytes += FormatRow(column, row, i, run.sequence[i], pair.first, pair.second);
    }
    benchmark::DoNotOptimize(bytes);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRows));
}
BENCHMARK(BM_DecodeAndFormatRows)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
