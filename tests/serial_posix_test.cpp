// The serial port on a pseudo-terminal: the test holds the device's end (the master) and the port opens
// the other end by its path, as it would open a real port.
#include "serial.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "task_state_posix.h"

Error SerialOpenError(int errnum);  // platform/serial_posix.cpp

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kBaud = 3000000;
const std::string kCanceled = "Port has been closed: Operation canceled";

// The device's end of a pseudo-terminal.
struct Pty {
  int master = -1;
  int watch = -1;  // a second descriptor of the port's end, to see what has reached it
  std::string path;

  // raw: the other end's line made raw before the port opens; otherwise it keeps the system's
  // defaults (echo, line editing, CR/LF translation, XON/XOFF), which the port itself must undo.
  explicit Pty(bool raw = true) {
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
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);  // so that no fault of the port hangs the test
  }
  ~Pty() {
    CloseMaster();
    StopWatching();
  }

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

  // Waits until `n` bytes sent by the device wait at the port's end, unread: the line has carried them.
  bool AwaitArrived(size_t n, std::chrono::milliseconds limit = 5000ms) const {
    auto end = Clock::now() + limit;
    for (;;) {
      int queued = 0;
      if (ioctl(watch, FIONREAD, &queued) == 0 && static_cast<size_t>(queued) >= n) return true;
      if (Clock::now() >= end) return false;
      pollfd p{watch, POLLIN, 0};
      (void)poll(&p, 1, 1);
    }
  }

  // Sends all of s, as long as the port takes it within a few seconds.
  void Send(const std::string& s) const {
    auto end = Clock::now() + 3s;
    size_t off = 0;
    while (off < s.size()) {
      ssize_t r = write(master, s.data() + off, s.size() - off);
      if (r > 0) {
        off += static_cast<size_t>(r);
        continue;
      }
      ASSERT_TRUE(errno == EINTR || errno == EAGAIN) << std::strerror(errno);
      ASSERT_LT(Clock::now(), end) << "the port stopped taking bytes, " << off << " of " << s.size() << " sent";
      pollfd p{master, POLLOUT, 0};
      poll(&p, 1, 10);
    }
  }

  // Everything that arrives until `quiet` passes with nothing, or `want` bytes are in.
  std::string Receive(std::chrono::milliseconds quiet, size_t want = SIZE_MAX) const {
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
};

// Waits for a transfer on another task. One still stuck after `limit` is a fault; the port is closed
// to set it free, so the test fails instead of hanging.
template <class T>
T Await(std::future<T>& f, std::chrono::milliseconds limit, SerialPort& port) {
  if (f.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "still waiting after " << limit.count() << " ms";
    (void)port.Close();
  }
  return f.get();
}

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

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

Error WriteWithin(SerialPort& port, const std::string& data, std::chrono::milliseconds limit = 2000ms) {
  auto writing = std::async(std::launch::async, [&] { return port.Write(Bytes(data)); });
  return Await(writing, limit, port);
}

std::string AllByteValues() {
  std::string s;
  for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
  return s;
}

// Reads until `want` bytes are in, an error, or `limit` passes.
std::string ReadAll(SerialPort& port, size_t want, std::chrono::milliseconds limit, Error* err = nullptr) {
  std::string out;
  std::vector<uint8_t> buf(65536);
  auto end = Clock::now() + limit;
  while (out.size() < want && Clock::now() < end) {
    size_t n = 0;
    Error e = port.Read(buf, n);
    if (e) {
      if (err) *err = e;
      break;
    }
    out.append(reinterpret_cast<const char*>(buf.data()), n);
  }
  return out;
}

struct TimedRead {
  Error err;
  size_t n = 0;
  std::string got;
  Clock::duration took{};
};

TimedRead ReadOnce(SerialPort& port, size_t size = 64) {
  TimedRead r;
  std::vector<uint8_t> buf(size);
  auto start = Clock::now();
  r.err = port.Read(buf, r.n);
  r.took = Clock::now() - start;
  r.got.assign(reinterpret_cast<const char*>(buf.data()), r.n);
  return r;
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

// ---- Reading under a time-out ----

TEST_F(SerialPortTest, ZeroTimeoutReturnsAtOnceWithNothing) {
  ASSERT_FALSE(port->SetReadTimeout(0ms));
  TimedRead r = ReadOnce(*port);
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.n, 0u);
  EXPECT_LT(r.took, 500ms);
}

