#include "table.h"

#include <array>
#include <bit>
#include <cfloat>
#include <charconv>
#include <cmath>

#include "log.h"
#include "parse_double.h"

float RowTime(size_t i) {
  // The float nearest 1/48000, the time between two samples at 48 kHz.
  constexpr float step = std::bit_cast<float>(0x37AEC33Eu);
  static_assert(FLT_EVAL_METHOD == 0, "the product must be rounded once, to float");
  return static_cast<float>(i) * step;
}

namespace {

// The text of every value a column holds, -1 to 4095, padded to 4 bytes, and its length: a row's
// values are copied, not converted.
struct ValueText {
  char text[4];
  uint8_t length;
};
constexpr auto kValueTexts = [] {
  std::array<ValueText, kTopValue + 2> table{};
  table[0] = {{'-', '1', 0, 0}, 2};
  for (int v = 0; v <= kTopValue; ++v) {
    ValueText& t = table[static_cast<size_t>(v) + 1];
    char digits[4] = {};
    int n = 0;
    for (int rest = v;; rest /= 10) {
      digits[n++] = static_cast<char>('0' + rest % 10);
      if (rest < 10) break;
    }
    for (int k = 0; k < n; ++k) t.text[k] = digits[n - 1 - k];
    t.length = static_cast<uint8_t>(n);
  }
  return table;
}();

char* PutValue(char* p, int32_t v) {
  if (v < -1 || v > kTopValue) return std::to_chars(p, p + 12, v).ptr;
  const ValueText& t = kValueTexts[static_cast<size_t>(v + 1)];
  std::memcpy(p, t.text, 4);  // the row's room takes the padding, which the next field overwrites
  return p + t.length;
}

}  // namespace

size_t FormatRow(char* buf, size_t i, uint16_t input, int32_t out1, int32_t out2) {
  char* p = FormatFloatTo(buf, RowTime(i));
  *p++ = ',';
  p = PutValue(p, input);
  *p++ = ',';
  p = PutValue(p, out1);
  *p++ = ',';
  p = PutValue(p, out2);
  *p++ = '\n';
  return static_cast<size_t>(p - buf);
}

namespace {

// A whole number, digits after an optional minus sign (leading zeros allowed), in [lo, hi].
RowFault ParseWhole(std::string_view s, int lo, int hi, int& out) {
  size_t i = 0;
  const bool negative = !s.empty() && s[0] == '-';
  if (negative) ++i;
  if (i == s.size()) return RowFault::kNotWhole;
  for (size_t k = i; k < s.size(); ++k) {
    if (static_cast<unsigned>(s[k] - '0') > 9) return RowFault::kNotWhole;
  }
  // Leading zeros add nothing; more than 5 digits after them are out of range however they read.
  while (i + 1 < s.size() && s[i] == '0') ++i;
  if (s.size() - i > 5) return RowFault::kOutOfRange;
  int v = 0;
  for (; i < s.size(); ++i) v = v * 10 + (s[i] - '0');
  if (negative) v = -v;
  if (v < lo || v > hi) return RowFault::kOutOfRange;
  out = v;
  return RowFault::kNone;
}

}  // namespace

RowCheck ParseTableRow(std::string_view line, TableRow& row) {
  size_t comma[3];
  int fields = 1;
  for (size_t pos = line.find(','); pos != std::string_view::npos; pos = line.find(',', pos + 1)) {
    if (fields <= 3) comma[fields - 1] = pos;
    ++fields;
  }
  if (fields != 4) return {RowFault::kFieldCount, 0, line.empty() ? 0 : fields};
  const char* begin = line.data();
  const char* timeEnd = begin + comma[0];
  double t = 0;
  const auto [end, ec] = ParseDouble(begin, timeEnd, t);
  if (comma[0] == 0 || ec != std::errc() || end != timeEnd || !std::isfinite(t)) return {RowFault::kNotNumber, 1};
  const std::string_view text[3] = {line.substr(comma[0] + 1, comma[1] - comma[0] - 1),
                                    line.substr(comma[1] + 1, comma[2] - comma[1] - 1), line.substr(comma[2] + 1)};
  for (int f = 0; f < 3; ++f) {
    if (RowFault fault = ParseWhole(text[f], f == 0 ? 0 : -1, kTopValue, row.value[f]); fault != RowFault::kNone) {
      return {fault, f + 2};
    }
  }
  row.time = t;
  return {};
}

std::string RowFaultText(const RowCheck& check) {
  const std::string field = "field " + std::to_string(check.field);
  switch (check.fault) {
    case RowFault::kNone:
      break;
    case RowFault::kFieldCount:
      if (check.fields == 0) return "it is empty";
      return "it has " + std::to_string(check.fields) + (check.fields == 1 ? " field" : " fields") + ", not 4";
    case RowFault::kNotNumber:
      return field + " is not a finite number";
    case RowFault::kNotWhole:
      return field + " is not a whole number";
    case RowFault::kOutOfRange:
      return field + (check.field == 2 ? " is outside 0.." : " is outside -1..") + std::to_string(kTopValue);
  }
  return {};
}
