#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "console.h"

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

void SetupConsole() {}

void IgnoreBrokenPipe() { signal(SIGPIPE, SIG_IGN); }

Error ReadSome(int fd, std::span<char> buf, size_t& n) {
  n = 0;
  for (;;) {
    ssize_t r = read(fd, buf.data(), buf.size());
    if (r >= 0) {
      n = static_cast<size_t>(r);
      return {};
    }
    if (errno != EINTR) return Error(SystemErrorText(errno));
  }
}

Error WriteAll(int fd, std::span<const char> data) {
  while (!data.empty()) {
    ssize_t r = write(fd, data.data(), data.size());
    if (r < 0) {
      if (errno == EINTR) continue;
      return Error(SystemErrorText(errno));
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
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

// A terminal has no QuickEdit: nothing to hold or give back.
void HoldConsoleInputMode() {}
void RestoreConsoleInputMode() {}

bool IsTerminal(int fd) { return isatty(fd) != 0; }
