// The receiver's byte handling over arbitrary device streams, cut into reads of arbitrary sizes, and the
// report's decoding of what it stored.
//
// Each stream is handled twice, in the pieces the input chooses and in one read, up to the read that
// ends the reception; the rest is not fed. After every read the state is held against a count of the
// marks, the end bytes and the measurement bytes seen so far, and both ways must end in the same state.
// A consumer task takes the pushed block numbers, as the feeder would, so the feed queue never blocks.
// The log goes to /dev/null while the receiver runs.
//
// Input: byte 0 chooses the buffer (bits 0-1: 1 to 4 blocks), the way the stream is spelled (bit 2)
// and, with byte 1, the sizes of the pieces. The rest is the stream: byte for byte, or with bit 2 as
// pairs (count, byte) giving (count & 127) + 1 copies of byte, times 64 when count's bit 7 is set, so a
// short input reaches whole blocks of 4000 bytes. The stream is cut at 32 KiB: two passes over 4 blocks
// and their marks fit, and every mark with a loss costs a log line.
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "base64.h"
#include "main.h"
#include "measurement_support.h"
#include "process.h"

#if defined(__SANITIZE_ADDRESS__)
#define ZEL_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZEL_SANITIZED 1
#endif
#endif
#ifdef ZEL_SANITIZED
#include <sanitizer/common_interface_defs.h>
#endif

// The checking code here would drown the receiver's own coverage, and cost most of the time.
#if defined(__clang__)
#define ZEL_UNTRACED __attribute__((no_sanitize("coverage")))
#else
#define ZEL_UNTRACED
#endif

namespace {

constexpr size_t kMaxStream = size_t{1} << 15;
constexpr int64_t kFirstAsked = BUFFER_COUNT;  // the first mark asks for the block after the preload

int keptStderr = -1;
int devNull = -1;

// The log on /dev/null while the stream is fed; back on the real standard error for every finding.
void QuietLog(bool quiet) { MoveDescriptor(quiet ? devNull : keptStderr, 2); }

ZEL_UNTRACED void Check(bool ok, const char* what) {
  if (ok) return;
  QuietLog(false);
  std::fprintf(stderr, "receiver_fuzz: %s\n", what);
  __builtin_trap();
}

// The consumer's side: every pushed number is recorded until the STOP_FEEDER that ends a pass. Never
// destroyed, since the consumer still waits on the queue when the process ends.
struct Consumed {
  FeedQueue feed;
  std::mutex lock;
  std::condition_variable changed;
  std::vector<int64_t> recorded;
  bool passDone = false;
};
Consumed& consumed = *new Consumed;

void Consumer() {
  for (;;) {
    const int64_t x = consumed.feed.Pop();
    std::lock_guard<std::mutex> hold(consumed.lock);
    if (x == STOP_FEEDER) {
      consumed.passDone = true;
      consumed.changed.notify_all();
    } else {
      consumed.recorded.push_back(x);
    }
  }
}

void Setup() {
  static bool done = false;
  if (done) return;
  done = true;
  keptStderr = DuplicateDescriptor(2);
  devNull = OpenNullDevice();
  if (keptStderr < 0 || devNull < 0) __builtin_trap();
#ifdef ZEL_SANITIZED
  // Sanitizer reports from inside the receiver still reach the real standard error.
  __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(keptStderr)));
#endif
  std::thread(Consumer).detach();
}

// What the stream should have done so far, counted from its bytes alone.
struct Expected {
  explicit Expected(size_t size) : data(size, 0), written(size, 0) {}
  std::vector<uint8_t> data;
  std::vector<uint8_t> written;
  int64_t marks = 0;
  int64_t sinceMark = 0;  // measurement bytes stored since the last mark
  int64_t lost = 0;
  bool endSeen = false;
  bool ended = false;
  int64_t Next() const { return RECV_BLOCK * marks + sinceMark; }

