// The sample text reader over arbitrary bytes, held against a plain line-by-line reading: the text in
// memory and the stream through a small buffer in pieces of every size, with and without a failed read
// in place of the end of the input. And the skip message's escaping of the same bytes: nothing that
// drives a terminal gets through, and the line can be told back exactly.
//
// Input: byte 0 chooses the piece size (bits 0-2) and whether the input ends in a failed read (bit 3),
// byte 1 the buffer size (16 + 4 * byte); the rest is the text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

constexpr std::string_view kBom = "\xEF\xBB\xBF";

struct Line {
  std::string_view raw;  // without the line feed, with a carriage return before it
  bool ended;            // a line feed ended it
  std::string_view Text() const {
    return !raw.empty() && raw.back() == '\r' ? raw.substr(0, raw.size() - 1) : raw;
  }
};

std::vector<Line> SplitLines(std::string_view text) {
  if (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  std::vector<Line> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t lf = text.find('\n', pos);
    if (lf == std::string_view::npos) {
      lines.push_back({text.substr(pos), false});
      break;
    }
    lines.push_back({text.substr(pos, lf - pos), true});
    pos = lf + 1;
  }
  return lines;
}

// The number a line holds, read digit by digit with every step checked for overflow.
std::optional<int64_t> Number(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(v, uint64_t{10}, &v) || __builtin_add_overflow(v, uint64_t(c - '0'), &v))
      return std::nullopt;
  }
  constexpr uint64_t kMinMagnitude = uint64_t{1} << 63;
  if (v > (negative ? kMinMagnitude : kMinMagnitude - 1)) return std::nullopt;
  if (!negative) return static_cast<int64_t>(v);
  return v == kMinMagnitude ? INT64_MIN : -static_cast<int64_t>(v);
}

// The format of an encrypted file's magic line, 0 for any other line.
int MagicFormat(std::string_view line) {
  if (line == "zel-encrypt") return 1;
  if (line == "zel-encrypt-2") return 2;
  return 0;
}

// The code point of the UTF-8 sequence at the start of s and its length, decoded bit by bit; false when
// the sequence is not well-formed (RFC 3629).
bool DecodeUtf8(std::string_view s, uint32_t& cp, size_t& n) {
  const auto lead = static_cast<uint8_t>(s[0]);
  if (lead < 0x80) {
    cp = lead;
    n = 1;
    return true;
  }
  if (lead < 0xC0 || lead > 0xF7) return false;
  n = lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  if (s.size() < n) return false;
  cp = lead & (0x7F >> n);
  for (size_t i = 1; i < n; ++i) {
    const auto b = static_cast<uint8_t>(s[i]);
    if ((b & 0xC0) != 0x80) return false;
    cp = cp << 6 | (b & 0x3F);
  }
  static constexpr uint32_t kLeast[5] = {0, 0, 0x80, 0x800, 0x10000};
  return cp >= kLeast[n] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
}

