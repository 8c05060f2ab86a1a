#include "crypt.h"

#include <gcrypt.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "b64url.h"
#include "console.h"
#include "log.h"
#include "random.h"

CryptKey crypt_key{};

namespace {

// Fed into the key identifier beside the key, so the identifier is not a plain hash of the key.
constexpr std::string_view KEY_ID_SALT = "zel-io-salt";
static_assert(KEY_ID_SALT.size() == 11);

// Overwrites secrets in a way the compiler may not drop as a dead store: the empty statement after
// the memset claims to read the memory. (A loop of volatile byte stores did the same at a byte a cycle,
// a quarter of the time it takes to read back a whole encrypted file.)
void Wipe(void* p, size_t n) {
  if (n == 0) return;
  std::memset(p, 0, n);
  __asm__ __volatile__("" : : "r"(p) : "memory");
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

// The associated data of format 2: its magic line without the line feed, so that the tag covers every
// byte of the file that the reader looks at.
constexpr std::string_view kGcmAad = ENCRYPT2_MAGIC_LINE.substr(0, ENCRYPT2_MAGIC_LINE.size() - 1);
static_assert(kGcmAad.size() == 13);

std::span<const uint8_t> BytesOf(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// AES-256 in `mode` under key, started at iv: the set-up both formats share. On success h is open and
// the caller closes it.
Error OpenCipher(int mode, const CryptKey& key, std::span<const uint8_t> iv, gcry_cipher_hd_t& h) {
  if (Error err = InitLibrary()) return err;
  gcry_error_t e = gcry_cipher_open(&h, GCRY_CIPHER_AES256, mode, 0);
  if (e) return LibraryError(e);
  e = gcry_cipher_setkey(h, key.data(), key.size());
  if (!e) e = gcry_cipher_setiv(h, iv.data(), iv.size());
  if (e) {
    gcry_cipher_close(h);
    return LibraryError(e);
  }
  return {};
}

// One GCM pass; `tag` is written when encrypting and compared when decrypting.
Error GcmCrypt(const CryptKey& key, std::span<const uint8_t, NONCE_SIZE> nonce, std::span<const uint8_t> aad,
               std::span<uint8_t> data, std::span<uint8_t, TAG_SIZE> tag, bool decrypt, bool& intact) {
  intact = false;
  gcry_cipher_hd_t h;
  if (Error err = OpenCipher(GCRY_CIPHER_MODE_GCM, key, nonce, h)) return err;
  gcry_error_t e = 0;
  if (!aad.empty()) e = gcry_cipher_authenticate(h, aad.data(), aad.size());
  if (!e && !data.empty()) {
    e = decrypt ? gcry_cipher_decrypt(h, data.data(), data.size(), nullptr, 0)
                : gcry_cipher_encrypt(h, data.data(), data.size(), nullptr, 0);
  }
  if (!e && !decrypt) e = gcry_cipher_gettag(h, tag.data(), tag.size());
  if (!e && decrypt) {
    e = gcry_cipher_checktag(h, tag.data(), tag.size());
    intact = !e;
    if (gcry_err_code(e) == GPG_ERR_CHECKSUM) e = 0;
  }
  gcry_cipher_close(h);  // also wipes the key schedule
  return e ? LibraryError(e) : Error();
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
  gcry_cipher_hd_t h;
  if (Error err = OpenCipher(GCRY_CIPHER_MODE_CFB, key, iv, h)) return err;
  gcry_error_t e = 0;
  if (!data.empty()) {
    e = decrypt ? gcry_cipher_decrypt(h, data.data(), data.size(), nullptr, 0)
                : gcry_cipher_encrypt(h, data.data(), data.size(), nullptr, 0);
  }
  gcry_cipher_close(h);  // also wipes the key schedule
  return e ? LibraryError(e) : Error();
}

Error GcmEncrypt(const CryptKey& key, std::span<const uint8_t, NONCE_SIZE> nonce, std::span<const uint8_t> aad,
                 std::span<uint8_t> data, std::span<uint8_t, TAG_SIZE> tag) {
  bool intact = false;
  return GcmCrypt(key, nonce, aad, data, tag, false, intact);
}

Error GcmDecrypt(const CryptKey& key, std::span<const uint8_t, NONCE_SIZE> nonce, std::span<const uint8_t> aad,
                 std::span<uint8_t> data, std::span<const uint8_t, TAG_SIZE> tag, bool& intact) {
  // Compared, never written, when decrypting.
  uint8_t expected[TAG_SIZE];
  std::memcpy(expected, tag.data(), TAG_SIZE);
  const Error err = GcmCrypt(key, nonce, aad, data, expected, true, intact);
  if (err || !intact) Wipe(data);
  return err;
}

Error EncryptData(std::string_view plaintext, std::string& encrypted, int format) {
  uint8_t iv[IV_SIZE];
  const std::span<uint8_t> fresh(iv, format == 2 ? NONCE_SIZE : IV_SIZE);
  if (Error err = InitLibrary()) return Error::WithCause("Encrypt phase 1 fail", err.Text());
  if (Error err = SecureRandom(fresh)) return Error::WithCause("Encrypt phase 2 fail", err.Text());
  return EncryptDataWith(plaintext, format, fresh, encrypted);
}

Error EncryptDataWith(std::string_view plaintext, int format, std::span<const uint8_t> iv, std::string& encrypted) {
  if (iv.size() != (format == 2 ? NONCE_SIZE : IV_SIZE)) {
    return Error(Format("Encrypt phase 2 fail: %d bytes of IV for format %d", iv.size(), format));
  }
  if (Error err = InitLibrary()) return Error::WithCause("Encrypt phase 1 fail", err.Text());
  const size_t tagSize = format == 2 ? TAG_SIZE : 0;
  // IV or nonce, then the text and the line feed that tells the reader the key was right, then the tag.
  std::vector<uint8_t> payload(iv.size() + plaintext.size() + 1 + tagSize);
  std::memcpy(payload.data(), iv.data(), iv.size());
  const std::span<uint8_t> body = std::span(payload).subspan(iv.size(), plaintext.size() + 1);
  if (!plaintext.empty()) std::memcpy(body.data(), plaintext.data(), plaintext.size());
  body.back() = '\n';
  Error err;
  if (format == 2) {
    err = GcmEncrypt(crypt_key, std::span<const uint8_t, NONCE_SIZE>(iv.data(), NONCE_SIZE), BytesOf(kGcmAad),
                     body, std::span<uint8_t, TAG_SIZE>(payload.data() + payload.size() - TAG_SIZE, TAG_SIZE));
  } else {
    err = CfbCrypt(crypt_key, std::span<const uint8_t, IV_SIZE>(iv.data(), IV_SIZE), body, false);
  }
  if (err) {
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

void MakeEncryptedFile(int fin, int fout, int format) {
  if (format != 1 && format != 2) Fatal("Unknown file format %d; use 1 or 2", format);
  Log("Key ID: %s", KeyIdent());

  // Room for one byte more than the longest text a player can read back: that byte arriving means the
  // file would be useless, and nothing beyond it is read.
  const size_t longest = format == 2 ? MAX_PLAIN_TEXT_2 : MAX_PLAIN_TEXT;
  std::string input(longest + 1, '\0');
  size_t got = 0;
  while (got < input.size()) {
    size_t n = 0;
    if (Error err = ReadSome(fin, std::span<char>(input).subspan(got), n)) {
      Fatal("Encrypt source read fail: %v", err);
    }
    if (n == 0) break;
    got += n;
  }
  if (got > longest) Fatal("Encrypt source too long, should be at most %d bytes", longest);

  std::string dataLine;
  const Error err = EncryptData(std::string_view(input).substr(0, got), dataLine, format);
  Wipe(input);
  Wipe(crypt_key);
  if (err) Fatal("%v", err);
  // Format 1 ends without a line feed, as the players of earlier versions wrote it.
  if (format == 2) dataLine += '\n';

  const std::string_view magic = format == 2 ? ENCRYPT2_MAGIC_LINE : ENCRYPT_MAGIC_LINE;
  if (Error werr = WriteAll(fout, std::span<const char>(magic.data(), magic.size()))) {
    Fatal("Encrypt write fail: %v", werr);
  }
  if (Error werr = WriteAll(fout, std::span<const char>(dataLine.data(), dataLine.size()))) {
    Fatal("Encrypt write fail: %v", werr);
  }
  if (Error werr = CommitToStorage(fout)) Fatal("Encrypt write fail: %v", werr);
}

namespace {

// Format 1: the IV, then the text and the writer's line feed under CFB128. A wrong key or a damaged
// line is seen only when it changes the last byte.
Error DecryptCfb(std::span<uint8_t> payload, std::string& plain) {
  if (payload.size() < IV_SIZE) return Error("Decrypt fail: ciphertext too short");
  const std::span<const uint8_t, IV_SIZE> iv(payload.data(), IV_SIZE);
  const std::span<uint8_t> body = payload.subspan(IV_SIZE);
  if (Error err = CfbCrypt(crypt_key, iv, body, true)) return Error::WithCause("Decrypt phase 2 fail", err.Text());
  // The writer always ends the text with a line feed; any other last byte is a wrong key or a damaged
  // line, whose noise must not be played.
  if (!body.empty() && body.back() != '\n') return Error("Decrypt fail: wrong key or damaged data");
  if (!body.empty()) plain.assign(reinterpret_cast<const char*>(body.data()), body.size() - 1);
  return {};
}

// Format 2: the nonce, the text and the writer's line feed under GCM, the tag. Nothing is given out
// unless the tag holds, so a damaged file plays no sample at all.
Error DecryptGcm(std::span<uint8_t> payload, std::string& plain) {
  const Error damaged("Decrypt fail: wrong key or damaged data");
  if (payload.size() < NONCE_SIZE + TAG_SIZE) return damaged;
  const std::span<const uint8_t, NONCE_SIZE> nonce(payload.data(), NONCE_SIZE);
  const std::span<uint8_t> body = payload.subspan(NONCE_SIZE, payload.size() - NONCE_SIZE - TAG_SIZE);
  const std::span<const uint8_t, TAG_SIZE> tag(payload.data() + payload.size() - TAG_SIZE, TAG_SIZE);
  bool intact = false;
  if (Error err = GcmDecrypt(crypt_key, nonce, BytesOf(kGcmAad), body, tag, intact)) {
    return Error::WithCause("Decrypt phase 2 fail", err.Text());
  }
  if (!intact || (!body.empty() && body.back() != '\n')) return damaged;
  if (!body.empty()) plain.assign(reinterpret_cast<const char*>(body.data()), body.size() - 1);
  return {};
}

}  // namespace

Error DecryptDataLine(std::string_view inData, const char* keySetting, std::string& plain, int format) {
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
  err = format == 2 ? DecryptGcm(payload, plain) : DecryptCfb(payload, plain);
  Wipe(crypt_key);
  Wipe(payload);
  return err;
}

void WipeText(std::string& text) { Wipe(text); }

int EncryptedFileFormat(std::string_view line) {
  if (line.size() + 1 == ENCRYPT_MAGIC_LINE.size() && ENCRYPT_MAGIC_LINE.starts_with(line)) return 1;
  if (line.size() + 1 == ENCRYPT2_MAGIC_LINE.size() && ENCRYPT2_MAGIC_LINE.starts_with(line)) return 2;
  return 0;
}
