// Standard streams and local time, as the program needs them on every platform.
//
// Streams are the C runtime's descriptors (0, 1, 2 and any other the tests open). Reads and writes retry
// on EINTR and never report it; writes are complete or fail. A stream left non-blocking (POSIX) is
// waited for when it is not ready, and its flags are never changed. On Windows the standard streams
// are switched to binary at start, so no byte of the input, the table or an encrypted file is translated.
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

// ---- The console's input mode during a play run ----------------------------------------------------
//
// With QuickEdit on, the Windows console's default, one click in its window holds every write to it
// until a key is pressed: the receiver would stall inside a log line, stop reading, and the driver's
// buffer would overflow. So a play run turns QuickEdit off on the console's input, and ExitNow gives
// the previous mode back on every way out. A process killed from outside cannot give it back. Without
// a console (and on POSIX) nothing happens.
void HoldConsoleInputMode();
// Gives back the mode HoldConsoleInputMode changed, once; later calls do nothing. Safe on any task.
void RestoreConsoleInputMode();

// The program's name as a user types it at this platform's shell: "zel-io", installed in PATH, or
// ".\zel-io", in the folder of zel-io.exe, as PowerShell needs it.
const char* ThisProgramTyped();

// The keys that end typed input at this platform's terminal: "Ctrl+D", or "Ctrl+Z, then Enter".
const char* EndOfInputKeys();

// Whether fd is a terminal a person watches: a tty on POSIX, a console on Windows (not NUL, which
// the C runtime's isatty takes for one).
bool IsTerminal(int fd);

// How many columns wide the terminal or console on fd is now (a console's screen buffer, where its
// lines wrap); 0 when fd is neither, or its width cannot be told.
int TerminalColumns(int fd);
