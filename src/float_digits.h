// The fewest decimal digits of a 32-bit float that read back as the same float: the TimeMS column of
// every row and the log's %v of a float. The table asks for them once a row, at a third of the cost of
// std::to_chars, which gives the same digits.
#pragma once

#include <cstdint>

// v finite and above 0. Of several shortest forms the one nearest v, as std::to_chars chooses.
// digits: the significant digits as a whole number, without trailing zeros; exponent: the decimal
// exponent of the first of them (the value is d.ddd times 10^exponent). Returns how many digits.
int ShortestDigits(float v, uint32_t& digits, int& exponent);
