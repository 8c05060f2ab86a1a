// The data line's decoder on arbitrary bytes: it must name a place inside the input or decode to a
// length that fits the characters it took, and every encoding must decode to its bytes again.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "b64url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);

  const std::string encoded = B64UrlEncode(bytes);
  if (encoded.size() != B64UrlEncodedLen(size)) std::abort();
  std::vector<uint8_t> back;
  size_t bad = 0;
  if (!B64UrlDecode(encoded, back, bad)) std::abort();
  if (back.size() != size || !std::equal(back.begin(), back.end(), bytes.begin())) std::abort();

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<uint8_t> out;
  bad = SIZE_MAX;
  if (B64UrlDecode(text, out, bad)) {
    size_t symbols = 0;
    size_t pads = 0;
    for (char c : text) {
      if (c == '=') ++pads;
      else if (c != '\r' && c != '\n') ++symbols;
    }
    if ((symbols + pads) % 4 != 0 || pads > 2) std::abort();
    if (out.size() != (symbols + pads) / 4 * 3 - pads) std::abort();
  } else if (bad > size) {
    std::abort();
  }
  return 0;
}