// A code point that a terminal takes as a command: C0 controls, DEL and the C1 controls.
bool IsControl(uint32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

void CheckEscaped(std::string_view line) {
  const std::string shown = EscapeLineForLog(line);
  // Well-formed UTF-8 without any control.
  bool clean = true;
  for (size_t i = 0, n = 0; i < line.size(); i += n) {
    uint32_t cp = 0;
    if (!DecodeUtf8(line.substr(i), cp, n) || IsControl(cp) || cp == '\\') {
      clean = false;
      break;
    }
  }
  for (size_t i = 0, n = 0; i < shown.size(); i += n) {
    uint32_t cp = 0;
    Check(DecodeUtf8(std::string_view(shown).substr(i), cp, n) && !IsControl(cp));
  }
  // A line with nothing to hide is shown as it is.
  if (clean) Check(shown == line);
  // And \\ and \xNN read back to the line's bytes.
  std::string back;
  for (size_t i = 0; i < shown.size(); ++i) {
    if (shown[i] != '\\') {
      back += shown[i];
      continue;
    }
    Check(i + 1 < shown.size());
    if (shown[i + 1] == '\\') {
      back += '\\';
      ++i;
      continue;
    }
    Check(shown[i + 1] == 'x' && i + 3 < shown.size());
    const auto hex = [&](char c) {
      Check((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
      return c <= '9' ? c - '0' : c - 'a' + 10;
    };
    back += static_cast<char>(hex(shown[i + 2]) << 4 | hex(shown[i + 3]));
    i += 3;
  }
  Check(back == line);
}

SampleRead Expected(std::string_view text, size_t limit) {
  SampleRead r;
  for (const Line& line : SplitLines(text)) {
    if (line.raw.size() >= limit) {
      r.tooLong = true;
      break;
    }
    if (std::optional<int64_t> v = Number(line.Text())) {
      const auto sample = static_cast<uint16_t>(std::clamp<int64_t>(*v, 0, 4095));
      AppendSamples(r.sequence, {&sample, 1});
    } else if (r.lines == 0) {
      r.header = true;
    } else {
      ++r.skipped;
    }
    ++r.lines;
  }
  return r;
}

void Same(const SampleRead& got, const SampleRead& want) {
  Check(got.sequence == want.sequence);
  Check(got.lines == want.lines);
  Check(got.skipped == want.skipped);
  Check(got.header == want.header);
  Check(got.tooLong == want.tooLong);
}

ReadChunk Pieces(std::string_view input, size_t step, bool fail) {
  return [input, step, fail, pos = size_t{0}](std::span<char> buf, size_t& n) mutable {
    Check(!buf.empty());
    n = std::min({step, buf.size(), input.size() - pos});
    if (n == 0 && fail) return Error("read failed");
    std::copy_n(input.data() + pos, n, buf.data());
    pos += n;
    return Error();
  };
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static constexpr size_t kSteps[8] = {1, 2, 3, 7, 16, 64, 509, 1u << 20};
  const size_t step = kSteps[data[0] & 7];
  const bool fail = (data[0] & 8) != 0;
  const size_t bufSize = 16 + 4 * size_t{data[1]};
  const std::string_view text(reinterpret_cast<const char*>(data) + 2, size - 2);

  for (const Line& line : SplitLines(text)) CheckEscaped(line.raw);

  // In memory, under the real bound and under the small one.
  const SampleRead whole = ParseSampleText(text, TEXT_LINE_K * 1024, false);
  const SampleRead want = Expected(text, TEXT_LINE_K * 1024);
  Same(whole, want);
  for (size_t i = 0; i < whole.sequence.size(); ++i) Check(whole.sequence[i] <= 4095);
  if (!whole.tooLong) {
    Check(static_cast<int64_t>(whole.sequence.size()) + whole.skipped + (whole.header ? 1 : 0) == whole.lines);
    Check(static_cast<size_t>(whole.lines) == SplitLines(text).size());
  }
  const SampleRead small = ParseSampleText(text, bufSize, false);
  const SampleRead wantSmall = Expected(text, bufSize);
  Same(small, wantSmall);

  // Through the buffer.
  std::vector<char> buffer(bufSize);
  const SampleRead got = ReadSampleStream(Pieces(text, step, fail), buffer, false);
  for (size_t i = 0; i < got.sequence.size(); ++i) Check(got.sequence[i] <= 4095);
  const std::vector<Line> lines = SplitLines(text);
  const int format = lines.empty() ? 0 : MagicFormat(lines[0].Text());
  if (format != 0 && (lines[0].ended || !fail)) {
    Check(got.format == format);
    Check(got.sequence.empty());
    if (lines.size() < 2) {
      Check(!got.dataLine && !got.tooLong && static_cast<bool>(got.readError) == fail);
    } else if (lines[1].raw.size() >= bufSize) {
      Check(!got.dataLine && got.tooLong);
    } else if (lines[1].ended || !fail) {
      Check(got.dataLine && *got.dataLine == lines[1].Text() && !got.readError);
    } else {
      Check(!got.dataLine && got.readError);
    }
    return 0;
  }
  Check(got.format == 0);
  if (!fail || wantSmall.tooLong) {
    Same(got, wantSmall);
    Check(!got.readError);
  } else {
    // Only the lines that a line feed ended were complete before the failure.
    const size_t lastLf = text.rfind('\n');
    const std::string_view head = text.substr(0, lastLf == std::string_view::npos ? 0 : lastLf + 1);
    Same(got, Expected(head, bufSize));
    Check(static_cast<bool>(got.readError));
  }
  return 0;
}
