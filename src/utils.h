// The block cutter.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

// Views of consecutive stretches of `items`, chunkSize long but the last, which holds the rest (possibly
// nothing): always at least one chunk. Nothing is copied. A chunkSize of 0 gives the whole of items as
// one chunk.
template <typename T>
std::vector<std::span<const T>> ChunkBy(std::span<const T> items, size_t chunkSize) {
  std::vector<std::span<const T>> chunks;
  if (chunkSize == 0) chunkSize = items.size() > 0 ? items.size() : 1;
  chunks.reserve(items.size() > chunkSize ? (items.size() + chunkSize - 1) / chunkSize : 1);
  while (items.size() > chunkSize) {
    chunks.push_back(items.first(chunkSize));
    items = items.subspan(chunkSize);
  }
  chunks.push_back(items);
  return chunks;
}
