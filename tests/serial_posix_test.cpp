// The serial port on a pseudo-terminal: the test holds the device's end (the master) and the port opens
// the other end by its path, as it would open a real port. The contract every port keeps runs here with
// the pty peer; this file holds what only POSIX has: its open errors and locks, its signals, the line
// as the master sees it, a second writer on the line, and the hang-up's system error.
#include "serial.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "pty_peer_posix.h"
#include "serial_contract.h"
#include "task_state_posix.h"

Error SerialOpenError(int errnum);  // platform/serial_posix.cpp

namespace serial_contract {
INSTANTIATE_TYPED_TEST_SUITE_P(Contract, SerialContract, PtyPeer);
}  // namespace serial_contract

namespace {

using namespace std::chrono_literals;
using serial_contract::Await;
using serial_contract::Bytes;
using serial_contract::ReadOnce;
using serial_contract::TimedRead;
using Clock = std::chrono::steady_clock;
using Pty = PtyPeer;

constexpr int kBaud = serial_contract::kBaud;
const std::string kCanceled = "Port has been closed: Operation canceled";

std::unique_ptr<SerialPort> OpenPort(const std::string& path) {
  Error err;
  auto port = SerialPort::Open(path, kBaud, err);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_NE(port, nullptr);
  return port;
}

std::string OpenErrorText(const std::string& path, int baud = kBaud) {
  Error err;
  auto port = SerialPort::Open(path, baud, err);
  EXPECT_EQ(port, nullptr);
  return err.Text();
}

Error WriteWithin(SerialPort& port, const std::string& data, std::chrono::milliseconds limit = 2000ms) {
  auto writing = std::async(std::launch::async, [&] { return port.Write(Bytes(data)); });
  return Await(writing, limit, port);
}

// Reads until `want` bytes are in, an error, or `limit` passes.
std::string ReadAll(SerialPort& port, size_t want, std::chrono::milliseconds limit) {
  std::string out;
  auto end = Clock::now() + limit;
  while (out.size() < want && Clock::now() < end) {
    TimedRead r = ReadOnce(port, 65536);
    if (r.err) break;
    out += r.got;
  }
  return out;
}

class SerialPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(pty.Watch());
    port = OpenPort(pty.path);
    ASSERT_NE(port, nullptr);
  }
  Pty pty;
  std::unique_ptr<SerialPort> port;
};

// ---- Opening ----

#ifdef __linux__
// On Linux the master's termios calls reach the other end, so the test can see what the port set.
TEST(SerialOpen, LineIsRaw8N1At3MBaudWithoutFlowControl) {
  Pty pty(/*raw=*/false);
  auto port = OpenPort(pty.path);
  ASSERT_NE(port, nullptr);
  termios t{};
  ASSERT_EQ(tcgetattr(pty.master, &t), 0);
  EXPECT_EQ(cfgetospeed(&t), B3000000);
  EXPECT_EQ(cfgetispeed(&t), B3000000);
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
  EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
  EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP | INPCK | IGNPAR | PARMRK), 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
}
#endif

int OpenDescriptors() {
  int count = 0;
  if (DIR* d = opendir("/dev/fd")) {
    while (readdir(d) != nullptr) ++count;
    closedir(d);
  }
  return count;
}

TEST(SerialOpen, FailuresNameTheirKindAndLeaveNothingOpen) {
  char file[] = "/tmp/serial_posix_test_XXXXXX";
  int fd = mkstemp(file);
  ASSERT_GE(fd, 0);
  close(fd);

  const int before = OpenDescriptors();
  struct Case {
    std::string path;
    std::string text;
  } cases[] = {
      {"/nonexistent/ttyUSB0", "Serial port not found"},
      {std::string(file) + "/tty", "Serial port not found"},  // a path through a file: ENOTDIR
      {file, "Invalid serial port"},                           // a regular file is no terminal
      {"/dev/null", "Invalid serial port"},
      {"/", SystemErrorText(EISDIR)},
  };
  for (const Case& c : cases) EXPECT_EQ(OpenErrorText(c.path), c.text) << c.path;
  EXPECT_EQ(OpenDescriptors(), before);

  // The refused file was let go again: its lock is free.
  fd = open(file, O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  close(fd);
  unlink(file);
}

TEST(SerialOpen, UnsupportedRateIsInvalidAndReleasesThePort) {
  Pty pty;
  EXPECT_EQ(OpenErrorText(pty.path, 12345), "Invalid serial port");
  EXPECT_NE(OpenPort(pty.path), nullptr);
}

TEST(SerialOpen, SecondHolderIsBusyUntilTheFirstCloses) {
  Pty pty;
  auto first = OpenPort(pty.path);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(OpenErrorText(pty.path), "Serial port busy");
  ASSERT_FALSE(first->Close());
  EXPECT_NE(OpenPort(pty.path), nullptr);
}

// The user outside the serial devices' group learns why the port is refused.
TEST(SerialOpen, PermissionDeniedNamesItsCause) {
  char file[] = "/tmp/serial_posix_test_XXXXXX";
  int fd = mkstemp(file);
  ASSERT_GE(fd, 0);
  close(fd);
  ASSERT_EQ(chmod(file, 0), 0);
  const std::string want = "Serial port busy: Permission denied";

  if (geteuid() != 0) {
    EXPECT_EQ(OpenErrorText(file), want);
  } else {
    // Root opens anything: ask from a child that has given up root.
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(out[0]);
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
      Error err;
      auto port = SerialPort::Open(file, kBaud, err);
      std::string text = err.Text();
      ssize_t w = write(out[1], text.data(), text.size());
      _exit(w == static_cast<ssize_t>(text.size()) && port == nullptr ? 0 : 1);
    }
    close(out[1]);
    std::string text;
    char buf[256];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    unlink(file);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 2) GTEST_SKIP() << "cannot give up root here";
    EXPECT_EQ(text, want);
    return;
  }
  unlink(file);
}

