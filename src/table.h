// The result table's grammar, written by the report and read back by `zel-io plot`: its header, how a
// row is formed, and how a row's text is taken apart again.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "time_column.h"

// The header line as written, and without its line feed as read back.
inline constexpr std::string_view kTableHeaderLine = "TimeMS,Input,Output_1,Output_2\n";
inline constexpr std::string_view kTableHeader = kTableHeaderLine.substr(0, kTableHeaderLine.size() - 1);
// The largest value of a 12-bit sample or measurement; -1 in an output column means none was measured.
inline constexpr int kTopValue = 4095;

// One row "TimeMS,Input,Output_1,Output_2\n" into buf (at least 64 bytes); returns its length. Inline
// (below), so that the report's loop over rows forms them without a call. Rows formed in order with
// one TimeColumn are formed fastest; the other form is for a row alone.
inline size_t FormatRow(TimeColumn& column, char* buf, size_t i, uint16_t input, int32_t out1, int32_t out2);
inline size_t FormatRow(char* buf, size_t i, uint16_t input, int32_t out1, int32_t out2);

// One row as read back: TimeMS and the three values (Input, Output_1, Output_2).
struct TableRow {
  double time = 0;
  int value[3] = {0, 0, 0};
};

// Why a row's text is not a row of the table.
enum class RowFault : uint8_t {
  kNone,
  kFieldCount,  // not four fields
  kNotNumber,   // TimeMS is not a finite decimal number
  kNotWhole,    // a value is not a whole number (digits after an optional minus sign)
  kOutOfRange,  // a whole number outside 0..4095 (Input) or -1..4095 (the outputs)
};
struct RowCheck {
  RowFault fault = RowFault::kNone;
  int field = 0;   // 1..4: the field at fault, 0 for kFieldCount
  int fields = 0;  // for kFieldCount: how many fields the line has, 0 when it is empty
  explicit operator bool() const { return fault == RowFault::kNone; }
};

// Parses one row's text (no line end). A value written with a fraction, such as 2048.0, is refused:
// the table holds whole numbers only. The order of rows is the caller's to check.
RowCheck ParseTableRow(std::string_view line, TableRow& row);

// What is wrong with a row, for "Line N of the table is malformed: ...": "field 2 is not a whole number".
std::string RowFaultText(const RowCheck& check);

// A row of the usual form, straight from a buffer: `p` is the start of a line, `end` the end of the
// bytes at hand. Returns where the next line starts, or nullptr when this line is anything but a
// well-formed row ended by LF or CRLF within [p, end), to be left to ParseTableRow. Never accepts a
// line that ParseTableRow refuses, and gives the same values. timeLength: the bytes of TimeMS.
inline const char* ParseRowFast(const char* p, const char* end, TableRow& row, size_t& timeLength);

// ---- The quick path, here so that the plot's loops over rows inline it ----

namespace table_detail {

// Eight bytes as read from memory, first byte lowest.
inline uint64_t LittleEndian(uint64_t w) {
  if constexpr (std::endian::native == std::endian::big) return __builtin_bswap64(w);
  return w;
}

// The text of every value a column holds, -1 to 4095, then a comma, padded to 8 bytes, the last of
// which is the text's length with its comma: a row's values are copied, not converted.
inline constexpr auto kValueTexts = [] {
  std::array<std::array<char, 8>, kTopValue + 2> table{};
  table[0] = {'-', '1', ',', 0, 0, 0, 0, 3};
  for (int v = 0; v <= kTopValue; ++v) {
    std::array<char, 8>& t = table[static_cast<size_t>(v) + 1];
    char digits[4] = {};
    int n = 0;
    for (int rest = v;; rest /= 10) {
      digits[n++] = static_cast<char>('0' + rest % 10);
      if (rest < 10) break;
    }
    for (int k = 0; k < n; ++k) t[static_cast<size_t>(k)] = digits[n - 1 - k];
    t[static_cast<size_t>(n)] = ',';
    t[7] = static_cast<char>(n + 1);
  }
  return table;
}();

// v and a comma. Any value outside -1..4095 is converted (none is, in a table the report writes).
char* PutRareValue(char* p, int32_t v);
[[gnu::always_inline]] inline char* PutValue(char* p, int32_t v) {
  const uint32_t index = static_cast<uint32_t>(v + 1);
  if (index > kTopValue + 1) [[unlikely]] return PutRareValue(p, v);
  // The row's room takes the padding, which the next field overwrites. The length is the word's
  // last byte.
  uint64_t word;
  std::memcpy(&word, kValueTexts[index].data(), 8);
  std::memcpy(p, &word, 8);
  return p + (std::endian::native == std::endian::little ? word >> 56 : word & 0xFF);
}

}  // namespace table_detail

