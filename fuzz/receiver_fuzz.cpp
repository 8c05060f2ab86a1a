// The receiver's byte handling over arbitrary device streams, held against a plain model of what a
// receiver must do with them, and the report's decoding of what it stored.
//
// Each stream is handled twice: in the pieces the input chooses, and in one read. Both are fed up to
// the read that ends the reception; the rest is not fed. After every read of the cut pass the state is
// held against the model, at the end the stored bytes and the decoded pairs, and both passes must end
// in the same state: what the table shows may not depend on how the line cut the bytes into reads. No
// row published as final may change afterwards. The log goes to /dev/null while the receiver runs.
//
// Input: byte 0 chooses the buffer (bits 0-1: 1 to 4 blocks), the way the stream is spelled (bit 2)
// and, with byte 1, the sizes of the pieces. The rest is the stream: byte for byte, or with bit 2 as
// pairs (count, byte) giving (count & 127) + 1 copies of byte, times 64 when count's bit 7 is set, so a
// short input reaches whole blocks of 4000 bytes. The stream is cut at 32 KiB, where two passes over
// 4 blocks and their marks fit, and after its 64th mark, since every mark with a loss costs a log line.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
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
constexpr size_t kMaxMarks = 64;
constexpr int64_t kFirstAsked = BUFFER_COUNT;  // the first mark asks for the block after the preload
constexpr int64_t kBlock = RECV_BLOCK;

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

// The feed queue of both passes. Its pushes never wait: the numbers one read asks for are taken from
// it after that read, and those beyond its ten places are dropped, as they are once a run is ending.
FeedQueue& feed = *new FeedQueue;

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
  feed.EndWaits();
}

// What a receiver must make of the stream, told in blocks rather than bytes. The measurement bytes
// between two marks are a chunk. At a mark, a chunk of about b whole blocks (b at least 1) closes b
// blocks: a chunk of one block is placed at its block's start, a longer one has its last 4000 bytes in
// the last block's place and the rest from the first block's start, and a long one's surplus after
// the last place stays where it fell. A mark that closed one block short is held: when the next chunk
// makes up the rest of that block, within 8 bytes, the two chunks are one block, with a cleared byte
// between them where the held mark took the place of a measurement byte, and the held mark closed
// nothing. The buffer is rendered from the placed pieces, later ones over earlier ones.
struct Model {
  struct Piece {
    int64_t at;
    int64_t from;  // index into data, or -1 for zeros
    int64_t count;
  };

  Model(int64_t size, size_t streamSize) : size(size), data(streamSize) {}
  int64_t size;
  std::vector<uint8_t> data;  // every measurement byte stored, in arrival order: the first `stored`
  int64_t stored = 0;
  std::vector<Piece> pieces;
  int64_t chunkStart = 0;     // where in data the open chunk starts
  int64_t closed = 0;         // blocks closed
  int64_t held = -1;          // the block a held mark closed
  int64_t heldBytes = 0;
  int64_t lost = 0;
  int64_t lines = 0;
  int64_t marksMissing = 0;
  int64_t strays = 0;
  bool endSeen = false;
  bool ended = false;

  ZEL_UNTRACED int64_t Open() const { return stored - chunkStart; }
  ZEL_UNTRACED int64_t Next() const { return kBlock * closed + Open(); }

  ZEL_UNTRACED void Tell(int64_t blocks, int64_t bytes) {
    if (blocks > 1) ++lines, marksMissing += blocks - 1;
    if (bytes != kBlock * blocks) ++lines, lost += kBlock * blocks - bytes;
  }

  ZEL_UNTRACED void Mark() {
    const int64_t n = Open();
    const int64_t start = chunkStart;
    chunkStart = stored;
    const bool wasHeld = held >= 0;
    const int64_t k = held, j = heldBytes;
    held = -1;
    if (wasHeld && j + n >= kBlock - 9 && j + n <= kBlock) {
      const bool byteLost = j + n < kBlock;
      if (byteLost) pieces.push_back({kBlock * k + j, -1, 1});
      pieces.push_back({kBlock * k + j + (byteLost ? 1 : 0), start, n});
      lost += (kBlock - j - n) - (kBlock - j);
      ++lines;
      ++strays;
      return;
    }
    int64_t blocks = 1;
    while (n >= kBlock * (blocks + 1) - kBlock / 2) ++blocks;
    const int64_t at = kBlock * closed;
    if (blocks == 1 || n == kBlock * blocks) {
      pieces.push_back({at, start, n});
    } else {
      const int64_t lastPlace = at + kBlock * (blocks - 1);
      const int64_t head = std::min(n - kBlock, kBlock * (blocks - 1));
      pieces.push_back({at, start, head});
      if (head < n - kBlock) {
        pieces.push_back({at + kBlock * blocks, start + kBlock * blocks, n - kBlock * blocks});
      } else {
        pieces.push_back({at + head, -1, lastPlace - (at + head)});
      }
      pieces.push_back({lastPlace, start + n - kBlock, kBlock});
    }
    Tell(blocks, n);
    closed += blocks;
    if (blocks == 1 && n > 0 && n < kBlock) held = closed - 1, heldBytes = n;
  }

