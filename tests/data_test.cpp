// The sample text reader: line splitting, the number grammar, the header, the skip messages, the line
// bounds, the encrypted file's first line and failed reads.
#include "data.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "console.h"
#include "crypt.h"
#include "sample_support.h"
#include "test_support.h"

namespace {

using Samples = std::vector<uint16_t>;
using Messages = std::vector<std::string>;

// The messages of the captured log lines, without their time prefix ("YYYY/MM/DD HH:MM:SS ").
Messages MessagesOf(const std::string& log) {
  Messages out;
  size_t pos = 0;
  while (pos < log.size()) {
    size_t lf = log.find('\n', pos);
    if (lf == std::string::npos) lf = log.size();
    std::string line = log.substr(pos, lf - pos);
    out.push_back(line.size() >= 20 ? line.substr(20) : line);
    pos = lf + 1;
  }
  return out;
}

std::string Skip(int line, const std::string& text) {
  return "Failed to parse line " + std::to_string(line) + " as number. Skipping... ('" + text + "')";
}

// Feeds bytes into a pipe from a second thread while fn reads its other end, as a shell pipeline would.
template <typename Fn>
auto ThroughPipe(const std::string& bytes, Fn fn) {
  IgnoreBrokenPipe();  // the reader may stop before the writer is done
  int fds[2];
  if (!MakePipe(fds)) std::abort();
  std::thread writer([&bytes, w = fds[1]] {
    (void)WriteAll(w, bytes);
    CloseFd(w);
  });
  auto result = fn(fds[0]);
  CloseFd(fds[0]);
  writer.join();
  return result;
}

Samples ReadFile(const std::string& bytes) { return ValuesOf(ThroughPipe(bytes, ReadInputFile)); }
Samples ReadText(std::string_view text) { return ValuesOf(ReadInputText(text)); }

struct Outcome {
  Samples samples;
  Messages messages;
};

Outcome Captured(const std::string& input, bool file) {
  testing::internal::CaptureStderr();
  Samples s = file ? ReadFile(input) : ReadText(input);
  return {s, MessagesOf(testing::internal::GetCapturedStderr())};
}

// ---- Both readers follow the same text rules.

struct TextCase {
  const char* name;
  std::string input;
  Samples samples;
  Messages messages;
};

const std::string kBom = "\xEF\xBB\xBF";

const std::vector<TextCase> kTextCases = {
    {"header then samples", "Value\n100\n200\n", {100, 200}, {}},
    {"first line is a sample", "100\n200", {100, 200}, {}},
    {"bad line skipped with its number", "Value\n100\nabc\n200\n", {100, 200}, {Skip(2, "abc")}},
    {"crlf lines", "Value\r\n100\r\nabc\r\n200\r\n", {100, 200}, {Skip(2, "abc")}},
    {"last line without line feed", "1\n2\r", {1, 2}, {}},
    {"empty line at the end", "100\n\n", {100}, {Skip(1, "")}},
    {"empty lines inside", "\n\n5\n", {5}, {Skip(1, "")}},
    {"two carriage returns keep one", "h\n7\r\r\n8\r\r", {}, {Skip(1, R"(7\x0d)"), Skip(2, R"(8\x0d)")}},
    {"carriage returns alone make one line", "1\r2\r3\r", {}, {}},
    {"carriage return inside a line", "h\n1\r2\n", {}, {Skip(1, R"(1\x0d2)")}},
    {"empty input", "", {}, {}},
    {"header alone", "Value\n", {}, {}},
    {"signs, leading zeros, clamping",
     "h\n+12\n007\n-0\n-5\n4095\n4096\n99999\n9223372036854775807\n-9223372036854775808\n",
     {12, 7, 0, 0, 4095, 4095, 4095, 4095, 0},
     {}},
    {"long runs of leading zeros",
     "0000000000000000000000000000042\n-00000000000000000000000000001\n+0000000000000000009223372036854775807\n",
     {42, 0, 4095},
     {}},
    {"not numbers",
     "h\n 1\n1 \n0x10\n1e3\n1.5\n1_000\n+\n-\n+-1\n--1\n\xD9\xA1\n9223372036854775808\n-9223372036854775809\n"
     "1:\n/5\n12/\n-:\n",
     {},
     {Skip(1, " 1"), Skip(2, "1 "), Skip(3, "0x10"), Skip(4, "1e3"), Skip(5, "1.5"), Skip(6, "1_000"),
      Skip(7, "+"), Skip(8, "-"), Skip(9, "+-1"), Skip(10, "--1"), Skip(11, "\xD9\xA1"),
      Skip(12, "9223372036854775808"), Skip(13, "-9223372036854775809"), Skip(14, "1:"), Skip(15, "/5"),
      Skip(16, "12/"), Skip(17, "-:")}},
    {"unparsable first line is a silent header", "9223372036854775808\n5\nx\n", {5}, {Skip(2, "x")}},
    {"byte-order mark dropped", kBom + "100\n200\n", {100, 200}, {}},
    {"byte-order mark before a header", kBom + "Value\n1\n", {1}, {}},
    {"byte-order mark alone", kBom, {}, {}},
    {"byte-order mark later is a bad line", "1\n" + kBom + "2\n", {1}, {Skip(1, kBom + "2")}},
};

class BothReaders : public testing::TestWithParam<bool> {};

TEST_P(BothReaders, FollowTheTextRules) {
  for (const TextCase& c : kTextCases) {
    SCOPED_TRACE(c.name);
    Outcome got = Captured(c.input, GetParam());
    EXPECT_EQ(got.samples, c.samples);
    EXPECT_EQ(got.messages, c.messages);
  }
}

// The same lines followed by many more samples, so that they are read where the reader takes many
// lines at once; a last line without line feed gets one, which changes nothing about it.
TEST_P(BothReaders, FollowTheTextRulesAmongManyLines) {
  std::string more;
  for (int k = 0; k < 40; ++k) more += "4095\n";
  for (const TextCase& c : kTextCases) {
    SCOPED_TRACE(c.name);
    const bool open = !c.input.empty() && c.input.back() != '\n' && c.input != kBom;
    Outcome got = Captured(c.input + (open ? "\n" : "") + more, GetParam());
    Samples want = c.samples;
    want.resize(want.size() + 40, 4095);
    EXPECT_EQ(got.samples, want);
    EXPECT_EQ(got.messages, c.messages);
  }
}

INSTANTIATE_TEST_SUITE_P(Data, BothReaders, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("File") : std::string("Text");
                         });

