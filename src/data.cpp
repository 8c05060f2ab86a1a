#include "data.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string_view>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "console.h"
#include "crypt.h"
#include "log.h"

namespace {

// Editors on Windows like to start a UTF-8 text with one; it would cost the first sample.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

struct ReaderState {
  SampleRead& out;
  bool logSkips;
  int64_t lineNum = -1;
  bool gotHeader = false;
};

}  // namespace

uint16_t Clamp12(int64_t f) {
  if (f < 0) return 0;
  if (f > 4095) return 4095;
  return static_cast<uint16_t>(f);
}

namespace {

bool IsDigit(char c) { return static_cast<unsigned>(static_cast<unsigned char>(c)) - '0' < 10u; }

// One decimal integer, optional sign, ASCII digits and nothing else, within the signed 64-bit range.
bool ParseSample(std::string_view s, int64_t& value) {
  size_t digits = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  if (digits == s.size()) return false;
  for (size_t k = digits; k < s.size(); ++k)
    if (!IsDigit(s[k])) return false;
  // from_chars takes the minus sign but not the plus sign.
  const char* first = s.data() + (s[0] == '+' ? 1 : 0);
  const char* last = s.data() + s.size();
  auto [ptr, ec] = std::from_chars(first, last, value);
  return ec == std::errc() && ptr == last;
}

// A line without its line feed, less the one carriage return that ended it.
std::string_view LineOf(const char* begin, const char* end) {
  if (end > begin && end[-1] == '\r') --end;
  return {begin, static_cast<size_t>(end - begin)};
}

void TakeLine(ReaderState& st, std::string_view line) {
  ++st.lineNum;
  int64_t value = 0;
  if (ParseSample(line, value)) {
    const uint16_t sample = Clamp12(value);
    AppendSamples(st.out.sequence, {&sample, 1});
  } else if (st.gotHeader) {
    ++st.out.skipped;
    if (st.logSkips) {
      Log("Failed to parse line %d as number. Skipping... ('%s')\n", st.lineNum, EscapeLineForLog(line));
    }
  } else {
    st.out.header = true;
  }
  st.gotHeader = true;
}

enum class Stop { NeedMore, TooLong, Magic, NoMemory };

#if defined(__SSE2__)
// The batch scan: nearly every line of a sample text is a number of up to 7 bytes with its carriage
// return, and these are taken 64 bytes at a time. It needs SSE2 (every x86-64 machine has it) and a
// little-endian word order, which x86 has; elsewhere every line takes the general way of TakeLine.

static_assert(std::endian::native == std::endian::little);

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighBits = 0x8080808080808080ull;

uint64_t Load8(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Bit i set where p[i] is a line feed, for i from 0 to 63.
uint64_t LineFeedBits(const char* p) {
  uint64_t bits = 0;
  const __m128i lf = _mm_set1_epi8('\n');
  for (int j = 0; j < 4; ++j) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * j));
    bits |= uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, lf)))} << (16 * j);
  }
  return bits;
}

// The top c bytes of a word set, for c from 0 to 8.
constexpr std::array<uint64_t, 9> kTopBytes = [] {
  std::array<uint64_t, 9> t{};
  for (int c = 1; c <= 8; ++c) t[static_cast<size_t>(c)] = ~uint64_t{0} << (8 * (8 - c));
  return t;
}();

// The sample of the line [s, lf) of up to 7 bytes, when it is a number; the 8 bytes before lf can be read.
bool ShortSample(const char* s, const char* lf, uint16_t& sample) {
  if (lf == s) return false;
  // The line's last bytes with its last digit in the highest byte, its carriage return shifted out.
  uint64_t x = Load8(lf - 8);
  const bool cr = (x >> 56) == '\r';
  if (cr) x <<= 8;
  const bool negative = s[0] == '-';
  const int count = static_cast<int>(lf - s) - (cr ? 1 : 0) - ((negative || s[0] == '+') ? 1 : 0);
  if (count < 1) return false;
  const uint64_t digits = kTopBytes[static_cast<size_t>(count)];
  // Digits become 0..9; the high bit marks every byte that is not one.
  const uint64_t t = x ^ (kOnes * '0');
  if (((((t & ~kHighBits) + kOnes * (0x80 - 10)) | t) & digits & kHighBits) != 0) return false;
  uint64_t v = t & digits;
  if (count <= 4) {
    // Summed in pairs: two digits per byte, then four.
    uint32_t u = static_cast<uint32_t>(v >> 32);
    u = u * 10 + (u >> 8);
    v = (u & 0xFF) * 100 + ((u >> 16) & 0xFF);
  } else {
    v = (v * 10) + (v >> 8);
    v = (((v & 0x000000FF000000FFull) * 0x000F424000000064ull) +
         (((v >> 16) & 0x000000FF000000FFull) * 0x0000271000000001ull)) >>
        32;
  }
  // At most 7 digits: the value is far inside the 64-bit range either way.
  const int64_t value = static_cast<int64_t>(v);
  sample = Clamp12(negative ? -value : value);
  return true;
}