  // Takes the bytes of one read up to the one that ends the reception; true when one did.
  ZEL_UNTRACED bool Take(std::span<const uint8_t> bytes, bool& sawEnd) {
    sawEnd = false;
    uint8_t* const kept = data.data();
    const uint8_t* const end = bytes.data() + bytes.size();
    for (const uint8_t* at = bytes.data(); at != end; ++at) {
      if (*at == '@') {
        Mark();
      } else if (*at == ')') {
        endSeen = sawEnd = true;
      } else if (kBlock * closed + (stored - chunkStart) >= size) {
        return ended = true;
      } else {
        kept[stored++] = *at;
        if (kBlock * closed + (stored - chunkStart) >= size) {
          // Full before the mark: whole blocks from a block's start, told as their mark would.
          Tell(Open() / kBlock, Open());
          return ended = true;
        }
      }
    }
    return false;
  }

  // A held mark asked for the block it closed; taken back, it closed that block all the same.
  ZEL_UNTRACED int64_t Asked() const { return kFirstAsked - 1 + closed; }

  ZEL_UNTRACED static void Place(uint8_t* out, const uint8_t* from, const Piece& p) {
    if (p.count <= 0) return;
    if (p.from < 0) {
      std::memset(out + p.at, 0, static_cast<size_t>(p.count));
    } else {
      std::memcpy(out + p.at, from + p.from, static_cast<size_t>(p.count));
    }
  }

  ZEL_UNTRACED std::vector<uint8_t> Render() const {
    std::vector<uint8_t> out(static_cast<size_t>(size), 0);
    for (const Piece& p : pieces) Place(out.data(), data.data(), p);
    Place(out.data(), data.data(), {kBlock * closed, chunkStart, Open()});  // the open chunk, where it was stored
    return out;
  }
};

// The state after a read, against the model.
ZEL_UNTRACED void CheckState(const Reception& r, const Model& m) {
  Check(r.readChunk == m.closed, "blocks closed");
  Check(r.currentChunk == m.Asked(), "last block asked for");
  Check(r.lostSum == m.lost, "loss total");
  Check(r.lossLines == m.lines, "loss lines");
  Check(r.marksMissing == m.marksMissing, "marks missing");
  Check(r.straysTakenBack == m.strays, "strays taken back");
  Check(r.trnEnded == m.endSeen, "end byte");
  Check(r.heldBlock == m.held, "held mark");
  Check(r.outputIdx == m.Next(), "write position");
  const int64_t rows = m.size / static_cast<int64_t>(RECORD_BYTES);
  const int64_t settled = m.closed - (m.held >= 0 ? 1 : 0);
  const int64_t want = m.ended ? rows : std::min(rows, settled * static_cast<int64_t>(BLOCK_SIZE));
  Check(r.finalRows == want, "rows final");
}

struct Outcome {
  Reception r;
  bool ended = false;
};

// Feeds the stream in pieces of the sizes `next` gives; with a model, checks every read against it.
template <typename Sizes>
ZEL_UNTRACED Outcome Feed(std::span<const uint8_t> stream, size_t samples, Sizes next, Model* m) {
  Outcome out;
  StartReception(out.r, samples, feed);
  QuietLog(true);
  // The records of the rows published as final, as they stood when published: the table's writer
  // may have written them already, so nothing may change them later.
  std::vector<uint8_t> published;
  int64_t asked = kFirstAsked - 1;
  for (size_t pos = 0; pos < stream.size() && !out.ended;) {
    const size_t n = std::min(next(), stream.size() - pos);
    const std::span<const uint8_t> piece = stream.subspan(pos, n);
    const HandleResult res = HandleBytes(out.r, piece);
    // The numbers this read asked for: the next ones in order, as many as the queue had room for.
    const int64_t fitted = std::min(out.r.currentChunk - asked, static_cast<int64_t>(FEED_CAPACITY));
    Check(static_cast<int64_t>(feed.Waiting()) == fitted, "one number per block closed");
    for (int64_t k = 1; k <= fitted; ++k) Check(feed.Pop() == asked + k, "numbers in order");
    asked = out.r.currentChunk;
    if (m) {
      bool sawEnd = false;
      out.ended = m->Take(piece, sawEnd);
      Check(res.bufferFull == out.ended, "where the reception ends");
      Check(res.sawEnd == sawEnd, "end byte of the read");
      CheckState(out.r, *m);
    } else {
      out.ended = res.bufferFull;
    }
    const size_t finalBytes = RECORD_BYTES * static_cast<size_t>(out.r.finalRows);
    Check(finalBytes >= published.size(), "final rows went back");
    for (size_t k = published.size(); k < finalBytes; ++k) {
      published.push_back(MeasurementAt(out.r.outputData, static_cast<int64_t>(k)));
    }
    pos += n;
  }
  QuietLog(false);
  const std::vector<uint8_t> stored = StoredBytes(out.r.outputData);
  Check(std::equal(published.begin(), published.end(), stored.begin()), "a final row changed");
  Check(stored.size() == 4 * samples, "buffer size");
  return out;
}

