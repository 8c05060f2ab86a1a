// The decimal reader: values to the bit, the range errors, and the texts it refuses.
#include "parse_double.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>

#include "parse_double_cases.h"

namespace {

// No row of the table has this value, so a write to v on an error shows up.
constexpr double kUntouched = 12345.0;

TEST(ParseDouble, ReadsEachTextAsTheCompilerReadsItsLiteral) {
  for (const DoubleCase& c : kDoubleCases) {
    double v = kUntouched;
    const size_t n = std::strlen(c.text);
    const std::from_chars_result r = ParseDouble(c.text, c.text + n, v);
    EXPECT_EQ(r.ec, c.ec) << '"' << c.text << '"';
    EXPECT_EQ(r.ptr - c.text, static_cast<ptrdiff_t>(c.used)) << '"' << c.text << '"';
    const double expected = c.ec == kOk ? c.value : kUntouched;
    // Compared as bits because == would take -0.0 for 0.0 and fail on every NaN.
    EXPECT_EQ(std::bit_cast<uint64_t>(v), std::bit_cast<uint64_t>(expected)) << '"' << c.text << '"';
  }
}

TEST(ParseDouble, StopsAtTheEndItIsGiven) {
  const char text[] = "1.25e-3999";
  double v = 0;
  // The end falls right after "1.25"; reading on into "e-3999" would underflow to a range error.
  const std::from_chars_result r = ParseDouble(text, text + 4, v);
  EXPECT_EQ(r.ec, kOk);
  EXPECT_EQ(r.ptr, text + 4);
  EXPECT_EQ(v, 1.25);
}

}  // namespace
