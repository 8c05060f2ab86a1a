#include "summary.h"

#include <cmath>

#include "files.h"
#include "log.h"

RunSummary runSummary;

namespace {

std::string summaryFile;

void Add(std::string& out, const char* key, int64_t v) {
  out += Format(",\"%s\":%d", key, v);
}

void Add(std::string& out, const char* key, bool v) {
  out += Format(",\"%s\":%s", key, v ? "true" : "false");
}

// Milliseconds, written as seconds with three decimals.
std::string Seconds3(double seconds) {
  const int64_t ms = seconds > 0 ? std::llround(seconds * 1000) : 0;
  const int64_t frac = ms % 1000;
  return Format("%d.%s%d", ms / 1000, frac < 10 ? "00" : frac < 100 ? "0" : "", frac);
}

// A JSON string of our own text: quotes, backslashes and controls escaped.
std::string Quoted(const std::string& text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (b < 0x20) {
      out += "\\u00";
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else {
      out += c;
    }
  }
  return out + '"';
}

int WriteSummary(int status) {
  if (Error err = ReplaceFileWhole(summaryFile, SummaryJson(runSummary, status))) {
    Log("Summary write failed: %v", err);
    return 1;
  }
  return status;
}

}  // namespace

std::string SummaryJson(const RunSummary& s, int status) {
  std::string out = Format("{\"status\":%d", status);
  Add(out, "reported", s.reported);
  Add(out, "stopped_early", s.stoppedEarly);
  Add(out, "timed_out", s.timedOut);
  Add(out, "samples", s.samples);
  Add(out, "rows", s.rows);
  Add(out, "measured_rows", s.measuredRows);
  Add(out, "unmeasured_rows", s.unmeasuredRows);
  Add(out, "bytes_lost", s.bytesLost);
  Add(out, "loss_lines", s.lossLines);
  Add(out, "marks_missing", s.marksMissing);
  Add(out, "strays_taken_back", s.straysTakenBack);
  out += ",\"seconds\":" + Seconds3(s.seconds);
  Add(out, "samples_per_second", s.samplesPerSecond);
  out += ",\"version\":" + Quoted(s.version) + "}\n";
  return out;
}

void ArmSummary(const std::string& file) {
  summaryFile = file;
  SetExitHook(WriteSummary);
}

void DisarmSummary() { SetExitHook(nullptr); }
