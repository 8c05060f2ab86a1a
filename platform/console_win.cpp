// The standard streams in binary mode, so no byte of the samples, the table, an encrypted file or a
// log line is translated: text mode would end the input at the first Ctrl+Z (0x1A), fold CR LF into
// LF and write every LF as CR LF.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "console.h"
#include "files.h"
#include "system_text_win.h"

namespace {
bool IsConsole(int fd) {
  DWORD mode = 0;
  return GetConsoleMode(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), &mode) != 0;
}
}  // namespace

void SetupConsole() {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

// Windows has no SIGPIPE: a write to a pipe whose reader has gone fails, and WriteAll reports it.
void IgnoreBrokenPipe() {}

Error ReadSome(int fd, std::span<char> buf, size_t& n) {
  n = 0;
  unsigned int want = buf.size() > INT_MAX ? INT_MAX : static_cast<unsigned int>(buf.size());
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    int r = _read(fd, buf.data(), want);
    // Ctrl+C at a console ends its read with nothing and "operation aborted": that is the stop
    // event, which the stop task handles, not the end of what the user is typing.
    if (r == 0 && GetLastError() == ERROR_OPERATION_ABORTED && IsConsole(fd)) continue;
    if (r >= 0) {
      n = static_cast<size_t>(r);
      return {};
    }
    if (errno != EINTR) return Error(SystemErrorText(errno));
  }
}

Error WriteAll(int fd, std::span<const char> data) {
  // An --out file keeps its earlier bytes until now, the first byte of the new output.
  if (!data.empty()) {
    if (Error err = TruncateBeforeFirstWrite(fd)) return err;
  }
  while (!data.empty()) {
    unsigned int chunk = data.size() > INT_MAX ? INT_MAX : static_cast<unsigned int>(data.size());
    int r = _write(fd, data.data(), chunk);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Error(SystemErrorText(errno));
    }
    // A write that moves nothing would repeat for ever; the runtime reports a full disk this way.
    if (r == 0) return Error(SystemErrorText(ENOSPC));
    data = data.subspan(static_cast<size_t>(r));
  }
  return {};
}

Error CommitToStorage(int fd) {
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE) return Error(SystemErrorText(EBADF));
  // Pipes and consoles have no storage; FlushFileBuffers would wait for a pipe's reader instead.
  if (GetFileType(h) != FILE_TYPE_DISK) return {};
  if (!FlushFileBuffers(h)) return Error(WindowsErrorText(GetLastError()));
  return {};
}

LocalTime LocalNow() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_s(&tm, &now);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

// ---- QuickEdit ----------------------------------------------------------------------------------------

// The two mode calls, a seam of their own so a test can hand in a fake console.
struct ConsoleModeCalls {
  BOOL (*get)(HANDLE, DWORD*);
  BOOL (*set)(HANDLE, DWORD);
};
// Turns QuickEdit off on `input` through `calls` and keeps what RestoreConsoleInputMode needs. Not
// static: the tests pass a fake handle, since Wine's console has no QuickEdit.
void HoldConsoleInputModeOn(HANDLE input, const ConsoleModeCalls& calls);

namespace {

BOOL RealGetMode(HANDLE h, DWORD* mode) { return GetConsoleMode(h, mode); }
BOOL RealSetMode(HANDLE h, DWORD mode) { return SetConsoleMode(h, mode); }

struct HeldMode {
  HANDLE input;
  DWORD previous;
  ConsoleModeCalls calls;
};
// Set once before the run's tasks start; taken by whichever task ends the process.
std::atomic<HeldMode*> held{nullptr};

}  // namespace

void HoldConsoleInputModeOn(HANDLE input, const ConsoleModeCalls& calls) {
  DWORD mode = 0;
  if (!calls.get(input, &mode)) return;  // not a console
  // QuickEdit is only looked at with the extended flags; without them the call leaves it as it is.
  if (!calls.set(input, (mode | ENABLE_EXTENDED_FLAGS) & ~static_cast<DWORD>(ENABLE_QUICK_EDIT_MODE))) return;
  delete held.exchange(new HeldMode{input, mode, calls});
}

void HoldConsoleInputMode() {
  // CONIN$ is the console's input even when standard input is a file or a pipe.
  HANDLE input = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, 0, nullptr);
  if (input == INVALID_HANDLE_VALUE) return;  // no console
  HoldConsoleInputModeOn(input, ConsoleModeCalls{RealGetMode, RealSetMode});
  // The handle stays open for the restore; the system closes it with the process.
}

void RestoreConsoleInputMode() {
  HeldMode* m = held.exchange(nullptr);
  if (m == nullptr) return;
  // QuickEdit and insert mode are only set with the extended flags: a previous mode that shows either
  // without them gets them, or QuickEdit would stay off.
  DWORD mode = m->previous;
  if (mode & (ENABLE_QUICK_EDIT_MODE | ENABLE_INSERT_MODE)) mode |= ENABLE_EXTENDED_FLAGS;
  m->calls.set(m->input, mode);
}

bool IsTerminal(int fd) { return IsConsole(fd); }

int TerminalColumns(int fd) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), &info)) return 0;
  return info.dwSize.X > 0 ? info.dwSize.X : 0;
}

// The console ends a read at a line that holds Ctrl+Z alone.
const char* EndOfInputKeys() { return "Ctrl+Z, then Enter"; }

const char* ThisProgramTyped() { return ".\\zel-io"; }