// EBUSY comes from a port another account holds with TIOCEXCL, which root cannot bring about.
TEST(SerialOpen, SystemErrorsMapToTheirKinds) {
  EXPECT_EQ(SerialOpenError(EBUSY).Text(), "Serial port busy");
  EXPECT_EQ(SerialOpenError(EACCES).Text(), "Serial port busy: Permission denied");
  EXPECT_EQ(SerialOpenError(ENOENT).Text(), "Serial port not found");
  EXPECT_EQ(SerialOpenError(ENXIO).Text(), SystemErrorText(ENXIO));
}

// ---- Signals ----

// A handler without SA_RESTART, so that every signal interrupts the call it lands in, and a task that
// sends it to `target` every 20 ms until `done` or 2 s have passed.
class SignalRain {
 public:
  explicit SignalRain(std::thread& target, const std::atomic<bool>& done) {
    struct sigaction sa {};
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    EXPECT_EQ(sigaction(SIGUSR1, &sa, &old_), 0);
    rain_ = std::thread([&target, &done] {
      for (auto end = Clock::now() + 2s; !done && Clock::now() < end;) {
        pthread_kill(target.native_handle(), SIGUSR1);
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  ~SignalRain() {
    rain_.join();
    sigaction(SIGUSR1, &old_, nullptr);
  }

 private:
  struct sigaction old_ {};
  std::thread rain_;
};

// Signals that interrupt the wait neither end it early nor stretch it.
TEST_F(SerialPortTest, InterruptedWaitKeepsItsTimeout) {
  ASSERT_FALSE(port->SetReadTimeout(300ms));
  std::atomic<pid_t> reader{0};
  std::atomic<bool> done{false};
  TimedRead r;
  std::thread t([&] {
    reader = ThisTask();
    r = ReadOnce(*port);
    done = true;
  });
  ASSERT_TRUE(AwaitAsleepIn(reader, kPolling));
  {
    SignalRain rain(t, done);
    t.join();
  }
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.got.size(), 0u);
  EXPECT_GE(r.took, 300ms);
  EXPECT_LT(r.took, 2s);
}

// A write that waits for room under signals neither ends early nor loses or repeats a byte.
TEST_F(SerialPortTest, InterruptedWriteGoesOnWhole) {
  const std::string data = serial_contract::Pattern(1 << 20);
  std::atomic<pid_t> writer{0};
  std::atomic<bool> done{false};
  Error err;
  std::thread t([&] {
    writer = ThisTask();
    err = port->Write(Bytes(data));
    done = true;
  });
  ASSERT_TRUE(AwaitAsleepIn(writer, kPolling)) << "the write did not wait for room";
  std::string line;
  {
    SignalRain rain(t, done);
    std::this_thread::sleep_for(200ms);  // signals land in the wait for room
    EXPECT_FALSE(done) << "the write ended while the device took nothing";
    line = pty.Received(500ms, data.size());
    t.join();
  }
  EXPECT_FALSE(err) << err.Text();
  EXPECT_TRUE(line == data) << line.size() << " of " << data.size() << " bytes";
}

// ---- Raw bytes ----

#ifdef __linux__
// The device's end keeps the system's defaults (echo, line editing, CR/LF translation, XON/XOFF): the
// port undoes them on its own end, and nothing is echoed back before the port's own bytes.
TEST(SerialOpen, ALineLeftAtTheSystemsDefaultsIsMadeRaw) {
  Pty pty(/*raw=*/false);
  auto port = OpenPort(pty.path);
  ASSERT_NE(port, nullptr);
  const std::string all = serial_contract::AllByteValues();
  ASSERT_FALSE(port->SetReadTimeout(200ms));
  pty.Send(all);
  EXPECT_TRUE(ReadAll(*port, all.size(), 2s) == all);
  ASSERT_FALSE(WriteWithin(*port, all));
  EXPECT_TRUE(pty.Received(200ms) == all);
}
#endif

// ---- The close and the end of the output ----

#ifdef __linux__
// The port really let go: the device's end sees its other end closed.
TEST_F(SerialPortTest, TheDeviceSeesTheLineLetGoOnClose) {
  EXPECT_FALSE(port->Close());
  pty.StopWatching();
  pollfd p{pty.master, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 1000), 1);
  EXPECT_TRUE(p.revents & POLLHUP);
}
#endif

// A device that stopped reading, whose driver keeps what it holds however often it is told to throw
// it away: the last bytes are given up on, and the clean-up goes on. Here a second writer on the
// line, blocked in the middle of a long write, keeps it full and holds the terminal's write lock.
TEST_F(SerialPortTest, FinishingALineThatTakesNothingGivesUp) {
  int other = open(pty.path.c_str(), O_WRONLY | O_NOCTTY);
  // The port holds the line exclusively; only root gets a second descriptor on it (CI runs as root).
  if (other < 0 && errno == EBUSY) GTEST_SKIP() << "a second open of an exclusive line needs root";
  ASSERT_GE(other, 0) << std::strerror(errno);
  std::string flood(1 << 20, 'F');
  std::atomic<pid_t> flooding{0};
  std::thread flooder([&] {
    flooding = ThisTask();
    for (size_t off = 0; off < flood.size();) {
      ssize_t r = write(other, flood.data() + off, flood.size() - off);
      if (r <= 0 && errno != EINTR) break;
      if (r > 0) off += static_cast<size_t>(r);
    }
  });
  ASSERT_TRUE(AwaitAsleepIn(flooding, kWriting)) << "the other writer did not fill the line";

  const auto start = std::chrono::steady_clock::now();
  auto finishing = std::async(std::launch::async, [&] { return port->FinishOutput(Bytes(")!")); });
  Error err = Await(finishing, 3s, *port);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(err.Text(), std::strerror(ETIMEDOUT));
  EXPECT_GE(took, std::chrono::milliseconds(SerialPort::kFinishLimitMs - 10));
  EXPECT_EQ(WriteWithin(*port, "late").Text(), kCanceled);

  // Let the other writer finish, then see that nothing of ours reached the line.
  std::string line;
  while (line.size() < flood.size()) {
    std::string got = pty.Received(500ms);
    if (got.empty()) break;
    line += got;
  }
  flooder.join();
  close(other);
  EXPECT_EQ(line.find_first_not_of('F'), std::string::npos) << "bytes other than the flood on the line";
}

// ---- A device that is gone ----

// The device goes away in the middle of the exchange: the receiver's read and the feeder's write both
// learn it at once.
TEST_F(SerialPortTest, HangUpEndsAWaitingReadAndABlockedWrite) {
  ASSERT_FALSE(port->SetReadTimeout(5000ms));
  std::string big(4 << 20, 'A');
  std::atomic<pid_t> reader{0}, writer{0};
  auto reading = std::async(std::launch::async, [&] {
    reader = ThisTask();
    return ReadOnce(*port);
  });
  auto writing = std::async(std::launch::async, [&] {
    writer = ThisTask();
    return port->Write(Bytes(big));
  });
  ASSERT_TRUE(AwaitAsleepIn(reader, kPolling)) << "the read did not wait";
  ASSERT_TRUE(AwaitAsleepIn(writer, kPolling)) << "the write did not block";
  ASSERT_EQ(writing.wait_for(0ms), std::future_status::timeout) << "the write did not block";
  pty.CloseMaster();
  EXPECT_EQ(Await(reading, 2s, *port).err.Text(), SystemErrorText(EIO));
  EXPECT_EQ(Await(writing, 2s, *port).Text(), SystemErrorText(EIO));
}

// ---- Two tasks at once ----

// Both ways at once, in volume.
TEST_F(SerialPortTest, ReadAndWriteRunTogether) {
  std::string out(256 << 10, '\0'), in(256 << 10, '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<char>(i * 7);
    in[i] = static_cast<char>(i * 13 + 1);
  }
  ASSERT_FALSE(port->SetReadTimeout(100ms));
  auto reading = std::async(std::launch::async, [&] { return ReadAll(*port, in.size(), 5s); });
  auto writing = std::async(std::launch::async, [&] { return port->Write(Bytes(out)); });
  auto device = std::async(std::launch::async, [&] { pty.Send(in); });
  std::string seen = pty.Received(1000ms, out.size());
  EXPECT_FALSE(Await(writing, 3s, *port));
  EXPECT_TRUE(Await(reading, 6s, *port) == in);
  device.get();
  EXPECT_TRUE(seen == out) << seen.size() << " of " << out.size() << " bytes";
}

}  // namespace