TEST_F(SerialPortTest, QueuedBytesComeAtOnceAsManyAsFit) {
  pty.Send("abcdef");
  ASSERT_TRUE(pty.AwaitArrived(6));
  for (auto t : {0ms, 5000ms}) {  // the time-out plays no part when bytes are waiting
    SCOPED_TRACE(t.count());
    ASSERT_FALSE(port->SetReadTimeout(t));
    TimedRead r = ReadOnce(*port, 4);
    EXPECT_EQ(r.got, "abcd");
    r = ReadOnce(*port, 4);
    EXPECT_EQ(r.got, "ef");
    EXPECT_LT(r.took, 500ms);
    pty.Send("abcdef");
    ASSERT_TRUE(pty.AwaitArrived(6));
  }
}

TEST_F(SerialPortTest, TimedReadReturnsTheFirstBytesWithoutWaitingOut) {
  ASSERT_FALSE(port->SetReadTimeout(5000ms));
  std::atomic<pid_t> reader{ThisTask()};
  std::thread device([&] {
    EXPECT_TRUE(AwaitAsleepIn(reader, kPolling)) << "the read did not wait";
    pty.Send("@");
  });
  TimedRead r = ReadOnce(*port);
  device.join();
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.got, "@");
  EXPECT_LT(r.took, 2s);
}

TEST_F(SerialPortTest, TimedReadWithNothingReturnsNothingOnceTheTimeoutPassed) {
  ASSERT_FALSE(port->SetReadTimeout(150ms));
  TimedRead r = ReadOnce(*port);
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.n, 0u);
  EXPECT_GE(r.took, 150ms);
  EXPECT_LT(r.took, 2s);
}

// Signals that interrupt the wait neither end it early nor stretch it.
TEST_F(SerialPortTest, InterruptedWaitKeepsItsTimeout) {
  struct sigaction sa {};
  sa.sa_handler = [](int) {};
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: every signal interrupts poll
  struct sigaction old {};
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

  ASSERT_FALSE(port->SetReadTimeout(300ms));
  std::atomic<bool> started{false}, done{false};
  TimedRead r;
  std::thread t([&] {
    started = true;
    r = ReadOnce(*port);
    done = true;
  });
  while (!started) std::this_thread::sleep_for(1ms);
  auto end = Clock::now() + 2s;
  while (!done && Clock::now() < end) {
    pthread_kill(t.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(20ms);
  }
  t.join();
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.n, 0u);
  EXPECT_GE(r.took, 300ms);
  EXPECT_LT(r.took, 2s);
}

// ---- Raw bytes ----

class RawLine : public ::testing::TestWithParam<bool> {};

TEST_P(RawLine, AllByteValuesPassUnchangedBothWays) {
  Pty pty(GetParam());
  auto port = OpenPort(pty.path);
  ASSERT_NE(port, nullptr);
  const std::string all = AllByteValues();
  ASSERT_FALSE(port->SetReadTimeout(200ms));

  pty.Send(all);
  EXPECT_EQ(ReadAll(*port, all.size(), 2s), all);
  ASSERT_FALSE(WriteWithin(*port, all));
  // Nothing echoed back before the port's own bytes.
  EXPECT_EQ(pty.Receive(200ms), all);
}

#ifdef __linux__
INSTANTIATE_TEST_SUITE_P(PeerSetup, RawLine, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "RawPeer" : "DefaultLine"; });
#else
INSTANTIATE_TEST_SUITE_P(PeerSetup, RawLine, ::testing::Values(true),
                         [](const auto&) { return std::string("RawPeer"); });
#endif

// ---- Discards and the close ----

struct Interruption {
  const char* name;
  std::function<Error(SerialPort&)> act;
};
void PrintTo(const Interruption& i, std::ostream* os) { *os << i.name; }

class ReadCutShort : public SerialPortTest, public ::testing::WithParamInterface<Interruption> {};

TEST_P(ReadCutShort, WaitingReadEndsAtOnceWithTheClosedKind) {
  ASSERT_FALSE(port->SetReadTimeout(5000ms));
  std::atomic<pid_t> reader{0};
  auto reading = std::async(std::launch::async, [&] {
    reader = ThisTask();
    return ReadOnce(*port);
  });
  ASSERT_TRUE(AwaitAsleepIn(reader, kPolling)) << "the read did not wait";
  ASSERT_EQ(reading.wait_for(0ms), std::future_status::timeout) << "the read did not wait";
  EXPECT_FALSE(GetParam().act(*port));
  TimedRead r = Await(reading, 2s, *port);
  EXPECT_EQ(r.err.Text(), kCanceled);
  EXPECT_EQ(r.n, 0u);
}

INSTANTIATE_TEST_SUITE_P(By, ReadCutShort,
                         ::testing::Values(Interruption{"DiscardInput", [](SerialPort& p) { return p.DiscardInput(); }},
                                           Interruption{"Close", [](SerialPort& p) { return p.Close(); }}),
                         [](const auto& info) { return std::string(info.param.name); });

