// The result table's grammar: the TimeMS column's digits, the rows the report forms read back by the
// plot's parsers, and which field of a wrong row is at fault.
#include "table.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <string>
#include <string_view>

#include "log.h"
#include "reference_time.h"

namespace {

TEST(TableRow, TimeColumnRows) {
  const std::pair<size_t, const char*> rows[] = {
      {0, "0"},           {1, "2.0833333e-05"}, {2, "4.1666666e-05"}, {3, "6.2499996e-05"},
      {4, "8.333333e-05"}, {5, "0.00010416667"}, {48, "0.0009999999"},  {480, "0.01"},
      {1000, "0.020833334"}, {4800, "0.1"},     {48000, "1"},           {48001, "1.0000209"},
      {100000, "2.0833333"}, {480000, "10"},
  };
  for (auto [i, want] : rows) EXPECT_EQ(FormatFloat(RowTime(i)), want) << i;
}

TEST(TableRow, EveryTimeValueReadsBack) {
  for (size_t i = 0; i < 2000000; i += 7) {
    const float t = RowTime(i);
    EXPECT_EQ(std::strtof(FormatFloat(t).c_str(), nullptr), t) << i;
  }
}

// Every row of a 10,000,000-row table, byte for byte: the TimeMS of each row, and every value the
// other columns can hold; each row formed alone, and formed after the row before as the writer does.
TEST(TimeColumn, TenMillionRowsAsTheReferenceWritesThem) {
  char row[64], next[64];
  TimeColumn column;
  int wrong = 0;
  for (size_t i = 0; i < 10'000'000 && wrong < 10; ++i) {
    const auto input = static_cast<uint16_t>(i % 4096);
    const int32_t out1 = static_cast<int32_t>(i % 4097) - 1, out2 = static_cast<int32_t>((i * 7) % 4097) - 1;
    const std::string alone(row, FormatRow(row, i, input, out1, out2));
    const std::string inTurn(next, FormatRow(column, next, i, input, out1, out2));
    const std::string want = ReferenceTime(RowTime(i)) + "," + std::to_string(input) + "," + std::to_string(out1) +
                             "," + std::to_string(out2) + "\n";
    if (alone != want || inTurn != want) {
      ADD_FAILURE() << "row " << i << ": " << alone << " / " << inTurn << " != " << want;
      ++wrong;
    }
  }
}

// A column that meets its times out of order: jumps forward and back, the same time again, times
// of other magnitudes, the rare ones between. Each text must still be the time's own.
TEST(TimeColumn, TimesOutOfOrderKeepTheirOwnDigits) {
  const size_t rows[] = {7,          8,       9,      3,      6,    100000, 100001, 100001, 99999, 100002, 5000,
                         48000,      47999,   48001,  480000, 6,    1,      0,      1u << 30, (1u << 30) + 1,
                         8'388'608,  8'388'609, 959'999, 960'000, 960'001, 20'000'000, 20'000'001, 123};
  TimeColumn column;
  char text[64];
  for (size_t i : rows) {
    const float t = RowTime(i);
    EXPECT_EQ(std::string(text, PutRowTime(column, text, t)), ReferenceTime(t)) << "row " << i;
  }
  // Far beyond any table: times of days and weeks, and large floats, into the same column.
  for (float t : {86400.0f, 86400.02f, 524287.97f, 524288.0f, 1e6f, 3e7f, 0.0001f, 0.000122f}) {
    EXPECT_EQ(std::string(text, PutRowTime(column, text, t)), ReferenceTime(t)) << t;
  }
}

// What the report writes, the plot reads back: the same float of TimeMS and the same values, by the
// full parse and by the quick path alike.
TEST(TableRoundTrip, RowsFormedReadBackAsTheirValues) {
  struct Case {
    size_t i;
    uint16_t input;
    int32_t out1, out2;
  } cases[] = {
      {0, 0, 0, 0},
      {1, 100, 100, 100},
      {3, 4095, 4095, 4095},
      {48, 2048, -1, -1},
      {480, 1, -1, 4095},
      {48001, 4095, 0, -1},
      {4'800'000, 17, 4094, 1},
      {16'777'215, 4095, -1, 0},
      {16'777'216, 0, 4095, -1},  // from here on float(i) skips every other i
      {16'777'217, 2048, 2048, 2048},
      {16'777'219, 1, 2, 3},
      {100'000'000, 4095, -1, -1},
      {4'000'000'000, 12, 34, 56},
  };
  for (const Case& c : cases) {
    char buf[64];
    const size_t length = FormatRow(buf, c.i, c.input, c.out1, c.out2);
    const std::string_view line(buf, length);
    ASSERT_TRUE(line.ends_with('\n')) << line;
    TableRow full, quick;
    ASSERT_TRUE(ParseTableRow(line.substr(0, length - 1), full)) << line;
    size_t timeLength = 0;
    ASSERT_EQ(ParseRowFast(buf, buf + length, quick, timeLength), buf + length) << line;
    EXPECT_EQ(line.substr(0, timeLength), line.substr(0, line.find(','))) << line;
    for (const TableRow& row : {full, quick}) {
      EXPECT_EQ(static_cast<float>(row.time), RowTime(c.i)) << line;
      EXPECT_EQ(row.value[0], c.input) << line;
      EXPECT_EQ(row.value[1], c.out1) << line;
      EXPECT_EQ(row.value[2], c.out2) << line;
    }
  }
}

TEST(TableRead, NamesTheFieldAtFault) {
  struct Case {
    const char* line;
    const char* fault;  // "" for a row
  } cases[] = {
      {"0,100,100,100", ""},
      {"2.0833333e-05,4095,4095,4095", ""},
      {"-1.5,0,-1,-1", ""},
      {"1E3,0007,4095,0", ""},  // leading zeros are still whole numbers
      {"0,0000004095,-0000001,0", ""},
      {"", "it is empty"},
      {"0", "it has 1 field, not 4"},
      {"0,0,0", "it has 3 fields, not 4"},
      {"0,0,0,0,0", "it has 5 fields, not 4"},
      {",0,0,0", "field 1 is not a finite number"},
      {"inf,0,0,0", "field 1 is not a finite number"},
      {"nan,0,0,0", "field 1 is not a finite number"},
      {"1e999,0,0,0", "field 1 is not a finite number"},
      {"1e-400,0,0,0", "field 1 is not a finite number"},  // too small for a double, not zero
      {"1e-310,0,0,0", ""},
      {"0x10,0,0,0", "field 1 is not a finite number"},
      {"1s,0,0,0", "field 1 is not a finite number"},
      {" 1,0,0,0", "field 1 is not a finite number"},
      {"0,,0,0", "field 2 is not a whole number"},
      {"0,0,0,", "field 4 is not a whole number"},
      {"0,2048.0,0,0", "field 2 is not a whole number"},  // as a spreadsheet writes it back
      {"0,0,2048.0,0", "field 3 is not a whole number"},
      {"0,+1,0,0", "field 2 is not a whole number"},
      {"0,-,0,0", "field 2 is not a whole number"},
      {"0,1e3,0,0", "field 2 is not a whole number"},
      {"0,0,0,1 ", "field 4 is not a whole number"},
      {"0,4096,0,0", "field 2 is outside 0..4095"},
      {"0,-1,0,0", "field 2 is outside 0..4095"},
      {"0,123456,0,0", "field 2 is outside 0..4095"},
      {"0,99999999999999999999,0,0", "field 2 is outside 0..4095"},
      {"0,0,-2,0", "field 3 is outside -1..4095"},
      {"0,0,0,4096", "field 4 is outside -1..4095"},
      {"x,4096,0", "it has 3 fields, not 4"},  // the count of fields first
      {"x,y,0,0", "field 1 is not a finite number"},  // then the first field at fault
  };
  for (const Case& c : cases) {
    TableRow row;
    const RowCheck check = ParseTableRow(c.line, row);
    EXPECT_EQ(static_cast<bool>(check), *c.fault == 0) << c.line;
    EXPECT_EQ(RowFaultText(check), c.fault) << c.line;
  }
  TableRow row;
  ASSERT_TRUE(ParseTableRow("0.5,12,-1,4095", row));
  EXPECT_EQ(row.time, 0.5);
  EXPECT_EQ(row.value[0], 12);
  EXPECT_EQ(row.value[1], -1);
  EXPECT_EQ(row.value[2], 4095);
}

// The quick path for rows of the usual form must never accept what the full parse refuses, nor read a
// value differently; what it leaves, the full parse decides.
TEST(TableRead, QuickPathAgreesWithTheFullParse) {
  const char* lines[] = {
      "0,100,100,100", "2.0833333e-05,4095,4095,4095", "0.0009999999,1,-1,2", "208.33333,0,0,-1", "-0,0,0,0",
      "5.,1,2,3", ".5,1,2,3", "1e22,1,2,3", "1e23,1,2,3", "1.5e-300,1,2,3", "9007199254740993,1,2,3",
      "9007199254740992,1,2,3", "0.1234567890123456789,1,2,3", "00000000000000000000.5,1,2,3", "1E+5,1,2,3",
      "1e,1,2,3", "1e-,1,2,3", "-,1,2,3", ".,1,2,3", "+1,1,2,3", "1,-1,2,3", "1,1,-10,3", "1,1,2,-0",
      "1,4096,2,3", "1,00001,2,3", "1,1,2,3,", "1,1,2", "1,1,2,3\r", "1,1,2,3 ", "0.30000000000000004,1,2,3",
      "1.7976931348623157e308,1,2,3", "4.9e-324,1,2,3", "123456789012345678,1,2,3", "1e0005,1,2,3",
      "1,0,00,000", "1,4095,4095,4095", "1,40950,1,1", "1,1,2,3:", "1,1,2/,3", "1,1,2,3\t", "1,9999,1,1",
  };
  for (const char* text : lines) {
    // Alone, and with a next line behind it in the buffer (the quick path then reads ahead in words).
    for (const char* ending : {"\n", "\r\n", "\n1234567,1234,1234,1234\n", "\r\n4,4,4,4\n"}) {
      const std::string buffer = std::string(text) + ending;
      const std::string line = buffer.substr(0, buffer.find('\n') + 1);
      TableRow quick, full;
      size_t timeLength = 0;
      const char* next = ParseRowFast(buffer.data(), buffer.data() + buffer.size(), quick, timeLength);
      if (!next) continue;
      EXPECT_EQ(next, buffer.data() + line.size()) << line;
      // As the scan hands a line to the full parse: without its LF and one CR before it.
      std::string_view content(line.data(), line.size() - 1);
      if (content.ends_with('\r')) content.remove_suffix(1);
      ASSERT_TRUE(ParseTableRow(content, full)) << "quick path took " << line;
      EXPECT_EQ(quick.time, full.time) << line;
      EXPECT_EQ(std::signbit(quick.time), std::signbit(full.time)) << line;
      for (int i = 0; i < 3; ++i) EXPECT_EQ(quick.value[i], full.value[i]) << line;
      EXPECT_EQ(std::string_view(line).substr(0, timeLength), content.substr(0, content.find(','))) << line;
    }
    // Cut anywhere before its line end, a row is left for later.
    const std::string line = std::string(text) + "\n";
    for (size_t cut = 0; cut < line.size(); ++cut) {
      TableRow row;
      size_t timeLength = 0;
      EXPECT_EQ(ParseRowFast(line.data(), line.data() + cut, row, timeLength), nullptr) << line << " cut at " << cut;
    }
  }
  // The rows of the usual form do take the quick path.
  TableRow row;
  size_t timeLength = 0;
  const std::string usual = "2.0833333e-05,4095,-1,17\n";
  EXPECT_NE(ParseRowFast(usual.data(), usual.data() + usual.size(), row, timeLength), nullptr);
}

}  // namespace
