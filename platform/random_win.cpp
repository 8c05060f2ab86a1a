#include <windows.h>
#include <bcrypt.h>

#include <climits>
#include <cstdio>

#include "random.h"

Error SecureRandom(std::span<uint8_t> out) {
  while (!out.empty()) {
    ULONG chunk = out.size() > ULONG_MAX ? ULONG_MAX : static_cast<ULONG>(out.size());
    NTSTATUS status = BCryptGenRandom(nullptr, out.data(), chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status != 0) {
      char text[64];
      std::snprintf(text, sizeof text, "the system random source failed (status 0x%08lX)",
                    static_cast<unsigned long>(status));
      return Error(text);
    }
    out = out.subspan(chunk);
  }
  return {};
}
