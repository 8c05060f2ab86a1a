// Encrypted sample files: "zel-encrypt", a line feed, then one line of URL-safe base64 holding a
// 16-byte IV and the AES-256-CFB128 ciphertext of the text plus a line feed. Nothing follows the line.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "data.h"
#include "error.h"

using CryptKey = std::array<uint8_t, 32>;

// The key of both directions, taken from the setting ZEL_IO_KEY (64 hexadecimal digits) when a file is
// written or read, and wiped once it has served.
extern CryptKey crypt_key;

inline constexpr const char* KEY_SETTING = "ZEL_IO_KEY";
inline constexpr std::string_view ENCRYPT_MAGIC_LINE = "zel-encrypt\n";
inline constexpr size_t IV_SIZE = 16;

// The longest text whose data line the reader still takes (shorter than BUF_SIZE_K KiB).
inline constexpr size_t MAX_PLAIN_TEXT = (BUF_SIZE_K * 1024 / 4 - 1) * 3 - IV_SIZE - 1;
static_assert(MAX_PLAIN_TEXT == 294892);

// Turns the setting's text (nullptr when not set) into the key. The error names the setting and what is
// wrong with it, never its value.
Error ParseKeySetting(const char* setting, CryptKey& key);

// 16 lowercase hex digits identifying crypt_key.
std::string KeyIdent();

// AES-256 in CFB mode with 128-bit segments over data, in place.
Error CfbCrypt(const CryptKey& key, std::span<const uint8_t, IV_SIZE> iv, std::span<uint8_t> data,
               bool decrypt);

// The data line for plaintext under crypt_key with a fresh IV. The error is the whole message to log
// ("Encrypt phase 1 fail: ...", "Encrypt phase 2 fail: ...").
Error EncryptData(std::string_view plaintext, std::string& encrypted);

// The key of the `encrypt` command, from ZEL_IO_KEY into crypt_key, before any file is opened. A missing
// or malformed setting ends the process ("Encrypt phase 1 fail: ...").
void LoadEncryptKey();

// The rest of the `encrypt` command, once LoadEncryptKey has served: logs the key identifier, reads all of
// fin (at most MAX_PLAIN_TEXT bytes) and writes one encrypted sample file to fout. Every failure ends the
// process.
void MakeEncryptedFile(int fin, int fout);

// The text of a data line, under the key given by the setting's text (nullptr when not set). The error
// is the whole message to log: "Decrypt phase 1 fail: ..." for bad base64, "Decrypt phase 2 fail: ..."
// for the key, "Decrypt fail: ..." for too short or undecryptable data.
Error DecryptDataLine(std::string_view inData, const char* keySetting, std::string& plain);

// The samples of an encrypted file's data line, under ZEL_IO_KEY. Every failure ends the process.
std::vector<uint16_t> ReadEncryptedData(std::string_view inData);
