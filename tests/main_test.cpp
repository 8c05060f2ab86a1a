// The exchange's byte handling against byte strings.
#include "main.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "log.h"
#include "measurement_support.h"
#include "sample_support.h"
#include "report.h"

namespace {

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

// n measurement bytes of a recognisable pattern.
std::string Measure(size_t n, char c = 'A') { return std::string(n, c); }

class Receiving : public ::testing::Test {
 protected:
  FeedQueue feed;
  Reception r;
  void Start(size_t blocks) { StartReception(r, blocks * BLOCK_SIZE, feed); }
  HandleResult Handle(const std::string& s) {
    auto b = Bytes(s);
    return HandleBytes(r, b);
  }
  std::vector<int64_t> Requests() {
    std::vector<int64_t> asked;
    for (size_t n = feed.Waiting(); n > 0; --n) asked.push_back(feed.Pop());
    return asked;
  }
};

TEST_F(Receiving, CompleteBlockThenMarkAsksForTheBlockSixAhead) {
  Start(3);
  HandleResult res = Handle(Measure(4000) + "@");
  EXPECT_FALSE(res.bufferFull);
  EXPECT_EQ(r.outputIdx, 4000);
  EXPECT_EQ(r.readChunk, 1);
  EXPECT_EQ(r.lostSum, 0);
  EXPECT_EQ(Requests(), std::vector<int64_t>{6});
}

TEST_F(Receiving, ShortBlockLeavesAGapAndCountsTheLoss) {
  Start(3);
  Handle(Measure(3990, 'B') + "@");
  EXPECT_EQ(r.lostBytes, 10);
  EXPECT_EQ(r.lostSum, 10);
  EXPECT_EQ(r.outputIdx, 4000);
  for (size_t k = 3990; k < 4000; ++k) EXPECT_EQ(MeasurementAt(r.outputData, k), 0) << k;
  EXPECT_EQ(MeasurementAt(r.outputData, 3989), 'B');
  Handle(Measure(1, 'C'));
  EXPECT_EQ(MeasurementAt(r.outputData, 4000), 'C');  // block 1 starts at its own place
}

TEST_F(Receiving, LongBlockIsOverwrittenByTheNext) {
  Start(3);
  Handle(Measure(4003, 'B') + "@");
  EXPECT_EQ(r.lostBytes, -3);
  EXPECT_EQ(r.lostSum, -3);
  EXPECT_EQ(r.outputIdx, 4000);
  EXPECT_EQ(MeasurementAt(r.outputData, 4002), 'B');
  Handle(Measure(3, 'C'));
  EXPECT_EQ(MeasurementAt(r.outputData, 4000), 'C');
  EXPECT_EQ(MeasurementAt(r.outputData, 4002), 'C');
}

TEST_F(Receiving, ExtraMarkCountsAWholeBlockMissing) {
  Start(4);
  Handle(Measure(4000) + "@@");
  EXPECT_EQ(r.readChunk, 2);
  EXPECT_EQ(r.lostSum, 4000);
  EXPECT_EQ(r.outputIdx, 8000);
  EXPECT_EQ(Requests(), (std::vector<int64_t>{6, 7}));
}

TEST_F(Receiving, EndByteIsNotStoredAndLaterBytesStillCount) {
  Start(2);
  HandleResult res = Handle(Measure(10) + ")" + Measure(5, 'D'));
  EXPECT_TRUE(res.sawEnd);
  EXPECT_FALSE(res.bufferFull);
  EXPECT_TRUE(r.trnEnded);
  EXPECT_EQ(r.outputIdx, 15);
  EXPECT_EQ(MeasurementAt(r.outputData, 10), 'D');
}

TEST_F(Receiving, FullBufferEndsMidReadAndIgnoresTheRest) {
  Start(1);
  HandleResult res = Handle(Measure(4000) + "@)" + Measure(3));
  EXPECT_TRUE(res.bufferFull);
  EXPECT_FALSE(res.sawEnd);
  EXPECT_FALSE(r.trnEnded);
  EXPECT_EQ(r.readChunk, 0);
  EXPECT_TRUE(Requests().empty());  // no block asked for by the unread mark
}

// Full before a mark: no mark will come to tell of the blocks that filled it, so the filling tells
// them. They start at a block's place, so they are whole blocks and nothing is missing.
TEST_F(Receiving, BufferFullBeforeAMarkTellsTheMarksItLacks) {
  Start(10);
  testing::internal::CaptureStderr();
  HandleResult res = Handle(Measure(54000) + "@");  // a surplus of 50,000 bytes in block 0
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(res.bufferFull);
  EXPECT_EQ(r.outputIdx, 40000);
  EXPECT_EQ(r.lostSum, 0);
  EXPECT_EQ(r.readChunk, 0);
  EXPECT_EQ((std::vector<int64_t>{r.lossLines, r.marksMissing}), (std::vector<int64_t>{1, 9}));
  EXPECT_NE(log.find("Block 0: 9 marks missing\n"), std::string::npos) << log;
  EXPECT_TRUE(Requests().empty());

  Start(2);
  Handle(Measure(3990) + "@");
  res = Handle(Measure(4000) + "@");
  EXPECT_TRUE(res.bufferFull);
  EXPECT_EQ(r.lostSum, 10) << "only block 0's shortfall";
  EXPECT_EQ(r.lossLines, 1);
}

// The rows the table's writer may take: those below the last mark handled, whatever the blocks
// brought, and every row once the buffer is full. A surplus still to be overwritten is never final.
TEST_F(Receiving, RowsBecomeFinalAtTheMarksAndAllAtTheEnd) {
  const std::pair<std::string, int64_t> cases[] = {
      {Measure(3999), 0},
      {Measure(4000) + "@", 1000},
      {Measure(4003) + "@", 1000},
      {Measure(8000) + "@", 2000},  // a mark lost: it closed both blocks
      {Measure(4000) + "@@", 2000},
      {Measure(4000) + "@" + Measure(4000) + "@" + Measure(3999), 2000},
      {Measure(4000) + "@" + Measure(4000) + "@" + Measure(4000), 3000},  // full inside the last block
      {Measure(10) + "@@@", 3000},  // realigned to the end
      // A short block's rows wait for the next mark, which may move bytes into them.
      {Measure(3990) + "@" + Measure(100), 0},
      {Measure(4000) + "@" + Measure(3990) + "@", 1000},
      {Measure(1500) + "@" + Measure(2499) + "@", 1000},  // a stray taken back
      {Measure(1500) + "@" + Measure(4000) + "@", 2000},  // no stray: a short block, then a whole one
  };
  for (const auto& [bytes, want] : cases) {
    Start(3);
    Handle(bytes);
    EXPECT_EQ(r.finalRows, want) << bytes.size() << " bytes";
    Requests();  // the queue holds ten: empty it for the next case
  }
}

TEST_F(Receiving, NoRoomAfterRealignmentPastTheEnd) {
  Start(1);
  Handle(Measure(10) + "@@");  // realigned to 8000, past the 4000-byte buffer
  EXPECT_EQ(r.outputIdx, 8000);
  HandleResult res = Handle("A");
  EXPECT_TRUE(res.bufferFull);
  EXPECT_EQ(r.outputIdx, 8000);
}

// ---- Lost and stray marks: ten blocks of a device whose every byte tells where it belongs.

constexpr int64_t kBlocks = 10;

// Byte p of block b's true answer: a letter that differs from its neighbours' and from the same byte
// of any other block often enough that a shift by one byte or by one block shows.
char True(int64_t b, int64_t p) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const uint64_t x = static_cast<uint64_t>(b * RECV_BLOCK + p) * 2654435761u;
  return kAlphabet[(x >> 16) % 64];
}

