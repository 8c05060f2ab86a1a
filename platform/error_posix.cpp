#include <cstring>

#include "error.h"

std::string SystemErrorText(int errnum) {
  char buf[256];
  // GNU strerror_r may return a static text instead of filling buf.
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
  return strerror_r(errnum, buf, sizeof buf);
#else
  if (strerror_r(errnum, buf, sizeof buf) != 0) return "Unknown error " + std::to_string(errnum);
  return buf;
#endif
}
