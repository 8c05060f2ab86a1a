// What the device says back for one block: a measurement record per sample, then the block's faults
// on top of it, then the marks (and the end byte) that close it.
#pragma once

#include <string>

#include "sim_options.h"

namespace sim {

// The block's measurement records: each sample echoed in both values, or with mirror the second
// value 4095 minus the sample; then the block's drops, additions, stray marks and changed bytes
// (faults may be null). A sample that is no character pair is echoed as it came.
std::string BuildAnswer(const std::string& samples, bool mirror, const BlockFaults* faults);

// The block marks that follow the block's records: one, none with --no-mark, more with --stray-mark.
std::string BlockMarks(const BlockFaults* faults);

}  // namespace sim
