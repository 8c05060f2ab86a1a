// The sample sequence as a run holds it: 16-bit values in pieces of one block each, filled as the
// samples are read. Reading never copies what it has already read, and a run holds 2 bytes a sample.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

inline constexpr size_t BLOCK_SIZE = 1000;    // samples per block, the unit of sending and flow control
inline constexpr uint16_t FILL_VALUE = 2048;  // fills the last block: the middle of the 12-bit range

struct SampleBlocks {
  std::vector<std::unique_ptr<uint16_t[]>> pieces;  // BLOCK_SIZE values each; the last one in use in part
  size_t count = 0;
  // A piece could not be had: the samples end here, and the run must not play them.
  bool outOfMemory = false;

  size_t size() const { return count; }
  bool empty() const { return count == 0; }
  uint16_t operator[](size_t i) const { return pieces[i / BLOCK_SIZE][i % BLOCK_SIZE]; }
  friend bool operator==(const SampleBlocks& a, const SampleBlocks& b);
};

// Memory held back from the start of a run for its end: when the samples or the measurements find no
// more, it is given back, so that the log lines, the report and the device's clean-up still have what
// little they need.
void HoldEndReserve();
void ReleaseEndReserve();

// Appends values; false (and outOfMemory set) when a new piece could not be had, with the values that
// fitted kept.
bool AppendSamples(SampleBlocks& s, std::span<const uint16_t> values);
// The samples of block k: BLOCK_SIZE of them but in the last block, which holds the rest.
std::span<const uint16_t> BlockSamples(const SampleBlocks& s, size_t k);
// Fills the sequence with FILL_VALUE up to whole blocks: into its last piece, without memory.
void FillToBlocks(SampleBlocks& s);
