// The report's table through real descriptors: a pipe that is read, and one whose reader has gone;
// a socket that keeps each write apart, to see the batches; and the writer task as rows become final.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "base64.h"
#include "console.h"
#include "main.h"
#include "measurement_support.h"
#include "sample_support.h"
#include "report.h"

namespace {

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

std::string ReadAll(int fd) {
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST(TableWriter, HeaderAndRowsWithMissingValues) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  const std::vector<uint16_t> seq = {100, 4095, 2048};
  // BkBk, ////, then a record whose second half never arrived.
  const std::vector<uint8_t> out = Bytes(std::string("BkBk////gA") + std::string(2, '\0'));
  ASSERT_FALSE(WriteTable(p[1], seq, out));
  close(p[1]);
  EXPECT_EQ(ReadAll(p[0]),
            "TimeMS,Input,Output_1,Output_2\n"
            "0,100,100,100\n"
            "2.0833333e-05,4095,4095,4095\n"
            "4.1666666e-05,2048,2048,-1\n");
  close(p[0]);
}

// The records are decoded slice by slice: every row must still meet its own record, across the
// slices' seams and past the last record measured.
TEST(TableWriter, EveryRowMeetsItsOwnRecordInALongTable) {
  constexpr size_t kRows = 10000, kMeasured = 8195;
  std::vector<uint16_t> seq(kRows);
  std::vector<uint8_t> out;
  for (size_t i = 0; i < kRows; ++i) seq[i] = static_cast<uint16_t>((i * 37) % 4096);
  for (size_t i = 0; i < kMeasured; ++i) {
    const auto a = EncodeBase64Buffer(std::vector<uint16_t>{seq[i]});
    const auto b = EncodeBase64Buffer(std::vector<uint16_t>{static_cast<uint16_t>(4095 - seq[i])});
    out.insert(out.end(), {a[0], a[1], b[0], b[1]});
  }
  out[4 * 4096] = '!';  // the first record of the second slice loses its first value

  FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  ASSERT_FALSE(WriteTable(fileno(f), seq, out));
  ASSERT_EQ(lseek(fileno(f), 0, SEEK_SET), 0);
  std::istringstream table(ReadAll(fileno(f)));
  std::fclose(f);

  std::string line;
  ASSERT_TRUE(std::getline(table, line));
  EXPECT_EQ(line, "TimeMS,Input,Output_1,Output_2");
  for (size_t i = 0; i < kRows; ++i) {
    ASSERT_TRUE(std::getline(table, line)) << "row " << i << " missing";
    const std::string values = line.substr(line.find(',') + 1);
    const int first = i >= kMeasured || i == 4096 ? -1 : static_cast<int>(seq[i]);
    const int second = i >= kMeasured ? -1 : 4095 - static_cast<int>(seq[i]);
    ASSERT_EQ(values, std::to_string(seq[i]) + "," + std::to_string(first) + "," + std::to_string(second)) << i;
  }
  EXPECT_FALSE(std::getline(table, line)) << "a row too many";
}

TEST(TableWriter, FirstFailedWriteIsReturned) {
  IgnoreBrokenPipe();
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  close(p[0]);
  const std::vector<uint16_t> seq(1000, 1);
  const std::vector<uint8_t> out(4000, 'A');
  Error err = WriteTable(p[1], seq, out);
  close(p[1]);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "Broken pipe");
}