// Bytes [from, to) of block b's answer.
std::string Answer(int64_t b, int64_t from = 0, int64_t to = RECV_BLOCK) {
  std::string s;
  for (int64_t p = from; p < to; ++p) s += True(b, p);
  return s;
}

// Blocks [from, to), each with its mark.
std::string Marked(int64_t from, int64_t to) {
  std::string s;
  for (int64_t b = from; b < to; ++b) s += Answer(b) + "@";
  return s;
}

// What the buffer should hold: the true answers of all blocks, but for these changes, in order.
struct Change {
  int64_t at;
  int64_t from;  // a position of the true answers to copy from, or -1 to clear
  int64_t count;
};
Change Cleared(int64_t at, int64_t count) { return {at, -1, count}; }

std::vector<uint8_t> Expected(const std::vector<Change>& changes) {
  std::vector<uint8_t> truth(static_cast<size_t>(kBlocks * RECV_BLOCK));
  for (size_t k = 0; k < truth.size(); ++k) truth[k] = static_cast<uint8_t>(True(0, static_cast<int64_t>(k)));
  std::vector<uint8_t> want = truth;
  for (const Change& c : changes) {
    for (int64_t k = 0; k < c.count; ++k) {
      want[static_cast<size_t>(c.at + k)] = c.from < 0 ? 0 : truth[static_cast<size_t>(c.from + k)];
    }
  }
  return want;
}