// The digit of a byte of the sample alphabet, -1 for any other byte (0 where nothing was stored).
struct Digits {
  int8_t of[256];
  Digits() {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::memset(of, -1, sizeof of);
    for (int8_t d = 0; d < 64; ++d) of[static_cast<uint8_t>(kAlphabet[d])] = d;
  }
};
const Digits digits;

ZEL_UNTRACED int32_t Value(const uint8_t* two) {
  const int32_t hi = digits.of[two[0]], lo = digits.of[two[1]];
  return hi < 0 || lo < 0 ? -1 : hi * 64 + lo;
}

// The report's decoding: -1 exactly where a byte of a value is outside the alphabet.
ZEL_UNTRACED void CheckPairs(const std::vector<uint8_t>& data) {
  const std::vector<DecodedPair> pairs = DecodeBase64PairBuffer(data);
  Check(pairs.size() == data.size() / 4, "one pair per sample");
  const DecodedPair* pair = pairs.data();
  const uint8_t* record = data.data();
  bool same = true;
  for (size_t i = 0; i < pairs.size(); ++i, record += 4) {
    same &= pair[i].first == Value(record) && pair[i].second == Value(record + 2);
  }
  Check(same, "decoded pairs");
}

ZEL_UNTRACED std::vector<uint8_t> Stream(std::span<const uint8_t> body, bool runs) {
  std::vector<uint8_t> s;
  if (!runs) {
    s.assign(body.begin(), body.begin() + static_cast<ptrdiff_t>(std::min(body.size(), kMaxStream)));
  } else {
    for (size_t k = 0; k + 1 < body.size() && s.size() < kMaxStream; k += 2) {
      const size_t count = ((body[k] & 127u) + 1u) * ((body[k] & 128u) ? 64u : 1u);
      s.insert(s.end(), std::min(count, kMaxStream - s.size()), body[k + 1]);
    }
  }
  // Cut after kMaxMarks marks: more only repeat the same handling at a log line each.
  size_t marks = 0;
  for (size_t k = 0; k < s.size(); ++k) {
    const void* mark = std::memchr(s.data() + k, '@', s.size() - k);
    if (!mark) break;
    k = static_cast<size_t>(static_cast<const uint8_t*>(mark) - s.data());
    if (++marks == kMaxMarks) {
      s.resize(k + 1);
      break;
    }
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
  Model model(static_cast<int64_t>(RECORD_BYTES * samples), stream.size());
  const Outcome cut = Feed(stream, samples, pieces, &model);
  const Outcome whole = Feed(stream, samples, [] { return kMaxStream; }, nullptr);
  const std::vector<uint8_t> cutBytes = StoredBytes(cut.r.outputData);
  Check(cutBytes == model.Render(), "stored bytes");
  CheckPairs(cutBytes);

  Check(cut.ended == whole.ended, "same end in one read");
  const Reception& a = cut.r;
  const Reception& b = whole.r;
  Check(StoredBytes(a.outputData) == StoredBytes(b.outputData) && a.outputIdx == b.outputIdx && a.readChunk == b.readChunk &&
            a.currentChunk == b.currentChunk && a.trnEnded == b.trnEnded && a.interMark == b.interMark &&
            a.lostBytes == b.lostBytes && a.lostSum == b.lostSum && a.finalRows == b.finalRows &&
            a.heldBlock == b.heldBlock && a.heldCount == b.heldCount && a.lossLines == b.lossLines &&
            a.marksMissing == b.marksMissing && a.straysTakenBack == b.straysTakenBack,
        "same state in one read");
  return 0;
}
