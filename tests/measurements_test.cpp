// The measurement buffer's blocks: taken at the first store, moved and cleared across block edges,
// refused when there is no memory, and given back by the table's writer once their rows are written.
#include "measurements.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "main.h"
#include "measurement_support.h"

namespace {

TEST(MeasurementBuffer, ABlockIsTakenOnlyWhenStoredInto) {
  MeasurementBuffer m;
  StartMeasurements(m, 5 * BLOCK_SIZE);
  EXPECT_EQ(HeldBlocks(m), 0u);
  ASSERT_TRUE(StoreMeasurement(m, 3 * RECV_BLOCK + 7, 'Q'));
  EXPECT_EQ(HeldBlocks(m), 1u);
  EXPECT_EQ(MeasurementAt(m, 3 * RECV_BLOCK + 7), 'Q');
  EXPECT_EQ(MeasurementAt(m, 3 * RECV_BLOCK + 6), 0);  // the rest of a new block is 0
  EXPECT_EQ(RecordOf(m, 0), nullptr);                  // a block no byte reached: its rows show -1
  // Clearing bytes of a block never taken needs no memory.
  ClearMeasurements(m, 0, 2 * RECV_BLOCK);
  EXPECT_EQ(HeldBlocks(m), 1u);
  GiveBackBlock(m, 3);
  EXPECT_EQ(HeldBlocks(m), 0u);
  EXPECT_EQ(MeasurementAt(m, 3 * RECV_BLOCK + 7), 0);
}

// Overlapping moves across block edges, both ways, as memmove over one flat buffer would do them.
TEST(MeasurementBuffer, MovesAcrossBlockEdgesAsOneFlatBuffer) {
  struct Case {
    int64_t from, to, count;
  } cases[] = {
      {RECV_BLOCK + 10, 10, RECV_BLOCK},               // back by a block, overlapping
      {100, RECV_BLOCK - 50, RECV_BLOCK + 200},        // forward, overlapping, over two edges
      {2 * RECV_BLOCK - 3, 2 * RECV_BLOCK + 1, 9},     // a few bytes over an edge
      {3 * RECV_BLOCK, 4 * RECV_BLOCK, RECV_BLOCK},    // from a block never taken: zeros
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> flat(5 * RECV_BLOCK, 0);
    for (size_t k = 0; k < 3 * RECV_BLOCK; ++k) flat[k] = static_cast<uint8_t>('A' + k % 53);
    // Blocks 0..2 hold bytes, 3 and 4 were never taken.
    MeasurementBuffer m;
    StartMeasurements(m, 5 * BLOCK_SIZE);
    for (size_t k = 0; k < 3 * RECV_BLOCK; ++k) StoreMeasurement(m, static_cast<int64_t>(k), flat[k]);
    ASSERT_TRUE(MoveMeasurements(m, c.from, c.to, c.count));
    std::vector<uint8_t> want = flat;
    const std::vector<uint8_t> moved(flat.begin() + c.from, flat.begin() + c.from + c.count);
    std::copy(moved.begin(), moved.end(), want.begin() + c.to);
    EXPECT_EQ(StoredBytes(m), want) << c.from << " -> " << c.to;
  }
}

// With no memory left the receiver stops storing and says so; what it stored before stays.
TEST(MeasurementBuffer, NoMemoryForABlockEndsTheReception) {
  static int allowed;
  allowed = 1;
  takeMeasurementBlock = [] { return allowed-- > 0 ? TakeZeroedBlock() : nullptr; };
  FeedQueue feed;
  Reception r;
  StartReception(r, 3 * BLOCK_SIZE, feed);
  const std::string bytes = std::string(4000, 'B') + "@" + std::string(10, 'C');
  const HandleResult res = HandleBytes(r, std::vector<uint8_t>(bytes.begin(), bytes.end()));
  takeMeasurementBlock = TakeZeroedBlock;
  EXPECT_TRUE(res.outOfMemory);
  EXPECT_FALSE(res.bufferFull);
  EXPECT_EQ(r.outputIdx, RECV_BLOCK);  // nothing stored of block 1
  EXPECT_EQ(MeasurementAt(r.outputData, RECV_BLOCK - 1), 'B');
  EXPECT_EQ(HeldBlocks(r.outputData), 1u);
}

}  // namespace
