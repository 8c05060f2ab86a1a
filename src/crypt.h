// Encrypted sample files: "zel-encrypt", a line feed, then one line of URL-safe base64 holding a
// 16-byte IV and the AES-256-CFB128 ciphertext of the text plus a line feed.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The key of both directions, from the setting ZEL_IO_KEY (64 hexadecimal digits).
extern std::array<uint8_t, 32> crypt_key;

// 16 lowercase hex digits identifying crypt_key.
std::string KeyIdent();
// The data line for `plaintext`.
std::string EncryptData(std::string_view plaintext);
// The `encrypt` command: reads all of fin, writes one encrypted sample file to fout.
void MakeEncryptedFile(int fin, int fout);
// The samples of an encrypted file's data line.
std::vector<uint16_t> ReadEncryptedData(std::string_view inData);
