// Random faults of the line: a bit flipped in the device's answer, a packet that a USB adapter loses in
// an overrun. Each kind is drawn from its own stream of one seed, so a run can be repeated and one kind
// does not change where the other falls. What was made is counted, so that a benchmark can weigh the
// host's rows against the faults it was given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>

namespace sim {

struct NoiseCounts {
  int64_t flips = 0;
  // What the flipped byte became: a sample character, a block mark, the end byte, anything else.
  int64_t intoLetter = 0, intoMark = 0, intoEnd = 0, intoOther = 0;
  int64_t marksHit = 0;  // flips of a byte that was a block mark
  int64_t packetsLost = 0, bytesLost = 0;
};

struct LineNoise {
  bool flipping = false, losing = false;
  uint64_t flipBelow = 0, loseBelow = 0;  // a draw below this hits; the rate scaled to 2^64
  std::mt19937_64 flipDraw, lossDraw;     // the same sequence on every standard library
  NoiseCounts counts;
};

// Rates are probabilities, 0 to 1.
void SeedNoise(LineNoise& n, double flipRate, double lossRate, uint64_t seed);

// Flips one random bit of each byte of `bytes` from `from` on, each with the flip rate.
void FlipBits(LineNoise& n, std::string& bytes, size_t from = 0);

// Whether the next packet is lost, with the loss rate.
bool LosePacket(LineNoise& n);

}  // namespace sim
