// The POSIX port under the faults a real line brings about only now and then, injected at a chosen
// system call through the port's table of calls (platform/serial_calls_posix.h): EINTR, EAGAIN, a short
// write, EIO and a hang-up. Under each the port keeps its contract: complete writes, a read that
// returns at once with what has arrived, the right error kinds, and discards that cut a transfer short.
//
// The line is a pseudo-terminal; the faults touch only the calls on the port's end, and every other
// call goes to the system.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fault_injection.h"
#include "pty_peer_posix.h"
#include "serial.h"
#include "serial_calls_posix.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kCanceled = "Port has been closed: Operation canceled";

enum class Call { kRead, kWrite, kPoll, kIoctl, kTcflush };

struct Errno {
  using Type = int;
  static int Get() { return errno; }
  static void Set(int e) { errno = e; }
};
// hangUp: read gives end of file; poll gives POLLHUP on the port and nothing else.
using Fault = ::Fault<Call, int>;
using Injector = ::Injector<Call, 5, Errno, SerialSystemCalls>;
Injector& injector = *new Injector(SystemSerialCalls());  // outlives every port

// The faults touch the port's calls alone, not those on a wake-up pipe or on /dev/null after the close.
Injected<Errno> Take(Call call, int fd) { return isatty(fd) ? injector.Take(call) : Injected<Errno>{}; }

ssize_t Read(int fd, void* buf, size_t n) {
  Injected<Errno> f = Take(Call::kRead, fd);
  if (f.error != 0) return errno = f.error, -1;
  if (f.hangUp) return 0;
  return injector.system.read(fd, buf, n);
}

ssize_t Write(int fd, const void* buf, size_t n) {
  Injected<Errno> f = Take(Call::kWrite, fd);
  if (f.error != 0) return errno = f.error, -1;
  if (f.shortTo != 0) n = std::min(n, f.shortTo);
  return injector.system.write(fd, buf, n);
}

int Poll(pollfd* fds, nfds_t n, int timeoutMs) {
  Injected<Errno> f = Take(Call::kPoll, fds[0].fd);
  if (f.error != 0) return errno = f.error, -1;
  if (f.hangUp) {
    for (nfds_t i = 0; i < n; ++i) fds[i].revents = isatty(fds[i].fd) ? POLLHUP : 0;
    return 1;
  }
  return injector.system.poll(fds, n, timeoutMs);
}

int Ioctl(int fd, unsigned long request, void* arg) {
  Injected<Errno> f = Take(Call::kIoctl, fd);
  if (f.error != 0) return errno = f.error, -1;
  return injector.system.ioctl(fd, request, arg);
}

int Tcflush(int fd, int queue) {
  Injected<Errno> f = Take(Call::kTcflush, fd);
  if (f.error != 0) return errno = f.error, -1;
  return injector.system.tcflush(fd, queue);
}

std::span<const uint8_t> Bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('A' + i % 53);
  return s;
}

// A port on a pseudo-terminal with the injector's calls in its table.
class InjectedLine : public ::testing::Test {
 protected:
  void SetUp() override {
    // The watch on the port's end, opened before the port takes the line exclusively, sees what has
    // reached it.
    ASSERT_NO_FATAL_FAILURE(pty_.Watch());
    serialCalls = {Read, Write, Poll, Ioctl, Tcflush};
  }
  void TearDown() override {
    port_.reset();
    serialCalls = SystemSerialCalls();
    injector.Set({});
  }

  void Open(std::vector<Fault> faults = {}) {
    injector.Set(std::move(faults));
    Error err;
    port_ = SerialPort::Open(pty_.path, 3000000, err);
    ASSERT_FALSE(err) << err.Text();
    ASSERT_NE(port_, nullptr);
  }
  // The faults from here on, counted from the next call.
  void Inject(std::vector<Fault> faults) { injector.Set(std::move(faults)); }

  // The device sends s and it waits at the port's end, unread.
  void DeviceSends(const std::string& s) {
    ASSERT_NO_FATAL_FAILURE(pty_.Send(s));
    ASSERT_TRUE(pty_.AwaitQueued(s.size())) << "the bytes never reached the port";
  }
  // What reached the device until 200 ms passed with nothing.
  std::string DeviceGot() { return pty_.Received(200ms); }

  struct Got {
    Error err;
    std::string bytes;
    Clock::duration took;
  };
  Got ReadOnce(std::chrono::milliseconds t) {
    EXPECT_FALSE(port_->SetReadTimeout(t));
    uint8_t buf[256];
    size_t n = 0;
    Got g;
    const auto start = Clock::now();
    g.err = port_->Read(buf, n);
    g.took = Clock::now() - start;
    g.bytes.assign(reinterpret_cast<const char*>(buf), n);
    return g;
  }

  PtyPeer pty_;
  std::unique_ptr<SerialPort> port_;
};

