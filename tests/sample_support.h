// The sample sequence as the tests write and compare it: from and to plain vectors.
#pragma once

#include <cstdint>
#include <vector>

#include "samples.h"

inline std::vector<uint16_t> ValuesOf(const SampleBlocks& s) {
  std::vector<uint16_t> values(s.size());
  for (size_t i = 0; i < values.size(); ++i) values[i] = s[i];
  return values;
}

inline SampleBlocks BlocksOf(const std::vector<uint16_t>& values) {
  SampleBlocks s;
  AppendSamples(s, values);
  return s;
}
