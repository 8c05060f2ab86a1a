#include "table.h"

#include <array>
#include <bit>
#include <cfloat>
#include <charconv>
#include <cmath>

#include "log.h"
#include "parse_double.h"

char* table_detail::PutRareValue(char* p, int32_t v) {
  p = std::to_chars(p, p + 12, v).ptr;
  *p++ = ',';
  return p;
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
