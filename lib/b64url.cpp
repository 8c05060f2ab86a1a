#include "b64url.h"

#include <array>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr uint8_t kNotInAlphabet = 0xFF;

constexpr std::array<uint8_t, 256> MakeDecodeTable() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kNotInAlphabet;
  for (uint8_t i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = i;
  return t;
}

constexpr std::array<uint8_t, 256> kDecode = MakeDecodeTable();

bool IsLineBreak(char c) { return c == '\r' || c == '\n'; }

}  // namespace

std::string B64UrlEncode(std::span<const uint8_t> in) {
  std::string out(B64UrlEncodedLen(in.size()), '=');
  char* o = out.data();
  size_t i = 0;
  for (; in.size() - i >= 3; i += 3) {
    const uint32_t v = uint32_t{in[i]} << 16 | uint32_t{in[i + 1]} << 8 | in[i + 2];
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[v >> 12 & 63];
    *o++ = kAlphabet[v >> 6 & 63];
    *o++ = kAlphabet[v & 63];
  }
  const size_t rest = in.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t{in[i]} << 16;
    if (rest == 2) v |= uint32_t{in[i + 1]} << 8;
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[v >> 12 & 63];
    if (rest == 2) *o = kAlphabet[v >> 6 & 63];  // the remaining places stay "="
  }
  return out;
}

bool B64UrlDecode(std::string_view in, std::vector<uint8_t>& out, size_t& badOffset) {
  const size_t len = in.size();
  // Every group of four characters needs four input bytes, so this is enough room.
  out.resize(len / 4 * 3);
  uint8_t* o = out.data();
  size_t si = 0;
  auto skipLineBreaks = [&] {
    while (si < len && IsLineBreak(in[si])) ++si;
  };
  auto fail = [&](size_t at) {
    badOffset = at;
    return false;
  };

  for (;;) {
    // Whole groups without line breaks or padding, the common case of a data line.
    while (len - si >= 4) {
      const uint8_t a = kDecode[static_cast<uint8_t>(in[si])];
      const uint8_t b = kDecode[static_cast<uint8_t>(in[si + 1])];
      const uint8_t c = kDecode[static_cast<uint8_t>(in[si + 2])];
      const uint8_t d = kDecode[static_cast<uint8_t>(in[si + 3])];
      if (((a | b | c | d) & 0xC0) != 0) break;  // one of them is not in the alphabet
      const uint32_t v = uint32_t{a} << 18 | uint32_t{b} << 12 | uint32_t{c} << 6 | d;
      *o++ = static_cast<uint8_t>(v >> 16);
      *o++ = static_cast<uint8_t>(v >> 8);
      *o++ = static_cast<uint8_t>(v);
      si += 4;
    }

    // One group character by character: line breaks, padding, the end, or a bad byte.
    uint8_t q[4] = {0, 0, 0, 0};
    size_t j = 0;
    for (; j < 4; ++j) {
      skipLineBreaks();
      if (si == len) {
        if (j == 0) {
          out.resize(static_cast<size_t>(o - out.data()));
          return true;
        }
        return fail(len - j);
      }
      const char ch = in[si++];
      const uint8_t v = kDecode[static_cast<uint8_t>(ch)];
      if (v != kNotInAlphabet) {
        q[j] = v;
        continue;
      }
      if (ch != '=' || j < 2) return fail(si - 1);
      if (j == 2) {
        // "xx=" must be followed by a second "=".
        skipLineBreaks();
        if (si == len) return fail(len);
        if (in[si] != '=') return fail(si - 1);
        ++si;
      }
      skipLineBreaks();
      if (si < len) return fail(si);
      break;
    }

    const uint32_t v = uint32_t{q[0]} << 18 | uint32_t{q[1]} << 12 | uint32_t{q[2]} << 6 | q[3];
    *o++ = static_cast<uint8_t>(v >> 16);
    if (j >= 3) *o++ = static_cast<uint8_t>(v >> 8);
    if (j == 4) {
      *o++ = static_cast<uint8_t>(v);
      continue;
    }
    out.resize(static_cast<size_t>(o - out.data()));
    return true;
  }
}
