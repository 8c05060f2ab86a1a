// The fewest decimal digits of a 32-bit float that read back as the same float: the TimeMS column of
// every row and the log's %v of a float. The table asks for them once a row, at a third of the cost of
// std::to_chars, which gives the same digits; for the floats of nearly all its rows it takes a shorter
// way still (QuickShortestDigits), inline.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

// v finite and above 0. Of several shortest forms the one nearest v, as std::to_chars chooses.
// digits: the significant digits as a whole number, without trailing zeros; exponent: the decimal
// exponent of the first of them (the value is d.ddd times 10^exponent). Returns how many digits.
int ShortestDigits(float v, uint32_t& digits, int& exponent);

namespace float_digits_detail {

// The floats of 2^-13 (0.000122) up to 2^19 (524288): the time column from row 6 on, for six days of
// samples at 48 kHz.
inline constexpr int kLowestBinade = -13;
inline constexpr int kBinades = 32;

// One binade [2^k, 2^(k+1)), where the floats lie ulp = 2^(k-23) apart. `fraction` is the fewest
// decimals whose step 10^-fraction is below ulp: there every float has a form within half a step,
// inside its own rounding interval, and one decimal fewer has a step above ulp, so at most one form.
// A float m * ulp (m its 24-bit significand) over 10^-fraction is m * 5^fraction / 2^shift exactly;
// half its interval is 5^fraction / 2 in those units, and `reach` the whole units below that.
struct Binade {
  uint64_t pow5;
  uint64_t reach;
  uint8_t fraction;
  uint8_t shift;
};

inline constexpr std::array<Binade, kBinades> kBinadeTable = [] {
  std::array<Binade, kBinades> table{};
  for (int n = 0; n < kBinades; ++n) {
    const int ulpExponent = -(kLowestBinade + n - 23);  // ulp = 2^-ulpExponent
    const uint64_t ulpInverse = uint64_t{1} << ulpExponent;
    int fraction = 0;
    uint64_t ten = 1, five = 1;
    for (; ten < ulpInverse; ++fraction) ten *= 10, five *= 5;
    table[static_cast<std::size_t>(n)] = {five, (five - 1) / 2, static_cast<uint8_t>(fraction),
                                          static_cast<uint8_t>(ulpExponent - fraction)};
  }
  return table;
}();
// Two decimals at least and eleven at most: the digits stay below 10^9 (v * 10^fraction is below
// 10 * 2^24), and the step of one decimal fewer is within reach of every float.
static_assert(kBinadeTable.front().fraction == 11 && kBinadeTable.back().fraction == 2);

}  // namespace float_digits_detail

// The same digits as ShortestDigits for the floats of 2^-13 up to 2^19, by a few integer steps: a
// float is in its binade's table, where it has one form with `fraction` decimals nearest it, and at
// most one with a decimal fewer, which is the shortest when it reads back as v. Returns false where
// it does not answer: v outside that range, the lowest float of a binade (whose interval is not
// even), and a float halfway between two forms. Otherwise v reads as digits * 10^-fraction, where
// the digits (below 10^9) end in a zero when the shorter form is the one, and fraction is the
// binade's (2 to 11) whichever it is.
inline bool QuickShortestDigits(float v, uint32_t& digits, int& fraction) {
  using namespace float_digits_detail;
  const uint32_t bits = std::bit_cast<uint32_t>(v);
  // A negative float has its sign bit here, and lands far outside.
  const uint32_t binade = (bits >> 23) - static_cast<uint32_t>(127 + kLowestBinade);
  const uint32_t significand = (bits & 0x7FFFFFu) | 0x800000u;
  if (binade >= static_cast<uint32_t>(kBinades) || significand == 0x800000u) return false;
  const Binade& b = kBinadeTable[binade];
  // v in steps of 10^-fraction, times 2^shift: below 2^24 * 5^11 < 2^50.
  const uint64_t scaled = significand * b.pow5;
  const uint64_t half = uint64_t{1} << (b.shift - 1);
  if ((scaled & (2 * half - 1)) == half) return false;
  const uint64_t nearest = (scaled + half) >> b.shift;
  // The multiple of ten steps within reach of v, if there is one: scaled + reach lies in
  // [10 * tens * 2^shift, ... + 2 * reach]. The reach is below five steps, so there is one at most.
  const uint64_t lifted = scaled + b.reach;
  const uint64_t tens = (lifted >> b.shift) / 10;
  const bool shorter = lifted - ((tens * 10) << b.shift) <= 2 * b.reach;
  digits = static_cast<uint32_t>(shorter ? tens * 10 : nearest);
  fraction = b.fraction;
  return true;
}