// Long runs of short numbers, as real sample files are, of every length and form, in one text.
TEST_P(BothReaders, ManyNumbersConvertExactly) {
  std::string text = "Value\n";
  Samples want;
  const std::vector<std::string> signs = {"", "+", "-", "0", "-00"};
  std::vector<int64_t> values = {9999, 10000, 65535, 99999, 123456, 999999, 1000000, 9999999};
  for (int64_t v = 0; v <= 4200; v += 13) values.push_back(v);
  for (const char* lineEnd : {"\n", "\r\n"}) {
    for (const std::string& sign : signs) {
      for (int64_t v : values) {
        text += sign + std::to_string(v) + lineEnd;
        want.push_back(Clamp12(sign.starts_with('-') ? -v : v));
      }
    }
  }
  EXPECT_EQ(Captured(text, GetParam()).samples, want);
}

// A skipped line is shown so that it cannot drive the terminal that shows the log, and so that its
// bytes can still be told.
TEST_P(BothReaders, SkipLinesShowTheirBytesSafely) {
  const struct {
    std::string line;
    std::string shown;
  } cases[] = {
      {"\x1b[2J", R"(\x1b[2J)"},
      {std::string("a\0b", 3), R"(a\x00b)"},
      {"1\r2", R"(1\x0d2)"},
      {"\r\r", R"(\x0d)"},  // the carriage return before the line feed ends the line, the other is in it
      {"1\t2", R"(1\x092)"},
      {"\x7f\x01\x1f", R"(\x7f\x01\x1f)"},
      {"\xc2\x9b" "31m", R"(\xc2\x9b31m)"},  // CSI, U+009B
      {"\xc2\x80 \xc2\x9f \xc2\xa0", R"(\xc2\x80 \xc2\x9f )" "\xc2\xa0"},  // C1 ends at U+009F
      {"a\\b\\x41", R"(a\\b\\x41)"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb5 \xef\xbb\xbf", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb5 \xef\xbb\xbf"},
      {"\xff\xfe", R"(\xff\xfe)"},
      {"\x80x", R"(\x80x)"},                          // a continuation byte alone
      {"\xc0\xaf \xe0\x80\xaf", R"(\xc0\xaf \xe0\x80\xaf)"},  // overlong forms of "/"
      {"\xed\xa0\x80", R"(\xed\xa0\x80)"},              // a surrogate
      {"\xf4\x90\x80\x80", R"(\xf4\x90\x80\x80)"},      // above U+10FFFF
      {"\xe2\x82x \xc3", R"(\xe2\x82x \xc3)"},          // cut off, in the line and at its end
      {"\xe2\xc3\xa9", R"(\xe2)" "\xc3\xa9"},         // a cut-off sequence before a whole one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(EscapeLineForLog(c.line));
    Outcome got = Captured("Value\n1\n" + c.line + "\n2\n", GetParam());
    EXPECT_EQ(got.samples, (Samples{1, 2}));
    EXPECT_EQ(got.messages, Messages{Skip(2, c.shown)});
  }
}