// Takes lines while they are numbers of up to 7 bytes with their carriage return, as nearly all are:
// the line feeds of 64 bytes are found at once and every line is converted without a branch per digit,
// so one line does not wait for the one before. Returns the start of the first line not taken. The 8
// bytes before p, from begin on, are read as well.
const char* TakeShortNumbers(ReaderState& st, const char* begin, const char* p, const char* end,
                             size_t lineLimit) {
  if (lineLimit < 8 || p - begin < 8) return p;
  SampleBlocks& sequence = st.out.sequence;
  const size_t before = sequence.size();
  // Gathered here and appended in batches: a push per line would keep the sequence's end in memory
  // and make every line wait for the store of the one before.
  uint16_t batch[1024];
  size_t count = 0;
  while (end - p >= 64 + 8) {
    if (count > std::size(batch) - 64) {
      if (!AppendSamples(sequence, {batch, count})) break;
      count = 0;
    }
    uint64_t bits = LineFeedBits(p);
    const char* lineStart = p;
    bool stopped = false;
    while (bits != 0) {
      const char* lf = p + std::countr_zero(bits);
      bits &= bits - 1;
      if (lf - lineStart > 7 || !ShortSample(lineStart, lf, batch[count])) {
        stopped = true;
        break;
      }
      ++count;
      lineStart = lf + 1;
    }
    if (stopped || lineStart == p) {
      p = lineStart;
      break;
    }
    p = lineStart;
  }
  AppendSamples(sequence, {batch, count});
  if (sequence.size() > before) {
    st.lineNum += static_cast<int64_t>(sequence.size() - before);
    st.gotHeader = true;
  }
  return p;
}
#else
const char* TakeShortNumbers(ReaderState&, const char*, const char* p, const char*, size_t) { return p; }
#endif

// Takes the complete lines of [pos, end), leaving pos at the first byte not taken: the start of an
// unfinished last line, of a line too long for lineLimit, or of the line after the magic line.
Stop TakeLines(ReaderState& st, const char*& pos, const char* end, size_t lineLimit, bool magicFirst) {
  const char* const begin = pos;
  const char* p = pos;
  while (p < end) {
    p = TakeShortNumbers(st, begin, p, end, lineLimit);
    if (st.out.sequence.outOfMemory) break;
    const char* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    if (lf == nullptr) break;
    if (static_cast<size_t>(lf - p) >= lineLimit) {
      pos = p;
      return Stop::TooLong;
    }
    const std::string_view line = LineOf(p, lf);
    p = lf + 1;
    if (magicFirst && !st.gotHeader && (st.out.format = EncryptedFileFormat(line)) != 0) {
      pos = p;
      return Stop::Magic;
    }
    TakeLine(st, line);
    if (st.out.sequence.outOfMemory) break;
  }
  pos = p;
  return st.out.sequence.outOfMemory ? Stop::NoMemory : Stop::NeedMore;
}

// The stream's one buffer: [start, end) is read but not yet taken.
struct StreamBuffer {
  const ReadChunk& read;
  char* buf;
  size_t cap;
  size_t start = 0;
  size_t end = 0;
  bool more = true;  // the input has not ended (or failed) yet
  Error readError{};
};

bool Full(const StreamBuffer& in) { return in.start == 0 && in.end == in.cap; }

// Moves what is left to the front and reads behind it. False at the end of the input or on a failed
// read; the caller makes sure there is room.
bool Fill(StreamBuffer& in) {
  if (in.start > 0) {
    std::memmove(in.buf, in.buf + in.start, in.end - in.start);
    in.end -= in.start;
    in.start = 0;
  }
  size_t n = 0;
  if (Error e = in.read(std::span<char>(in.buf + in.end, in.cap - in.end), n)) {
    in.readError = std::move(e);
    in.more = false;
    return false;
  }
  in.end += n;
  in.more = n > 0;
  return in.more;
}

