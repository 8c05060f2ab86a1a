#include "crypt.h"

#include <gcrypt.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "b64url.h"
#include "console.h"
#include "data.h"
#include "log.h"
#include "random.h"

CryptKey crypt_key{};

namespace {

// Fed into the key identifier beside the key, so the identifier is not a plain hash of the key.
constexpr std::string_view KEY_ID_SALT = "zel-io-salt";
static_assert(KEY_ID_SALT.size() == 11);

// Overwrites secrets in a way the compiler may not drop as a dead store.
void Wipe(void* p, size_t n) {
  volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
  for (size_t i = 0; i < n; ++i) v[i] = 0;
}
void Wipe(std::span<uint8_t> s) { Wipe(s.data(), s.size()); }
void Wipe(std::string& s) { Wipe(s.data(), s.size()); }

// The library's own diagnostics go through our log: warnings and notes are of no use to the user, errors
// are shown as one log line, and a fatal one ends the run as our fatal errors do (instead of the
// library's abort).
void LibraryLog(void*, int level, const char* fmt, va_list ap) {
  if (level < GCRY_LOG_ERROR || level == GCRY_LOG_DEBUG) return;
  char buf[512];
  const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  std::string_view text(buf, n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof buf - 1));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  if (level >= GCRY_LOG_FATAL) Fatal("libgcrypt: %s", text);
  Log("libgcrypt: %s", text);
}

[[noreturn]] void LibraryFatal(void*, int, const char* text) {
  Fatal("libgcrypt: %s", text != nullptr ? text : "fatal error");
}

Error LibraryError(gcry_error_t e) { return Error(gcry_strerror(e)); }

