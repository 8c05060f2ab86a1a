// The report's table through real descriptors: a pipe that is read, and one whose reader has gone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "base64.h"
#include "console.h"
#include "main.h"

namespace {

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

std::string ReadAll(int fd) {
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST(Table, HeaderAndRowsWithMissingValues) {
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
TEST(Table, EveryRowMeetsItsOwnRecordInALongTable) {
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

TEST(Table, FirstFailedWriteIsReturned) {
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

}  // namespace
