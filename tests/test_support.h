// Small test conveniences: the pipes and environment settings of the platform layer (process.h), under
// the names the tests use.
#pragma once

#include "process.h"

inline void CloseFd(int fd) { CloseDescriptor(fd); }