// Block numbers asked for by `marks` marks.
std::vector<int64_t> Asked(int64_t marks) {
  std::vector<int64_t> v;
  for (int64_t k = 0; k < marks; ++k) v.push_back(static_cast<int64_t>(BUFFER_COUNT) + k);
  return v;
}

std::vector<std::string> Messages(const std::string& log) {
  std::vector<std::string> out;
  for (size_t pos = 0; pos < log.size();) {
    size_t lf = log.find('\n', pos);
    if (lf == std::string::npos) lf = log.size();
    const std::string line = log.substr(pos, lf - pos);
    out.push_back(line.size() >= 20 ? line.substr(20) : line);  // without "YYYY/MM/DD HH:MM:SS "
    pos = lf + 1;
  }
  return out;
}

struct MarkCase {
  const char* name;
  std::string stream;
  std::vector<Change> changes;
  std::vector<std::string> log;
  int64_t lostSum;
  std::vector<int64_t> asked;
};

constexpr int64_t B = RECV_BLOCK;  // block k's place starts at B * k

// The lost bytes in these cases are at the start of each block's place, the realigned block's bytes
// are in their true places, and the rest of the buffer is left as it is.
const MarkCase kMarkCases[] = {
    {"lost mark after block 0", Answer(0) + Answer(1) + "@" + Marked(2, kBlocks), {},
     {"Block 0: 1 marks missing"}, 0, Asked(9)},
    {"lost mark after block 3", Marked(0, 3) + Answer(3) + Answer(4) + "@" + Marked(5, kBlocks), {},
     {"Block 3: 1 marks missing"}, 0, Asked(9)},
    {"lost mark after block 7", Marked(0, 7) + Answer(7) + Answer(8) + "@" + Marked(9, kBlocks), {},
     {"Block 7: 1 marks missing"}, 0, Asked(9)},
    // The buffer fills before the group's mark; no mark read, no block asked for.
    {"lost mark after block 8", Marked(0, 8) + Answer(8) + Answer(9) + "@", {},
     {"Block 8: 1 marks missing"}, 0, Asked(8)},
    {"two lost marks", Marked(0, 3) + Answer(3) + Answer(4) + Answer(5) + "@" + Marked(6, kBlocks), {},
     {"Block 3: 2 marks missing"}, 0, Asked(9)},
    // Its surplus byte runs into block 5's place, which block 5 overwrites.
    {"a mark turned into a letter", Marked(0, 3) + Answer(3) + "Q" + Answer(4) + "@" + Marked(5, kBlocks), {},
     {"Block 3: 1 marks missing", "Block 3: -1 bytes missing"}, -1, Asked(9)},
    // After a block 3 bytes long, whose surplus the lost byte's place still holds.
    {"a stray at byte 1", Marked(0, 2) + Answer(2) + "xyz@" + Answer(3, 0, 1) + "@" + Answer(3, 2) + "@" + Marked(4, kBlocks),
     {Cleared(3 * B + 1, 1)},
     {"Block 2: -3 bytes missing", "Block 3: 3999 bytes missing", "Block 3: stray mark after 1 bytes, 1 bytes missing"},
     -2, Asked(9)},
    {"a stray at byte 1500", Marked(0, 3) + Answer(3, 0, 1500) + "@" + Answer(3, 1501) + "@" + Marked(4, kBlocks),
     {Cleared(3 * B + 1500, 1)},
     {"Block 3: 2500 bytes missing", "Block 3: stray mark after 1500 bytes, 1 bytes missing"}, 1, Asked(9)},
    {"a stray at byte 3999", Marked(0, 3) + Answer(3, 0, 3999) + "@" + "@" + Marked(4, kBlocks),
     {Cleared(3 * B + 3999, 1)},
     {"Block 3: 1 bytes missing", "Block 3: stray mark after 3999 bytes, 1 bytes missing"}, 1, Asked(9)},
    {"an @ put in", Marked(0, 3) + Answer(3, 0, 1500) + "@" + Answer(3, 1500) + "@" + Marked(4, kBlocks), {},
     {"Block 3: 2500 bytes missing", "Block 3: stray mark after 1500 bytes, 0 bytes missing"}, 0, Asked(9)},
    // Bytes 2000 to 2002 lost too: the block's rows after them are those of every drop.
    {"a stray and 3 lost bytes",
     Marked(0, 3) + Answer(3, 0, 1500) + "@" + Answer(3, 1501, 2000) + Answer(3, 2003) + "@" + Marked(4, kBlocks),
     {Cleared(3 * B + 1500, 1), {3 * B + 2000, 3 * B + 2003, 1997}, Cleared(4 * B - 3, 3)},
     {"Block 3: 2500 bytes missing", "Block 3: stray mark after 1500 bytes, 4 bytes missing"}, 4, Asked(9)},
    // Bytes 100 to 102 of blocks 3 and 4 lost: the loss is taken to be in block 3, whose last rows are
    // cleared, and block 4's first rows hold the bytes before its own drop, 3 late.
    {"a lost mark and 3 lost bytes in each block",
     Marked(0, 3) + Answer(3, 0, 100) + Answer(3, 103) + Answer(4, 0, 100) + Answer(4, 103) + "@" +
         Marked(5, kBlocks),
     {{3 * B + 100, 3 * B + 103, 3894}, Cleared(3 * B + 3994, 6), {4 * B, 3 * B + 3997, 3}, {4 * B + 3, 4 * B, 100}},
     {"Block 3: 1 marks missing", "Block 3: 6 bytes missing"}, 6, Asked(9)},
    // A mark right after a mark: a whole block lost with its mark kept, or a second mark; left as it
    // was, every later block one place late and the last one never stored.
    {"mark, nothing, mark", Marked(0, 4) + "@" + Marked(4, kBlocks),
     {Cleared(4 * B, B), {5 * B, 4 * B, 5 * B}},
     {"Block 4: 4000 bytes missing"}, 4000, Asked(9)},
    // The stray moves the write position to the end: the next byte finds no room.
    {"a stray in the last block", Marked(0, 9) + Answer(9, 0, 1500) + "@" + Answer(9, 1501) + "@",
     {Cleared(9 * B + 1500, 2500)},
     {"Block 9: 2500 bytes missing"}, 2500, Asked(10)},
    // Block 3 brought its first 1000 bytes, block 4 its last 3000: taken for one block with a stray,
    // and the blocks after land one place early, as after a lost mark of old.
    {"3000 and 1000 lost in neighbours",
     Marked(0, 3) + Answer(3, 0, 1000) + "@" + Answer(4, 1000) + "@" + Marked(5, kBlocks),
     {{3 * B + 1000, 4 * B + 1000, 3000}, {4 * B, 5 * B, 5 * B}, Cleared(9 * B, B)},
     {"Block 3: 3000 bytes missing", "Block 3: stray mark after 1000 bytes, 0 bytes missing"}, 0, Asked(9)},
};

