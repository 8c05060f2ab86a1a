// URL-safe base64 ("-" and "_" for 62 and 63) with "=" padding, the armour of an encrypted sample
// file's data line. The decoder skips carriage returns and line feeds and names the first bad byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Characters in the encoding of n bytes, padding included.
constexpr size_t B64UrlEncodedLen(size_t n) { return (n + 2) / 3 * 4; }

// The padded encoding of in.
std::string B64UrlEncode(std::span<const uint8_t> in);

// Decodes in into out (replacing what out held). On a bad input returns false with badOffset the
// 0-based offset in `in` of the first place that cannot be decoded; out is then unspecified.
// Carriage returns and line feeds are skipped anywhere but still count in the offset. The unused low
// bits of a final group are ignored.
bool B64UrlDecode(std::string_view in, std::vector<uint8_t>& out, size_t& badOffset);
