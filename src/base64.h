// The sample alphabet: every 12-bit value travels as two characters of the standard base64 alphabet,
// the high six bits first. None of the protocol's control bytes ("!", "@", "&", "(", ")") is in it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// Character of each six-bit value: A-Z, a-z, 0-9, "+", "/".
inline constexpr std::array<uint8_t, 64> cb64 = {
    'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L', 'M', 'N', 'O', 'P',
    'Q', 'R', 'S', 'T', 'U', 'V', 'W', 'X', 'Y', 'Z', 'a', 'b', 'c', 'd', 'e', 'f',
    'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o', 'p', 'q', 'r', 's', 't', 'u', 'v',
    'w', 'x', 'y', 'z', '0', '1', '2', '3', '4', '5', '6', '7', '8', '9', '+', '/'};

// Six-bit value of each byte 0..127; 128 marks a byte outside the alphabet.
inline constexpr std::array<int16_t, 128> cd64 = [] {
  std::array<int16_t, 128> table{};
  for (auto& entry : table) entry = 128;
  for (int16_t v = 0; v < 64; ++v) table[cb64[static_cast<size_t>(v)]] = v;
  return table;
}();

// Two measured values, each 0..4095 or -1 where the two bytes were no character pair.
struct DecodedPair {
  int32_t first;
  int32_t second;
};

// The measurement record: the 4 bytes the device answers for one sample, the character pair of its
// first value, then that of its second.
inline constexpr size_t RECORD_BYTES = 4;

// Two bytes per sample; every sample is within 0..4095.
std::vector<uint8_t> EncodeBase64Buffer(std::span<const uint16_t> sequence);
// The same into out, which has room for 2 * sequence.size() bytes: a block as it is sent.
void EncodeBase64To(std::span<const uint16_t> sequence, uint8_t* out);
// cd64 over every byte: 128 also for the bytes 128..255, so that a pair needs one test, not four.
inline constexpr std::array<int16_t, 256> kSixBits = [] {
  std::array<int16_t, 256> table{};
  for (size_t b = 0; b < 256; ++b) table[b] = b < 128 ? cd64[b] : int16_t{128};
  return table;
}();

// The value of the pair a (high) b (low), or -1.
inline int32_t DecodeBase64(uint8_t a, uint8_t b) {
  const int32_t hi = kSixBits[a], lo = kSixBits[b];
  return ((hi | lo) & 128) ? -1 : hi * 64 + lo;
}
// The two values of one record, `record` pointing at its RECORD_BYTES bytes. Each value stands alone:
// a record whose one half the line damaged still gives its other half.
inline DecodedPair DecodeRecord(const uint8_t* record) {
  return {DecodeBase64(record[0], record[1]), DecodeBase64(record[2], record[3])};
}
// One pair per record of data (a multiple of RECORD_BYTES long).
std::vector<DecodedPair> DecodeBase64PairBuffer(std::span<const uint8_t> data);