// The setup discards both ways and then drains: neither its discards nor an earlier cut-short read
// may abort a read that starts afterwards.
TEST_F(SerialPortTest, DiscardsAffectOnlyTheReadInProgress) {
  pty.Send("stale");
  ASSERT_TRUE(pty.AwaitArrived(5));
  ASSERT_FALSE(port->DiscardOutput());
  ASSERT_FALSE(port->DiscardInput());
  ASSERT_FALSE(port->DiscardInput());

  ASSERT_FALSE(port->SetReadTimeout(150ms));
  TimedRead r = ReadOnce(*port);  // the stale bytes are gone, and the wait runs its full time
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.n, 0u);
  EXPECT_GE(r.took, 150ms);

  ASSERT_FALSE(port->SetReadTimeout(5000ms));
  std::atomic<pid_t> reader{ThisTask()};
  std::thread device([&] {
    EXPECT_TRUE(AwaitAsleepIn(reader, kPolling)) << "the read did not wait";
    pty.Send("fresh");
  });
  r = ReadOnce(*port);
  device.join();
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.got, "fresh");
}

class WriteCutShort : public SerialPortTest, public ::testing::WithParamInterface<Interruption> {};

// The device does not read, so a large write fills the line and waits for room.
TEST_P(WriteCutShort, BlockedWriteEndsAtOnceWithAnError) {
  std::string big(4 << 20, 'A');
  std::atomic<pid_t> writer{0};
  auto writing = std::async(std::launch::async, [&] {
    writer = ThisTask();
    return port->Write(Bytes(big));
  });
  ASSERT_TRUE(AwaitAsleepIn(writer, kPolling)) << "the write did not block";
  ASSERT_EQ(writing.wait_for(0ms), std::future_status::timeout) << "the write did not block";
  EXPECT_FALSE(GetParam().act(*port));
  EXPECT_EQ(Await(writing, 2s, *port).Text(), kCanceled);
}

INSTANTIATE_TEST_SUITE_P(By, WriteCutShort,
                         ::testing::Values(Interruption{"DiscardOutput", [](SerialPort& p) { return p.DiscardOutput(); }},
                                           Interruption{"FinishOutput",
                                                        [](SerialPort& p) { return p.FinishOutput(Bytes(")!")); }},
                                           Interruption{"Close", [](SerialPort& p) { return p.Close(); }}),
                         [](const auto& info) { return std::string(info.param.name); });

// The stop sequence is the last thing on the line: the blocked block is cut off, and a writer that
// comes later, even one that had started waiting for the line before, puts nothing after it.
TEST_F(SerialPortTest, FinishedOutputEndsWithTheLastBytes) {
  std::string big(4 << 20, 'A');
  std::atomic<pid_t> writer{0}, second{0};
  auto blocked = std::async(std::launch::async, [&] {
    writer = ThisTask();
    return port->Write(Bytes(big));
  });
  ASSERT_TRUE(AwaitAsleepIn(writer, kPolling)) << "the write did not block";
  std::string queued(2000, 'B');
  auto waiting = std::async(std::launch::async, [&] {
    second = ThisTask();
    return port->Write(Bytes(queued));
  });
  ASSERT_TRUE(AwaitAsleepIn(second, kLocking)) << "the second writer did not wait for the line";
  ASSERT_EQ(waiting.wait_for(0ms), std::future_status::timeout) << "the second writer did not wait for the line";

  auto finishing = std::async(std::launch::async, [&] { return port->FinishOutput(Bytes(")!")); });
  EXPECT_FALSE(Await(finishing, 2s, *port));
  EXPECT_EQ(Await(blocked, 2s, *port).Text(), kCanceled);
  EXPECT_EQ(Await(waiting, 2s, *port).Text(), kCanceled);
  EXPECT_EQ(WriteWithin(*port, "late").Text(), kCanceled);
  EXPECT_EQ(port->FinishOutput(Bytes(")!")).Text(), kCanceled) << "the last bytes may go out once only";

  std::string line = pty.Receive(200ms);
  ASSERT_GE(line.size(), 2u);
  EXPECT_EQ(line.substr(line.size() - 2), ")!");
  EXPECT_EQ(line.find('B'), std::string::npos);
  EXPECT_LT(line.size(), big.size());
  EXPECT_FALSE(port->DiscardInput()) << "the input side stays usable";
}