// A socket pair whose reads return one write each: the writes of the table as they were made.
struct Writes {
  int fd[2] = {-1, -1};
  Writes() {
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fd) != 0) ADD_FAILURE() << "socketpair";
    // Room for a whole table, so that no write waits for the test to read.
    const int size = 8 << 20;
    setsockopt(fd[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(fd[0], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  ~Writes() {
    for (int f : fd) {
      if (f >= 0) close(f);
    }
  }
  // The next write, waiting for it at most 10 s; "" when none came.
  std::string Next() {
    pollfd p{fd[0], POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return "";
    std::string w(2 * TABLE_BATCH, '\0');
    const ssize_t n = read(fd[0], w.data(), w.size());
    w.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return w;
  }
  bool More() {
    pollfd p{fd[0], POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  }
};

// A long run's sequence and its records: every sample echoed in both values.
struct Played {
  std::vector<uint16_t> seq;
  std::vector<uint8_t> out;
  explicit Played(size_t rows) : seq(rows) {
    for (size_t i = 0; i < rows; ++i) seq[i] = static_cast<uint16_t>((i * 37) % 4096);
    const std::vector<uint8_t> enc = EncodeBase64Buffer(seq);
    for (size_t i = 0; i < rows; ++i) out.insert(out.end(), {enc[2 * i], enc[2 * i + 1], enc[2 * i], enc[2 * i + 1]});
  }
  std::string Table() const {
    FILE* f = std::tmpfile();
    if (f == nullptr || WriteTable(fileno(f), seq, out) || lseek(fileno(f), 0, SEEK_SET) != 0) return "";
    std::string t = ReadAll(fileno(f));
    std::fclose(f);
    return t;
  }
};

size_t Rows(const std::string& s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')); }

// A run's table on its way out through the writer task, each of its writes kept apart.
struct Streamed {
  const Played run;
  const SampleBlocks samples = BlocksOf(run.seq);
  MeasurementBuffer buffer = BufferOf(run.out);
  Writes w;
  TableStream stream;
  explicit Streamed(size_t rows) : run(rows) {
    stream.sequence = &samples;
    stream.outputData = &buffer;
    StartTableWriter(w.fd[1], stream);
  }
};

// The header is a write of its own; every other write holds whole rows, at most TABLE_BATCH bytes, and
// is full but for the last: no write per row, no row cut between two writes.
TEST(TableBatches, WholeRowsUpToTheBatchSizeHeaderFirst) {
  const Played run(20000);
  Writes w;
  ASSERT_FALSE(WriteTable(w.fd[1], run.seq, run.out));
  EXPECT_EQ(w.Next(), "TimeMS,Input,Output_1,Output_2\n");
  std::string rest;
  std::vector<std::string> writes;
  while (w.More()) writes.push_back(w.Next());
  ASSERT_GT(writes.size(), 1u);
  for (size_t k = 0; k < writes.size(); ++k) {
    const std::string& b = writes[k];
    ASSERT_LE(b.size(), TABLE_BATCH) << k;
    ASSERT_EQ(b.back(), '\n') << "write " << k << " ends inside a row";
    if (k + 1 < writes.size()) {
      ASSERT_GT(b.size(), TABLE_BATCH - 64) << "write " << k << " left room";
    }
    rest += b;
  }
  EXPECT_EQ("TimeMS,Input,Output_1,Output_2\n" + rest, run.Table());
  EXPECT_EQ(Rows(rest), run.seq.size());
}

// The writer sends each row as soon as it is published final, one row as soon as many, and after
// FinishTable the rest; the table is the same as written in one go.
TEST(TableWriter, WritesTheRowsAsTheyArePublished) {
  Streamed t(3000);
  std::string got = t.w.Next();
  EXPECT_EQ(got, "TimeMS,Input,Output_1,Output_2\n");
  for (int64_t final : {1, 1000, 1001, 2500}) {
    t.stream.finalRows.store(final, std::memory_order_release);
    while (Rows(got) - 1 < static_cast<size_t>(final)) {
      const std::string b = t.w.Next();
      ASSERT_FALSE(b.empty()) << "rows up to " << final << " were not written";
      got += b;
    }
    EXPECT_EQ(Rows(got) - 1, static_cast<size_t>(final)) << "a row written before it was final";
  }
  EXPECT_FALSE(FinishTable(t.stream));
  while (t.w.More()) got += t.w.Next();
  EXPECT_EQ(got, t.run.Table());
  // Each block went back once its rows were written; the rows were counted on the way.
  EXPECT_EQ(HeldBlocks(t.buffer), 0u);
  EXPECT_EQ(MeasuredRows(t.stream), 3000);
}

// A table written at once, as a terminal gets it, keeps its blocks for the report.
TEST(TableWriter, ATableWrittenAtOnceKeepsItsBlocks) {
  const Played run(3000);
  MeasurementBuffer buffer = BufferOf(run.out);
  const SampleBlocks samples = BlocksOf(run.seq);
  TableStream stream;
  stream.sequence = &samples;
  stream.outputData = &buffer;
  FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  WriteTableNow(fileno(f), stream);
  EXPECT_FALSE(FinishTable(stream));
  ASSERT_EQ(lseek(fileno(f), 0, SEEK_SET), 0);
  EXPECT_EQ(ReadAll(fileno(f)), run.Table());
  std::fclose(f);
  EXPECT_EQ(HeldBlocks(buffer), 3u);
  EXPECT_EQ(MeasuredRows(stream), 3000);
}

// Rows made final faster than any real device gives them (an instant virtual device) go out in
// bursts at the writer's own pace while the exchange runs; FinishTable sends the rest at once. The
// seams between the bursts and the rest lose, repeat or cut no row.
TEST(TableWriter, RowsBeyondItsPaceFollowWholeAfterTheExchange) {
  Streamed t(50000);
  std::string got = t.w.Next();
  t.stream.finalRows.store(static_cast<int64_t>(t.run.seq.size()), std::memory_order_release);
  while (Rows(got) < 2) {
    const std::string b = t.w.Next();
    ASSERT_FALSE(b.empty()) << "no row was written while the exchange ran";
    got += b;
  }
  EXPECT_FALSE(FinishTable(t.stream));
  while (t.w.More()) {
    const std::string b = t.w.Next();
    ASSERT_LE(b.size(), TABLE_BATCH);
    ASSERT_EQ(b.back(), '\n') << "a write ends inside a row";
    got += b;
  }
  EXPECT_EQ(got, t.run.Table());
}

// A reader that goes away mid-table stops the writer; FinishTable gives the first failure.
TEST(TableWriter, AFailedWriteStopsItAndIsReturned) {
  IgnoreBrokenPipe();
  Streamed t(3000);
  t.stream.finalRows.store(10, std::memory_order_release);
  // Everything written is read first: a socket closed with bytes unread resets the line instead.
  for (std::string got; Rows(got) < 11;) {
    const std::string b = t.w.Next();
    ASSERT_FALSE(b.empty()) << "the first rows were not written";
    got += b;
  }
  close(t.w.fd[0]);
  t.w.fd[0] = -1;
  const Error err = FinishTable(t.stream);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "Broken pipe");
  // No block was written whole: all stay for the report, and their rows still count as measured.
  EXPECT_EQ(HeldBlocks(t.buffer), 3u);
  EXPECT_EQ(MeasuredRows(t.stream), 3000);
}

}  // namespace
