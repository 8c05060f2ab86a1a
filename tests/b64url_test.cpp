#include "b64url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

std::string Decoded(std::string_view in) {
  std::vector<uint8_t> out;
  size_t bad = 12345;
  EXPECT_TRUE(B64UrlDecode(in, out, bad)) << "input '" << in << "' failed at " << bad;
  return {out.begin(), out.end()};
}

TEST(B64Url, RfcVectorsBothWays) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(B64UrlEncode(Bytes(plain)), encoded);
    EXPECT_EQ(Decoded(encoded), plain);
  }
}

TEST(B64Url, UsesMinusAndUnderscoreForTheLastTwoValues) {
  EXPECT_EQ(B64UrlEncode(std::vector<uint8_t>{0xFB, 0xFF}), "-_8=");
  EXPECT_EQ(B64UrlEncode(std::vector<uint8_t>{0xFB, 0xEF, 0xBE, 0xFF, 0xFF, 0xFF}), "----____");
  EXPECT_EQ(Decoded("-_8="), "\xFB\xFF");
}

TEST(B64Url, EveryLengthAndByteValueRoundTrips) {
  std::vector<uint8_t> data;
  for (size_t n = 0; n < 300; ++n) {
    const std::string enc = B64UrlEncode(data);
    ASSERT_EQ(enc.size(), B64UrlEncodedLen(n));
    ASSERT_EQ(enc.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_="),
              std::string::npos);
    std::vector<uint8_t> back;
    size_t bad = 0;
    ASSERT_TRUE(B64UrlDecode(enc, back, bad)) << n;
    ASSERT_EQ(back, data) << n;
    data.push_back(static_cast<uint8_t>(n * 97 + 13));
  }
}

TEST(B64Url, LineBreaksAnywhereAreSkipped) {
  EXPECT_EQ(Decoded("Zm\r\n9v"), "foo");
  EXPECT_EQ(Decoded("\r\nZm9vYmFy\r\n"), "foobar");
  EXPECT_EQ(Decoded("Zm9vYg=\r="), "foob");
  EXPECT_EQ(Decoded("Zm9vYg=\n=\r\n"), "foob");
  EXPECT_EQ(Decoded("Zm9vYm\rE\n=\r"), "fooba");
  EXPECT_EQ(Decoded("\r\n\r"), "");
}

TEST(B64Url, UnusedLowBitsOfTheLastGroupAreIgnored) {
  EXPECT_EQ(Decoded("Zh=="), "f");
  EXPECT_EQ(Decoded("Zm9="), "fo");
}

TEST(B64Url, NamesTheOffsetOfTheFirstBadPlace) {
  const std::pair<std::string_view, size_t> cases[] = {
      // A byte outside the alphabet: its own offset.
      {"Zm9+", 3},
      {"Zm9v/w==", 4},
      {"Zm\r+", 3},
      {"Zm9v Yg==", 4},
      {"\xC3\xA4", 0},
      {std::string_view("Zm\0v", 4), 2},
      // "=" as the first or second character of a group: its own offset.
      {"=AAA", 0},
      {"A=AA", 1},
      {"Zm9v\r=", 5},
      {"Zm9vA\n=", 6},
      // "=" as the third character: the byte just before the next non-line-break that is not "=".
      {"AB=C", 2},
      {"AB=\rC", 3},
      {"AB=\r\nC", 4},
      {"Zm9vAB=\nC", 7},
      // ... or the input's length when nothing follows.
      {"AB=", 3},
      {"AB=\r", 4},
      {"AB=\r\n", 5},
      // Anything after the padding: its own offset.
      {"AB==C", 4},
      {"ABC=D", 4},
      {"AB===", 4},
      {"AB==\rC", 5},
      {"ABC=\r\nAAAA", 6},
      {"Zm9vYg==Zm9v", 8},
      // The input ends inside a group: its length less the alphabet characters of that group.
      {"A", 0},
      {"AB", 0},
      {"ABC", 0},
      {"Zm9vYm", 4},
      {"AB\rC", 1},
      {"Zm9vA\r", 5},
      {"ABC\r\n", 2},
      {"\rA\rB\r", 3},
  };
  for (const auto& [in, offset] : cases) {
    std::vector<uint8_t> out;
    size_t bad = 99999;
    EXPECT_FALSE(B64UrlDecode(in, out, bad)) << "input '" << in << "'";
    EXPECT_EQ(bad, offset) << "input '" << in << "'";
  }
}

TEST(B64Url, StandardAlphabetCharactersAreRefused) {
  // The standard alphabet's 62 and 63 in place of URL-safe ones, as a mixed-up file would have them.
  for (std::string_view in : {"+_8=", "-/8="}) {
    std::vector<uint8_t> out;
    size_t bad = 99;
    EXPECT_FALSE(B64UrlDecode(in, out, bad));
    EXPECT_EQ(bad, in[0] == '+' ? 0u : 1u);
  }
}

}  // namespace
