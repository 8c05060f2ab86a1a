#include "sim_noise.h"

#include <cmath>

#include "sim_protocol.h"

namespace sim {
namespace {

uint64_t Below(double rate) {
  if (rate >= 1) return UINT64_MAX;
  return static_cast<uint64_t>(std::ldexp(rate, 64));
}

bool Hit(std::mt19937_64& draw, uint64_t below) {
  if (below == UINT64_MAX) return true;
  return draw() < below;
}

}  // namespace

void SeedNoise(LineNoise& n, double flipRate, double lossRate, uint64_t seed) {
  n.flipping = flipRate > 0;
  n.losing = lossRate > 0;
  n.flipBelow = Below(flipRate);
  n.loseBelow = Below(lossRate);
  n.flipDraw.seed(seed);
  n.lossDraw.seed(seed ^ 0x9e3779b97f4a7c15u);
  n.counts = {};
}

void FlipBits(LineNoise& n, std::string& bytes, size_t from) {
  if (!n.flipping) return;
  for (size_t i = from; i < bytes.size(); ++i) {
    if (!Hit(n.flipDraw, n.flipBelow)) continue;
    const auto was = static_cast<uint8_t>(bytes[i]);
    const auto now = static_cast<uint8_t>(was ^ (1u << (n.flipDraw() >> 61)));
    bytes[i] = static_cast<char>(now);
    NoiseCounts& c = n.counts;
    ++c.flips;
    if (was == kMark) ++c.marksHit;
    if (SampleValue(now) >= 0) ++c.intoLetter;
    else if (now == kMark) ++c.intoMark;
    else if (now == kEnd) ++c.intoEnd;
    else ++c.intoOther;
  }
}

bool LosePacket(LineNoise& n) { return n.losing && Hit(n.lossDraw, n.loseBelow); }

}  // namespace sim
