// The run's record for scripts (--summary FILE): one JSON object on one line, written as the process
// ends, so that it holds the final status.
#pragma once

#include <cstdint>
#include <string>

struct RunSummary {
  bool reported = false;      // the run reached its report
  bool stoppedEarly = false;  // a first stop came before the exchange ended
  bool timedOut = false;      // --device-timeout ended the exchange
  int64_t samples = 0;        // as read, before the fill
  int64_t rows = 0;           // the table's rows, after the fill
  int64_t measuredRows = 0;
  int64_t unmeasuredRows = 0;
  int64_t bytesLost = 0;      // as "... bytes lost in transmission" tells it, 0 without that line
  int64_t lossLines = 0;
  int64_t marksMissing = 0;
  int64_t straysTakenBack = 0;
  double seconds = 0;         // start byte to the exchange's end
  int64_t samplesPerSecond = 0;
  std::string version;        // "v1.1.0-dev"
};

// What the run has told so far; the main sequence fills it in as the run goes.
extern RunSummary runSummary;

// The object for `status`, its line feed included. Numbers, booleans and the version alone: no name of
// a file or a device.
std::string SummaryJson(const RunSummary& s, int status);

// From here on, the process's end writes runSummary to file (replacing it whole), whatever ends it
// but a second stop. A summary that cannot be written is logged last ("Summary write failed: ...")
// and makes the status 1.
void ArmSummary(const std::string& file);
// A second stop: the process ends without a summary.
void DisarmSummary();
