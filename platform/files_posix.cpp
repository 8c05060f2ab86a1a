#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>

#include "files.h"

// A 32-bit system's off_t is 32 bits unless the build asks for 64 (_FILE_OFFSET_BITS=64, set for every
// build in CMakeLists.txt): a file past 2 GiB would then fail to open, or its size to be read.
static_assert(sizeof(off_t) == 8, "off_t must be 64 bits: build with -D_FILE_OFFSET_BITS=64");

namespace {

bool wasClosed[3] = {};
// The identity of the null device put on each closed standard descriptor.
struct stat placeholder[3] = {};
// The output file that keeps its earlier bytes until the first write, or -1.
std::atomic<int> untruncated{-1};

Error LastError() { return Error(SystemErrorText(errno)); }

// The error of the call that just failed on the newly opened fd, which is closed and set to -1.
Error CloseFailed(int& fd) {
  const Error err = LastError();
  close(fd);
  fd = -1;
  return err;
}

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
  if (fstat(fd, &st) != 0) return CloseFailed(fd);
  if (S_ISDIR(st.st_mode)) {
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
  // Unknown is not "not a regular file": that would skip both the same-file check and the truncation,
  // and the new output would overwrite the start of an old file and leave the rest of it behind.
  struct stat out;
  if (fstat(fd, &out) != 0) return CloseFailed(fd);
  if (!S_ISREG(out.st_mode)) return {};
  struct stat in;
  if (fstat(inputFd, &in) != 0) return CloseFailed(fd);
  if (S_ISREG(in.st_mode) && in.st_dev == out.st_dev && in.st_ino == out.st_ino) {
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

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool SameFileAsOpen(const std::string& name, int fd) {
  struct stat sn, sf;
  return stat(name.c_str(), &sn) == 0 && fstat(fd, &sf) == 0 && sn.st_dev == sf.st_dev && sn.st_ino == sf.st_ino;
}

bool IsSpecialFile(const std::string& name) {
  struct stat st;
  return lstat(name.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode);
}

namespace {

Error WriteWhole(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return LastError();
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  while (fsync(fd) != 0) {
    if (errno != EINTR) return LastError();
  }
  return {};
}

}  // namespace

Error ReplaceFileWhole(const std::string& name, std::string_view text) {
  // Beside the file, so that the rename stays on its file system; a name no other run of this
  // process uses, and O_EXCL so that nothing already there is written through.
  std::string temp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    temp = name + ".tmp" + std::to_string(getpid()) + "-" + std::to_string(attempt);
    fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && (errno != EEXIST || attempt == 100)) return LastError();
  }
  Error err = WriteWhole(fd, text);
  if (close(fd) != 0 && !err) err = LastError();
  if (!err && rename(temp.c_str(), name.c_str()) != 0) err = LastError();
  if (err) unlink(temp.c_str());
  return err;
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
