// The TimeMS column's text, formed row after row. Consecutive rows' times differ by about the same
// number of decimal steps, so the digits of a row are those of the row before plus a difference taken
// from a small table, added in decimal in one word: a few operations a row instead of a conversion.
// Every text is the shortest digits of its float, as std::to_chars gives them.
#pragma once

#include <array>
#include <bit>
#include <cfloat>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "float_digits.h"

// The TimeMS value of row i: float(i) times the float nearest 1/48000, rounded once to float.
constexpr float RowTime(size_t i) {
  // The float nearest 1/48000, the time between two samples at 48 kHz.
  constexpr float step = std::bit_cast<float>(0x37AEC33Eu);
  static_assert(FLT_EVAL_METHOD == 0, "the product must be rounded once, to float");
  return static_cast<float>(i) * step;
}

namespace time_column_detail {

// Eight decimal digits as one byte each, the least significant in the lowest byte: a sum of two such
// words carries from digit to digit as a number does, once each digit is offset by 246 (see AddDigits).
using DigitWord = uint64_t;

inline constexpr uint64_t kEachByte = 0x0101010101010101u;
inline constexpr uint64_t kCarryOffset = 246 * kEachByte;
inline constexpr uint64_t kZeroDigits = 0x30 * kEachByte;  // "00000000"

// The digits of n below 10^8: the halves, quarters and eighths split at once by multiplying with the
// reciprocals of 10000, 100 and 10, which leaves the most significant digit lowest; then reversed.
constexpr DigitWord DigitsOf(uint32_t n) {
  uint64_t x = (n / 10000) | (uint64_t{n % 10000} << 32);
  const uint64_t hundreds = ((x * 10486) >> 20) & 0x0000007F0000007Fu;
  x = hundreds | ((x - hundreds * 100) << 16);
  const uint64_t tens = ((x * 103) >> 10) & 0x000F000F000F000Fu;
  x = tens | ((x - tens * 10) << 8);
  return __builtin_bswap64(x);
}

// (a + b) mod 10^8, where b is a word of digits with kCarryOffset added to it (no byte overflows, the
// digits being 0..9): a digit whose sum reaches 10 passes 256 and carries into the next byte, leaving
// the sum less 10; one that does not is left 246 too high, and is the one with its top bit set.
inline DigitWord AddDigits(DigitWord a, uint64_t offsetB) {
  const uint64_t sum = a + offsetB;
  const uint64_t notCarried = (sum >> 7) & kEachByte;
  return sum - notCarried * 246;
}

// Eight characters to p, the lowest byte of text first.
inline void Put8(char* p, uint64_t text) {
  if constexpr (std::endian::native == std::endian::big) text = __builtin_bswap64(text);
  std::memcpy(p, &text, 8);
}

inline constexpr std::array<uint32_t, 9> kPow10 = {1,      10,      100,      1000,     10000,
                                                   100000, 1000000, 10000000, 100000000};

// Below 0.125, with more than eight decimals: "0.", zeros, the ninth digit from the end (0 or 1),
// then the last eight (text, first digit lowest).
char* PutSmallTimeText(char* p, uint32_t digits, int fraction, uint64_t text, int decimals);

// The text of digits * 10^-fraction in fixed notation, as std::to_chars writes the shortest form:
// the whole part (a 0 at least), then a point and the decimals without their trailing zeros, unless
// none is left. low: the digits' last eight, as a DigitWord. Formed in registers and stored in
// overlapping words, the row's room taking what they write beyond the text.
[[gnu::always_inline]] inline char* PutTimeText(char* p, uint32_t digits, int fraction, DigitWord low) {
  const uint64_t text = __builtin_bswap64(low | kZeroDigits);  // the last eight, first digit lowest
  const int trailingZeros = std::countr_zero(low) / 8;           // 8 when all eight are zeros
  const int decimals = fraction - (trailingZeros < fraction ? trailingZeros : fraction);
  if (fraction > 8) [[unlikely]] return PutSmallTimeText(p, digits, fraction, text, decimals);
  const uint64_t decimalText = text >> (8 * (8 - fraction));
  if (digits < kPow10[static_cast<size_t>(fraction)]) {
    // Below 1: "0." and the decimals, never all zeros.
    Put8(p, kZeroDigits);
    p[1] = '.';
    Put8(p + 2, decimalText);
    return p + 2 + decimals;
  }
  // A ninth digit comes first; of the last eight the leading zeros go, unless a ninth digit leads.
  const bool ninth = digits >= 100000000;
  *p = '1';  // digits < 2 * 10^8
  p += ninth;
  const int leadingZeros = ninth ? 0 : std::countl_zero(low) / 8;
  const int whole = 8 - leadingZeros - fraction;  // the whole part's digits among the last eight
  Put8(p, text >> (8 * leadingZeros));
  p[whole] = '.';
  Put8(p + whole + 1, decimalText);
  return p + whole + (decimals != 0) + decimals;
}

}  // namespace time_column_detail