// Sets up the library once, before its first use.
Error InitLibrary() {
  static const Error result = [] {
    gcry_set_log_handler(LibraryLog, nullptr);
    gcry_set_fatalerror_handler(LibraryFatal, nullptr);
    if (gcry_check_version(GCRYPT_VERSION) == nullptr) {
      return Error(Format("libgcrypt %s is older than %s", gcry_check_version(nullptr), GCRYPT_VERSION));
    }
    // No secure memory: it would keep the key out of swap, but the key's text already sits in the
    // environment in ordinary memory, and locking pages needs a memory-lock allowance that an ordinary
    // user may lack, which the library would answer with an "insecure memory" warning.
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    return Error();
  }();
  return result;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Error ParseKeySetting(const char* setting, CryptKey& key) {
  const std::string_view text = setting != nullptr ? setting : "";
  if (text.empty()) return Error(Format("%s is not set", KEY_SETTING));
  if (text.size() != 2 * key.size()) {
    return Error(Format("%s must be 64 hexadecimal digits (%d characters given)", KEY_SETTING, text.size()));
  }
  for (size_t i = 0; i < key.size(); ++i) {
    const int hi = HexValue(text[2 * i]);
    const int lo = HexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      Wipe(key);
      return Error(Format("%s must be 64 hexadecimal digits (character %d is not one)", KEY_SETTING,
                          2 * i + (hi < 0 ? 1 : 2)));
    }
    key[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return {};
}

std::string KeyIdent() {
  if (Error err = InitLibrary()) Fatal("Encrypt phase 1 fail: %v", err);
  constexpr size_t group = KEY_ID_SALT.size() + sizeof crypt_key;
  uint8_t message[11 * group];
  for (size_t i = 0; i < 11; ++i) {
    std::memcpy(message + i * group, KEY_ID_SALT.data(), KEY_ID_SALT.size());
    std::memcpy(message + i * group + KEY_ID_SALT.size(), crypt_key.data(), crypt_key.size());
  }
  uint8_t digest[32];
  gcry_md_hash_buffer(GCRY_MD_SHA256, digest, message, sizeof message);
  Wipe(message, sizeof message);

  static constexpr char hex[] = "0123456789abcdef";
  std::string ident(16, '0');
  for (size_t i = 0; i < 8; ++i) {
    ident[2 * i] = hex[digest[i] >> 4];
    ident[2 * i + 1] = hex[digest[i] & 15];
  }
  Wipe(digest, sizeof digest);
  return ident;
}

Error CfbCrypt(const CryptKey& key, std::span<const uint8_t, IV_SIZE> iv, std::span<uint8_t> data,
               bool decrypt) {
  if (Error err = InitLibrary()) return err;
  gcry_cipher_hd_t h;
  gcry_error_t e = gcry_cipher_open(&h, GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_CFB, 0);
  if (e) return LibraryError(e);
  e = gcry_cipher_setkey(h, key.data(), key.size());
  if (!e) e = gcry_cipher_setiv(h, iv.data(), iv.size());
  if (!e && !data.empty()) {
    e = decrypt ? gcry_cipher_decrypt(h, data.data(), data.size(), nullptr, 0)
                : gcry_cipher_encrypt(h, data.data(), data.size(), nullptr, 0);
  }
  gcry_cipher_close(h);  // also wipes the key schedule
  return e ? LibraryError(e) : Error();
}

Error EncryptData(std::string_view plaintext, std::string& encrypted) {
  if (Error err = InitLibrary()) return Error::WithCause("Encrypt phase 1 fail", err.Text());
  // IV, then the text and the line feed that tells the reader the key was right.
  std::vector<uint8_t> payload(IV_SIZE + plaintext.size() + 1);
  const std::span<uint8_t, IV_SIZE> iv(payload.data(), IV_SIZE);
  if (Error err = SecureRandom(iv)) return Error::WithCause("Encrypt phase 2 fail", err.Text());
  const std::span<uint8_t> body = std::span(payload).subspan(IV_SIZE);
  if (!plaintext.empty()) std::memcpy(body.data(), plaintext.data(), plaintext.size());
  body.back() = '\n';
  if (Error err = CfbCrypt(crypt_key, iv, body, false)) {
    Wipe(body);
    return Error::WithCause("Encrypt phase 1 fail", err.Text());
  }
  encrypted = B64UrlEncode(payload);
  return {};
}

void LoadEncryptKey() {
  // The key comes first: without it no file is opened and nothing is read.
  if (Error err = ParseKeySetting(std::getenv(KEY_SETTING), crypt_key)) Fatal("Encrypt phase 1 fail: %v", err);
  if (Error err = InitLibrary()) Fatal("Encrypt phase 1 fail: %v", err);
}

void MakeEncryptedFile(int fin, int fout) {
  Log("Key ID: %s", KeyIdent());

  // Room for one byte more than the longest text a player can read back: that byte arriving means the
  // file would be useless, and nothing beyond it is read.
  std::string input(MAX_PLAIN_TEXT + 1, '\0');
  size_t got = 0;
  while (got < input.size()) {
    size_t n = 0;
    if (Error err = ReadSome(fin, std::span<char>(input).subspan(got), n)) {
      Fatal("Encrypt source read fail: %v", err);
    }
    if (n == 0) break;
    got += n;
  }
  if (got > MAX_PLAIN_TEXT) Fatal("Encrypt source too long, should be at most %d bytes", MAX_PLAIN_TEXT);

  std::string dataLine;
  const Error err = EncryptData(std::string_view(input).substr(0, got), dataLine);
  Wipe(input);
  Wipe(crypt_key);
  if (err) Fatal("%v", err);

  if (Error werr = WriteAll(fout, std::span<const char>(ENCRYPT_MAGIC_LINE.data(), ENCRYPT_MAGIC_LINE.size()))) {
    Fatal("Encrypt write fail: %v", werr);
  }
  if (Error werr = WriteAll(fout, std::span<const char>(dataLine.data(), dataLine.size()))) {
    Fatal("Encrypt write fail: %v", werr);
  }
  if (Error werr = CommitToStorage(fout)) Fatal("Encrypt write fail: %v", werr);
}

Error DecryptDataLine(std::string_view inData, const char* keySetting, std::string& plain) {
  plain.clear();
  std::vector<uint8_t> payload;
  size_t bad = 0;
  if (!B64UrlDecode(inData, payload, bad)) {
    return Error(Format("Decrypt phase 1 fail: illegal base64 data at input byte %d", bad));
  }
  Error err = ParseKeySetting(keySetting, crypt_key);
  if (!err) err = InitLibrary();
  if (err) {
    Wipe(crypt_key);
    return Error::WithCause("Decrypt phase 2 fail", err.Text());
  }
  if (payload.size() < IV_SIZE) {
    Wipe(crypt_key);
    return Error("Decrypt fail: ciphertext too short");
  }
  const std::span<const uint8_t, IV_SIZE> iv(payload.data(), IV_SIZE);
  const std::span<uint8_t> body = std::span(payload).subspan(IV_SIZE);
  err = CfbCrypt(crypt_key, iv, body, true);
  Wipe(crypt_key);
  if (err) return Error::WithCause("Decrypt phase 2 fail", err.Text());
  // The writer always ends the text with a line feed; any other last byte is a wrong key or a damaged
  // line, whose noise must not be played.
  if (!body.empty() && body.back() != '\n') {
    Wipe(body);
    return Error("Decrypt fail: wrong key or damaged data");
  }
  if (!body.empty()) plain.assign(reinterpret_cast<const char*>(body.data()), body.size() - 1);
  Wipe(body);
  return {};
}

std::vector<uint16_t> ReadEncryptedData(std::string_view inData) {
  std::string plain;
  if (Error err = DecryptDataLine(inData, std::getenv(KEY_SETTING), plain)) Fatal("%v", err);
  std::vector<uint16_t> sequence = ReadInputText(plain);
  Wipe(plain);
  return sequence;
}
