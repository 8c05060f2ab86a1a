// zel-sim's command line: the device's pace, its faults and what it records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace sim {

struct Drop {
  size_t offset, count;
};
struct Insert {
  size_t offset, count;
};
struct Change {
  size_t offset;
  uint8_t byte;
};

// What goes wrong with one block's answer. Offsets count in the 4000 bytes the block's answer has
// without faults.
struct BlockFaults {
  std::vector<Drop> drops;
  std::vector<Insert> adds;
  std::vector<Change> changes;
  bool noMark = false;
  int strayMarks = 0;            // extra marks after the block's mark
  std::vector<size_t> strayAt;  // extra marks inside the answer, each before the byte at this offset
  bool earlyEnd = false;
};

struct Options {
  double rate = 0;  // samples per second; 0 plays instantly
  int64_t blocks = -1;
  double endIdle = 0.5;
  double idleExit = 10;
  bool mirror = false;
  std::string transcript;
  std::string link;
  bool verbose = false;
  std::map<int64_t, BlockFaults> faults;
  bool silent = false;
  double flood = 0;
  int64_t floodGapMs = 0;  // 0: the flood streams at line speed; else packets of 62 bytes this far apart
  bool hangupAfterFlood = false;
  int64_t hangupAfter = -1;
  int64_t stopReading = -1;
  int64_t usbLatencyMs = 0;  // 0: no adapter between the device and the host
  double flipRate = 0;      // each byte of an answer or a mark has one bit flipped with this probability
  double lossRate = 0;      // each packet of the adapter is lost with this probability
  uint64_t seed = 0;        // of the flips and the losses
};

// Parses the command line; a usage error or --help ends the process here.
Options ParseOptions(int argc, char** argv);

}  // namespace sim
