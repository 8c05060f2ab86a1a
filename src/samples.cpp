#include "samples.h"

#include <algorithm>
#include <new>

namespace {

constexpr size_t kEndReserve = 1 << 20;
char* endReserve = nullptr;

}  // namespace

void HoldEndReserve() {
  if (!endReserve) endReserve = new (std::nothrow) char[kEndReserve];
  // Touched, so that the pages are the program's and go back to the allocator when freed.
  if (endReserve) std::fill_n(endReserve, kEndReserve, char{1});
}

void ReleaseEndReserve() {
  delete[] endReserve;
  endReserve = nullptr;
}

bool operator==(const SampleBlocks& a, const SampleBlocks& b) {
  if (a.count != b.count || a.outOfMemory != b.outOfMemory) return false;
  for (size_t k = 0; k * BLOCK_SIZE < a.count; ++k) {
    const std::span<const uint16_t> x = BlockSamples(a, k), y = BlockSamples(b, k);
    if (!std::equal(x.begin(), x.end(), y.begin())) return false;
  }
  return true;
}

bool AppendSamples(SampleBlocks& s, std::span<const uint16_t> values) {
  if (s.outOfMemory) return false;
  while (!values.empty()) {
    const size_t at = s.count % BLOCK_SIZE;
    if (at == 0 && s.count / BLOCK_SIZE == s.pieces.size()) {
      // Without exceptions: a sequence too long for the memory is told apart from other failures.
      std::unique_ptr<uint16_t[]> piece(new (std::nothrow) uint16_t[BLOCK_SIZE]);
      if (!piece) {
        s.outOfMemory = true;
        ReleaseEndReserve();
        return false;
      }
      try {
        s.pieces.push_back(std::move(piece));
      } catch (const std::bad_alloc&) {
        s.outOfMemory = true;
        ReleaseEndReserve();
        return false;
      }
    }
    const size_t n = std::min(values.size(), BLOCK_SIZE - at);
    std::copy_n(values.begin(), n, s.pieces[s.count / BLOCK_SIZE].get() + at);
    s.count += n;
    values = values.subspan(n);
  }
  return true;
}

std::span<const uint16_t> BlockSamples(const SampleBlocks& s, size_t k) {
  return {s.pieces[k].get(), std::min(BLOCK_SIZE, s.count - k * BLOCK_SIZE)};
}

void FillToBlocks(SampleBlocks& s) {
  const size_t rest = s.count % BLOCK_SIZE;
  if (rest == 0) return;
  std::fill_n(s.pieces.back().get() + rest, BLOCK_SIZE - rest, FILL_VALUE);
  s.count += BLOCK_SIZE - rest;
}
