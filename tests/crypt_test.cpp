/*
 * Checks encryption from the cipher primitives up to whole files passed through pipes. Published
 * vectors pin the two ciphers, fixtures and files assembled by hand pin the two file formats, and
 * the later tests drive the reader and the writer of the `encrypt` command. Encryption takes its
 * key from the global crypt_key, which a test fills first, while decryption takes it from an
 * argument or from the KEY_SETTING environment variable. An Error converts to true when it carries
 * a failure, hence ASSERT_FALSE around calls that should succeed. Refusals that end the process
 * are checked in a child through EXPECT_EXIT.
 */
#include "crypt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "b64url.h"
#include "console.h"
#include "data.h"
#include "sample_support.h"
#include "test_support.h"

namespace {

// Takes the digits two at a time, so "0a1b" gives the bytes 0x0a and 0x1b. The bound i + 1 drops
// an unpaired last digit, and std::stoi throws on a pair that does not begin as a number.
std::vector<uint8_t> Hex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// The copy has no bound of its own, so hex must not name more bytes than a key holds. Fewer bytes
// leave the tail of the key zero.
CryptKey KeyOf(std::string_view hex) {
  CryptKey k{};
  const std::vector<uint8_t> b = Hex(hex);
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}

// Key bytes 00 01 02 ... 1f: the key the fixture files were written under. They were made apart from
// this program (openssl enc -aes-256-cfb, IVs f0..ff and 30..3f), so they also pin the file layout:
// encrypted_samples.zel holds "Value\r\n100\r\n2000\r\n4095\r\n", encrypted_empty.zel the empty text.
constexpr const char* kKeyA = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
// The key of NIST SP 800-38A's AES-256 examples.
constexpr const char* kKeyNist = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";

// Binary mode keeps carriage returns and line feeds as stored on every platform. A file that
// cannot be opened is recorded as a failure, but the function still returns, with an empty string.
std::string ReadFixture(const char* name) {
  std::ifstream in(std::string(ZEL_SOURCE_DIR) + "/tests/fixtures/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The data line of a fixture file, after checking its magic line.
std::string FixtureDataLine(const char* name) {
  // ENCRYPT_MAGIC_LINE includes its line feed, so what follows it is the bare data line. For a
  // file shorter than the magic line the final substr throws, which ends the test instead of
  // passing on a wrong line.
  const std::string file = ReadFixture(name);
  EXPECT_EQ(file.substr(0, ENCRYPT_MAGIC_LINE.size()), ENCRYPT_MAGIC_LINE);
  return file.substr(ENCRYPT_MAGIC_LINE.size());
}

TEST(Cfb, NistAes256KnownAnswersWholeAndCut) {
  // SP 800-38A F.3.17 (encrypt) and F.3.18 (decrypt), CFB128-AES256.
  const CryptKey key = KeyOf(kKeyNist);
  const std::vector<uint8_t> iv = Hex("000102030405060708090a0b0c0d0e0f");
  const std::vector<uint8_t> plain = Hex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  const std::vector<uint8_t> cipher = Hex(
      "dc7e84bfda79164b7ecd8486985d386039ffed143b28b1c832113c6331e5407b"
      "df10132415e54b92a13ed0a8267ae2f975a385741ab9cef82031623d55b1e471");
  const std::span<const uint8_t, IV_SIZE> ivSpan(iv.data(), IV_SIZE);
  // CFB turns the block cipher into a stream, so the first n bytes of output depend on nothing
  // after input byte n, and a cut text must give the cut ciphertext. The lengths fall inside a
  // 16-byte block, on its edge and just past it, besides the whole 64 bytes.
  for (size_t cut : {64, 1, 15, 16, 17, 33, 63}) {
    std::vector<uint8_t> buf(plain.begin(), plain.begin() + cut);
    ASSERT_FALSE(CfbCrypt(key, ivSpan, buf, false));
    EXPECT_EQ(buf, std::vector<uint8_t>(cipher.begin(), cipher.begin() + cut)) << "encrypt " << cut;
    // CfbCrypt works in place, so the buffer is refilled from the published ciphertext; decryption
    // is then judged apart from the encryption before it.
    buf.assign(cipher.begin(), cipher.begin() + cut);
    ASSERT_FALSE(CfbCrypt(key, ivSpan, buf, true));
    EXPECT_EQ(buf, std::vector<uint8_t>(plain.begin(), plain.begin() + cut)) << "decrypt " << cut;
  }
}

TEST(KeyIdent, KnownAnswers) {
  const std::pair<const char*, const char*> cases[] = {
      {kKeyA, "9ffe4f774d8294fa"},
      {kKeyNist, "def48a5c790a7db8"},
  };
  for (const auto& [key, ident] : cases) {
    // KeyIdent takes no argument and derives its text from crypt_key, so the key has to be in
    // place before the call.
    crypt_key = KeyOf(key);
    EXPECT_EQ(KeyIdent(), ident);
  }
}

TEST(KeySetting, SixtyFourHexDigitsOfEitherCase) {
  const std::string lower = kKeyNist;
  std::string upper = lower;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string mixed = lower;
  // Raises every third character and leaves the others, so one setting holds both cases: "603deb"
  // becomes "603Deb". Decimal digits are unchanged by toupper.
  for (size_t i = 0; i < mixed.size(); i += 3) mixed[i] = upper[i];
  for (const std::string& text : {lower, upper, mixed}) {
    CryptKey key{};
    EXPECT_FALSE(ParseKeySetting(text.c_str(), key)) << text;
    EXPECT_EQ(key, KeyOf(kKeyNist)) << text;
  }
}

TEST(KeySetting, RefusalNamesTheProblemNeverTheValue) {
  const std::string good = kKeyNist;
  std::string badDigit = good;
  // Messages count characters from 1, so index 9 is reported as character 10.
  badDigit[9] = 'g';
  std::string blank = good;
  blank[0] = ' ';
  // The length is judged before the digits: a good key with a line feed appended is refused for
  // its 65 characters, not for the line feed. "0x" in front of 62 digits has the right length, so
  // there the "x" is named, as character 2.
  const std::pair<std::string, const char*> cases[] = {
      {"", "ZEL_IO_KEY is not set"},
      {good.substr(0, 63), "ZEL_IO_KEY must be 64 hexadecimal digits (63 characters given)"},
      {good + "0", "ZEL_IO_KEY must be 64 hexadecimal digits (65 characters given)"},
      {good + "\n", "ZEL_IO_KEY must be 64 hexadecimal digits (65 characters given)"},
      {"0x" + good.substr(2), "ZEL_IO_KEY must be 64 hexadecimal digits (character 2 is not one)"},
      {badDigit, "ZEL_IO_KEY must be 64 hexadecimal digits (character 10 is not one)"},
      {blank, "ZEL_IO_KEY must be 64 hexadecimal digits (character 1 is not one)"},
  };
  for (const auto& [text, message] : cases) {
    CryptKey key{};
    const Error err = ParseKeySetting(text.c_str(), key);
    EXPECT_EQ(err.Text(), message);
    // Sixteen digits from the middle of the key must not turn up in the message, since a refusal
    // may end in a log.
    EXPECT_EQ(err.Text().find(good.substr(10, 16)), std::string::npos);
  }
  CryptKey key{};
  EXPECT_EQ(ParseKeySetting(nullptr, key).Text(), "ZEL_IO_KEY is not set");
}

TEST(EncryptData, DataLineLayoutAndRoundTrip) {
  // Lengths 0, 1 and 2 give payloads of 17, 18 and 19 bytes and so every possible base64 padding.
  // The others check that line endings, a missing last line feed, a magic line and bytes that are
  // not text all come back unchanged.
  const std::string_view texts[] = {
      "",           "1",           "12",          "123",           "1234",
      "100\n200\n", "100\n200",    "Value\r\n100\r\n200\r\n",     "\n",
      "zel-encrypt\nAAAA",        std::string_view("\0\xff\r\x80", 4),
  };
  for (std::string_view text : texts) {
    SCOPED_TRACE(testing::Message() << "text of " << text.size() << " bytes");
    // Set anew on each pass, so no pass depends on what an earlier EncryptData call left in the
    // global.
    crypt_key = KeyOf(kKeyA);
    std::string line;
    ASSERT_FALSE(EncryptData(text, line));

    // The 17 extra bytes are the 16-byte IV and the line feed the writer adds. For "12" the
    // payload is 19 bytes, which gives 4 * 7 = 28 characters, two of them "=".
    const size_t payloadLen = text.size() + 17;
    ASSERT_EQ(line.size(), 4 * ((payloadLen + 2) / 3));
    const size_t pads = line.size() - line.find_last_not_of('=') - 1;
    EXPECT_EQ(pads, (3 - payloadLen % 3) % 3);

    // IV first, then the text and one line feed under CFB128.
    std::vector<uint8_t> payload;
    size_t bad = 0;
    ASSERT_TRUE(B64UrlDecode(line, payload, bad));
    ASSERT_EQ(payload.size(), payloadLen);
    // A view into payload, not a copy: decryption overwrites the ciphertext there while the IV in
    // front stays intact for the same call.
    std::span<uint8_t> body = std::span(payload).subspan(IV_SIZE);
    ASSERT_FALSE(CfbCrypt(KeyOf(kKeyA), std::span<const uint8_t, IV_SIZE>(payload.data(), IV_SIZE), body, true));
    EXPECT_EQ(std::string(body.begin(), body.end()), std::string(text) + "\n");

    // The old content shows that the result replaces the string instead of being appended; for the
    // empty text it must be gone altogether.
    std::string plain = "stale";
    ASSERT_FALSE(DecryptDataLine(line, kKeyA, plain));
    EXPECT_EQ(plain, text);
  }
}

TEST(EncryptData, FreshIvEveryTime) {
  crypt_key = KeyOf(kKeyA);
  std::string first, second;
  ASSERT_FALSE(EncryptData("100\n200\n", first));
  ASSERT_FALSE(EncryptData("100\n200\n", second));
  EXPECT_EQ(first.size(), second.size());
  // 22 characters carry 132 bits: the 128 of the IV and the first 4 of the ciphertext. Key and
  // text are the same in both calls, so an equal IV would make the lines equal throughout.
  EXPECT_NE(first.substr(0, 22), second.substr(0, 22));  // the IV's characters
  EXPECT_NE(first, second);
}

TEST(DecryptDataLine, FixtureFilesUnderTheirKey) {
  std::string plain;
  ASSERT_FALSE(DecryptDataLine(FixtureDataLine("encrypted_samples.zel"), kKeyA, plain));
  EXPECT_EQ(plain, "Value\r\n100\r\n2000\r\n4095\r\n");
  // Decodes to 17 bytes: the IV and the writer's line feed alone.
  plain = "stale";
  ASSERT_FALSE(DecryptDataLine(FixtureDataLine("encrypted_empty.zel"), kKeyA, plain));
  EXPECT_EQ(plain, "");
  // Upper-case digits name the same key.
  ASSERT_FALSE(DecryptDataLine(FixtureDataLine("encrypted_empty.zel"),
                               "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F", plain));
}

TEST(DecryptDataLine, Refusals) {
  const std::string samples = FixtureDataLine("encrypted_samples.zel");  // has "-" at 12 and "_" at 5
  ASSERT_EQ(samples.find('-'), 12u);
  ASSERT_EQ(samples.find('_'), 5u);
  std::string plus = samples, slash = samples;
  std::replace(plus.begin(), plus.end(), '-', '+');
  std::replace(slash.begin(), slash.end(), '_', '/');
  // The 41-byte payload makes 56 characters with one "=". Without it the last group, which starts
  // at 52, is incomplete, and the error names the start of that group.
  const std::string unpadded = samples.substr(0, samples.size() - 1);

  // Kept in a named string because the table below stores its c_str() pointer, which has to stay
  // valid until the loop is done.
  const std::string shortKey = std::string(kKeyA).substr(1);
  // The cases fix the order of the checks: base64 first, then the key setting, then the length,
  // then the closing line feed. An empty line without a key is therefore refused for the key, and
  // with a good key for being too short. Twenty "A"s decode to 15 bytes, one less than an IV.
  const struct {
    std::string line;
    const char* key;
    const char* message;  // none: decrypts to `text`
    std::string_view text = "";
  } cases[] = {
      {plus, kKeyA, "Decrypt phase 1 fail: illegal base64 data at input byte 12"},
      {slash, kKeyA, "Decrypt phase 1 fail: illegal base64 data at input byte 5"},
      {unpadded, kKeyA, "Decrypt phase 1 fail: illegal base64 data at input byte 52"},
      {samples + "\r", kKeyA, nullptr, "Value\r\n100\r\n2000\r\n4095\r\n"},
      {samples + "\rA", kKeyA, "Decrypt phase 1 fail: illegal base64 data at input byte 57"},
      // The data line is decoded before the key is looked at.
      {plus, nullptr, "Decrypt phase 1 fail: illegal base64 data at input byte 12"},
      {samples, nullptr, "Decrypt phase 2 fail: ZEL_IO_KEY is not set"},
      {samples, "", "Decrypt phase 2 fail: ZEL_IO_KEY is not set"},
      {samples, shortKey.c_str(), "Decrypt phase 2 fail: ZEL_IO_KEY must be 64 hexadecimal digits (63 characters given)"},
      {"", nullptr, "Decrypt phase 2 fail: ZEL_IO_KEY is not set"},
      {"", kKeyA, "Decrypt fail: ciphertext too short"},
      {"AAAAAAAAAAAAAAAAAAAA", kKeyA, "Decrypt fail: ciphertext too short"},
      // A wrong key or damaged ciphertext leaves a last byte that is not the writer's line feed.
      {samples, kKeyNist, "Decrypt fail: wrong key or damaged data"},
      {FixtureDataLine("encrypted_empty.zel"), kKeyNist, "Decrypt fail: wrong key or damaged data"},
      {samples.substr(0, 52) + "AAA=", kKeyA, "Decrypt fail: wrong key or damaged data"},
      // 16 bytes are an IV with nothing behind it: an empty text under any key.
      {"AAAAAAAAAAAAAAAAAAAAAA==", kKeyNist, nullptr},
  };
  for (const auto& c : cases) {
    std::string plain = "stale";
    const Error err = DecryptDataLine(c.line, c.key, plain);
    if (c.message == nullptr) {
      EXPECT_FALSE(err) << c.line << ": " << err.Text();
      EXPECT_EQ(plain, c.text) << c.line;
    } else {
      EXPECT_EQ(err.Text(), c.message) << c.line;
      // A run of digits out of kKeyA, which must not be quoted even when the setting itself is
      // what is refused.
      EXPECT_EQ(err.Text().find("0102030405"), std::string::npos);
    }
  }
}

// ---- Format 2: AES-256-GCM, the tag checked before any text is given out.

std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(Gcm, PublishedAes256KnownAnswers) {
  // The test cases 13, 14 and 16 of McGrew and Viega's GCM paper, AES-256 with 96-bit IVs.
  const struct {
    const char *key, *iv, *plain, *aad, *cipher, *tag;
  } cases[] = {
      {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "", "",
       "", "530f8afbc74536b9a963b4f1c4cb738b"},
      {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
       "00000000000000000000000000000000", "", "cea7403d4d606b6e074ec5d3baf39d18",
       "d0d1c8a799996bf0265b98b5d48ab919"},
      {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
       "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39",
       "feedfacedeadbeeffeedfacedeadbeefabaddad2",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
       "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662",
       "76fc6ece0f4e1768cddf8853bb2d551b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    const CryptKey key = KeyOf(c.key);
    const std::vector<uint8_t> iv = Hex(c.iv), plain = Hex(c.plain), aad = Hex(c.aad);
    const std::span<const uint8_t, NONCE_SIZE> nonce(iv.data(), NONCE_SIZE);
    // Encryption replaces the text in the buffer with ciphertext of the same length. The tag comes
    // back separately.
    std::vector<uint8_t> buf = plain;
    uint8_t tag[TAG_SIZE] = {};
    ASSERT_FALSE(GcmEncrypt(key, nonce, aad, buf, tag));
    EXPECT_EQ(buf, Hex(c.cipher));
    EXPECT_EQ(std::vector<uint8_t>(tag, tag + TAG_SIZE), Hex(c.tag));

    // A wrong tag is not an Error: the call succeeds and reports it through this flag. It starts
    // out false here and is still true before the second decryption, so both results must come
    // from the calls themselves.
    bool intact = false;
    ASSERT_FALSE(GcmDecrypt(key, nonce, aad, buf, tag, intact));
    EXPECT_TRUE(intact);
    EXPECT_EQ(buf, plain);

    // A tag one bit off: refused, and nothing of the text is left behind.
    tag[TAG_SIZE - 1] ^= 1;
    // The decryption above left plain text in the buffer, so the ciphertext is put back before the
    // altered tag is tried.
    buf = Hex(c.cipher);
    ASSERT_FALSE(GcmDecrypt(key, nonce, aad, buf, tag, intact));
    EXPECT_FALSE(intact);
    // The buffer keeps its length and is filled with zeros, so a caller that overlooked the flag
    // would still find no unauthenticated text.
    EXPECT_EQ(buf, std::vector<uint8_t>(plain.size(), 0));
  }
}

// Without a line feed, because exactly these 13 bytes also serve as the additional authenticated
// data. Spelling it out here instead of using the program's constant lets the comparison with the
// writer notice a change on either side.
constexpr std::string_view kMagic2 = "zel-encrypt-2";

// A format 2 file made here from its parts, not by the writer: magic line, then the base64 of nonce,
// ciphertext and tag, then a line feed.
std::string Format2File(std::string_view text, const std::vector<uint8_t>& nonce, const char* keyHex) {
  std::vector<uint8_t> body(text.begin(), text.end());
  // The line feed is added before encryption, so it is covered by the tag; it is distinct from the
  // one that ends the file's data line.
  body.push_back('\n');
  uint8_t tag[TAG_SIZE];
  EXPECT_FALSE(GcmEncrypt(KeyOf(keyHex), std::span<const uint8_t, NONCE_SIZE>(nonce.data(), NONCE_SIZE),
                          Bytes(kMagic2), body, tag));
  // The order is the file layout: nonce, ciphertext, tag. By now body holds ciphertext, since
  // GcmEncrypt worked in place. The text "7\n" gives 12 + 3 + 16 = 31 bytes and so 44 characters.
  std::vector<uint8_t> payload = nonce;
  payload.insert(payload.end(), body.begin(), body.end());
  payload.insert(payload.end(), tag, tag + TAG_SIZE);
  return std::string(kMagic2) + "\n" + B64UrlEncode(payload) + "\n";
}

// A fixed nonce makes the files the same on each run, so they can be compared byte for byte and
// the positions in the expected errors hold.
const std::vector<uint8_t> kNonce = Hex("a0a1a2a3a4a5a6a7a8a9aaab");

// Reads bytes as standard input, written by a second thread as a shell would.
std::vector<uint16_t> ReadFile(const std::string& bytes) {
  // The reader may stop before all bytes are written. The write must then fail in the thread
  // rather than end the test process with a signal.
  IgnoreBrokenPipe();
  int fds[2];
  if (!MakePipe(fds)) std::abort();
  // A pipe holds a limited amount, so writing a long input from this thread before reading would
  // block for good. The lambda refers to bytes, which is sound because the thread is joined before
  // the function returns.
  std::thread writer([&bytes, w = fds[1]] {
    (void)WriteAll(w, bytes);
    // Closing the write end is what the reader sees as the end of input; without it, a reader
    // waiting for the end would never return.
    CloseFd(w);
  });
  std::vector<uint16_t> samples = ValuesOf(ReadInputFile(fds[0]));
  // Has to come before the join. If the reader stopped early, the writer may be blocked on a full
  // pipe, and closing the last read end makes its write fail so that it can finish.
  CloseFd(fds[0]);
  writer.join();
  return samples;
}

// Runs the `encrypt` command's writer on text under the key setting keyHex; the file it wrote.
std::string MakeFile(const std::string& text, int format, const char* keyHex) {
  int in[2], out[2];
  if (!MakePipe(in) || !MakePipe(out)) std::abort();
  std::thread writer([&text, w = in[1]] {
    (void)WriteAll(w, text);
    CloseFd(w);
  });
  std::string file;
  // Drains the output while it is being produced. Without this thread, a file larger than the
  // pipe's capacity would block MakeEncryptedFile for good.
  std::thread reader([&file, r = out[0]] {
    char buf[4096];
    size_t n = 0;
    while (!ReadSome(r, buf, n) && n > 0) file.append(buf, n);
    CloseFd(r);
  });
  // The setting must be in the environment before LoadEncryptKey runs, and the key must be loaded
  // before the file is made.
  if (!SetEnv(KEY_SETTING, keyHex)) std::abort();
  LoadEncryptKey();
  MakeEncryptedFile(in[0], out[1], format);
  CloseFd(in[0]);
  // Gives the reader thread its end of input, so it must precede that thread's join. The returned
  // string is complete only once the join is done.
  CloseFd(out[1]);
  writer.join();
  reader.join();
  return file;
}

TEST(Format2, WriterPinnedToAFileMadeByHand) {
  const std::string text = "Value\r\n100\r\n2000\r\n4095\r\n";
  crypt_key = KeyOf(kKeyA);
  std::string line;
  // EncryptDataWith takes the nonce or IV from the caller, which makes the output predictable: 12
  // bytes for format 2, 16 for format 1. It yields the data line alone, so the magic line and the
  // line feed are added for the comparison.
  ASSERT_FALSE(EncryptDataWith(text, 2, kNonce, line));
  EXPECT_EQ(std::string(kMagic2) + "\n" + line + "\n", Format2File(text, kNonce, kKeyA));
  // Format 1 under the fixture's IV is the fixture, byte for byte.
  crypt_key = KeyOf(kKeyA);
  ASSERT_FALSE(EncryptDataWith(text, 1, Hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"), line));
  EXPECT_EQ(line, FixtureDataLine("encrypted_samples.zel"));
}

TEST(Format2, FileMadeByHandPlays) {
  ASSERT_TRUE(SetEnv(KEY_SETTING, kKeyA));
  const std::string file = Format2File("Value\n100\n-3\n2000\n5000\n4095\n", kNonce, kKeyA);
  // The header is dropped, -3 is raised to 0 and 5000 is lowered to 4095, as in a plain sample
  // file.
  EXPECT_EQ(ReadFile(file), (std::vector<uint16_t>{100, 0, 2000, 4095, 4095}));
  // The data line's line feed may be missing, or be a carriage return and a line feed.
  EXPECT_EQ(ReadFile(file.substr(0, file.size() - 1)), (std::vector<uint16_t>{100, 0, 2000, 4095, 4095}));
  // The "9" after the data line must not become a sample: reading ends with that line.
  EXPECT_EQ(ReadFile(file.substr(0, file.size() - 1) + "\r\n9\n"), (std::vector<uint16_t>{100, 0, 2000, 4095, 4095}));
  UnsetEnv(KEY_SETTING);
}

TEST(Format2, EveryFlipAndCutOfThePayloadIsRefused) {
  const std::string file = Format2File("7\n", kNonce, kKeyA);
  std::string line = file.substr(kMagic2.size() + 1);
  line.pop_back();
  std::vector<uint8_t> payload;
  size_t bad = 0;
  ASSERT_TRUE(B64UrlDecode(line, payload, bad));
  // The three bytes between nonce and tag are "7", its line feed and the line feed the writer
  // adds.
  ASSERT_EQ(payload.size(), NONCE_SIZE + 3 + TAG_SIZE);
  std::string plain;
  ASSERT_FALSE(DecryptDataLine(line, kKeyA, plain, 2));
  ASSERT_EQ(plain, "7\n");

  // True just when the one expected message comes back and the old text was cleared, so a refusal
  // that leaves any output counts as a failure.
  const auto refused = [&plain](const std::vector<uint8_t>& damaged) {
    plain = "stale";
    const Error err = DecryptDataLine(B64UrlEncode(damaged), kKeyA, plain, 2);
    return err.Text() == "Decrypt fail: wrong key or damaged data" && plain.empty();
  };
  // Goes through all 248 bits: 0 to 95 are the nonce, 96 to 119 the ciphertext and 120 to 247 the
  // tag. No part may be altered unnoticed.
  for (size_t bit = 0; bit < 8 * payload.size(); ++bit) {
    std::vector<uint8_t> damaged = payload;
    damaged[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    EXPECT_TRUE(refused(damaged)) << "bit " << bit;
  }
  // Below 28 bytes there is no room for nonce and tag. Cuts to 28, 29 and 30 have room, but their
  // last 16 bytes are no longer the tag that was written. Both kinds give the same message.
  for (size_t len = 0; len < payload.size(); ++len) {
    EXPECT_TRUE(refused(std::vector<uint8_t>(payload.begin(), payload.begin() + len))) << "cut to " << len;
  }
  // The same file is refused under another key, and as format 1 it does not pass either.
  plain = "stale";
  EXPECT_EQ(DecryptDataLine(line, kKeyNist, plain, 2).Text(), "Decrypt fail: wrong key or damaged data");
  EXPECT_EQ(plain, "");
  // Read as format 1, the first 16 bytes are taken for the IV and the rest goes through CFB. Key
  // and nonce are fixed, so the last byte comes out the same each time, and it is not a line feed.
  EXPECT_TRUE(DecryptDataLine(line, kKeyA, plain, 1));
}

// The file cut after every byte: nothing plays but the file without its last line feed.
TEST(Format2, CutFilesPlayNothing) {
  ASSERT_TRUE(SetEnv(KEY_SETTING, kKeyA));
  const std::string file = Format2File("7\n", kNonce, kKeyA);
  const size_t lineStart = kMagic2.size() + 1;
  for (size_t len = 0; len < file.size(); ++len) {
    SCOPED_TRACE(testing::Message() << "cut to " << len);
    const std::string cut = file.substr(0, len);
    // The sizes are unsigned, so a cut inside the first line is set to 0 here instead of wrapping
    // round to a huge length.
    const size_t dataLen = len > lineStart ? len - lineStart : 0;
    if (len == file.size() - 1) {
      EXPECT_EQ(ReadFile(cut), (std::vector<uint16_t>{7}));
    } else if (len < lineStart && EncryptedFileFormat(cut) == 0) {
      // Part of the first line: a sample text of one header line.
      EXPECT_EQ(ReadFile(cut), std::vector<uint16_t>{});
    } else if (dataLen == 0) {
      // "zel-encrypt" (format 1's magic line) or the whole first line, with nothing after it.
      EXPECT_EXIT(ReadFile(cut), testing::ExitedWithCode(1), "Calling for decrypt, but has no data: <nil>\n$");
    } else if (dataLen % 4 != 0) {
      // Decoding fails at the group that was cut, or where the second "=" of a cut "xx==" should be.
      const size_t at = cut.back() == '=' ? dataLen : dataLen - dataLen % 4;
      // The whole data line has 44 characters and ends in "==". Cut to 42 it fails at 40, where
      // the broken group starts; cut to 43 it ends in the first "=" and fails at 43.
      EXPECT_EXIT(ReadFile(cut), testing::ExitedWithCode(1),
                  "Decrypt phase 1 fail: illegal base64 data at input byte " + std::to_string(at) + "\n$");
    } else {
      // A cut at a multiple of four is valid base64, so decoding passes and the refusal has to
      // come from the decryption step.
      EXPECT_EXIT(ReadFile(cut), testing::ExitedWithCode(1), "Decrypt fail: wrong key or damaged data\n$");
    }
  }
  UnsetEnv(KEY_SETTING);
}

TEST(Format2, Refusals) {
  const std::string file = Format2File("Value\n1\n", kNonce, kKeyA);
  std::string line = file.substr(kMagic2.size() + 1);
  line.pop_back();
  std::string plus = line;
  plus[9] = '+';
  // The line has 52 characters, so without its "==" the group at 48 is incomplete. Thirty-six "A"s
  // decode to 27 bytes, one too few for nonce and tag, while 40 decode to 30 and reach the tag
  // check. Too short a payload gets the same message as a wrong key, unlike in format 1.
  const struct {
    std::string line;
    const char* key;
    const char* message;
  } cases[] = {
      {plus, kKeyA, "Decrypt phase 1 fail: illegal base64 data at input byte 9"},
      {line.substr(0, line.size() - 2), kKeyA, "Decrypt phase 1 fail: illegal base64 data at input byte 48"},
      {plus, nullptr, "Decrypt phase 1 fail: illegal base64 data at input byte 9"},
      {line, nullptr, "Decrypt phase 2 fail: ZEL_IO_KEY is not set"},
      {line, "abc", "Decrypt phase 2 fail: ZEL_IO_KEY must be 64 hexadecimal digits (3 characters given)"},
      {line, kKeyNist, "Decrypt fail: wrong key or damaged data"},
      // Shorter than nonce and tag; 28 bytes that are not an authentic empty text.
      {"", kKeyA, "Decrypt fail: wrong key or damaged data"},
      {std::string(36, 'A'), kKeyA, "Decrypt fail: wrong key or damaged data"},
      {std::string(40, 'A'), kKeyA, "Decrypt fail: wrong key or damaged data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::string plain = "stale";
    EXPECT_EQ(DecryptDataLine(c.line, c.key, plain, 2).Text(), c.message);
    EXPECT_EQ(plain, "");
  }
}

TEST(Format2, LongestTextReadsBack) {
  ASSERT_TRUE(SetEnv(KEY_SETTING, kKeyA));
  std::string text;
  while (text.size() < MAX_PLAIN_TEXT_2) text += "4095\r\n";
  // Cuts the last line to the exact limit, which may fall anywhere inside a "4095\r\n".
  text.resize(MAX_PLAIN_TEXT_2);
  for (const size_t extra : {0, 1}) {
    crypt_key = KeyOf(kKeyA);
    std::string line;
    ASSERT_FALSE(EncryptData(text + std::string(extra, '5'), line, 2));
    // The longest text fills its last base64 group, so the data line stays 4 characters under the
    // reader's bound. One more byte starts a new group and lands on the bound itself, which the
    // reader refuses. EncryptData accepts both lengths.
    EXPECT_EQ(line.size(), BUF_SIZE_K * 1024 - 4 * (1 - extra));
    const std::string file = std::string(kMagic2) + "\n" + line + "\n";
    if (extra == 0) {
      // Rounded up, because the cut last line still counts as a sample. The first line is a number
      // too, so none is lost as a header.
      EXPECT_EQ(ReadFile(file).size(), (MAX_PLAIN_TEXT_2 + 5) / 6);
    } else {
      EXPECT_EXIT(ReadFile(file), testing::ExitedWithCode(1), "Encrypted data is too long, should be less than 384 KiB");
    }
  }
  UnsetEnv(KEY_SETTING);
}

// ---- The writer of the `encrypt` command, for both formats.

TEST(MakeEncryptedFile, BothFormatsPlayLikeTheirText) {
  std::string text = "Value\r\n";
  // The values run from -50 to 4149, so both ends of the clamping are used, and the two line
  // endings alternate. All 3000 lines are numbers, so none may be skipped.
  for (int i = 0; i < 3000; ++i) text += std::to_string(i * 53 % 4200 - 50) + (i % 2 ? "\n" : "\r\n");
  ASSERT_TRUE(SetEnv(KEY_SETTING, kKeyA));
  const std::vector<uint16_t> plain = ReadFile(text);
  ASSERT_EQ(plain.size(), 3000u);
  const std::string first = MakeFile(text, 1, kKeyA);
  const std::string second = MakeFile(text, 2, kKeyA);
  ASSERT_TRUE(first.starts_with(ENCRYPT_MAGIC_LINE));
  EXPECT_NE(first.back(), '\n');
  ASSERT_TRUE(second.starts_with(ENCRYPT2_MAGIC_LINE));
  EXPECT_EQ(second.back(), '\n');
  // Magic line with its line feed, then the base64 of nonce, text, added line feed and tag, then
  // the closing line feed. A format 1 file has no such last line feed, as checked above.
  EXPECT_EQ(second.size(), ENCRYPT2_MAGIC_LINE.size() + B64UrlEncodedLen(NONCE_SIZE + text.size() + 1 + TAG_SIZE) + 1);
  // Set again so that the two reads do not depend on what loading the key in MakeFile left in the
  // environment.
  ASSERT_TRUE(SetEnv(KEY_SETTING, kKeyA));
  EXPECT_EQ(ReadFile(first), plain);
  EXPECT_EQ(ReadFile(second), plain);
  UnsetEnv(KEY_SETTING);
}

TEST(MakeEncryptedFileDeathTest, EachFormatHasItsLongestText) {
  // One byte over each limit must end the run with that format's own number in the message, so the
  // two limits cannot be mixed up. GoogleTest runs suites whose names end in DeathTest before the
  // others.
  for (const auto& [format, longest] : {std::pair{1, MAX_PLAIN_TEXT}, std::pair{2, MAX_PLAIN_TEXT_2}}) {
    SCOPED_TRACE(format);
    EXPECT_EXIT(MakeFile(std::string(longest + 1, '1'), format, kKeyA), testing::ExitedWithCode(1),
                "Encrypt source too long, should be at most " + std::to_string(longest) + " bytes\n$");
  }
  // Key and text are both acceptable here, so the refusal can be due to the format number alone.
  EXPECT_EXIT(MakeFile("1\n", 3, kKeyA), testing::ExitedWithCode(1), "Unknown file format 3; use 1 or 2\n$");
}

}  // namespace