[[gnu::always_inline]] inline size_t FormatRow(TimeColumn& column, char* buf, size_t i, uint16_t input, int32_t out1,
                                              int32_t out2) {
  char* p = PutRowTime(column, buf, RowTime(i));
  *p++ = ',';
  p = table_detail::PutValue(p, input);
  p = table_detail::PutValue(p, out1);
  p = table_detail::PutValue(p, out2);
  p[-1] = '\n';
  return static_cast<size_t>(p - buf);
}

inline size_t FormatRow(char* buf, size_t i, uint16_t input, int32_t out1, int32_t out2) {
  char* p = PutTime(buf, RowTime(i));
  *p++ = ',';
  p = table_detail::PutValue(p, input);
  p = table_detail::PutValue(p, out1);
  p = table_detail::PutValue(p, out2);
  p[-1] = '\n';
  return static_cast<size_t>(p - buf);
}

inline const char* ParseRowFast(const char* p, const char* end, TableRow& row, size_t& timeLength) {
  static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                      1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  const char* s = p;
  const bool negative = s < end && *s == '-';
  if (negative) ++s;
  // Up to 19 digits fit in 64 bits; leading zeros add nothing to the value.
  uint64_t mantissa = 0;
  const char* const whole = s;
  while (s < end && static_cast<unsigned>(*s - '0') <= 9) mantissa = mantissa * 10 + static_cast<unsigned>(*s++ - '0');
  int exponent = 0;
  ptrdiff_t digits = s - whole;
  if (s < end && *s == '.') {
    const char* const fraction = ++s;
    while (s < end && static_cast<unsigned>(*s - '0') <= 9) mantissa = mantissa * 10 + static_cast<unsigned>(*s++ - '0');
    exponent = -static_cast<int>(s - fraction);
    digits += s - fraction;
  }
  if (digits == 0 || digits > 19 || mantissa > (uint64_t{1} << 53)) return nullptr;
  if (s < end && (*s == 'e' || *s == 'E')) {
    ++s;
    const bool negativeExponent = s < end && *s == '-';
    if (s < end && (*s == '-' || *s == '+')) ++s;
    int e = 0, n = 0;
    for (; s < end && static_cast<unsigned>(*s - '0') <= 9 && n < 4; ++s, ++n) e = e * 10 + (*s - '0');
    if (n == 0 || n == 4) return nullptr;
    exponent += negativeExponent ? -e : e;
  }
  if (s == end || *s != ',') return nullptr;
  timeLength = static_cast<size_t>(s - p);
  // Exact when both the digits and the power of ten are exact doubles: one rounding, as a full parse.
  double t = 0;
  if (mantissa != 0) {
    if (exponent < -22 || exponent > 22) return nullptr;
    const double m = static_cast<double>(mantissa);
    t = exponent < 0 ? m / kPow10[-exponent] : m * kPow10[exponent];
  }
  row.time = negative ? -t : t;
  for (int field = 0; field < 3; ++field) {
    ++s;  // the comma
    int v = 0, n = 0;
    if (field > 0 && s + 1 < end && s[0] == '-' && s[1] == '1') {
      v = -1;
      s += 2;
      n = 1;
    } else if (end - s >= 8) {
      // Eight bytes at once: the run of digits at their start, and its value, without a loop.
      uint64_t w;
      std::memcpy(&w, s, 8);
      w = table_detail::LittleEndian(w);
      uint64_t x = w - 0x3030303030303030u;
      const uint64_t nonDigit = ((x + 0x7676767676767676u) | x) & 0x8080808080808080u;
      n = nonDigit ? std::countr_zero(nonDigit) / 8 : 8;
      if (n == 0 || n >= 5) return nullptr;
      x = (x & ((uint64_t{1} << (8 * n)) - 1)) << (8 * (8 - n));  // its digits last, zeros first
      x = (x * 10 + (x >> 8)) & 0x00FF00FF00FF00FFu;
      x = (x * 100 + (x >> 16)) & 0x0000FFFF0000FFFFu;
      x = (x * 10000 + (x >> 32)) & 0xFFFFFFFFu;
      v = static_cast<int>(x);
      s += n;
    } else {
      for (; s < end && static_cast<unsigned>(*s - '0') <= 9 && n < 5; ++s, ++n) v = v * 10 + (*s - '0');
    }
    if (n == 0 || n == 5 || v > kTopValue || s == end) return nullptr;
    row.value[field] = v;
    if (*s != (field < 2 ? ',' : '\n')) {
      if (field < 2 || *s != '\r' || s + 1 == end || s[1] != '\n') return nullptr;
      ++s;
    }
  }
  return s + 1;
}

