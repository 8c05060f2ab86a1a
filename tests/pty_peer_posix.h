// The device's end of a pseudo-terminal (the master): the port under test opens the other end by its
// path, as it would open a real port. The POSIX peer of the serial contract (serial_contract.h), and
// the line of every other POSIX test that needs one.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

#include "task_state_posix.h"

class SerialPort;

struct PtyPeer {
  int master = -1;
  int watch = -1;  // a second descriptor of the port's end, to see what has reached it
  std::string path;

  // raw: the device's line made raw before the port opens; otherwise it keeps the system's defaults
  // (echo, line editing, CR/LF translation, XON/XOFF), which the port itself must undo. The master
  // does not block, so that no fault of the port hangs a test.
  explicit PtyPeer(bool raw = true) {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
      ADD_FAILURE() << "no pseudo-terminal: " << std::strerror(errno);
      return;
    }
    if (raw) {
      termios t{};
      tcgetattr(master, &t);
      cfmakeraw(&t);
      tcsetattr(master, TCSANOW, &t);
    }
    path = ptsname(master);
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  }
  ~PtyPeer() {
    CloseMaster();
    StopWatching();
  }
  PtyPeer(const PtyPeer&) = delete;
  PtyPeer& operator=(const PtyPeer&) = delete;

  void CloseMaster() {
    if (master >= 0) close(master);
    master = -1;
  }

  // Opens the watch on the port's end; before the port opens, since the port then holds it exclusively.
  // While it is open, the device's end sees no hang-up when the port closes.
  void Watch() {
    watch = open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(watch, 0) << std::strerror(errno);
  }
  void StopWatching() {
    if (watch >= 0) close(watch);
    watch = -1;
  }

  // ---- As the serial contract's peer ----

  using Task = pid_t;
  static Task Current() { return ThisTask(); }
  // Waits until task `t` sleeps in the port's wait for the line (poll) or for the other writer (a lock).
  enum class Wait { kForTheLine, kForTheLock };
  static bool AwaitWaiting(const std::atomic<Task>& t, Wait wait) {
    return AwaitAsleepIn(t, wait == Wait::kForTheLine ? kPolling : kLocking);
  }
  // /proc shows where a task waits, so a cut-short call is cut short by the first try.
  static constexpr bool kSeesWaits = true;

  std::string Name() const { return path; }
  void SetUp() { Watch(); }
  void Attach(SerialPort&) {}

  // Waits until `n` bytes sent by the device wait at the port's end, unread: the line has carried them.
  bool AwaitQueued(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int queued = 0;
      if (ioctl(watch, FIONREAD, &queued) == 0 && static_cast<size_t>(queued) >= n) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      pollfd p{watch, POLLIN, 0};
      (void)poll(&p, 1, 1);
    }
  }

  // Sends all of s, as long as the port takes it within a few seconds.
  void Send(const std::string& s) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    size_t off = 0;
    while (off < s.size()) {
      ssize_t r = write(master, s.data() + off, s.size() - off);
      if (r > 0) {
        off += static_cast<size_t>(r);
        continue;
      }
      ASSERT_TRUE(errno == EINTR || errno == EAGAIN) << std::strerror(errno);
      ASSERT_LT(std::chrono::steady_clock::now(), end)
          << "the port stopped taking bytes, " << off << " of " << s.size() << " sent";
      pollfd p{master, POLLOUT, 0};
      poll(&p, 1, 10);
    }
  }

  // The master reads only in Received: until then what the port writes waits in the line, and a long
  // write backs up.
  void Listen() {}
  void StopReading() {}

  // Everything that arrives until `quiet` passes with nothing, or `want` bytes are in.
  std::string Received(std::chrono::milliseconds quiet = std::chrono::milliseconds(200), size_t want = SIZE_MAX) const {
    std::string out;
    char buf[65536];
    while (out.size() < want) {
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(quiet.count())) <= 0 || !(p.revents & POLLIN)) break;
      ssize_t n = read(master, buf, std::min(sizeof buf, want - out.size()));
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

  void HangUp() { CloseMaster(); }
};
