#include "parse_double.h"

#include <fast_float/fast_float.h>

#include <cmath>

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Whether the significand of the number [first, last) has a digit other than 0.
bool NonZeroSignificand(const char* first, const char* last) {
  for (const char* p = first; p < last && *p != 'e' && *p != 'E'; ++p) {
    if (IsDigit(*p) && *p != '0') return true;
  }
  return false;
}

}  // namespace

std::from_chars_result ParseDouble(const char* first, const char* last, double& value) {
  double v = 0;
  const fast_float::from_chars_result r = fast_float::from_chars(first, last, v, fast_float::chars_format::general);
  if (r.ec != std::errc()) return {r.ptr, r.ec};
  // fast_float gives an overflow as infinity and an underflow as zero, both as success: a written
  // "inf" or "0" starts with a letter or has only zeros before its exponent.
  const char* digits = first + (*first == '-' ? 1 : 0);
  const bool number = IsDigit(*digits) || *digits == '.';
  if (number && (std::isinf(v) || (v == 0 && NonZeroSignificand(digits, r.ptr)))) {
    return {r.ptr, std::errc::result_out_of_range};
  }
  value = v;
  return {r.ptr, std::errc()};
}
