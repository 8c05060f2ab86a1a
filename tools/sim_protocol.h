// The line as zel-sim sees it: the protocol's bytes and sizes, shared by its parts.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace sim {

constexpr size_t kSamplesPerBlock = 1000;
constexpr size_t kBlockBytes = 2000;   // a sample block: two characters per sample
constexpr size_t kAnswerBytes = 4000;  // a block's measurement records: four bytes per sample
constexpr int64_t kAhead = 6;            // blocks the host may have sent beyond the marks it has seen
constexpr double kLineBytesPerSecond = 300000.0;  // 3,000,000 baud at 10 bit times per byte

constexpr std::string_view kOpening = "!@&";
constexpr char kStart = '(';
constexpr char kMark = '@';
constexpr char kEnd = ')';
constexpr char kStopLast = '!';   // the stop sequence is ")!"
constexpr char kExtraByte = '#';  // what --add puts on the line: outside the alphabet, easy to spot
constexpr char kFloodByte = '~';

// The sample alphabet: the character for each six-bit value.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

struct SampleValueTable {
  signed char value[256];
};

constexpr SampleValueTable MakeSampleValueTable() {
  SampleValueTable t{};
  for (signed char& v : t.value) v = -1;
  for (int i = 0; i < 64; ++i) t.value[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
  return t;
}

inline constexpr SampleValueTable kSampleValues = MakeSampleValueTable();

// The six-bit value of a sample character, -1 for any other byte.
inline int SampleValue(unsigned char b) { return kSampleValues.value[b]; }

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

}  // namespace sim