TEST_F(Receiving, LostAndStrayMarks) {
  for (const MarkCase& c : kMarkCases) {
    SCOPED_TRACE(c.name);
    Start(kBlocks);
    testing::internal::CaptureStderr();
    Handle(c.stream);
    const std::vector<std::string> log = Messages(testing::internal::GetCapturedStderr());
    const std::vector<uint8_t> want = Expected(c.changes);
    const std::vector<uint8_t> got = StoredBytes(r.outputData);
    ASSERT_EQ(got.size(), want.size());
    const auto diff = std::mismatch(got.begin(), got.end(), want.begin());
    EXPECT_TRUE(diff.first == got.end()) << "first wrong byte at " << (diff.first - got.begin());
    EXPECT_EQ(log, c.log);
    EXPECT_EQ(r.lostSum, c.lostSum);
    EXPECT_EQ(Requests(), c.asked);
    EXPECT_EQ(r.lossLines, static_cast<int64_t>(c.log.size()));
  }
}

// The counters of what the loss lines told, for a summary: lines, marks counted missing, strays.
TEST_F(Receiving, LossCountersFollowTheLines) {
  Start(kBlocks);
  testing::internal::CaptureStderr();
  Handle(Measure(3990) + "@" +                           // 10 missing
         Measure(12000) + "@" +                          // 2 marks missing
         Measure(1500) + "@" + Measure(2499) + "@" +     // a stray taken back
         Measure(4000) + "@");
  (void)testing::internal::GetCapturedStderr();
  EXPECT_EQ((std::vector<int64_t>{r.lossLines, r.marksMissing, r.straysTakenBack}),
            (std::vector<int64_t>{4, 2, 1}));
  EXPECT_EQ(r.lostSum, 11);
  EXPECT_EQ(r.readChunk, 6);
  EXPECT_EQ(Requests(), Asked(6));
}

