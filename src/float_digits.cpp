#include "float_digits.h"

// {fmt}'s shortest-digits algorithm (Dragonbox), from its headers alone: the library's formatting is
// not used, only the digits and the exponent of a float, which every build target compiles from the
// same headers.
#define FMT_HEADER_ONLY
#include <fmt/format.h>

int ShortestDigits(float v, uint32_t& digits, int& exponent) {
  // Without trailing zeros: Dragonbox takes them off itself.
  const auto d = fmt::detail::dragonbox::to_decimal(v);
  const uint32_t s = d.significand;
  // Tested all at once: a loop's unforeseeable end would cost more.
  const int count = 1 + (s >= 10) + (s >= 100) + (s >= 1000) + (s >= 10000) + (s >= 100000) + (s >= 1000000) +
                    (s >= 10000000) + (s >= 100000000);
  digits = s;
  exponent = d.exponent + count - 1;
  return count;
}
