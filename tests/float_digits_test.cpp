// The quick shortest digits against std::to_chars, the exact reference, over floats of every magnitude.
#include "float_digits.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>

#include "table.h"

namespace {

// "d.ddde±XX" as to_chars writes it, from the quick digits.
std::string Scientific(float v) {
  uint32_t digits = 0;
  int exponent = 0;
  const int count = ShortestDigits(v, digits, exponent);
  std::string s = std::to_string(digits);
  if (static_cast<int>(s.size()) != count) return "count " + std::to_string(count) + " for " + s;
  if (s.size() > 1) s.insert(1, ".");
  const int ae = exponent < 0 ? -exponent : exponent;
  return s + (exponent < 0 ? "e-" : "e+") + (ae < 10 ? "0" : "") + std::to_string(ae);
}

std::string Reference(float v) {
  char buf[32];
  return std::string(buf, std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr);
}

// A stride through every positive finite float, subnormals and both ends included, so that every
// binade and every path of the quick digits is met many times.
TEST(ShortestDigits, SameAsToCharsAcrossAllMagnitudes) {
  int wrong = 0;
  for (uint64_t bits = 1; bits < 0x7F800000u && wrong < 10; bits += 251) {
    const float v = std::bit_cast<float>(static_cast<uint32_t>(bits));
    const std::string got = Scientific(v), want = Reference(v);
    if (got != want) {
      ADD_FAILURE() << "bits 0x" << std::hex << bits << ": " << got << " != " << want;
      ++wrong;
    }
  }
}

// The ends of the quick path and the values it leaves to to_chars: powers of ten, bounds that fall
// on a decimal, the smallest and largest floats.
TEST(ShortestDigits, SameAsToCharsAtTheEdges) {
  const float cases[] = {1e-13f, 9.99999e-14f, 1e-5f, 1e-4f, 0.001f, 0.01f, 0.1f, 1.0f, 2.0f, 8388608.0f, 16777216.0f,
                         1e8f, 999999936.0f, 1e9f, 4e9f, 1.17549435e-38f, 1.4e-45f, 3.4028235e38f, 0.5f, 0.25f, 0.125f};
  for (float v : cases) {
    for (int step = -2; step <= 2; ++step) {
      const float w = std::bit_cast<float>(std::bit_cast<uint32_t>(v) + static_cast<uint32_t>(step));
      if (!(w > 0) || !std::isfinite(w)) continue;  // past either end of the floats
      EXPECT_EQ(Scientific(w), Reference(w)) << w;
    }
  }
}

// The quick digits against Dragonbox's, over every binade they cover: a stride through all its
// floats, and the first and last few of each binade. Where they answer they give the same digits;
// they leave out only the lowest float of a binade and the rare float halfway between two forms.
TEST(QuickShortestDigits, SameAsShortestDigitsWhereverTheyAnswer) {
  const uint32_t first = std::bit_cast<uint32_t>(0x1p-13f), end = std::bit_cast<uint32_t>(0x1p19f);
  int wrong = 0;
  uint64_t asked = 0, answered = 0;
  const auto check = [&](uint32_t bits) {
    const float v = std::bit_cast<float>(bits);
    uint32_t quick = 0;
    int fraction = 0;
    ++asked;
    if (!QuickShortestDigits(v, quick, fraction)) return;
    ++answered;
    int zeros = 0;
    for (; quick % 10 == 0; quick /= 10) ++zeros;
    uint32_t digits = 0;
    int exponent = 0;
    const int count = ShortestDigits(v, digits, exponent);
    const int quickExponent = static_cast<int>(std::to_string(quick).size()) - 1 - fraction + zeros;
    if ((quick != digits || quickExponent != exponent) && wrong++ < 10) {
      ADD_FAILURE() << "bits 0x" << std::hex << bits << std::dec << ": " << quick << "e" << quickExponent << " != "
                    << digits << "e" << exponent << " (" << count << " digits)";
    }
  };
  for (uint32_t bits = first; bits < end; bits += 97) check(bits);
  // Of the stride, all but the halfway floats: one in 2^shift of a binade, so one in 8 at the top,
  // about one in a hundred in all.
  EXPECT_GT(answered, asked * 98 / 100) << "the quick digits answer too seldom to be worth it";
  for (uint32_t binade = first; binade < end; binade += 0x800000u) {
    for (uint32_t k = 0; k < 64; ++k) check(binade + k), check(binade + 0x7FFFFFu - k);
  }
  uint32_t digits = 0;
  int fraction = 0;
  EXPECT_FALSE(QuickShortestDigits(0x1p-14f, digits, fraction)) << "below the range";
  EXPECT_FALSE(QuickShortestDigits(-1.5f, digits, fraction)) << "negative";
}

}  // namespace