struct Case {
  const char* name;
  std::function<std::vector<Fault>(SerialPort&)> faults;
  std::string error;  // "" for none; kCanceled for the closed kind
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
std::string CaseName(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }

const std::string kEio = std::strerror(EIO);

// ---- Writes ----

// A write of 3000 bytes: whole and in order, or ended with the error, the line holding no more than
// went out before it.
class WriteUnder : public InjectedLine, public ::testing::WithParamInterface<Case> {};

TEST_P(WriteUnder, WritesAreCompleteOrFailWithTheirKind) {
  ASSERT_NO_FATAL_FAILURE(Open());
  const std::string data = Pattern(3000);
  Inject(GetParam().faults(*port_));
  Error err = port_->Write(Bytes(data));
  const std::string line = DeviceGot();
  EXPECT_EQ(err.Text(), GetParam().error.empty() ? "<nil>" : GetParam().error);
  if (GetParam().error.empty()) {
    EXPECT_TRUE(line == data) << line.size() << " of " << data.size() << " bytes, or in another order";
  } else {
    EXPECT_LT(line.size(), data.size());
    EXPECT_EQ(line, data.substr(0, line.size()));
    // Only that write is lost: on a port still open, the next one goes out whole once the faults
    // are over.
    const bool open = !port_->DiscardInput();
    if (GetParam().error == kCanceled && open) {
      Inject({});
      EXPECT_FALSE(port_->Write(Bytes(")!")));
      EXPECT_EQ(DeviceGot(), ")!");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, WriteUnder,
    ::testing::Values(
        Case{"EintrIsRetried", [](SerialPort&) { return std::vector<Fault>{{Call::kWrite, 1, EINTR}}; }, ""},
        Case{"EagainWaitsForRoom", [](SerialPort&) { return std::vector<Fault>{{Call::kWrite, 1, EAGAIN}}; }, ""},
        Case{"EintrInTheWaitForRoom",
             [](SerialPort&) {
               return std::vector<Fault>{{Call::kWrite, 1, EAGAIN}, {Call::kPoll, 1, EINTR}};
             },
             ""},
        Case{"ShortWritesAreCarriedOn",
             [](SerialPort&) { return std::vector<Fault>{{.call = Call::kWrite, .shortTo = 7}}; }, ""},
        Case{"EioIsTheSystemsError",
             [](SerialPort&) {
               return std::vector<Fault>{{.call = Call::kWrite, .shortTo = 100}, {Call::kWrite, 3, EIO}};
             },
             kEio},
        Case{"HangUpIsAnErrorNotAWaitForEver",
             [](SerialPort&) {
               return std::vector<Fault>{{Call::kWrite, 0, EAGAIN}, {.call = Call::kPoll, .hangUp = true}};
             },
             kEio},
        Case{"DiscardBetweenTwoPiecesCutsTheWriteShort",
             [](SerialPort& p) {
               return std::vector<Fault>{{.call = Call::kWrite, .shortTo = 100},
                                         {.call = Call::kWrite, .at = 2, .after = [&p] { (void)p.DiscardOutput(); }}};
             },
             kCanceled},
        Case{"DiscardInTheWaitForRoomCutsTheWriteShort",
             [](SerialPort& p) {
               return std::vector<Fault>{{Call::kWrite, 1, EAGAIN},
                                         {.call = Call::kPoll, .at = 1, .before = [&p] { (void)p.DiscardOutput(); }}};
             },
             kCanceled},
        Case{"CloseBetweenTwoPiecesCutsTheWriteShort",
             [](SerialPort& p) {
               return std::vector<Fault>{{.call = Call::kWrite, .shortTo = 100},
                                         {.call = Call::kWrite, .at = 2, .after = [&p] { (void)p.Close(); }}};
             },
             kCanceled}),
    CaseName);

TEST_F(InjectedLine, ShortWritesKeepWholeWritesApart) {
  ASSERT_NO_FATAL_FAILURE(Open({{.call = Call::kWrite, .shortTo = 3}}));
  const std::string a(600, 'a'), b(600, 'b');
  auto first = std::async(std::launch::async, [&] { return port_->Write(Bytes(a)); });
  auto second = std::async(std::launch::async, [&] { return port_->Write(Bytes(b)); });
  EXPECT_FALSE(first.get());
  EXPECT_FALSE(second.get());
  const std::string line = DeviceGot();
  EXPECT_TRUE(line == a + b || line == b + a) << line;
  EXPECT_GE(injector.Count(Call::kWrite), 400) << "the writes were not cut into pieces";
}

// ---- Reads ----

// A read under a time-out of 2 s with "abc" waiting at the port.
class ReadUnder : public InjectedLine, public ::testing::WithParamInterface<Case> {};

TEST_P(ReadUnder, ReadsReturnWhatCameOrFailWithTheirKind) {
  ASSERT_NO_FATAL_FAILURE(Open());
  ASSERT_NO_FATAL_FAILURE(DeviceSends("abc"));
  Inject(GetParam().faults(*port_));
  Got g = ReadOnce(2000ms);
  if (GetParam().error.empty()) {
    EXPECT_FALSE(g.err) << g.err.Text();
    EXPECT_EQ(g.bytes, "abc");
  } else {
    EXPECT_EQ(g.err.Text(), GetParam().error);
    EXPECT_EQ(g.bytes, "");
  }
  EXPECT_LT(g.took, 1000ms) << "the read waited for its time-out";
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ReadUnder,
    ::testing::Values(
        Case{"EintrIsRetried", [](SerialPort&) { return std::vector<Fault>{{Call::kRead, 1, EINTR}}; }, ""},
        Case{"EagainAfterTheWaitWaitsAgain", [](SerialPort&) { return std::vector<Fault>{{Call::kRead, 1, EAGAIN}}; },
             ""},
        Case{"EintrInTheWaitIsRetried", [](SerialPort&) { return std::vector<Fault>{{Call::kPoll, 1, EINTR}}; }, ""},
        Case{"EioIsTheSystemsError", [](SerialPort&) { return std::vector<Fault>{{Call::kRead, 1, EIO}}; }, kEio},
        Case{"EndOfFileIsAHangUp",
             [](SerialPort&) { return std::vector<Fault>{{.call = Call::kRead, .at = 1, .hangUp = true}}; }, kEio},
        Case{"HangUpSeenByTheWaitIsAnErrorNotSilence",
             [](SerialPort&) {
               return std::vector<Fault>{{Call::kRead, 0, EAGAIN}, {.call = Call::kPoll, .hangUp = true}};
             },
             kEio},
        Case{"DiscardInTheWaitCutsTheReadShort",
             [](SerialPort& p) {
               return std::vector<Fault>{{.call = Call::kPoll, .at = 1, .before = [&p] { (void)p.DiscardInput(); }}};
             },
             kCanceled},
        Case{"DiscardWhoseFlushFailsStillCutsTheReadShort",
             [](SerialPort& p) {
               return std::vector<Fault>{
                   {Call::kTcflush, 1, EIO},
                   {.call = Call::kPoll, .at = 1, .before = [&p] { EXPECT_EQ(p.DiscardInput().Text(), kEio); }}};
             },
             kCanceled},
        Case{"CloseInTheWaitCutsTheReadShort",
             [](SerialPort& p) {
               return std::vector<Fault>{{.call = Call::kPoll, .at = 1, .before = [&p] { (void)p.Close(); }}};
             },
             kCanceled}),
    CaseName);

// The receiver's reads while streaming: one call, at once, whatever it meets.
TEST_F(InjectedLine, ReadAtTimeOutZeroReturnsAtOnce) {
  ASSERT_NO_FATAL_FAILURE(Open());
  const struct {
    Fault fault;
    std::string error, bytes;
  } cases[] = {
      {{Call::kRead, 1, EINTR}, "<nil>", "abc"},
      {{Call::kRead, 1, EAGAIN}, "<nil>", ""},  // nothing has arrived, which is no error
      {{Call::kRead, 1, EIO}, kEio, ""},
      {{.call = Call::kRead, .at = 1, .hangUp = true}, kEio, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error + " " + c.bytes);
    ASSERT_NO_FATAL_FAILURE(DeviceSends("abc"));
    Inject({c.fault});
    Got g = ReadOnce(0ms);
    EXPECT_EQ(g.err.Text(), c.error);
    EXPECT_EQ(g.bytes, c.bytes);
    EXPECT_LT(g.took, 500ms);
    EXPECT_EQ(injector.Count(Call::kPoll), 0) << "a read at time-out 0 waited";
    Inject({});
    (void)port_->DiscardInput();
  }
}

// ---- Discards and the open ----

TEST_F(InjectedLine, InterruptedFlushIsRetried) {
  ASSERT_NO_FATAL_FAILURE(Open());
  ASSERT_NO_FATAL_FAILURE(DeviceSends("stale"));
  Inject({{Call::kTcflush, 1, EINTR}});
  EXPECT_FALSE(port_->DiscardInput());
  EXPECT_EQ(injector.Count(Call::kTcflush), 2);
  Got g = ReadOnce(100ms);
  EXPECT_FALSE(g.err) << g.err.Text();
  EXPECT_EQ(g.bytes, "") << "the stale bytes were not thrown away";
}

// Exclusive use through TIOCEXCL, the modem lines and low latency are each a request a port may
// refuse; the line works without them.
TEST_F(InjectedLine, RefusedRequestsAtTheOpenLeaveAWorkingLine) {
  ASSERT_NO_FATAL_FAILURE(Open({{Call::kIoctl, 0, EIO}}));
  EXPECT_GE(injector.Count(Call::kIoctl), 2);
  ASSERT_NO_FATAL_FAILURE(DeviceSends("abc"));
  EXPECT_EQ(ReadOnce(1000ms).bytes, "abc");
  EXPECT_FALSE(port_->Write(Bytes("!@&")));
  EXPECT_EQ(DeviceGot(), "!@&");
}

}  // namespace
