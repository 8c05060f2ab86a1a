#include "base64.h"

#include <cstddef>

static_assert(cd64['A'] == 0 && cd64['/'] == 63 && cd64['='] == 128 && cd64[0] == 128);

void EncodeBase64To(std::span<const uint16_t> sequence, uint8_t* o) {
  for (uint16_t v : sequence) {
    // The masks keep a stray value from reading outside the table; a valid sample needs none.
    *o++ = cb64[(v >> 6) & 63];
    *o++ = cb64[v & 63];
  }
}

std::vector<uint8_t> EncodeBase64Buffer(std::span<const uint16_t> sequence) {
  std::vector<uint8_t> out(2 * sequence.size());
  EncodeBase64To(sequence, out.data());
  return out;
}


std::vector<DecodedPair> DecodeBase64PairBuffer(std::span<const uint8_t> data) {
  const size_t n = data.size() / RECORD_BYTES;
  std::vector<DecodedPair> pairs(n);
  const uint8_t* p = data.data();
  for (size_t k = 0; k < n; ++k, p += RECORD_BYTES) pairs[k] = DecodeRecord(p);
  return pairs;
}