// A row counts as measured only when neither of its values is -1: a record left zero, cut short, or
// holding a byte outside the alphabet (a stray '#', a mark's '@' taken in) does not count.
TEST(MeasuredRows, OnlyRecordsWithBothValues) {
  const std::pair<std::string, int64_t> cases[] = {
      {"", 0},
      {"BkBk", 1},
      {"BkBk////+/09", 3},
      {std::string("BkBk") + std::string(4, '\0'), 1},
      {std::string("Bk") + std::string(2, '\0'), 0},
      {"BkB#", 0},
      {"@kBk////", 1},
      {"Bk\xc2k", 0},
  };
  for (const auto& [bytes, want] : cases) {
    MeasurementBuffer m = BufferOf(Bytes(bytes));
    const SampleBlocks sequence = BlocksOf(std::vector<uint16_t>(bytes.size() / RECORD_BYTES));
    TableStream stream;
    stream.sequence = &sequence;
    stream.outputData = &m;
    EXPECT_EQ(MeasuredRows(stream), want) << bytes;
  }
}

TEST(Fill, UpToWholeBlocksWithTheMiddleValue) {
  const std::pair<size_t, size_t> cases[] = {{1, 1000}, {999, 1000}, {1000, 1000}, {1001, 2000}, {6001, 7000}};
  for (auto [n, want] : cases) {
    SampleBlocks s = BlocksOf(std::vector<uint16_t>(n, 7));
    FillToBlocks(s);
    ASSERT_EQ(s.size(), want);
    EXPECT_EQ(s[n - 1], 7);
    for (size_t k = n; k < want; ++k) ASSERT_EQ(s[k], FILL_VALUE);
  }
}

TEST(FeedQueueOrder, KeepsOrderAndWaitsWhileFull) {
  FeedQueue q;
  // Around the ring more than once, so a slip in its wrap-around shows.
  for (int64_t k = 0; k < 4; ++k) q.Push(100 + k);
  for (int64_t k = 0; k < 4; ++k) ASSERT_EQ(q.Pop(), 100 + k);
  for (int64_t k = 0; k < 10; ++k) q.Push(k);
  std::atomic<bool> pushed{false};
  std::thread late([&] {
    q.Push(STOP_FEEDER);  // waits: ten numbers already wait
    pushed.store(true);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(pushed.load()) << "an eleventh number went in";
  for (int64_t k = 0; k < 10; ++k) EXPECT_EQ(q.Pop(), k);
  EXPECT_EQ(q.Pop(), STOP_FEEDER);
  late.join();
  EXPECT_EQ(q.Waiting(), 0u);
}

// After the first stop no push waits: the receiver must not sit on a queue that a stalled feeder no
// longer empties. A number with no room is dropped; one with room, the feeder's -1, still goes in.
TEST(FeedQueueOrder, EndWaitsFreesAWaitingPushAndDropsItsNumber) {
  FeedQueue q;
  for (int64_t k = 0; k < 10; ++k) ASSERT_TRUE(q.Push(k));
  auto late = std::async(std::launch::async, [&q] { return q.Push(99); });
  q.EndWaits();
  ASSERT_EQ(late.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the push still waits";
  EXPECT_FALSE(late.get());
  EXPECT_FALSE(q.Push(100));
  EXPECT_EQ(q.Pop(), 0);
  EXPECT_TRUE(q.Push(STOP_FEEDER));
  for (int64_t k = 1; k < 10; ++k) ASSERT_EQ(q.Pop(), k);
  EXPECT_EQ(q.Pop(), STOP_FEEDER);
}

// The main task waits on the latch while the receiver counts it down from its own thread, once per
// run. A wake-up lost in that meeting leaves a finished run waiting for ever, so meetings timed every
// way (count-down first, at the same moment, or once the waiter sleeps) must all end.
TEST(CompletionLatchMeeting, EveryCountDownWakesTheWaiter) {
  // Detached, so that a wait that never ends fails the test instead of hanging it.
  auto met = std::make_shared<std::atomic<bool>>(false);
  std::thread([met] {
    for (int k = 0; k < 1500; ++k) {
      CompletionLatch done(1);
      std::thread receiver([&done, k] {
        // At once, after a yield, or once the waiter has surely gone to sleep, as in a run.
        if (k % 3 == 1) std::this_thread::yield();
        if (k % 3 == 2) std::this_thread::sleep_for(std::chrono::microseconds(500));
        done.CountDown();
      });
      done.Wait();
      receiver.join();
    }
    met->store(true);
  }).detach();
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!met->load() && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(met->load()) << "a wait never ended";
  CompletionLatch already(0);
  already.Wait();  // nothing to wait for
}

}  // namespace
