// The decimal reader against the standard library's from_chars for double, where the library has one
// (libstdc++ does; libc++ 14 does not): the same bits or the same error, the same characters taken.
// Built into parse_double_test by tests/CMakeLists.txt only where it compiles.
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "parse_double.h"
#include "parse_double_cases.h"

namespace {

void ExpectSameAsFromChars(const std::string& text) {
  double ours = 7.0;
  double theirs = 7.0;
  const char* first = text.data();
  const char* last = first + text.size();
  const std::from_chars_result a = ParseDouble(first, last, ours);
  const std::from_chars_result b = std::from_chars(first, last, theirs, std::chars_format::general);
  EXPECT_EQ(a.ec, b.ec) << '"' << text << '"';
  EXPECT_EQ(a.ptr, b.ptr) << '"' << text << '"';
  EXPECT_EQ(std::bit_cast<uint64_t>(ours), std::bit_cast<uint64_t>(theirs)) << '"' << text << '"';
}

TEST(ParseDoubleAgainstFromChars, TheCaseTable) {
  for (const DoubleCase& c : kDoubleCases) ExpectSameAsFromChars(c.text);
}

// Random doubles of every exponent written shortest and at a few precisions, then each text once more
// with its last significant digit moved and with its exponent pushed past the range, so that the
// halfway points, the subnormals and both range edges are met.
TEST(ParseDoubleAgainstFromChars, RandomTextsNearEveryExponent) {
  std::mt19937_64 random(25);
  std::vector<std::string> texts;
  for (int i = 0; i < 20000; ++i) {
    const double d = std::bit_cast<double>(random());
    if (!std::isfinite(d)) continue;
    char buf[64];
    texts.emplace_back(buf, std::to_chars(buf, buf + sizeof buf, d).ptr);
    const int precision = static_cast<int>(random() % 20);
    texts.emplace_back(buf, std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific, precision).ptr);
    std::string moved = texts.back();
    const size_t e = moved.find('e');
    if (e != std::string::npos && e > 0 && moved[e - 1] >= '0' && moved[e - 1] <= '8') {
      ++moved[e - 1];
      texts.push_back(moved);
      texts.push_back(moved.substr(0, e) + (moved[e + 1] == '-' ? "e-330" : "e+309"));
    }
  }
  for (const std::string& t : texts) ExpectSameAsFromChars(t);
}

}  // namespace
