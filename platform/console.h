// Standard streams and local time, as the program needs them on every platform.
//
// Streams are the C runtime's descriptors (0, 1, 2 and any other the tests open). Reads and writes retry
// on EINTR and never report it; writes are complete or fail. On Windows the standard streams are switched
// to binary at start, so no byte of the input, the table or an encrypted file is translated.
#pragma once

#include <cstddef>
#include <span>

#include "error.h"

constexpr int kStdin = 0;
constexpr int kStdout = 1;
constexpr int kStderr = 2;

// Binary standard streams (Windows). Called once at start, before anything is read or written.
void SetupConsole();

// A write to a closed pipe is an error the caller reports, not a death by SIGPIPE.
void IgnoreBrokenPipe();

// One read of up to buf.size() bytes; n = 0 with no error is the end of the input.
Error ReadSome(int fd, std::span<char> buf, size_t& n);

// Writes every byte of data, retrying short writes.
Error WriteAll(int fd, std::span<const char> data);

// Commits a regular (disk) file to its storage; anything else (a pipe, a terminal) needs nothing.
Error CommitToStorage(int fd);

struct LocalTime {
  int year, month, day, hour, minute, second;
};
// The wall clock in the local time zone, thread-safe.
LocalTime LocalNow();

// Whether fd is a terminal a person watches: a tty on POSIX, a console on Windows (not NUL, which
// the C runtime's isatty takes for one).
bool IsTerminal(int fd);
