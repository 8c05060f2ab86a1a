// Decimal text to double, the same on every standard library.
#pragma once

#include <charconv>

// std::from_chars for a double in the general format (decimal, with or without an exponent; "inf",
// "infinity", "nan" and "nan(...)" in any case), round to nearest, no locale, no leading blanks and no
// leading '+'. A number too large or too small for a double but not zero is result_out_of_range and
// leaves `value` as it was; a subnormal result is taken. Some standard libraries have no from_chars for
// floating-point types, hence this one.
std::from_chars_result ParseDouble(const char* first, const char* last, double& value);
