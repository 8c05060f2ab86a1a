// The measurement buffer as the tests set it up and look at it: from and to plain bytes.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "measurements.h"

// A buffer holding `bytes` (a whole number of records), every block taken.
inline MeasurementBuffer BufferOf(std::span<const uint8_t> bytes) {
  MeasurementBuffer m;
  StartMeasurements(m, bytes.size() / RECORD_BYTES);
  for (size_t pos = 0; pos < bytes.size(); ++pos) StoreMeasurement(m, static_cast<int64_t>(pos), bytes[pos]);
  return m;
}

// Every byte of the buffer, 0 where no block is held.
inline std::vector<uint8_t> StoredBytes(const MeasurementBuffer& m) {
  std::vector<uint8_t> bytes(static_cast<size_t>(m.size));
  for (size_t pos = 0; pos < bytes.size(); ++pos) bytes[pos] = MeasurementAt(m, static_cast<int64_t>(pos));
  return bytes;
}