void SkipByteOrderMark(StreamBuffer& in) {
  while (in.end < kByteOrderMark.size() && Fill(in)) {
  }
  if (std::string_view(in.buf, in.end).starts_with(kByteOrderMark)) in.start = kByteOrderMark.size();
}

// The text phase: the lines of a sample text until the input ends or fails, a line is too long, or the
// first line turns out to be an encrypted file's magic line. True in the last case, with in.start at the
// line after it.
bool TakeTextLines(StreamBuffer& in, ReaderState& st) {
  for (;;) {
    const char* p = in.buf + in.start;
    const Stop stop = TakeLines(st, p, in.buf + in.end, in.cap, true);
    in.start = static_cast<size_t>(p - in.buf);
    if (stop == Stop::Magic) return true;
    if (stop == Stop::NoMemory) return false;  // nothing more is read: the run ends
    if (stop == Stop::TooLong) {
      st.out.tooLong = true;
      return false;
    }
    // What is left is one unfinished line: read until its line feed comes (looking only at the new
    // bytes, so a long line that arrives in small pieces is not scanned again for every piece).
    bool lineFeed = false;
    while (in.more && !lineFeed) {
      if (Full(in)) {
        st.out.tooLong = true;
        return false;
      }
      const size_t known = in.end - in.start;
      lineFeed = Fill(in) && std::memchr(in.buf + known, '\n', in.end - known) != nullptr;
    }
    if (!lineFeed) break;
  }
  // A last line without line feed; after a failed read it may be cut, and it is dropped.
  if (in.readError || in.start == in.end) return false;
  const std::string_view line = LineOf(in.buf + in.start, in.buf + in.end);
  in.start = in.end;
  if (!st.gotHeader && (st.out.format = EncryptedFileFormat(line)) != 0) return true;
  TakeLine(st, line);
  return false;
}

// The data-line phase: the one line after the magic line, under the same bound. Nothing after it is
// read.
void TakeDataLine(StreamBuffer& in, SampleRead& out) {
  size_t scanned = in.start;
  for (;;) {
    if (const void* found = std::memchr(in.buf + scanned, '\n', in.end - scanned)) {
      out.dataLine = LineOf(in.buf + in.start, static_cast<const char*>(found));
      return;
    }
    if (!in.more) {
      if (!in.readError && in.start < in.end) out.dataLine = LineOf(in.buf + in.start, in.buf + in.end);
      return;
    }
    if (Full(in)) {
      out.tooLong = true;
      return;
    }
    scanned = in.end - in.start;
    Fill(in);
  }
}

// The samples of an encrypted file's data line: decrypted under ZEL_IO_KEY, then read as any sample
// text held in memory. The decrypted text is wiped once it has served.
SampleBlocks ReadEncryptedText(int format, std::string_view dataLine) {
  std::string plain;
  if (Error err = DecryptDataLine(dataLine, std::getenv(KEY_SETTING), plain, format)) Fatal("%v", err);
  SampleBlocks sequence = ReadInputText(plain);
  WipeText(plain);
  return sequence;
}

// The length of the well-formed UTF-8 sequence (RFC 3629) at the start of s, or 0 when there is none:
// overlong forms, surrogates, values above U+10FFFF and cut-off sequences are not well-formed.
size_t Utf8SequenceLength(std::string_view s) {
  const auto byte = [s](size_t i) { return static_cast<uint8_t>(s[i]); };
  const uint8_t lead = byte(0);
  size_t n = 0;
  uint8_t lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3;
    if (lead == 0xE0) lo = 0xA0;  // overlong
    if (lead == 0xED) hi = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4;
    if (lead == 0xF0) lo = 0x90;  // overlong
    if (lead == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  if (s.size() < n || byte(1) < lo || byte(1) > hi) return 0;
  for (size_t i = 2; i < n; ++i)
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  return n;
}

}  // namespace

