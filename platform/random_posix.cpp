#include <sys/random.h>

#include <cerrno>

#include "random.h"

Error SecureRandom(std::span<uint8_t> out) {
  while (!out.empty()) {
    ssize_t r = getrandom(out.data(), out.size(), 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Error(SystemErrorText(errno));
    }
    if (r == 0) return Error("the random source delivered no bytes");
    out = out.subspan(static_cast<size_t>(r));
  }
  return {};
}
