#include "cores.h"

#include <windows.h>

#include <bit>
#include <cstdint>

unsigned UsableCores() {
  DWORD_PTR process = 0, system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
    return static_cast<unsigned>(std::popcount(static_cast<uintptr_t>(process)));
  }
  return 1;
}
