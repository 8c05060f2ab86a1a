// The host's side of the line as zel-sim reads it: the opening, the blocks, the start byte and the
// stop sequence, each checked against the protocol and the flow control. A host that breaks them gets
// a line on standard error for each fault (the first few) and makes the session end with status 2.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "sim_protocol.h"

namespace sim {

enum class HostPhase { kOpening, kBlocks, kStop, kStopped };

struct HostBlock {
  std::string data;  // its 2000 sample characters, as sent
  Clock::time_point arrival;
};

struct HostChecker {
  HostPhase phase = HostPhase::kOpening;
  size_t openIdx = 0;         // bytes of the opening sequence taken so far
  bool started = false;       // the start byte has come
  int64_t blocksReceived = 0;
  int64_t blocksBegun = 0;      // blocks whose first byte has come
  std::string partial;        // the block being received
  int64_t hostBytes = 0;        // every byte read from the host
  bool badByteInBlock = false;
  int violations = 0;
  std::deque<HostBlock> blocks;  // received, waiting to be played
};

// Takes n bytes from the host, read at `now`, when the device has sent marksSent block marks so far.
// Stops early once the stop sequence is complete: what follows it is not the session's.
// Returns how many bytes it took.
size_t CheckHostBytes(HostChecker& c, const char* buf, size_t n, int64_t marksSent, Clock::time_point now);

// The host has gone; `stopSequence` says whether it said so first. Leaving inside the opening or
// the stop sequence is a fault.
void CheckHostLeft(HostChecker& c, bool stopSequence);

}  // namespace sim
