// The sample pair codec and the block cutter.
#include "base64.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "utils.h"

namespace {

std::string Text(const std::vector<uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

TEST(Alphabet, TablesAreEachOthersReverse) {
  int inAlphabet = 0;
  for (int byte = 0; byte < 128; ++byte) {
    const int16_t v = cd64[static_cast<size_t>(byte)];
    if (v == 128) continue;
    ++inAlphabet;
    ASSERT_GE(v, 0);
    ASSERT_LT(v, 64);
    EXPECT_EQ(cb64[static_cast<size_t>(v)], byte);
  }
  EXPECT_EQ(inAlphabet, 64);
  const char* standard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  EXPECT_EQ(std::memcmp(cb64.data(), standard, 64), 0);
  // The device's control bytes must never appear inside a block.
  for (char control : {'!', '@', '&', '(', ')'}) EXPECT_EQ(cd64[static_cast<size_t>(control)], 128) << control;
}

TEST(EncodeBase64Buffer, TwoCharactersPerSampleHighBitsFirst) {
  const std::vector<uint16_t> values = {0, 1, 16, 63, 64, 1000, 2048, 4095};
  EXPECT_EQ(Text(EncodeBase64Buffer(values)), "AAABAQA/BAPogA//");
  EXPECT_TRUE(EncodeBase64Buffer({}).empty());
}

TEST(DecodeBase64, EveryValueRoundTrips) {
  std::vector<uint16_t> all(4096);
  for (size_t v = 0; v < all.size(); ++v) all[v] = static_cast<uint16_t>(v);
  const std::vector<uint8_t> encoded = EncodeBase64Buffer(all);
  ASSERT_EQ(encoded.size(), 2 * all.size());
  for (size_t v = 0; v < all.size(); ++v)
    ASSERT_EQ(DecodeBase64(encoded[2 * v], encoded[2 * v + 1]), static_cast<int32_t>(v)) << v;
}

TEST(DecodeBase64, BytesOutsideTheAlphabetGiveNoValue) {
  for (int bad : {0, int{'='}, int{'-'}, int{'_'}, int{' '}, int{'@'}, 128, 0xC3, 255}) {
    const auto b = static_cast<uint8_t>(bad);
    EXPECT_EQ(DecodeBase64(b, 'A'), -1) << bad;
    EXPECT_EQ(DecodeBase64('A', b), -1) << bad;
  }
  // 128 + 'A' would land on 'A' in a table indexed without the range check.
  EXPECT_EQ(DecodeBase64(static_cast<uint8_t>(128 + 'A'), 'A'), -1);
}

TEST(DecodeBase64PairBuffer, EachValueStandsAlone) {
  const std::string records = std::string("gA\0\0", 4) + std::string(4, '\0') + "//AA" + "AA=A";
  const std::vector<uint8_t> data(records.begin(), records.end());
  const std::vector<DecodedPair> pairs = DecodeBase64PairBuffer(data);
  ASSERT_EQ(pairs.size(), 4u);
  const int32_t want[4][2] = {{2048, -1}, {-1, -1}, {4095, 0}, {0, -1}};
  for (size_t k = 0; k < 4; ++k) {
    EXPECT_EQ(pairs[k].first, want[k][0]) << k;
    EXPECT_EQ(pairs[k].second, want[k][1]) << k;
  }
  EXPECT_TRUE(DecodeBase64PairBuffer({}).empty());
}

TEST(ChunkBy, CutsViewsOfTheInput) {
  struct Case {
    size_t items, chunkSize;
    std::vector<size_t> sizes;
  } cases[] = {
      {6000, 2000, {2000, 2000, 2000}}, {2000, 2000, {2000}}, {2001, 2000, {2000, 1}},
      {0, 2000, {0}},                   {5, 2, {2, 2, 1}},    {1, 3, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.items << " by " << c.chunkSize);
    const std::vector<uint8_t> items(c.items);
    const auto chunks = ChunkBy<uint8_t>(items, c.chunkSize);
    ASSERT_EQ(chunks.size(), c.sizes.size());
    const uint8_t* next = items.data();
    for (size_t k = 0; k < chunks.size(); ++k) {
      EXPECT_EQ(chunks[k].size(), c.sizes[k]);
      EXPECT_EQ(chunks[k].data(), next);  // a view, not a copy
      next += chunks[k].size();
    }
  }
}

}  // namespace
