// Texts for the decimal reader, each with what it reads as: the value's bits, or the error, and how much
// of the text is taken. The values are the compiler's own readings of the same literals.
#pragma once

#include <charconv>
#include <cstddef>
#include <limits>

struct DoubleCase {
  const char* text;
  std::errc ec;
  size_t used;   // characters taken, as from_chars's ptr tells
  double value;  // on success; on an error the value must be left as it was
};

inline constexpr double kInf = std::numeric_limits<double>::infinity();
inline constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
inline constexpr std::errc kOk{};
inline constexpr std::errc kRange = std::errc::result_out_of_range;
inline constexpr std::errc kInvalid = std::errc::invalid_argument;

inline constexpr DoubleCase kDoubleCases[] = {
    {"0", kOk, 1, 0.0},
    {"-0", kOk, 2, -0.0},
    {"1.5", kOk, 3, 1.5},
    {".5", kOk, 2, 0.5},
    {"1.", kOk, 2, 1.0},
    {"0.1", kOk, 3, 0.1},
    {"2.0833333e-05", kOk, 13, 2.0833333e-05},
    {"1e+3", kOk, 4, 1e3},  // a '+' is taken on the exponent
    {"1E3", kOk, 3, 1e3},
    {"123456789012345678901234567890", kOk, 30, 123456789012345678901234567890.0},
    {"0.30000000000000000000000000000000000000001", kOk, 43, 0.3},
    // Subnormal results are numbers; zero from digits that are not all zeros is an underflow.
    {"1e-310", kOk, 6, 1e-310},
    {"3e-324", kOk, 6, std::numeric_limits<double>::denorm_min()},
    {"2.4703282292062328e-324", kOk, 23, std::numeric_limits<double>::denorm_min()},
    {"2.4703282292062327e-324", kRange, 23, 0},
    {"2e-324", kRange, 6, 0},
    {"1e-400", kRange, 6, 0},
    {"-1e-400", kRange, 7, 0},
    {"1e-5000000000", kRange, 13, 0},
    {"0.0000000000000000000000000000000000001e-300", kRange, 44, 0},
    {"0e-5000000000", kOk, 13, 0.0},
    {"0.000e999", kOk, 9, 0.0},
    {"1.7976931348623157e308", kOk, 22, std::numeric_limits<double>::max()},
    {"1.7976931348623159e308", kRange, 22, 0},
    {"1e400", kRange, 5, 0},
    {"-1e400", kRange, 6, 0},
    {"1e5000000000", kRange, 12, 0},
    // The words, in any case; the callers refuse them as not finite.
    {"inf", kOk, 3, kInf},
    {"-inf", kOk, 4, -kInf},
    {"INF", kOk, 3, kInf},
    {"infinity", kOk, 8, kInf},
    {"infin", kOk, 3, kInf},
    {"nan", kOk, 3, kNan},
    {"-nan", kOk, 4, -kNan},
    {"NaN(123)", kOk, 8, kNan},
    // No leading sign but '-', no blanks, no hex, no locale: the callers refuse what is left over.
    {"", kInvalid, 0, 0},
    {"+", kInvalid, 0, 0},
    {"+1", kInvalid, 0, 0},
    {"+inf", kInvalid, 0, 0},
    {" 1", kInvalid, 0, 0},
    {"\t1", kInvalid, 0, 0},
    {"-", kInvalid, 0, 0},
    {".", kInvalid, 0, 0},
    {"e5", kInvalid, 0, 0},
    {"-.e1", kInvalid, 0, 0},
    {"in", kInvalid, 0, 0},
    {"1 ", kOk, 1, 1.0},
    {"1,5", kOk, 1, 1.0},
    {"0x1p3", kOk, 1, 0.0},
    {"1e", kOk, 1, 1.0},
    {"1e+", kOk, 1, 1.0},
    {"1e-", kOk, 1, 1.0},
    {"1s", kOk, 1, 1.0},
};
