#include "crypt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "b64url.h"

namespace {

std::vector<uint8_t> Hex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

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

std::string ReadFixture(const char* name) {
  std::ifstream in(std::string(ZEL_SOURCE_DIR) + "/tests/fixtures/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The data line of a fixture file, after checking its magic line.
std::string FixtureDataLine(const char* name) {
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
  for (size_t cut : {64, 1, 15, 16, 17, 33, 63}) {
    std::vector<uint8_t> buf(plain.begin(), plain.begin() + cut);
    ASSERT_FALSE(CfbCrypt(key, ivSpan, buf, false));
    EXPECT_EQ(buf, std::vector<uint8_t>(cipher.begin(), cipher.begin() + cut)) << "encrypt " << cut;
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
    crypt_key = KeyOf(key);
    EXPECT_EQ(KeyIdent(), ident);
  }
}

TEST(KeySetting, SixtyFourHexDigitsOfEitherCase) {
  const std::string lower = kKeyNist;
  std::string upper = lower;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string mixed = lower;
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
  badDigit[9] = 'g';
  std::string blank = good;
  blank[0] = ' ';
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
    EXPECT_EQ(err.Text().find(good.substr(10, 16)), std::string::npos);
  }
  CryptKey key{};
  EXPECT_EQ(ParseKeySetting(nullptr, key).Text(), "ZEL_IO_KEY is not set");
}

TEST(EncryptData, DataLineLayoutAndRoundTrip) {
  const std::string_view texts[] = {
      "",           "1",           "12",          "123",           "1234",
      "100\n200\n", "100\n200",    "Value\r\n100\r\n200\r\n",     "\n",
      "zel-encrypt\nAAAA",        std::string_view("\0\xff\r\x80", 4),
  };
  for (std::string_view text : texts) {
    SCOPED_TRACE(testing::Message() << "text of " << text.size() << " bytes");
    crypt_key = KeyOf(kKeyA);
    std::string line;
    ASSERT_FALSE(EncryptData(text, line));

    const size_t payloadLen = text.size() + 17;
    ASSERT_EQ(line.size(), 4 * ((payloadLen + 2) / 3));
    const size_t pads = line.size() - line.find_last_not_of('=') - 1;
    EXPECT_EQ(pads, (3 - payloadLen % 3) % 3);

    // IV first, then the text and one line feed under CFB128.
    std::vector<uint8_t> payload;
    size_t bad = 0;
    ASSERT_TRUE(B64UrlDecode(line, payload, bad));
    ASSERT_EQ(payload.size(), payloadLen);
    std::span<uint8_t> body = std::span(payload).subspan(IV_SIZE);
    ASSERT_FALSE(CfbCrypt(KeyOf(kKeyA), std::span<const uint8_t, IV_SIZE>(payload.data(), IV_SIZE), body, true));
    EXPECT_EQ(std::string(body.begin(), body.end()), std::string(text) + "\n");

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
  const std::string unpadded = samples.substr(0, samples.size() - 1);

  const std::string shortKey = std::string(kKeyA).substr(1);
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
      EXPECT_EQ(err.Text().find("0102030405"), std::string::npos);
    }
  }
}

}  // namespace