  // Takes the bytes of one read up to the one that ends the reception; true when one did.
  ZEL_UNTRACED bool Take(std::span<const uint8_t> bytes, bool& sawEnd) {
    sawEnd = false;
    const int64_t size = static_cast<int64_t>(data.size());
    for (size_t k = 0; k < bytes.size(); ++k) {
      const uint8_t b = bytes[k];
      if (b == '@') {
        lost += RECV_BLOCK - sinceMark;
        ++marks;
        sinceMark = 0;
      } else if (b == ')') {
        endSeen = sawEnd = true;
      } else if (Next() >= size) {
        return ended = true;
      } else {
        data[static_cast<size_t>(Next())] = b;
        written[static_cast<size_t>(Next())] = 1;
        ++sinceMark;
        if (Next() >= size) {
          // Full inside a block: no mark will tell of its surplus, so the receiver counts it here.
          if (sinceMark != RECV_BLOCK) lost += RECV_BLOCK - sinceMark;
          return ended = true;
        }
      }
    }
    return false;
  }
};

struct Outcome {
  Reception r;
  std::vector<int64_t> pushed;
  std::vector<uint8_t> written;  // 1 where the receiver stored a byte
  bool ended = false;
};

// The state after a read that did not end the reception.
ZEL_UNTRACED void CheckBetweenReads(const Reception& r, const Expected& e) {
  Check(r.readChunk == e.marks, "marks handled");
  Check(r.interMark == e.sinceMark, "bytes since the last mark");
  Check(r.outputIdx == RECV_BLOCK * r.readChunk + r.interMark, "outputIdx off its block");
  Check(r.lostSum == e.lost, "loss total");
  Check(r.currentChunk == kFirstAsked - 1 + e.marks, "last block asked for");
  Check(r.trnEnded == e.endSeen, "end byte");
  const int64_t rows = static_cast<int64_t>(e.data.size() / RECORD_BYTES);
  Check(r.finalRows == std::min(rows, e.marks * static_cast<int64_t>(BLOCK_SIZE)), "rows final after the marks");
}

// The state after the read that ended the reception. A buffer that fills inside a block, before its
// mark, counts that block's shortfall in the loss total as its mark would have; nothing else moves.
ZEL_UNTRACED void CheckAtTheEnd(const Reception& r, const Expected& e) {
  Check(r.readChunk == e.marks, "marks handled at the end");
  Check(r.outputIdx == e.Next(), "outputIdx at the end");
  Check(r.lostSum == e.lost, "loss total at the end");
  Check(r.currentChunk == kFirstAsked - 1 + e.marks, "last block asked for at the end");
  Check(r.trnEnded == e.endSeen, "end byte at the end");
  Check(r.finalRows == static_cast<int64_t>(e.data.size() / RECORD_BYTES), "every row final at the end");
}

// Feeds the stream in pieces of the sizes `next` gives, checking every read against the count.
template <typename Sizes>
ZEL_UNTRACED Outcome Feed(std::span<const uint8_t> stream, size_t samples, Sizes next) {
  Outcome out;
  Expected e(4 * samples);
  {
    std::lock_guard<std::mutex> hold(consumed.lock);
    consumed.recorded.clear();
    consumed.passDone = false;
  }
  StartReception(out.r, samples, consumed.feed);
  QuietLog(true);
  // The records of the rows published as final, as they stood when published: the table's writer
  // may have written them already, so nothing may change them later.
  std::vector<uint8_t> published;
  for (size_t pos = 0; pos < stream.size() && !out.ended;) {
    const size_t n = std::min(next(), stream.size() - pos);
    const std::span<const uint8_t> piece = stream.subspan(pos, n);
    const HandleResult res = HandleBytes(out.r, piece);
    bool sawEnd = false;
    out.ended = e.Take(piece, sawEnd);
    Check(res.bufferFull == out.ended, "where the reception ends");
    Check(res.sawEnd == sawEnd, "end byte of the read");
    if (out.ended) {
      CheckAtTheEnd(out.r, e);
    } else {
      CheckBetweenReads(out.r, e);
    }
    const size_t finalBytes = RECORD_BYTES * static_cast<size_t>(out.r.finalRows);
    Check(finalBytes >= published.size(), "final rows went back");
    const std::vector<uint8_t> stored = StoredBytes(out.r.outputData);
    published.insert(published.end(), stored.begin() + static_cast<ptrdiff_t>(published.size()),
                     stored.begin() + static_cast<ptrdiff_t>(finalBytes));
    pos += n;
  }
  QuietLog(false);
  const std::vector<uint8_t> stored = StoredBytes(out.r.outputData);
  Check(std::equal(published.begin(), published.end(), stored.begin()), "a final row changed");

  // Nothing stored outside the places the count gives, nothing outside the buffer.
  Check(stored.size() == 4 * samples, "buffer size");
  Check(stored == e.data, "stored bytes");

  consumed.feed.Push(STOP_FEEDER);
  {
    std::unique_lock<std::mutex> hold(consumed.lock);
    consumed.changed.wait(hold, [] { return consumed.passDone; });
    out.pushed = consumed.recorded;
  }
  Check(static_cast<int64_t>(out.pushed.size()) == e.marks, "one number per mark");
  for (size_t k = 0; k < out.pushed.size(); ++k) {
    Check(out.pushed[k] == kFirstAsked + static_cast<int64_t>(k), "pushed numbers consecutive");
  }

  out.written = std::move(e.written);
  return out;
}

