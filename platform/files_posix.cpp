#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "files.h"

namespace {

bool wasClosed[3] = {};
// The identity of the null device put on each closed standard descriptor.
struct stat placeholder[3] = {};
// The output file that keeps its earlier bytes until the first write, or -1.
std::atomic<int> untruncated{-1};

Error LastError() { return Error(SystemErrorText(errno)); }

int OpenRetrying(const char* name, int flags) {
  for (;;) {
    int fd = open(name, flags | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

}  // namespace

void GuardStandardDescriptors() {
  for (int fd = 0; fd < 3; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    wasClosed[fd] = true;
    // The lowest free number: fd itself, since the ones below it are open by now.
    int null = open("/dev/null", O_RDWR);
    if (null >= 0 && null != fd) {
      dup2(null, fd);
      close(null);
    }
    struct stat st;
    if (fstat(fd, &st) == 0) placeholder[fd] = st;
  }
}

bool StandardDescriptorWasClosed(int fd) { return fd >= 0 && fd < 3 && wasClosed[fd]; }

bool IsClosedStreamPlaceholder(int fd, int stdFd) {
  if (!StandardDescriptorWasClosed(stdFd)) return false;
  struct stat st;
  return fstat(fd, &st) == 0 && st.st_dev == placeholder[stdFd].st_dev && st.st_ino == placeholder[stdFd].st_ino;
}

Error OpenInputFile(const std::string& name, int& fd) {
  fd = OpenRetrying(name.c_str(), O_RDONLY);
  if (fd < 0) return LastError();
  // A directory opens for reading here; its read would fail only later, with a less clear text.
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    close(fd);
    fd = -1;
    return Error(SystemErrorText(EISDIR));
  }
  return {};
}

Error OpenOutputFile(const std::string& name, int inputFd, int& fd) {
  // Not truncated yet: it may be the very file the samples come from.
  fd = OpenRetrying(name.c_str(), O_WRONLY | O_CREAT);
  if (fd < 0) return LastError();
  struct stat out;
  if (fstat(fd, &out) != 0 || !S_ISREG(out.st_mode)) return {};
  struct stat in;
  if (fstat(inputFd, &in) == 0 && S_ISREG(in.st_mode) && in.st_dev == out.st_dev && in.st_ino == out.st_ino) {
    close(fd);
    fd = -1;
    return Error("it is the input file");
  }
  untruncated.store(fd);
  return {};
}

Error TruncateBeforeFirstWrite(int fd) {
  int expected = fd;
  if (fd < 0 || !untruncated.compare_exchange_strong(expected, -1)) return {};
  while (ftruncate(fd, 0) != 0) {
    if (errno != EINTR) return LastError();
  }
  return {};
}

bool IsSerialDevice(const std::string& name, const std::string& deviceName) {
  struct stat out, dev;
  return stat(name.c_str(), &out) == 0 && stat(deviceName.c_str(), &dev) == 0 && S_ISCHR(out.st_mode) &&
         S_ISCHR(dev.st_mode) && out.st_rdev == dev.st_rdev;
}

Error ReplaceStandardDescriptor(int fd, int stdFd) {
  if (fd == stdFd) return {};
  if (dup2(fd, stdFd) < 0) return LastError();
  int expected = fd;
  untruncated.compare_exchange_strong(expected, stdFd);
  close(fd);
  return {};
}

bool IsRegularFile(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

void WidenPipe(int fd) {
#if defined(F_SETPIPE_SZ)
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  // An unprivileged process may go up to /proc/sys/fs/pipe-max-size (1 MiB by default); a refusal
  // leaves the pipe as it was.
  (void)fcntl(fd, F_SETPIPE_SZ, 1 << 20);
#else
  (void)fd;
#endif
}
