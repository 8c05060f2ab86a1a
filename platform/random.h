// Bytes from the operating system's cryptographically secure random source.
#pragma once

#include <cstdint>
#include <span>

#include "error.h"

// Fills all of `out`, or reports why it could not.
Error SecureRandom(std::span<uint8_t> out);