// A word of the command line keeps a backslash single where it cannot be read as the start of an
// escape, so a Windows path reads as typed, and the shown text still tells every byte apart.
TEST(EscapeWordForLog, DoublesOnlyABackslashThatStartsAnEscape) {
  const struct {
    std::string word;
    std::string shown;
  } cases[] = {
      {"C:\\Users\\lab\\caf\xc3\xa9.txt", "C:\\Users\\lab\\caf\xc3\xa9.txt"},
      {"\\\\.\\COM12", R"(\\\.\COM12)"},  // the first of the two is doubled, the others stay
      {"a\\x41", R"(a\\x41)"},
      {"a\\\\b", R"(a\\\b)"},
      {"a\\\tb", R"(a\\\x09b)"},
      {"a\\\xc2\x9b", R"(a\\\xc2\x9b)"},  // before a C1 control, which is shown escaped
      {"a\\\xff", R"(a\\\xff)"},              // before a byte of no UTF-8 sequence
      {"a\\X b\\", R"(a\X b\)"},              // a capital X and the end start no escape
      {"\x1b[2J", R"(\x1b[2J)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(EscapeWordForLog(c.word), c.shown);
  }
}

TEST(Clamp12, LimitsToTwelveBits) {
  EXPECT_EQ(Clamp12(INT64_MIN), 0);
  EXPECT_EQ(Clamp12(-1), 0);
  EXPECT_EQ(Clamp12(0), 0);
  EXPECT_EQ(Clamp12(2048), 2048);
  EXPECT_EQ(Clamp12(4095), 4095);
  EXPECT_EQ(Clamp12(4096), 4095);
  EXPECT_EQ(Clamp12(INT64_MAX), 4095);
}

// ---- The line bounds: one byte under is read, the bound itself ends the run.

struct LimitCase {
  const char* name;
  bool file;
};
void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class LineBound : public testing::TestWithParam<LimitCase> {
 protected:
  size_t Kib() const { return GetParam().file ? BUF_SIZE_K : TEXT_LINE_K; }
  size_t Bound() const { return Kib() * 1024; }
  Samples Read(const std::string& input) const {
    return GetParam().file ? ReadFile(input) : ReadText(input);
  }
  std::string TooLong(int line) const {
    return "Line " + std::to_string(line) + " is too long, should be less than " + std::to_string(Kib()) +
           " KiB";
  }
};

TEST_P(LineBound, OneByteUnderIsRead) {
  const size_t n = Bound() - 1;
  const std::string zeros(n, '0'), shorter(n - 1, '0');
  EXPECT_EQ(Read("h\n" + zeros + "\n7\n"), (Samples{0, 7}));
  EXPECT_EQ(Read("h\n" + shorter + "\r\n7\n"), (Samples{0, 7}));
  EXPECT_EQ(Read("h\n" + zeros), (Samples{0}));
  EXPECT_EQ(Read("h\n" + shorter + "\r"), (Samples{0}));
  EXPECT_EQ(Read(kBom + zeros + "\n7"), (Samples{0, 7}));
  EXPECT_EQ(Read(std::string(n, 'x') + "\n7\n"), (Samples{7}));  // as the header
}

TEST_P(LineBound, TheBoundEndsTheRun) {
  const size_t n = Bound();
  const std::string zeros(n, '0');
  EXPECT_EXIT(Read("h\n" + zeros + "\n7\n"), testing::ExitedWithCode(1), TooLong(1));
  EXPECT_EXIT(Read("h\n1\n" + zeros.substr(1) + "\r\n"), testing::ExitedWithCode(1), TooLong(2));
  EXPECT_EXIT(Read(zeros), testing::ExitedWithCode(1), TooLong(0));
  EXPECT_EXIT(Read(kBom + zeros), testing::ExitedWithCode(1), TooLong(0));
  EXPECT_EXIT(Read("h\n\n" + std::string(n + 5, 'x')), testing::ExitedWithCode(1), TooLong(2));
}

INSTANTIATE_TEST_SUITE_P(Data, LineBound, testing::Values(LimitCase{"Text", false}, LimitCase{"File", true}),
                         [](const testing::TestParamInfo<LimitCase>& info) { return info.param.name; });

// ---- Standard input only: the encrypted file's first line and failed reads.

TEST(ReadInputFile, MagicLineOnlyWhenExactAndFirst) {
  struct Case {
    std::string input;
    Samples samples;
    Messages messages;
  } cases[] = {
      {"zel-encrypt \nabc\n", {}, {Skip(1, "abc")}},
      {"ZEL-ENCRYPT\nabc\n", {}, {Skip(1, "abc")}},
      {" zel-encrypt\n5\n", {5}, {}},
      {"1\nzel-encrypt\n", {1}, {Skip(1, "zel-encrypt")}},
      {"zel-encrypt-3\nabc\n", {}, {Skip(1, "abc")}},
      {"zel-encrypt-2 \nabc\n", {}, {Skip(1, "abc")}},
      {"zel-encrypt-\nabc\n", {}, {Skip(1, "abc")}},
      {"zel-encrypt2\nabc\n", {}, {Skip(1, "abc")}},
      {"1\nzel-encrypt-2\n", {1}, {Skip(1, "zel-encrypt-2")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Outcome got = Captured(c.input, true);
    EXPECT_EQ(got.samples, c.samples);
    EXPECT_EQ(got.messages, c.messages);
  }
}

TEST(ReadInputText, MagicLineIsAnOrdinaryHeader) {
  EXPECT_EQ(ReadText("zel-encrypt\n5\n"), (Samples{5}));
}

TEST(ReadInputFile, MagicLineWithoutDataLine) {
  for (const std::string& input :
       std::vector<std::string>{"zel-encrypt\n", "zel-encrypt", "zel-encrypt\r\n", kBom + "zel-encrypt\n",
                                "zel-encrypt-2\n", "zel-encrypt-2", "zel-encrypt-2\r\n"}) {
    SCOPED_TRACE(input);
    EXPECT_EXIT(ReadFile(input), testing::ExitedWithCode(1), "Calling for decrypt, but has no data: <nil>");
  }
}

TEST(ReadInputFile, DataLineAtTheBound) {
  for (const std::string magic : {"zel-encrypt", "zel-encrypt-2"}) {
    SCOPED_TRACE(magic);
    EXPECT_EXIT(ReadFile(magic + "\n" + std::string(BUF_SIZE_K * 1024, 'A') + "\n"), testing::ExitedWithCode(1),
                "Encrypted data is too long, should be less than 384 KiB");
    EXPECT_EXIT(ReadFile(magic + "\r\n" + std::string(BUF_SIZE_K * 1024 - 1, 'A') + "\r\n"),
                testing::ExitedWithCode(1), "Encrypted data is too long, should be less than 384 KiB");
  }
}

TEST(ReadInputFile, DataLineGoesToDecryption) {
  const std::string key(64, 'a');
  ASSERT_TRUE(SetEnv(KEY_SETTING, key.c_str()));
  for (const auto& [magic, format] : {std::pair{"zel-encrypt", 1}, std::pair{"zel-encrypt-2", 2}}) {
    SCOPED_TRACE(magic);
    ASSERT_FALSE(ParseKeySetting(key.c_str(), crypt_key));
    std::string dataLine;
    ASSERT_FALSE(EncryptData("Value\n5\n4096\n", dataLine, format));
    EXPECT_EQ(ReadFile(magic + std::string("\r\n") + dataLine + "\r\n1\n2\n"), (Samples{5, 4095}));
    EXPECT_EQ(ReadFile(kBom + magic + "\n" + dataLine), (Samples{5, 4095}));
    // Lines of the decrypted text are skipped and shown as those of a plain text.
    ASSERT_FALSE(ParseKeySetting(key.c_str(), crypt_key));
    ASSERT_FALSE(EncryptData("Value\n\x1b]0;x\x07\n5\n", dataLine, format));
    const Outcome got = Captured(magic + std::string("\n") + dataLine + "\n", true);
    EXPECT_EQ(got.samples, (Samples{5}));
    EXPECT_EQ(got.messages, Messages{Skip(1, R"(\x1b]0;x\x07)")});
  }
  UnsetEnv(KEY_SETTING);
}

TEST(ReadInputFile, RefusedDataLineIsFatal) {
  EXPECT_EXIT(ReadFile("zel-encrypt\nAB+\n"), testing::ExitedWithCode(1),
              "^..../../.. ..:..:.. Decrypt phase 1 fail: illegal base64 data at input byte 2\n$");
  EXPECT_EXIT(ReadFile("zel-encrypt-2\nAB+\n"), testing::ExitedWithCode(1),
              "^..../../.. ..:..:.. Decrypt phase 1 fail: illegal base64 data at input byte 2\n$");
}

// ---- The stream core, fed by hand: chunk boundaries and failures at any point.

// Hands out input in pieces of `step` bytes (at most what the buffer has room for), then the end, or
// `failure` in place of the end when it is given.
ReadChunk Pieces(const std::string& input, size_t step, const char* failure = nullptr, int* calls = nullptr) {
  return [input, step, failure, calls, pos = size_t{0}](std::span<char> buf, size_t& n) mutable {
    if (calls != nullptr) ++*calls;
    n = std::min({step, buf.size(), input.size() - pos});
    if (n == 0 && failure != nullptr) return Error(failure);
    std::copy_n(input.data() + pos, n, buf.data());
    pos += n;
    return Error();
  };
}

TEST(ReadSampleStream, ChunkBoundariesDoNotMatter) {
  // Lines of every length around the 24-byte buffer's bound, endings split across reads.
  const std::vector<std::string> inputs = {
      kBom + "Value\r\n1\r\n22\r\n-333\r\n+4444\r\nx\r\n\r\n55555\r",
      "00000000000000000000042\n0000000000000000000000042\r\n7\n",
      "h\n000000000000000000000001\n2\n",
      "h\n9\n" + std::string(23, 'y') + "\n8",
      "h\n9\n" + std::string(22, '0') + "\r",
      "h\n" + std::string(24, '0'),
      "\xEF\xBB",
      "\xEF\xBB\xBF",
  };
  std::vector<char> buffer(24);
  for (const std::string& input : inputs) {
    const SampleRead whole = ParseSampleText(input, buffer.size(), false);
    for (size_t step : {1, 2, 3, 5, 7, 24}) {
      SCOPED_TRACE(testing::Message() << input << " / " << step);
      SampleRead got = ReadSampleStream(Pieces(input, step), buffer, false);
      EXPECT_EQ(ValuesOf(got.sequence), ValuesOf(whole.sequence));
      EXPECT_EQ(got.lines, whole.lines);
      EXPECT_EQ(got.skipped, whole.skipped);
      EXPECT_EQ(got.header, whole.header);
      EXPECT_EQ(got.tooLong, whole.tooLong);
      EXPECT_FALSE(got.readError);
      EXPECT_EQ(got.format, 0);
    }
  }
}

// A slow writer hands the longest line over byte by byte; it must still be read, and read once.
TEST(ReadSampleStream, LongestLineInSingleBytes) {
  std::vector<char> buffer(BUF_SIZE_K * 1024);
  const std::string input = "h\n" + std::string(buffer.size() - 1, '0') + "\n7";
  SampleRead got = ReadSampleStream(Pieces(input, 1), buffer, false);
  EXPECT_EQ(ValuesOf(got.sequence), (Samples{0, 7}));
  EXPECT_FALSE(got.tooLong);
}

TEST(ReadSampleStream, FailedReadKeepsOnlyCompleteLines) {
  std::vector<char> buffer(64);
  SampleRead got = ReadSampleStream(Pieces("h\n1\n2\n3", 3, "Broken pipe"), buffer, false);
  EXPECT_EQ(ValuesOf(got.sequence), (Samples{1, 2}));
  EXPECT_EQ(got.readError.Text(), "Broken pipe");
}

TEST(ReadSampleStream, DataLineAndNothingAfterIt) {
  std::vector<char> buffer(64);
  for (const auto& [magic, format] : {std::pair{"zel-encrypt", 1}, std::pair{"zel-encrypt-2", 2}}) {
    for (size_t step : {1, 4, 64}) {
      SCOPED_TRACE(testing::Message() << magic << " / " << step);
      int calls = 0;
      // Reading past the data line's end would run into the failure.
      const std::string input = std::string(magic) + "\r\nQUJD\r\n";
      SampleRead got = ReadSampleStream(Pieces(input, step, "read too far", &calls), buffer, false);
      EXPECT_EQ(got.format, format);
      ASSERT_TRUE(got.dataLine.has_value());
      EXPECT_EQ(*got.dataLine, "QUJD");
      EXPECT_FALSE(got.readError);
      EXPECT_EQ(calls, static_cast<int>((input.size() + step - 1) / step));
    }
  }
}

TEST(ReadSampleStream, FailureAfterMagicLineIsNoData) {
  std::vector<char> buffer(64);
  for (const char* input : {"zel-encrypt\n", "zel-encrypt\nQUJD", "zel-encrypt-2\n", "zel-encrypt-2\nQUJD"}) {
    SCOPED_TRACE(input);
    SampleRead got = ReadSampleStream(Pieces(input, 5, "Input/output error"), buffer, false);
    EXPECT_EQ(got.format, std::string_view(input).starts_with("zel-encrypt-2") ? 2 : 1);
    EXPECT_FALSE(got.dataLine.has_value());
    EXPECT_EQ(got.readError.Text(), "Input/output error");
  }
}

TEST(ParseSampleText, TooLongLineIsReportedWithItsIndex) {
  SampleRead got = ParseSampleText("h\n1\n\n123456789\n2\n", 9, false);
  EXPECT_TRUE(got.tooLong);
  EXPECT_EQ(got.lines, 3);
  EXPECT_EQ(ValuesOf(got.sequence), (Samples{1}));
  EXPECT_EQ(got.skipped, 1);
  EXPECT_TRUE(got.header);
}

}  // namespace
