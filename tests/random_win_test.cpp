// The system's random source on Windows (BCryptGenRandom).
#include "random.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(SecureRandom, FillsTheWholeBufferWithFreshBytes) {
  std::vector<uint8_t> a(4096, 0), b(4096, 0);
  ASSERT_FALSE(SecureRandom(a));
  ASSERT_FALSE(SecureRandom(b));
  EXPECT_NE(a, b);
  // A byte left unfilled would stay 0: over 4096 bytes each of the last 16 is zero with odds 1/256.
  int zerosAtTheEnd = 0;
  for (size_t i = a.size() - 16; i < a.size(); ++i) zerosAtTheEnd += a[i] == 0;
  EXPECT_LT(zerosAtTheEnd, 8);
  EXPECT_FALSE(SecureRandom(std::span<uint8_t>()));
}

}  // namespace
