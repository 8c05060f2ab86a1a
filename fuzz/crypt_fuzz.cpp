// The reader's decryption of a data line from an untrusted file: any bytes end in an error or a text,
// and a text is never longer than what the line could carry.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "crypt.h"

namespace {
constexpr const char* kKey = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  std::string plain;
  const Error err = DecryptDataLine(line, kKey, plain);
  if (err) {
    if (!plain.empty() || err.Text().rfind("Decrypt ", 0) != 0) std::abort();
  } else {
    const size_t room = size / 4 * 3;  // the most bytes the line can decode to
    if (room < IV_SIZE + (plain.empty() ? 0 : plain.size() + 1)) std::abort();
  }

  // The same bytes as a key setting: refused or taken, never a crash.
  const std::string setting(line.substr(0, 80));
  CryptKey key{};
  (void)ParseKeySetting(setting.c_str(), key);
  return 0;
}
