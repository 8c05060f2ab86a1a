#include "measurements.h"

#include <cstdlib>

uint8_t* TakeZeroedBlock() { return static_cast<uint8_t*>(std::calloc(RECV_BLOCK, 1)); }

BlockAllocator takeMeasurementBlock = TakeZeroedBlock;

namespace {

uint8_t* BlockFor(MeasurementBuffer& m, size_t k) {
  uint8_t*& block = m.blocks[k];
  if (!block) {
    block = takeMeasurementBlock();
    if (!block) ReleaseEndReserve();
  }
  return block;
}

void FreeBlocks(std::vector<uint8_t*>& blocks) {
  for (uint8_t* block : blocks) std::free(block);
  blocks.clear();
}

}  // namespace

MeasurementBuffer::MeasurementBuffer(MeasurementBuffer&& other) noexcept
    : blocks(std::move(other.blocks)), size(other.size) {
  other.blocks.clear();
}

MeasurementBuffer& MeasurementBuffer::operator=(MeasurementBuffer&& other) noexcept {
  if (this != &other) {
    FreeBlocks(blocks);
    blocks = std::move(other.blocks);
    other.blocks.clear();
    size = other.size;
  }
  return *this;
}

MeasurementBuffer::~MeasurementBuffer() { FreeBlocks(blocks); }

void StartMeasurements(MeasurementBuffer& m, size_t samples) {
  FreeBlocks(m.blocks);
  m.blocks.assign((samples + BLOCK_SIZE - 1) / BLOCK_SIZE, nullptr);
  m.size = static_cast<int64_t>(RECORD_BYTES * samples);
}

size_t HeldBlocks(const MeasurementBuffer& m) {
  size_t n = 0;
  for (const uint8_t* block : m.blocks) n += block != nullptr;
  return n;
}

bool StoreMeasurement(MeasurementBuffer& m, int64_t pos, uint8_t b) {
  uint8_t* block = BlockFor(m, static_cast<size_t>(pos / RECV_BLOCK));
  if (!block) return false;
  block[pos % RECV_BLOCK] = b;
  return true;
}

bool MoveMeasurements(MeasurementBuffer& m, int64_t from, int64_t to, int64_t count) {
  // Byte by byte in the order that reads every byte before it is overwritten; only a damaged block
  // comes here.
  const bool forward = to <= from;
  for (int64_t n = 0; n < count; ++n) {
    const int64_t k = forward ? n : count - 1 - n;
    const uint8_t b = MeasurementAt(m, from + k);
    if (b == 0 && !m.blocks[static_cast<size_t>((to + k) / RECV_BLOCK)]) continue;  // 0 already
    if (!StoreMeasurement(m, to + k, b)) return false;
  }
  return true;
}

void ClearMeasurements(MeasurementBuffer& m, int64_t from, int64_t count) {
  for (int64_t pos = from; pos < from + count; ++pos) {
    if (uint8_t* block = m.blocks[static_cast<size_t>(pos / RECV_BLOCK)]) block[pos % RECV_BLOCK] = 0;
  }
}

uint8_t MeasurementAt(const MeasurementBuffer& m, int64_t pos) {
  const uint8_t* block = m.blocks[static_cast<size_t>(pos / RECV_BLOCK)];
  return block ? block[pos % RECV_BLOCK] : 0;
}

void GiveBackBlock(MeasurementBuffer& m, size_t k) {
  if (!m.blocks[k]) return;
  std::free(m.blocks[k]);
  m.blocks[k] = nullptr;
}
