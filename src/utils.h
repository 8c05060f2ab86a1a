// The block cutter.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

// Views of consecutive stretches of `items`, chunkSize long but the last, which holds the rest (possibly
// nothing): always at least one chunk. Nothing is copied.
template <typename T>
std::vector<std::span<const T>> ChunkBy(std::span<const T> items, size_t chunkSize);
