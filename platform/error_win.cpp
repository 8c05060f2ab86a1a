#include <cstring>

#include "error.h"

std::string SystemErrorText(int errnum) {
  char buf[256];
  if (strerror_s(buf, sizeof buf, errnum) != 0) return "Unknown error " + std::to_string(errnum);
  return buf;
}
