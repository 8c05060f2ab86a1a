// The report's table through real descriptors: a pipe that is read, and one whose reader has gone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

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
