// Encrypted sample files. Each is a magic line, then one line of URL-safe base64:
// - format 2, "zel-encrypt-2": a 12-byte nonce, the AES-256-GCM ciphertext of the text plus a line feed,
//   and the 16-byte tag; the magic line's 13 characters are the associated data, so any damage to the
//   file fails the tag. The data line ends with a line feed.
// - format 1, "zel-encrypt": a 16-byte IV and the AES-256-CFB128 ciphertext of the text plus a line
//   feed; nothing follows the line. It cannot tell damage from data and is written only for players of
//   earlier versions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "b64url.h"
#include "data.h"
#include "error.h"

using CryptKey = std::array<uint8_t, 32>;

// The key of both directions, taken from the setting ZEL_IO_KEY (64 hexadecimal digits) when a file is
// written or read, and wiped once it has served.
extern CryptKey crypt_key;

inline constexpr const char* KEY_SETTING = "ZEL_IO_KEY";
inline constexpr std::string_view ENCRYPT_MAGIC_LINE = "zel-encrypt\n";
inline constexpr std::string_view ENCRYPT2_MAGIC_LINE = "zel-encrypt-2\n";
inline constexpr size_t IV_SIZE = 16;     // format 1
inline constexpr size_t NONCE_SIZE = 12;  // format 2
inline constexpr size_t TAG_SIZE = 16;    // format 2

// The longest text whose data line the reader still takes: with `around` bytes of IV, nonce or tag and
// the writer's line feed, its base64 must stay shorter than the reader's BUF_SIZE_K KiB line.
constexpr size_t LongestPlainText(size_t around) { return (BUF_SIZE_K * 1024 / 4 - 1) * 3 - around - 1; }
inline constexpr size_t MAX_PLAIN_TEXT = LongestPlainText(IV_SIZE);
inline constexpr size_t MAX_PLAIN_TEXT_2 = LongestPlainText(NONCE_SIZE + TAG_SIZE);
static_assert(MAX_PLAIN_TEXT == 294892);
static_assert(MAX_PLAIN_TEXT_2 == 294880);
static_assert(B64UrlEncodedLen(IV_SIZE + MAX_PLAIN_TEXT + 1) < BUF_SIZE_K * 1024);
static_assert(B64UrlEncodedLen(IV_SIZE + MAX_PLAIN_TEXT + 2) >= BUF_SIZE_K * 1024);
static_assert(B64UrlEncodedLen(NONCE_SIZE + MAX_PLAIN_TEXT_2 + 1 + TAG_SIZE) < BUF_SIZE_K * 1024);
static_assert(B64UrlEncodedLen(NONCE_SIZE + MAX_PLAIN_TEXT_2 + 2 + TAG_SIZE) >= BUF_SIZE_K * 1024);

// The format (1 or 2) whose magic line is `line` (without its line end), 0 for any other line.
int EncryptedFileFormat(std::string_view line);

// Turns the setting's text (nullptr when not set) into the key. The error names the setting and what is
// wrong with it, never its value.
Error ParseKeySetting(const char* setting, CryptKey& key);

// 16 lowercase hex digits identifying crypt_key.
std::string KeyIdent();

// AES-256 in CFB mode with 128-bit segments over data, in place.
Error CfbCrypt(const CryptKey& key, std::span<const uint8_t, IV_SIZE> iv, std::span<uint8_t> data,
               bool decrypt);

// AES-256 in GCM mode over data, in place, with the associated data aad; writes the 16-byte tag.
Error GcmEncrypt(const CryptKey& key, std::span<const uint8_t, NONCE_SIZE> nonce, std::span<const uint8_t> aad,
                 std::span<uint8_t> data, std::span<uint8_t, TAG_SIZE> tag);
// The other way. `intact` tells whether the tag matched; when it did not (a wrong key or damaged data),
// data is wiped rather than left as noise.
Error GcmDecrypt(const CryptKey& key, std::span<const uint8_t, NONCE_SIZE> nonce, std::span<const uint8_t> aad,
                 std::span<uint8_t> data, std::span<const uint8_t, TAG_SIZE> tag, bool& intact);

// The data line of a file of `format` for plaintext under crypt_key with a fresh IV or nonce, without
// its line end. The error is the whole message to log ("Encrypt phase 1 fail: ...", "Encrypt phase 2
// fail: ...").
Error EncryptData(std::string_view plaintext, std::string& encrypted, int format = 1);
// The same with the given IV (format 1, IV_SIZE bytes) or nonce (format 2, NONCE_SIZE bytes).
Error EncryptDataWith(std::string_view plaintext, int format, std::span<const uint8_t> iv, std::string& encrypted);

// The key of the `encrypt` command, from ZEL_IO_KEY into crypt_key, before any file is opened. A missing
// or malformed setting ends the process ("Encrypt phase 1 fail: ...").
void LoadEncryptKey();

// The rest of the `encrypt` command, once LoadEncryptKey has served: logs the key identifier, reads all of
// fin (at most MAX_PLAIN_TEXT bytes for format 1, MAX_PLAIN_TEXT_2 for format 2) and writes one encrypted
// sample file of `format` (1 or 2) to fout. Every failure ends the process.
void MakeEncryptedFile(int fin, int fout, int format);

// The text of a data line of `format`, under the key given by the setting's text (nullptr when not set).
// The error is the whole message to log: "Decrypt phase 1 fail: ..." for bad base64, "Decrypt phase 2
// fail: ..." for the key, "Decrypt fail: ..." for too short, undecryptable or (format 2) damaged data.
// For format 2 nothing of the text is given out before the whole line has passed its tag.
Error DecryptDataLine(std::string_view inData, const char* keySetting, std::string& plain, int format = 1);

// Overwrites a decrypted text once it has served.
void WipeText(std::string& text);
