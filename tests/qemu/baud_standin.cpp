// Test-only, preloaded into the Arm programs that run under qemu-user: qemu 7.2 translates no line
// rate above 460,800 for a terminal (B3000000 goes in and B0 comes back), so a pty could never be set
// to the device's 3,000,000 baud there. This sets 460,800 in its place and reports 3,000,000 back for
// the descriptors it did so on. A pty has no real rate, so nothing on the line changes; what it hides
// is listed in docs/dev/arm.md.
#include <dlfcn.h>
#include <termios.h>

#include <atomic>

namespace {

constexpr int kTracked = 4096;
std::atomic<bool> standIn[kTracked];  // the descriptors whose 3,000,000 baud was set as 460,800

bool Tracked(int fd) { return fd >= 0 && fd < kTracked; }

template <typename F>
F Next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int tcsetattr(int fd, int when, const termios* t) noexcept {
  static const auto next = Next<int (*)(int, int, const termios*)>("tcsetattr");
  if (t == nullptr || cfgetospeed(t) != B3000000 || !Tracked(fd)) {
    if (Tracked(fd)) standIn[fd] = false;
    return next(fd, when, t);
  }
  termios asked = *t;
  cfsetospeed(&asked, B460800);
  if (cfgetispeed(t) == B3000000) cfsetispeed(&asked, B460800);
  const int rc = next(fd, when, &asked);
  if (rc == 0) standIn[fd] = true;
  return rc;
}

extern "C" int tcgetattr(int fd, termios* t) noexcept {
  static const auto next = Next<int (*)(int, termios*)>("tcgetattr");
  const int rc = next(fd, t);
  if (rc == 0 && Tracked(fd) && standIn[fd] && cfgetospeed(t) == B460800) {
    cfsetospeed(t, B3000000);
    if (cfgetispeed(t) == B460800) cfsetispeed(t, B3000000);
  }
  return rc;
}
