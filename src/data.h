// The sample text reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "error.h"

inline constexpr size_t BUF_SIZE_K = 384;

// f limited to 0..4095.
uint16_t Clamp12(int64_t f);

// Reads the samples from the open descriptor `fin` (standard input in the play mode) through one buffer
// of BUF_SIZE_K KiB. An encrypted sample file is recognised by its first line and decrypted. Ends the
// process on the fatal conditions (a line over the limit, a failed read, the encrypted path's errors).
std::vector<uint16_t> ReadInputFile(int fin);

// Parses a sample text held in memory (lines under 64 KiB); ends the process on an overlong line.
std::vector<uint16_t> ReadInputText(std::string_view input);
