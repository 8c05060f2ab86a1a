// The TimeMS text of a row as std::to_chars gives the shortest digits of its float: fixed notation for
// decimal exponents -4..5, d.ddde±XX otherwise. An oracle of its own, apart from the report's formatter,
// for the tests and the report benchmark alike.
#pragma once

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>

inline std::string ReferenceTime(float t) {
  if (t == 0) return "0";
  char sci[32], fixed[64];
  char* sciEnd = std::to_chars(sci, sci + sizeof sci, t, std::chars_format::scientific).ptr;
  *sciEnd = '\0';
  const int e = std::atoi(std::strchr(sci, 'e') + 1);
  if (e < -4 || e >= 6) return std::string(sci, sciEnd);
  char* fixedEnd = std::to_chars(fixed, fixed + sizeof fixed, t, std::chars_format::fixed).ptr;
  return std::string(fixed, fixedEnd);
}