// The report's decoding: -1 exactly where a byte was never written or is outside the alphabet.
ZEL_UNTRACED void CheckPairs(const Outcome& out) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::vector<uint8_t> data = StoredBytes(out.r.outputData);
  auto digit = [&](size_t k) -> int32_t {
    if (!out.written[k] || data[k] == 0) return -1;
    const void* at = std::memchr(kAlphabet, data[k], 64);
    return at ? static_cast<int32_t>(static_cast<const char*>(at) - kAlphabet) : -1;
  };
  auto value = [&](size_t k) -> int32_t {
    const int32_t hi = digit(k), lo = digit(k + 1);
    return hi < 0 || lo < 0 ? -1 : hi * 64 + lo;
  };
  const std::vector<DecodedPair> pairs = DecodeBase64PairBuffer(data);
  Check(pairs.size() == data.size() / 4, "one pair per sample");
  for (size_t i = 0; i < pairs.size(); ++i) {
    Check(pairs[i].first == value(4 * i), "first value of a pair");
    Check(pairs[i].second == value(4 * i + 2), "second value of a pair");
  }
}

ZEL_UNTRACED std::vector<uint8_t> Stream(std::span<const uint8_t> body, bool runs) {
  if (!runs) return {body.begin(), body.begin() + static_cast<ptrdiff_t>(std::min(body.size(), kMaxStream))};
  std::vector<uint8_t> s;
  for (size_t k = 0; k + 1 < body.size() && s.size() < kMaxStream; k += 2) {
    const size_t count = ((body[k] & 127u) + 1u) * ((body[k] & 128u) ? 64u : 1u);
    s.insert(s.end(), std::min(count, kMaxStream - s.size()), body[k + 1]);
  }
  return s;
}

}  // namespace

extern "C" ZEL_UNTRACED int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  Setup();
  const size_t samples = BLOCK_SIZE * (1 + (data[0] & 3u));
  const std::vector<uint8_t> stream = Stream(std::span<const uint8_t>(data + 2, size - 2), (data[0] & 4u) != 0);

  // Piece sizes from a small generator seeded by the header: single bytes, odd sizes, whole reads.
  static constexpr size_t kSizes[8] = {1, 2, 3, 7, 64, 509, 4001, RECV_BUFFER};
  uint32_t seed = (uint32_t{data[0]} >> 3) | (uint32_t{data[1]} << 5) | 1u;
  auto pieces = [&seed] {
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    return kSizes[seed & 7];
  };
  const Outcome cut = Feed(stream, samples, pieces);
  const Outcome whole = Feed(stream, samples, [] { return kMaxStream; });
  CheckPairs(cut);

  Check(cut.ended == whole.ended, "same end in other pieces");
  Check(cut.pushed == whole.pushed, "same numbers in other pieces");
  const Reception& a = cut.r;
  const Reception& b = whole.r;
  Check(StoredBytes(a.outputData) == StoredBytes(b.outputData) && a.outputIdx == b.outputIdx && a.readChunk == b.readChunk &&
            a.currentChunk == b.currentChunk && a.trnEnded == b.trnEnded && a.interMark == b.interMark &&
            a.lostBytes == b.lostBytes && a.lostSum == b.lostSum,
        "same state in other pieces");
  return 0;
}