// For each number of decimals, the differences from one row's time to the next in decimal steps:
// about RowTime(1) in those steps, give or take an ulp of the float (under ten steps) and five steps
// either way for each time's choice of the shorter form. kSteps[f][k] is kFirstStep[f] + k steps as a
// DigitWord with the carry offset added, ready for AddDigits.
namespace time_column_detail {

inline constexpr int kMaxFraction = 11;
inline constexpr size_t kStepCount = 64;

inline constexpr std::array<uint32_t, kMaxFraction + 1> kFirstStep = [] {
  std::array<uint32_t, kMaxFraction + 1> first{};
  double scale = 1;
  for (size_t f = 0; f < first.size(); ++f, scale *= 10) {
    const auto centre = static_cast<uint32_t>(static_cast<double>(RowTime(1)) * scale + 0.5);
    first[f] = centre > kStepCount / 2 ? centre - static_cast<uint32_t>(kStepCount / 2) : 0;
  }
  return first;
}();

inline constexpr auto kSteps = [] {
  std::array<std::array<uint64_t, kStepCount>, kMaxFraction + 1> steps{};
  for (size_t f = 0; f < steps.size(); ++f) {
    for (size_t k = 0; k < kStepCount; ++k) {
      steps[f][k] = DigitsOf(kFirstStep[f] + static_cast<uint32_t>(k)) + kCarryOffset;
    }
  }
  return steps;
}();

}  // namespace time_column_detail

// The last time formed: its digits and decimals as QuickShortestDigits gave them, and the last eight
// digits as a DigitWord. Small, so that a loop over rows keeps it in registers.
struct TimeColumn {
  uint32_t digits = 0;
  int fraction = -1;  // none yet
  uint64_t low = 0;
};

// The time column for the floats QuickShortestDigits leaves out: rows 0 to 5 in scientific form,
// and the float at the start of each binade.
char* PutRareTime(char* p, float t);

// TimeMS of any float t into p (at least 32 bytes of room), as the shortest digits in std::to_chars's
// form: quickest for times in increasing order, as the rows give them.
[[gnu::always_inline]] inline char* PutRowTime(TimeColumn& column, char* p, float t) {
  using namespace time_column_detail;
  uint32_t digits = 0;
  int fraction = 0;
  if (!QuickShortestDigits(t, digits, fraction)) [[unlikely]] return PutRareTime(p, t);
  const uint32_t step = digits - column.digits - kFirstStep[static_cast<size_t>(fraction)];
  if (step < kStepCount && fraction == column.fraction) [[likely]] {
    column.low = AddDigits(column.low, kSteps[static_cast<size_t>(fraction)][step]);
  } else {
    // A time that does not follow the last: its digits converted.
    column.low = DigitsOf(digits % 100000000);
    column.fraction = fraction;
  }
  column.digits = digits;
  return PutTimeText(p, digits, fraction, column.low);
}

// The same for one time alone.
inline char* PutTime(char* p, float t) {
  using namespace time_column_detail;
  uint32_t digits = 0;
  int fraction = 0;
  if (!QuickShortestDigits(t, digits, fraction)) [[unlikely]] return PutRareTime(p, t);
  return PutTimeText(p, digits, fraction, DigitsOf(digits % 100000000));
}
