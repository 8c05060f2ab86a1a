#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "console.h"
#include "files.h"

void SetupConsole() {}

void IgnoreBrokenPipe() { signal(SIGPIPE, SIG_IGN); }

namespace {
// A stream that the parent left non-blocking answers "not ready yet" instead of waiting. Wait for it
// here rather than clear its flag: the stream belongs to the parent too. A hang-up or an error also
// ends the wait, and the next read or write reports it.
bool NotReadyYet(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

Error WaitUntilReady(int fd, short events) {
  pollfd p = {fd, events, 0};
  while (poll(&p, 1, -1) < 0) {
    if (errno != EINTR) return Error(SystemErrorText(errno));
  }
  return {};
}
}  // namespace

Error ReadSome(int fd, std::span<char> buf, size_t& n) {
  n = 0;
  for (;;) {
    ssize_t r = read(fd, buf.data(), buf.size());
    if (r >= 0) {
      n = static_cast<size_t>(r);
      return {};
    }
    if (NotReadyYet(errno)) {
      if (Error err = WaitUntilReady(fd, POLLIN)) return err;
    } else if (errno != EINTR) {
      return Error(SystemErrorText(errno));
    }
  }
}

Error WriteAll(int fd, std::span<const char> data) {
  // An --out file keeps its earlier bytes until now, the first byte of the new output.
  if (!data.empty()) {
    if (Error err = TruncateBeforeFirstWrite(fd)) return err;
  }
  while (!data.empty()) {
    ssize_t r = write(fd, data.data(), data.size());
    if (r < 0) {
      if (NotReadyYet(errno)) {
        if (Error err = WaitUntilReady(fd, POLLOUT)) return err;
      } else if (errno != EINTR) {
        return Error(SystemErrorText(errno));
      }
      continue;
    }
    data = data.subspan(static_cast<size_t>(r));
  }
  return {};
}

Error CommitToStorage(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return Error(SystemErrorText(errno));
  if (!S_ISREG(st.st_mode)) return {};
  while (fsync(fd) != 0) {
    if (errno != EINTR) return Error(SystemErrorText(errno));
  }
  return {};
}

LocalTime LocalNow() {
  // Not std::time(): it reads the kernel's coarse clock, which for some milliseconds after a second
  // begins still gives the one before, so a log line could be stamped earlier than the wall clock.
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::time_t now = ts.tv_sec;
  std::tm tm{};
  localtime_r(&now, &tm);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

// A terminal has no QuickEdit: nothing to hold or give back.
void HoldConsoleInputMode() {}
void RestoreConsoleInputMode() {}

bool IsTerminal(int fd) { return isatty(fd) != 0; }

int TerminalColumns(int fd) {
  winsize size{};
  if (ioctl(fd, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

const char* EndOfInputKeys() { return "Ctrl+D"; }