namespace {

// How many bytes from i on are shown as one piece, and whether they are shown escaped (\xNN each):
// a control byte, DEL, a byte of no well-formed UTF-8 sequence, or the C1 controls U+0080..U+009F.
struct Piece {
  size_t length;
  bool escaped;
};

Piece PieceAt(std::string_view line, size_t i) {
  const auto b = static_cast<uint8_t>(line[i]);
  if (b < 0x80) return {1, b < 0x20 || b == 0x7F};
  const size_t n = Utf8SequenceLength(line.substr(i));
  if (n == 0) return {1, true};
  // C2 80..C2 9F; C2 9B alone starts a terminal command.
  return {n, b == 0xC2 && static_cast<uint8_t>(line[i + 1]) < 0xA0};
}

// every backslash doubled (lines of a sample file), or only those that would read as the start of an
// escape (words of the command line, where Windows paths are full of them).
std::string Escaped(std::string_view line, bool everyBackslash) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(line.size());
  for (size_t i = 0; i < line.size();) {
    const Piece p = PieceAt(line, i);
    if (p.escaped) {
      for (size_t k = 0; k < p.length; ++k) {
        const auto b = static_cast<uint8_t>(line[i + k]);
        const char code[4] = {'\\', 'x', kHex[b >> 4], kHex[b & 15]};
        out.append(code, 4);
      }
    } else if (line[i] == '\\') {
      const bool next = i + 1 < line.size();
      const bool startsEscape = next && (line[i + 1] == 'x' || line[i + 1] == '\\' || PieceAt(line, i + 1).escaped);
      out += everyBackslash || startsEscape ? "\\\\" : "\\";
    } else {
      out.append(line.substr(i, p.length));
    }
    i += p.length;
  }
  return out;
}

}  // namespace

std::string EscapeLineForLog(std::string_view line) { return Escaped(line, true); }

std::string EscapeWordForLog(std::string_view word) { return Escaped(word, false); }

SampleRead ParseSampleText(std::string_view input, size_t lineLimit, bool logSkips) {
  SampleRead out;
  ReaderState st{out, logSkips};
  if (input.starts_with(kByteOrderMark)) input.remove_prefix(kByteOrderMark.size());
  const char* p = input.data();
  const char* end = p + input.size();
  if (TakeLines(st, p, end, lineLimit, false) == Stop::TooLong) {
    out.tooLong = true;
  } else if (p < end) {
    if (static_cast<size_t>(end - p) >= lineLimit)
      out.tooLong = true;
    else
      TakeLine(st, LineOf(p, end));
  }
  out.lines = st.lineNum + 1;
  return out;
}

SampleRead ReadSampleStream(const ReadChunk& read, std::span<char> buffer, bool logSkips) {
  SampleRead out;
  ReaderState st{out, logSkips};
  StreamBuffer in{.read = read, .buf = buffer.data(), .cap = buffer.size()};
  SkipByteOrderMark(in);
  const bool encrypted = TakeTextLines(in, st);
  out.lines = st.lineNum + 1;
  if (encrypted) TakeDataLine(in, out);
  out.readError = std::move(in.readError);
  return out;
}

SampleBlocks ReadInputText(std::string_view input) {
  SampleRead r = ParseSampleText(input, TEXT_LINE_K * 1024, true);
  if (r.tooLong) Fatal("Line %d is too long, should be less than %d KiB", r.lines, TEXT_LINE_K);
  return std::move(r.sequence);
}

SampleBlocks ReadInputFile(int fin) {
  // The one read buffer of the whole input, however long: a line must fit into it with its line feed.
  const size_t size = BUF_SIZE_K * 1024;
  const std::unique_ptr<char[]> extraBuf(new char[size]);
  const ReadChunk read = [fin](std::span<char> buf, size_t& n) { return ReadSome(fin, buf, n); };
  SampleRead r = ReadSampleStream(read, std::span<char>(extraBuf.get(), size), true);
  if (r.sequence.outOfMemory) return std::move(r.sequence);
  if (r.format != 0) {
    if (r.dataLine) return ReadEncryptedText(r.format, *r.dataLine);
    if (r.tooLong) Fatal("Encrypted data is too long, should be less than %d KiB", BUF_SIZE_K);
    Fatal("Calling for decrypt, but has no data: %v", r.readError);
  }
  if (r.readError) Fatal("Failed to read input: %v", r.readError);
  if (r.tooLong) Fatal("Line %d is too long, should be less than %d KiB", r.lines, BUF_SIZE_K);
  return std::move(r.sequence);
}
