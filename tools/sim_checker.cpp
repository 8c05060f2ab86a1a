#include "sim_checker.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace sim {
namespace {

constexpr int kMaxViolationLines = 5;

std::string Hex(uint8_t b) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02x", b);
  return buf;
}

void Violation(HostChecker& c, const std::string& what) {
  ++c.violations;
  if (c.violations <= kMaxViolationLines)
    std::fprintf(stderr, "zel-sim: %s\n", what.c_str());
  else if (c.violations == kMaxViolationLines + 1)
    std::fprintf(stderr, "zel-sim: more violations follow; not shown\n");
}

void TakeSamples(HostChecker& c, const char* p, size_t n, Clock::time_point now) {
  c.partial.append(p, n);
  if (c.partial.size() == kBlockBytes) {
    c.blocks.push_back({std::move(c.partial), now});
    c.partial.clear();
    ++c.blocksReceived;
  }
}

void HostByte(HostChecker& c, uint8_t b, int64_t marksSent, Clock::time_point now) {
  switch (c.phase) {
    case HostPhase::kStopped:
      return;
    case HostPhase::kOpening:
      if (b == static_cast<uint8_t>(kOpening[c.openIdx])) {
        if (++c.openIdx == kOpening.size()) c.phase = HostPhase::kBlocks;
        return;
      }
      Violation(c, "protocol violation: expected the opening sequence \"!@&\", got " + Hex(b) +
                       " at host byte " + std::to_string(c.hostBytes));
      // The byte stands in the opening's place, so the blocks after it are still counted right.
      if (++c.openIdx == kOpening.size()) c.phase = HostPhase::kBlocks;
      return;
    case HostPhase::kStop:
      if (b == static_cast<uint8_t>(kStopLast)) {
        c.phase = HostPhase::kStopped;
        return;
      }
      Violation(c, "protocol violation: \")\" not followed by \"!\" (got " + Hex(b) + ")");
      c.phase = HostPhase::kBlocks;
      break;
    case HostPhase::kBlocks:
      break;
  }
  if (b == static_cast<uint8_t>(kEnd)) {
    // The stop sequence may follow a block that the host's output discard cut short.
    c.phase = HostPhase::kStop;
    return;
  }
  if (b == static_cast<uint8_t>(kStart)) {
    if (c.started) {
      Violation(c, "protocol violation: a second start byte");
    } else if (!c.partial.empty()) {
      Violation(c, "protocol violation: start byte inside block " + std::to_string(c.blocksReceived) +
                       ", after " + std::to_string(c.partial.size()) + " of its 2000 bytes");
    } else if (c.blocksReceived == 0) {
      Violation(c, "protocol violation: start byte before any sample block");
    }
    c.started = true;
    return;
  }
  if (c.partial.empty()) {
    c.badByteInBlock = false;
    ++c.blocksBegun;
    if (c.blocksReceived >= kAhead + marksSent)
      Violation(c, "flow violation: block " + std::to_string(c.blocksReceived) + " sent when only " +
                       std::to_string(marksSent) + " block marks had been sent (at most 6 blocks ahead)");
  }
  if (SampleValue(b) < 0 && !c.badByteInBlock) {
    // One line per block is enough to show a host that garbles its samples.
    c.badByteInBlock = true;
    Violation(c, "protocol violation: byte " + Hex(b) + " in block " + std::to_string(c.blocksReceived) +
                     " at offset " + std::to_string(c.partial.size()) + " is not a sample character");
  }
  TakeSamples(c, reinterpret_cast<const char*>(&b), 1, now);
}

}  // namespace

size_t CheckHostBytes(HostChecker& c, const char* buf, size_t n, int64_t marksSent, Clock::time_point now) {
  size_t i = 0;
  while (i < n && c.phase != HostPhase::kStopped) {
    if (c.phase == HostPhase::kBlocks && !c.partial.empty()) {
      // Inside a block only its own checks apply: take the run of sample characters at once.
      size_t end = i + std::min(n - i, kBlockBytes - c.partial.size());
      size_t j = i;
      while (j < end && SampleValue(static_cast<uint8_t>(buf[j])) >= 0) ++j;
      if (j > i) {
        TakeSamples(c, buf + i, j - i, now);
        c.hostBytes += j - i;
        i = j;
        continue;
      }
    }
    HostByte(c, static_cast<uint8_t>(buf[i]), marksSent, now);
    ++c.hostBytes;
    ++i;
  }
  return i;
}

void CheckHostLeft(HostChecker& c, bool stopSequence) {
  if (stopSequence) return;
  if (c.phase == HostPhase::kOpening && c.openIdx > 0)
    Violation(c, "protocol violation: the host left inside the opening sequence");
  if (c.phase == HostPhase::kStop) Violation(c, "protocol violation: the host left inside the stop sequence");
}

}  // namespace sim
