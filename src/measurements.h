// The measurement buffer: RECORD_BYTES for each sample of the filled sequence, held as a table of
// blocks of RECV_BLOCK bytes. A block is taken when the receiver first stores into it and given back
// once the table's writer has written its rows, so a run into a file or a pipe holds only the blocks
// between the writer and the device. A byte of a block never taken, or of a block given back, reads
// as 0: its row shows -1.
//
// Who touches what: the receiver stores, moves and clears only bytes of rows that are not final yet;
// the writer reads and gives back only blocks of final rows; the main task reads after both are done.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base64.h"
#include "samples.h"

inline constexpr int64_t RECV_BLOCK = 4000;  // measurement bytes of a block: RECORD_BYTES per sample
static_assert(RECV_BLOCK == static_cast<int64_t>(RECORD_BYTES * BLOCK_SIZE));

// Owns its blocks: moved, never copied.
struct MeasurementBuffer {
  std::vector<uint8_t*> blocks;  // RECV_BLOCK bytes each; null while not taken, and once given back
  int64_t size = 0;              // bytes in all: RECORD_BYTES per sample

  MeasurementBuffer() = default;
  MeasurementBuffer(const MeasurementBuffer&) = delete;
  MeasurementBuffer& operator=(const MeasurementBuffer&) = delete;
  MeasurementBuffer(MeasurementBuffer&& other) noexcept;
  MeasurementBuffer& operator=(MeasurementBuffer&& other) noexcept;
  ~MeasurementBuffer();
};

// The memory of one block, RECV_BLOCK zero bytes, or null when there is none. A test puts one of its
// own here to refuse memory where the address space cannot be limited.
using BlockAllocator = uint8_t* (*)();
extern BlockAllocator takeMeasurementBlock;
uint8_t* TakeZeroedBlock();

// Room for `samples` samples' records; nothing is taken yet but the table.
void StartMeasurements(MeasurementBuffer& m, size_t samples);
// Stores b at pos (within size). False when its block could not be taken.
bool StoreMeasurement(MeasurementBuffer& m, int64_t pos, uint8_t b);
// Moves count bytes from `from` to `to` (the ranges may overlap), as memmove. False when a block of the
// destination could not be taken.
bool MoveMeasurements(MeasurementBuffer& m, int64_t from, int64_t to, int64_t count);
// Clears count bytes from `from` to 0; a block not taken is all 0 already and stays untaken.
void ClearMeasurements(MeasurementBuffer& m, int64_t from, int64_t count);
// The byte at pos: 0 where no block is held.
uint8_t MeasurementAt(const MeasurementBuffer& m, int64_t pos);
// Row i's record, or null when its block is not held (the row shows -1).
inline const uint8_t* RecordOf(const MeasurementBuffer& m, size_t row) {
  const uint8_t* block = m.blocks[row / BLOCK_SIZE];
  return block ? block + RECORD_BYTES * (row % BLOCK_SIZE) : nullptr;
}
// The blocks held now.
size_t HeldBlocks(const MeasurementBuffer& m);
// Gives block k's memory back; its bytes read as 0 from now on.
void GiveBackBlock(MeasurementBuffer& m, size_t k);
