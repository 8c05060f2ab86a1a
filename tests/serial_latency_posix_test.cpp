// The low-latency request of a USB serial adapter. No such adapter is at hand, so this program stands
// in for the driver: its own ioctl answers the serial-info requests (every other request goes to the
// system), as a driver with the mode would, or as one without it. A real pseudo-terminal shows the
// refusal of a port that has no such mode.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/serial.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "process.h"
#include "pty_peer_posix.h"
#include "serial.h"

namespace {

// The stand-in driver: off, it passes the serial-info requests on to the system too.
struct FakeDriver {
  std::mutex lock;
  bool on = false;
  bool refuseGet = false;
  bool refuseSet = false;
  int flags = 0;
  struct Set {
    int flags;
    bool onThePort;  // the descriptor was still a terminal, not yet /dev/null
  };
  std::vector<Set> sets;
};
FakeDriver& driver = *new FakeDriver;  // never destroyed: ioctl may be called during the exit

constexpr int kOtherFlags = ASYNC_SKIP_TEST | ASYNC_SPD_HI;  // the driver's own, kept as they are

}  // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  if (request == TIOCGSERIAL || request == TIOCSSERIAL) {
    std::lock_guard<std::mutex> hold(driver.lock);
    if (driver.on) {
      auto* s = static_cast<serial_struct*>(arg);
      if (request == TIOCGSERIAL) {
        if (driver.refuseGet) return errno = ENOTTY, -1;
        *s = serial_struct{};
        s->flags = driver.flags;
        return 0;
      }
      driver.sets.push_back({s->flags, isatty(fd) != 0});
      if (driver.refuseSet) return errno = EPERM, -1;
      driver.flags = s->flags;
      return 0;
    }
  }
  return static_cast<int>(syscall(SYS_ioctl, fd, request, arg));
}

namespace {

using Pty = PtyPeer;

// What standard error received while `body` ran.
template <typename Body>
std::string StderrOf(Body body) {
  int fds[2];
  EXPECT_TRUE(MakePipe(fds));
  const int saved = DuplicateDescriptor(2);
  MoveDescriptor(fds[1], 2);
  body();
  MoveDescriptor(saved, 2);
  CloseDescriptor(saved);
  CloseDescriptor(fds[1]);
  std::string out;
  char buf[256];
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  CloseDescriptor(fds[0]);
  return out;
}

// Opens the port on the pty, passes a byte each way, closes it: a refused request must change none of it.
void UseThePort(const Pty& pty) {
  Error err;
  auto port = SerialPort::Open(pty.path, 3000000, err);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_NE(port, nullptr);
  const uint8_t out[] = {'!'};
  EXPECT_FALSE(port->Write(out));
  ASSERT_NO_FATAL_FAILURE(pty.Send("@"));
  EXPECT_FALSE(port->SetReadTimeout(std::chrono::seconds(2)));
  uint8_t in[4] = {};
  size_t n = 0;
  EXPECT_FALSE(port->Read(in, n));
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(in[0], '@');
  EXPECT_EQ(pty.Received(std::chrono::milliseconds(2000), 1), "!");
  EXPECT_FALSE(port->Close());
}

class LowLatency : public ::testing::Test {
 protected:
  void Arm(int flags, bool refuseGet = false, bool refuseSet = false) {
    std::lock_guard<std::mutex> hold(driver.lock);
    driver.on = true;
    driver.flags = flags;
    driver.refuseGet = refuseGet;
    driver.refuseSet = refuseSet;
    driver.sets.clear();
  }
  void TearDown() override {
    std::lock_guard<std::mutex> hold(driver.lock);
    driver.on = false;
  }
  std::vector<FakeDriver::Set> Sets() {
    std::lock_guard<std::mutex> hold(driver.lock);
    return driver.sets;
  }
  Pty pty;
};

TEST_F(LowLatency, APseudoTerminalRefusesAndThePortWorksWithoutAWord) {
  // The system's own answer: a pty has no serial info.
  int probe = open(pty.path.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(probe, 0);
  serial_struct s{};
  EXPECT_NE(ioctl(probe, TIOCGSERIAL, &s), 0);
  close(probe);
  EXPECT_EQ(StderrOf([&] { UseThePort(pty); }), "");
}

TEST_F(LowLatency, IsSwitchedOnAtOpenAndOffAgainByCloseWhileTheDescriptorIsThePort) {
  Arm(kOtherFlags);
  Error err;
  auto port = SerialPort::Open(pty.path, 3000000, err);
  ASSERT_NE(port, nullptr) << err.Text();
  std::vector<FakeDriver::Set> sets = Sets();
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0].flags, kOtherFlags | static_cast<int>(ASYNC_LOW_LATENCY));
  EXPECT_TRUE(sets[0].onThePort);

  EXPECT_FALSE(port->Close());
  EXPECT_FALSE(port->Close());  // the second close changes nothing more
  sets = Sets();
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[1].flags, kOtherFlags);
  EXPECT_TRUE(sets[1].onThePort) << "the flags went back after the port was swapped for /dev/null";
}

TEST_F(LowLatency, NothingIsPutBackThatWasNotChanged) {
  struct Case {
    const char* name;
    int flags;
    bool refuseGet, refuseSet;
    size_t sets;  // requests to set, at open and close together
  };
  const Case cases[] = {
      {"driver without serial info", kOtherFlags, true, false, 0},
      {"driver that refuses the mode", kOtherFlags, false, true, 1},
      {"mode already on", kOtherFlags | static_cast<int>(ASYNC_LOW_LATENCY), false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Arm(c.flags, c.refuseGet, c.refuseSet);
    EXPECT_EQ(StderrOf([&] { UseThePort(pty); }), "");
    EXPECT_EQ(Sets().size(), c.sets);
    std::lock_guard<std::mutex> hold(driver.lock);
    EXPECT_EQ(driver.flags, c.flags);
  }
}

}  // namespace
