#include "data.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <iterator>
#include <cstring>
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

constexpr std::string_view kMagicLine = "zel-encrypt";
// Editors on Windows like to start a UTF-8 text with one; it would cost the first sample.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

struct ReaderState {
  SampleRead& out;
  bool logSkips;
  int64_t lineNum = -1;
  bool gotHeader = false;
};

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
    st.out.sequence.push_back(Clamp12(value));
  } else if (st.gotHeader) {
    ++st.out.skipped;
    if (st.logSkips) Log("Failed to parse line %d as number. Skipping... ('%s')\n", st.lineNum, line);
  } else {
    st.out.header = true;
  }
  st.gotHeader = true;
}

enum class Stop { NeedMore, TooLong, Magic };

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
#if defined(__SSE2__)
  const __m128i lf = _mm_set1_epi8('\n');
  for (int j = 0; j < 4; ++j) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * j));
    bits |= uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, lf)))} << (16 * j);
  }
#else
  for (int j = 0; j < 8; ++j) {
    // The high bit of every byte that is a line feed, of no other.
    const uint64_t x = Load8(p + 8 * j) ^ (kOnes * '\n');
    const uint64_t z = ~(((x & ~kHighBits) + ~kHighBits) | x) & kHighBits;
    bits |= (((z >> 7) * 0x0102040810204080ull) >> 56) << (8 * j);  // gathers the eight high bits
  }
#endif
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
    u = (u & 0xFF) * 100 + ((u >> 16) & 0xFF);
    sample = negative ? 0 : static_cast<uint16_t>(std::min<uint32_t>(u, 4095));
  } else {
    v = (v * 10) + (v >> 8);
    v = (((v & 0x000000FF000000FFull) * 0x000F424000000064ull) +
         (((v >> 16) & 0x000000FF000000FFull) * 0x0000271000000001ull)) >>
        32;
    sample = negative ? 0 : static_cast<uint16_t>(std::min<uint64_t>(v, 4095));
  }
  return true;
}