// The first blocks and the start byte in the clean-up after a first stop: their writes have returned,
// but their bytes still wait on their way (a device that has not read them yet; a pseudo-terminal's
// far end takes 4095 bytes into its line discipline, and holds the rest in its buffers, which an
// output discard throws away). They all reach the device, and the stop sequence after them.
TEST_F(SerialPortTest, FinishingKeepsTheBytesOfWritesThatReturned) {
  const std::string blocks(8000, 'A');
  ASSERT_FALSE(WriteWithin(*port, blocks));
  ASSERT_FALSE(WriteWithin(*port, "("));
  ASSERT_FALSE(port->FinishOutput(Bytes(")!")));
  const std::string line = pty.Receive(300ms);
  EXPECT_EQ(line.size(), blocks.size() + 3);
  EXPECT_TRUE(line == blocks + "()!") << "the bytes are not the writes' and the stop sequence";
}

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
    std::string got = pty.Receive(500ms);
    if (got.empty()) break;
    line += got;
  }
  flooder.join();
  close(other);
  EXPECT_EQ(line.find_first_not_of('F'), std::string::npos) << "bytes other than the flood on the line";
}

// As in the clean-up: the block is cut off, then the stop sequence goes out whole.
TEST_F(SerialPortTest, WriteAfterAnOutputDiscardGoesOut) {
  std::string big(4 << 20, 'A');
  std::atomic<pid_t> writer{0};
  auto writing = std::async(std::launch::async, [&] {
    writer = ThisTask();
    return port->Write(Bytes(big));
  });
  ASSERT_TRUE(AwaitAsleepIn(writer, kPolling)) << "the write did not block";
  ASSERT_FALSE(port->DiscardOutput());
  EXPECT_TRUE(Await(writing, 2s, *port)) << "the cut-off write reported success";
  std::string before = pty.Receive(200ms);
  EXPECT_LT(before.size(), big.size());
  ASSERT_FALSE(WriteWithin(*port, ")!"));
  EXPECT_EQ(pty.Receive(200ms), ")!");
}

TEST_F(SerialPortTest, SecondCloseIsHarmlessAndLaterCallsFail) {
  ASSERT_FALSE(port->SetBufferSizes(64000, 64000));
  EXPECT_FALSE(port->Close());
  EXPECT_FALSE(port->Close());

  pty.Send("late");
  for (auto t : {0ms, 100ms}) {
    port->SetReadTimeout(t);
    TimedRead r = ReadOnce(*port);
    EXPECT_EQ(r.err.Text(), kCanceled) << t.count();
    EXPECT_EQ(r.n, 0u);
  }
  EXPECT_EQ(WriteWithin(*port, "x").Text(), kCanceled);
  EXPECT_EQ(port->DiscardInput().Text(), kCanceled);
  EXPECT_EQ(port->DiscardOutput().Text(), kCanceled);
  EXPECT_EQ(port->SetReadTimeout(1ms).Text(), kCanceled);
  EXPECT_EQ(port->SetBufferSizes(1, 1).Text(), kCanceled);

#ifdef __linux__
  // The port really let go: the device's end sees its other end closed.
  pty.StopWatching();
  pollfd p{pty.master, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 1000), 1);
  EXPECT_TRUE(p.revents & POLLHUP);
#endif
}

// ---- A device that is gone ----

TEST_F(SerialPortTest, HangUpIsAnErrorNotSilence) {
  pty.CloseMaster();
  for (auto t : {0ms, 5000ms}) {
    port->SetReadTimeout(t);
    TimedRead r = ReadOnce(*port);
    EXPECT_EQ(r.err.Text(), SystemErrorText(EIO)) << t.count();
    EXPECT_LT(r.took, 2s);
  }
  EXPECT_EQ(WriteWithin(*port, "x").Text(), SystemErrorText(EIO));
  EXPECT_FALSE(port->Close());
}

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
  std::string seen = pty.Receive(1000ms, out.size());
  EXPECT_FALSE(Await(writing, 3s, *port));
  EXPECT_TRUE(Await(reading, 6s, *port) == in);
  device.get();
  EXPECT_TRUE(seen == out) << seen.size() << " of " << out.size() << " bytes";
}

TEST_F(SerialPortTest, WholeWritesNeverInterleave) {
  const std::string a(200 << 10, 'a'), b(200 << 10, 'b');
  auto first = std::async(std::launch::async, [&] { return port->Write(Bytes(a)); });
  auto second = std::async(std::launch::async, [&] { return port->Write(Bytes(b)); });
  std::string seen = pty.Receive(1000ms, a.size() + b.size());
  EXPECT_FALSE(Await(first, 2s, *port));
  EXPECT_FALSE(Await(second, 2s, *port));
  ASSERT_EQ(seen.size(), a.size() + b.size());
  EXPECT_TRUE(seen == a + b || seen == b + a) << "the two writes mixed on the line";
}

}  // namespace
