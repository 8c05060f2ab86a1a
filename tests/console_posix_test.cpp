// The log's time stamp against the wall clock.
#include <gtest/gtest.h>

#include <ctime>
#include <tuple>

#include "console.h"

namespace {

// A stamp is never earlier than the wall clock read just before it, not even in the first
// milliseconds of a second, where a coarse clock still gives the second before. The loop spans a
// second's start, so it passes through them.
TEST(LocalNow, IsNeverEarlierThanTheWallClockReadBeforeIt) {
  timespec start{};
  ASSERT_EQ(clock_gettime(CLOCK_REALTIME, &start), 0);
  long checks = 0;
  for (timespec before = start; before.tv_sec <= start.tv_sec + 1; ++checks) {
    ASSERT_EQ(clock_gettime(CLOCK_REALTIME, &before), 0);
    const LocalTime stamp = LocalNow();
    std::tm wall{};
    const std::time_t sec = before.tv_sec;
    ASSERT_NE(localtime_r(&sec, &wall), nullptr);
    const auto got = std::tie(stamp.year, stamp.month, stamp.day, stamp.hour, stamp.minute, stamp.second);
    const int year = wall.tm_year + 1900, month = wall.tm_mon + 1;
    const auto least = std::tie(year, month, wall.tm_mday, wall.tm_hour, wall.tm_min, wall.tm_sec);
    ASSERT_GE(got, least) << "after " << checks << " checks, " << before.tv_nsec / 1000 << " us into a second";
  }
}

}  // namespace
