#include "sim_answer.h"

#include <algorithm>
#include <vector>

#include "sim_protocol.h"

namespace sim {

std::string BuildAnswer(const std::string& samples, bool mirror, const BlockFaults* faults) {
  std::string base(kAnswerBytes, '\0');
  for (size_t i = 0; i < kSamplesPerBlock; ++i) {
    char a = samples[2 * i], b = samples[2 * i + 1];
    base[4 * i] = a;
    base[4 * i + 1] = b;
    int ha = SampleValue(static_cast<unsigned char>(a)), lo = SampleValue(static_cast<unsigned char>(b));
    if (mirror && ha >= 0 && lo >= 0) {
      int v = 4095 - (ha * 64 + lo);
      base[4 * i + 2] = kAlphabet[v >> 6];
      base[4 * i + 3] = kAlphabet[v & 63];
    } else {
      base[4 * i + 2] = a;
      base[4 * i + 3] = b;
    }
  }
  if (!faults) return base;
  for (const Change& c : faults->changes) base[c.offset] = static_cast<char>(c.byte);
  std::vector<bool> dropped(kAnswerBytes, false);
  for (const Drop& d : faults->drops)
    std::fill(dropped.begin() + d.offset, dropped.begin() + d.offset + d.count, true);
  std::vector<size_t> inserts(kAnswerBytes + 1, 0), marks(kAnswerBytes + 1, 0);
  for (const Insert& a : faults->adds) inserts[a.offset] += a.count;
  for (size_t at : faults->strayAt) ++marks[at];
  std::string answer;
  for (size_t i = 0; i <= kAnswerBytes; ++i) {
    answer.append(marks[i], kMark);
    answer.append(inserts[i], kExtraByte);
    if (i < kAnswerBytes && !dropped[i]) answer += base[i];
  }
  return answer;
}

std::string BlockMarks(const BlockFaults* faults) {
  std::string marks;
  if (!faults || !faults->noMark) marks += kMark;
  if (faults) marks.append(faults->strayMarks, kMark);
  return marks;
}

}  // namespace sim