// Takes lines while they are numbers of up to 7 bytes with their carriage return, as nearly all are:
// the line feeds of 64 bytes are found at once and every line is converted without a branch per digit,
// so one line does not wait for the one before. Returns the start of the first line not taken. The 8
// bytes before p, from begin on, are read as well.
const char* TakeShortNumbers(ReaderState& st, const char* begin, const char* p, const char* end,
                             size_t lineLimit) {
  if constexpr (std::endian::native != std::endian::little) return p;
  if (lineLimit < 8 || p - begin < 8) return p;
  std::vector<uint16_t>& sequence = st.out.sequence;
  const size_t before = sequence.size();
  // Gathered here and appended in batches: a push per line would keep the sequence's end in memory
  // and make every line wait for the store of the one before.
  uint16_t batch[1024];
  size_t count = 0;
  while (end - p >= 64 + 8) {
    if (count > std::size(batch) - 64) {
      sequence.insert(sequence.end(), batch, batch + count);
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
  sequence.insert(sequence.end(), batch, batch + count);
  if (sequence.size() > before) {
    st.lineNum += static_cast<int64_t>(sequence.size() - before);
    st.gotHeader = true;
  }
  return p;
}

// Takes the complete lines of [pos, end), leaving pos at the first byte not taken: the start of an
// unfinished last line, of a line too long for lineLimit, or of the line after the magic line.
Stop TakeLines(ReaderState& st, const char*& pos, const char* end, size_t lineLimit, bool magicFirst) {
  const char* const begin = pos;
  const char* p = pos;
  std::vector<uint16_t>& sequence = st.out.sequence;
  while (p < end) {
    p = TakeShortNumbers(st, begin, p, end, lineLimit);
    if (p == end) break;
    // Up to 18 digits cannot leave the 64-bit range; anything else takes the general way below.
    const char* q = p;
    const bool negative = *q == '-';
    if (negative || *q == '+') ++q;
    const char* digits = q;
    uint64_t value = 0;
    while (q < end && IsDigit(*q)) value = value * 10 + static_cast<uint64_t>(*q++ - '0');
    const size_t count = static_cast<size_t>(q - digits);
    if (count - 1 < 18 && q < end) {
      const char* lf = *q == '\n' ? q : (*q == '\r' && q + 1 < end && q[1] == '\n') ? q + 1 : nullptr;
      if (lf != nullptr && static_cast<size_t>(lf - p) < lineLimit) {
        ++st.lineNum;
        sequence.push_back(negative ? 0 : value > 4095 ? 4095 : static_cast<uint16_t>(value));
        st.gotHeader = true;
        p = lf + 1;
        continue;
      }
    }
    const char* lf = static_cast<const char*>(std::memchr(q, '\n', static_cast<size_t>(end - q)));
    if (lf == nullptr) break;
    if (static_cast<size_t>(lf - p) >= lineLimit) {
      pos = p;
      return Stop::TooLong;
    }
    const std::string_view line = LineOf(p, lf);
    p = lf + 1;
    if (magicFirst && !st.gotHeader && line == kMagicLine) {
      pos = p;
      return Stop::Magic;
    }
    TakeLine(st, line);
  }
  pos = p;
  return Stop::NeedMore;
}

}  // namespace

uint16_t Clamp12(int64_t f) {
  if (f < 0) return 0;
  if (f > 4095) return 4095;
  return static_cast<uint16_t>(f);
}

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
  char* const buf = buffer.data();
  const size_t cap = buffer.size();
  size_t start = 0;  // [start, end) is read but not yet taken
  size_t end = 0;

  // Moves what is left to the front and reads behind it. False at the end of the input or on a failed
  // read; the caller makes sure there is room.
  auto fill = [&]() -> bool {
    if (start > 0) {
      std::memmove(buf, buf + start, end - start);
      end -= start;
      start = 0;
    }
    size_t n = 0;
    Error e = read(std::span<char>(buf + end, cap - end), n);
    if (e) {
      out.readError = std::move(e);
      return false;
    }
    end += n;
    return n > 0;
  };

  bool more = true;
  while (end < kByteOrderMark.size() && (more = fill())) {
  }
  if (std::string_view(buf, end).starts_with(kByteOrderMark)) start = kByteOrderMark.size();

  bool magic = false;
  for (;;) {
    const char* p = buf + start;
    const Stop stop = TakeLines(st, p, buf + end, cap, true);
    start = static_cast<size_t>(p - buf);
    if (stop == Stop::Magic) {
      magic = true;
      break;
    }
    bool tooLong = stop == Stop::TooLong;
    // What is left is one unfinished line: read until its line feed comes (looking only at the new
    // bytes, so a long line that arrives in small pieces is not scanned again for every piece).
    bool lineFeed = false;
    while (!tooLong && more && !lineFeed) {
      tooLong = start == 0 && end == cap;
      if (tooLong) break;
      const size_t known = end - start;
      more = fill();
      lineFeed = more && std::memchr(buf + known, '\n', end - known) != nullptr;
    }
    if (tooLong) {
      out.tooLong = true;
      out.lines = st.lineNum + 1;
      return out;
    }
    if (!lineFeed) break;
  }

  if (!magic) {
    if (!out.readError && start < end) {
      const std::string_view line = LineOf(buf + start, buf + end);
      if (!st.gotHeader && line == kMagicLine) {
        magic = true;
        start = end;
      } else {
        TakeLine(st, line);
      }
    }
    if (!magic) {
      out.lines = st.lineNum + 1;
      return out;
    }
  }

  // The encrypted file: only its data line is read, under the same bound.
  out.encrypted = true;
  size_t scanned = start;
  for (;;) {
    if (const void* found = std::memchr(buf + scanned, '\n', end - scanned)) {
      out.dataLine = LineOf(buf + start, static_cast<const char*>(found));
      return out;
    }
    if (!more) {
      if (!out.readError && start < end) out.dataLine = LineOf(buf + start, buf + end);
      return out;
    }
    if (start == 0 && end == cap) {
      out.tooLong = true;
      return out;
    }
    scanned = end - start;
    more = fill();
  }
}

std::vector<uint16_t> ReadInputText(std::string_view input) {
  SampleRead r = ParseSampleText(input, TEXT_LINE_K * 1024, true);
  if (r.tooLong) Fatal("Line %d is too long, should be less than %d KiB", r.lines, TEXT_LINE_K);
  return std::move(r.sequence);
}

std::vector<uint16_t> ReadInputFile(int fin) {
  // The one read buffer of the whole input, however long: a line must fit into it with its line feed.
  const size_t size = BUF_SIZE_K * 1024;
  const std::unique_ptr<char[]> extraBuf = std::make_unique_for_overwrite<char[]>(size);
  const ReadChunk read = [fin](std::span<char> buf, size_t& n) { return ReadSome(fin, buf, n); };
  SampleRead r = ReadSampleStream(read, std::span<char>(extraBuf.get(), size), true);
  if (r.encrypted) {
    if (r.dataLine) return ReadEncryptedData(*r.dataLine);
    if (r.tooLong) Fatal("Encrypted data is too long, should be less than %d KiB", BUF_SIZE_K);
    Fatal("Calling for decrypt, but has no data: %v", r.readError);
  }
  if (r.readError) Fatal("Failed to read input: %v", r.readError);
  if (r.tooLong) Fatal("Line %d is too long, should be less than %d KiB", r.lines, BUF_SIZE_K);
  return std::move(r.sequence);
}
