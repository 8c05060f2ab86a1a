// The reader's decryption of a data line from an untrusted file, in both formats: any bytes end in an
// error or a text, a text is never longer than what the line could carry, and a format 2 line gives a
// text only when it is exactly what the writer makes of that text under its nonce.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "b64url.h"
#include "crypt.h"

namespace {

constexpr const char* kKey = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const size_t room = size / 4 * 3;  // the most bytes the line can decode to
  for (const int format : {1, 2}) {
    std::string plain;
    const Error err = DecryptDataLine(line, kKey, plain, format);
    if (err) {
      Check(plain.empty() && err.Text().rfind("Decrypt ", 0) == 0);
      continue;
    }
    const size_t around = format == 2 ? NONCE_SIZE + TAG_SIZE : IV_SIZE;
    Check(room >= around + (plain.empty() ? 0 : plain.size() + 1));
    if (format == 2) {
      std::vector<uint8_t> payload, again;
      size_t bad = 0;
      Check(B64UrlDecode(line, payload, bad));
      Check(!ParseKeySetting(kKey, crypt_key));
      std::string rewritten;
      Check(!EncryptDataWith(plain, 2, std::span<const uint8_t>(payload.data(), NONCE_SIZE), rewritten));
      Check(B64UrlDecode(rewritten, again, bad) && again == payload);
    }
  }

  // The same bytes as a key setting: refused or taken, never a crash.
  const std::string setting(line.substr(0, 80));
  CryptKey key{};
  (void)ParseKeySetting(setting.c_str(), key);
  return 0;
}
