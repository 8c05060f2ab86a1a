// Reading standard input when it is something that cannot be read: a directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "data.h"

namespace {

TEST(ReadInputFile, FailedReadEndsTheRun) {
  const int dir = open(testing::TempDir().c_str(), O_RDONLY);
  ASSERT_GE(dir, 0);
  EXPECT_EXIT(ReadInputFile(dir), testing::ExitedWithCode(1), "Failed to read input: Is a directory");
  close(dir);
}

}  // namespace
