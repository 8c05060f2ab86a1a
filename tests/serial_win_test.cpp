// The serial port on Windows, under Wine: a pseudo-terminal linked into the prefix as a COM port stands
// in for the device (tests/win_serial_peer.py, which CTest runs these tests under). The test steers the
// device with "#..." command lines on the line itself; see the peer for the commands.
#include "serial.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <io.h>
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <cstdlib>
#include <fstream>
#include <map>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "device.h"
#include "fault_injection.h"
#include "serial_calls_win.h"
#include "system_text_win.h"

Error SerialOpenError(unsigned long code);                 // platform/serial_win.cpp
Error RequestBufferSizes(HANDLE h, size_t rx, size_t tx);  // platform/serial_win.cpp

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kBaud = 3000000;
const std::string kClosedPrefix = "Port has been closed: ";

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Passes for no error, and shows the error's text when there is one.
::testing::AssertionResult Ok(const Error& e) {
  if (!e) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "error: " << e.Text();
}

bool IsClosedKind(const Error& e) { return e && e.Text().rfind(kClosedPrefix, 0) == 0; }

// What the peer sends for "#send": k % 251.
std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t k = 0; k < n; ++k) v[k] = static_cast<uint8_t>(k % 251);
  return v;
}

TEST(SerialOpenError, MapsTheSystemCodesToTheKinds) {
  // Access denied is what Windows answers while another program holds the port; Wine lets a second
  // holder in, so this mapping is all that can be checked of "busy" here.
  const struct {
    DWORD code;
    std::string text;
  } cases[] = {
      {ERROR_FILE_NOT_FOUND, kPortNotFound}, {ERROR_PATH_NOT_FOUND, kPortNotFound},
      {ERROR_INVALID_NAME, kPortNotFound},   {ERROR_ACCESS_DENIED, kPortBusy},
      {ERROR_SHARING_VIOLATION, kPortBusy},
  };
  for (const auto& c : cases) EXPECT_EQ(SerialOpenError(c.code).Text(), c.text) << c.code;

  // Anything else is the system's own text, without the line break FormatMessage ends it with.
  Error other = SerialOpenError(ERROR_GEN_FAILURE);
  ASSERT_TRUE(other);
  EXPECT_NE(other.Text(), kPortNotFound);
  EXPECT_NE(other.Text(), kPortBusy);
  EXPECT_FALSE(other.Text().empty());
  EXPECT_EQ(other.Text().find_first_of("\r\n"), std::string::npos) << other.Text();
}

TEST(SerialOpen, NamesThatAreNoPortAreNotFound) {
  for (const char* name : {"ZELNOSUCHPORT", "", "COM0"}) {
    Error err;
    auto port = SerialPort::Open(name, kBaud, err);
    EXPECT_EQ(port, nullptr) << name;
    EXPECT_EQ(err.Text(), kPortNotFound) << name;
  }
}

TEST(SerialOpen, ADeviceThatIsNoSerialPortIsInvalid) {
  std::string null = Env("ZEL_TEST_NULL_PORT");
  ASSERT_FALSE(null.empty()) << "needs the COM port linked to /dev/null by tests/win_serial_peer.py";
  Error err;
  auto port = SerialPort::Open(null, kBaud, err);
  EXPECT_EQ(port, nullptr);
  EXPECT_EQ(err.Text(), kPortInvalid);
  // The failed open closed the port again: it opens once more (and fails the same way).
  auto again = SerialPort::Open(null, kBaud, err);
  EXPECT_EQ(err.Text(), kPortInvalid);
}

TEST(SerialBufferSizes, ADriverRefusalIsAnErrorWithTheSystemsText) {
  // Wine's serial driver takes any SetupComm on a port, so the refusal comes from the device that is
  // no serial port, opened as the port would be.
  std::string null = Env("ZEL_TEST_NULL_PORT");
  ASSERT_FALSE(null.empty()) << "needs the COM port linked to /dev/null by tests/win_serial_peer.py";
  std::wstring path = L"\\\\.\\" + std::wstring(null.begin(), null.end());
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OVERLAPPED, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  Error err = RequestBufferSizes(h, RECV_SIZE, RECV_SIZE);
  EXPECT_TRUE(err);
  EXPECT_FALSE(err.Text().empty());
  EXPECT_EQ(err.Text().find_first_of("\r\n"), std::string::npos) << err.Text();
  // Sizes the request cannot carry are refused before the driver is asked.
  EXPECT_TRUE(RequestBufferSizes(h, size_t{1} << 40, RECV_SIZE));
  CloseHandle(h);
}

// An open port on the peer's pty, prepared the way the device link prepares it.
class SerialDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = Env("ZEL_TEST_PORT");
    ASSERT_FALSE(name_.empty()) << "needs the pty peer: run through tests/win_serial_peer.py";
    Error err;
    port_ = SerialPort::Open(name_, kBaud, err);
    ASSERT_FALSE(err) << err.Text();
    ASSERT_NE(port_, nullptr);
    ASSERT_TRUE(Ok(port_->DiscardOutput()));
    ASSERT_TRUE(Ok(port_->DiscardInput()));
    Drain();
  }

  // Reads with a 50 ms time-out until a read finds nothing: what an earlier test left on the line.
  void Drain() {
    ASSERT_TRUE(Ok(port_->SetReadTimeout(50ms)));
    uint8_t buf[4096];
    for (auto end = Clock::now() + 5s; Clock::now() < end;) {
      size_t n = 0;
      ASSERT_TRUE(Ok(port_->Read(buf, n)));
      if (n == 0) return;
    }
    FAIL() << "the line never went quiet";
  }

  void Command(const std::string& line) {
    std::string s = line + "\n";
    Error err = port_->Write(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
    ASSERT_FALSE(err) << err.Text();
  }

  // A name for a file the peer makes in its folder once a state holds.
  static int NewToken() {
    static int last = 0;
    return ++last;
  }
  // Waits until the peer has made the file `token`.
  static bool AwaitPeer(int token, std::chrono::milliseconds limit = 10s) {
    const std::string path = Env("ZEL_TEST_PEER_DIR") + std::to_string(token);
    for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(1ms)) {
      if (GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
    }
    return false;
  }
  // Waits until n bytes from the device wait at the port, unread, as the peer sees them.
  void AwaitQueued(size_t n) {
    const int token = NewToken();
    ASSERT_NO_FATAL_FAILURE(Command("#queued " + std::to_string(n) + " " + std::to_string(token)));
    ASSERT_TRUE(AwaitPeer(token)) << n << " bytes never waited at the port";
  }

  // Reads under time-out t until `want` bytes came or a read returns nothing.
  std::vector<uint8_t> ReadUpTo(size_t want, std::chrono::milliseconds t) {
    EXPECT_TRUE(Ok(port_->SetReadTimeout(t)));
    std::vector<uint8_t> got;
    uint8_t buf[8192];
    while (got.size() < want) {
      size_t n = 0;
      Error err = port_->Read(buf, n);
      EXPECT_FALSE(err) << err.Text();
      if (err || n == 0) break;
      got.insert(got.end(), buf, buf + n);
    }
    return got;
  }

  std::string name_;
  std::unique_ptr<SerialPort> port_;
};

TEST_F(SerialDevice, LineIsRaw8N1At3MbaudWithoutFlowControl) {
  Command("#termios");
  std::string line;
  while (line.empty() || line.back() != '\n') {
    std::vector<uint8_t> got = ReadUpTo(1, 2000ms);
    ASSERT_FALSE(got.empty()) << "no complete answer: " << line;
    line.append(got.begin(), got.end());
  }
  std::istringstream words(line);
  std::map<std::string, std::string> settings;
  for (std::string w; words >> w;) settings[w.substr(0, w.find('='))] = w.substr(w.find('=') + 1);
  const std::map<std::string, std::string> want = {
      {"ospeed", "3000000"}, {"cs8", "1"},   {"parenb", "0"}, {"cstopb", "0"}, {"crtscts", "0"},
      {"ixon", "0"},         {"ixoff", "0"}, {"icrnl", "0"},  {"istrip", "0"}, {"opost", "0"},
      {"icanon", "0"},       {"echo", "0"},  {"isig", "0"},
  };
  for (const auto& [key, value] : want) EXPECT_EQ(settings[key], value) << key << " in " << line;
}

TEST_F(SerialDevice, EveryByteValuePassesBothWaysUnchanged) {
  // NUL, XON/XOFF, CR, LF, Ctrl+Z and DEL among them: nothing replaced, dropped, added or translated.
  std::vector<uint8_t> data;
  for (int round = 0; round < 4; ++round)
    for (int b = 0; b < 256; ++b) data.push_back(static_cast<uint8_t>(b));
  Command("#echo " + std::to_string(data.size()));
  ASSERT_TRUE(Ok(port_->Write(data)));
  EXPECT_EQ(ReadUpTo(data.size(), 2000ms), data);
  EXPECT_TRUE(ReadUpTo(1, 100ms).empty()) << "bytes beyond the echo";
}

TEST_F(SerialDevice, TimeOutZeroReturnsAtOnceWithNothing) {
  ASSERT_TRUE(Ok(port_->SetReadTimeout(0ms)));
  uint8_t buf[64];
  auto start = Clock::now();
  for (int i = 0; i < 100; ++i) {
    size_t n = 99;
    ASSERT_TRUE(Ok(port_->Read(buf, n)));
    ASSERT_EQ(n, 0u);
  }
  EXPECT_LT(MsSince(start), 500) << "100 reads at time-out 0";
}

TEST_F(SerialDevice, SilenceEndsAReadAfterItsTimeOutWithNothing) {
  ASSERT_TRUE(Ok(port_->SetReadTimeout(300ms)));
  uint8_t buf[64];
  size_t n = 99;
  auto start = Clock::now();
  ASSERT_TRUE(Ok(port_->Read(buf, n)));
  int64_t ms = MsSince(start);
  EXPECT_EQ(n, 0u);
  EXPECT_GE(ms, 290);
  EXPECT_LT(ms, 1500);
}

TEST_F(SerialDevice, AWaitingReadReturnsAsSoonAsTheFirstBytesCome) {
  Command("#send 300 5");
  ASSERT_TRUE(Ok(port_->SetReadTimeout(5000ms)));
  uint8_t buf[64];
  size_t n = 0;
  auto start = Clock::now();
  ASSERT_TRUE(Ok(port_->Read(buf, n)));
  int64_t ms = MsSince(start);
  EXPECT_GE(ms, 250);
  EXPECT_LT(ms, 2500) << "the read waited for more than the first bytes";
  ASSERT_GE(n, 1u);
  std::vector<uint8_t> got(buf, buf + n);
  std::vector<uint8_t> rest = ReadUpTo(5 - n, 1000ms);
  got.insert(got.end(), rest.begin(), rest.end());
  EXPECT_EQ(got, Pattern(5));
}

TEST_F(SerialDevice, QueuedBytesComeAtOnceAsManyAsFit) {
  Command("#send 0 3000");
  ASSERT_NO_FATAL_FAILURE(AwaitQueued(3000));
  ASSERT_TRUE(Ok(port_->SetReadTimeout(5000ms)));
  std::vector<uint8_t> buf(4096);
  size_t first = 0;
  auto start = Clock::now();
  ASSERT_TRUE(Ok(port_->Read(std::span(buf.data(), 1000), first)));
  EXPECT_EQ(first, 1000u) << "a buffer smaller than the queue is filled";
  size_t second = 0;
  ASSERT_TRUE(Ok(port_->Read(std::span(buf.data() + 1000, 3096), second)));
  EXPECT_EQ(second, 2000u) << "a larger one takes what is queued and no more";
  EXPECT_LT(MsSince(start), 1000) << "queued bytes must not wait for the time-out";
  buf.resize(first + second);
  EXPECT_EQ(buf, Pattern(3000));
}

TEST_F(SerialDevice, DrainEndsWhenTheDeviceFallsSilent) {
  Command("#stream 300");
  ASSERT_NO_FATAL_FAILURE(AwaitQueued(1));  // the stream has begun
  ASSERT_TRUE(Ok(port_->SetReadTimeout(DRAIN_QUIET)));
  uint8_t buf[1024];
  size_t total = 0;
  auto start = Clock::now();
  for (;;) {
    size_t n = 0;
    ASSERT_TRUE(Ok(port_->Read(buf, n)));
    if (n == 0) break;
    total += n;
    ASSERT_LT(MsSince(start), 5000) << "the drain does not end";
  }
  EXPECT_GT(total, 0u);
  // The device streams for 300 ms, without a gap as long as the drain's quiet: the drain reads it to
  // its end, and ends soon after.
  EXPECT_GE(MsSince(start), 250);
  EXPECT_LT(MsSince(start), 2000);
}

TEST_F(SerialDevice, DiscardInputCutsAWaitingReadShort) {
  ASSERT_TRUE(Ok(port_->SetReadTimeout(10s)));
  auto reader = std::async(std::launch::async, [&] {
    uint8_t buf[64];
    size_t n = 0;
    return port_->Read(buf, n);
  });
  ASSERT_EQ(reader.wait_for(100ms), std::future_status::timeout) << "the read did not wait";
  // A discard cuts short only a read already in progress, and nothing shows here when the reader's
  // read has begun: discard until it has ended.
  for (auto end = Clock::now() + 3s; reader.wait_for(20ms) != std::future_status::ready;) {
    ASSERT_LT(Clock::now(), end) << "the read was not cut short";
    ASSERT_TRUE(Ok(port_->DiscardInput()));
  }
  Error err = reader.get();
  EXPECT_TRUE(IsClosedKind(err)) << err.Text();

  // Only the read in progress is cut short: the next one works, and gets what comes later.
  Command("#send 100 5");
  EXPECT_EQ(ReadUpTo(5, 3000ms), Pattern(5));
}

TEST_F(SerialDevice, DiscardInputThrowsAwayWhatIsQueued) {
  Command("#send 0 200");
  ASSERT_NO_FATAL_FAILURE(AwaitQueued(200));
  ASSERT_TRUE(Ok(port_->DiscardInput()));
  EXPECT_TRUE(ReadUpTo(1, 200ms).empty());
}

TEST_F(SerialDevice, AReadAndAWriteAreInProgressAtTheSameTime) {
  // The device answers only once the whole write has reached it, so the read waits all through it.
  const size_t size = 20000;
  Command("#sink " + std::to_string(size));
  ASSERT_TRUE(Ok(port_->SetReadTimeout(10s)));
  auto reader = std::async(std::launch::async, [&] {
    uint8_t buf[16];
    size_t n = 0;
    Error err = port_->Read(buf, n);
    return std::make_pair(err, std::string(buf, buf + n));
  });
  ASSERT_EQ(reader.wait_for(100ms), std::future_status::timeout) << "the read did not wait";
  auto writer = std::async(std::launch::async, [&] { return port_->Write(std::vector<uint8_t>(size, 'x')); });
  ASSERT_EQ(writer.wait_for(5s), std::future_status::ready) << "the write waited for the read";
  Error werr = writer.get();
  EXPECT_FALSE(werr) << werr.Text();
  ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
  auto [rerr, got] = reader.get();
  EXPECT_FALSE(rerr) << rerr.Text();
  EXPECT_EQ(got, "!");
}

TEST_F(SerialDevice, DiscardOutputCutsAStuckWriteShort) {
  const int reading = NewToken();
  Command("#stall 1200 " + std::to_string(reading));
  auto writer =
      std::async(std::launch::async, [&] { return port_->Write(std::vector<uint8_t>(4 << 20, 'x')); });
  ASSERT_EQ(writer.wait_for(300ms), std::future_status::timeout) << "the device took 4 MiB while stalled";
  ASSERT_TRUE(Ok(port_->DiscardOutput()));
  ASSERT_EQ(writer.wait_for(2s), std::future_status::ready) << "the write was not cut short";
  Error err = writer.get();
  EXPECT_TRUE(IsClosedKind(err)) << err.Text();
  // A write after the discard goes out whole, once the device reads again.
  ASSERT_TRUE(AwaitPeer(reading)) << "the device never read again";
  Command("#echo 3");
  ASSERT_TRUE(Ok(port_->Write(std::vector<uint8_t>{'a', 'b', 'c'})));
  EXPECT_EQ(ReadUpTo(3, 2000ms), (std::vector<uint8_t>{'a', 'b', 'c'}));
}

// The clean-up's last bytes: a stuck block write is cut short, the stop sequence goes out within the
// limit, and nothing is written after it.
TEST_F(SerialDevice, FinishOutputCutsAStuckWriteShortAndClosesTheOutput) {
  Command("#stall 1200");
  auto writer =
      std::async(std::launch::async, [&] { return port_->Write(std::vector<uint8_t>(4 << 20, 'x')); });
  ASSERT_EQ(writer.wait_for(300ms), std::future_status::timeout) << "the device took 4 MiB while stalled";
  const std::vector<uint8_t> stop = {')', '!'};
  auto finishing = std::async(std::launch::async, [&] { return port_->FinishOutput(stop); });
  ASSERT_EQ(finishing.wait_for(2s), std::future_status::ready) << "the last bytes hung";
  Error last = finishing.get();
  EXPECT_TRUE(Ok(last)) << last.Text();
  ASSERT_EQ(writer.wait_for(2s), std::future_status::ready) << "the write was not cut short";
  Error err = writer.get();
  EXPECT_TRUE(IsClosedKind(err)) << err.Text();
  err = port_->Write(std::vector<uint8_t>{'l', 'a', 't', 'e'});
  EXPECT_TRUE(IsClosedKind(err)) << err.Text();
}

// The first blocks and the start byte in the clean-up after a first stop: their writes have returned,
// but the device has not read them yet. They all reach it, and the stop sequence after them.
TEST_F(SerialDevice, FinishOutputKeepsTheBytesOfWritesThatReturned) {
  const std::vector<uint8_t> blocks(8000, 'A');
  const std::vector<uint8_t> start = {'('}, stop = {')', '!'};
  Command("#hold 300 " + std::to_string(blocks.size() + 3));
  ASSERT_TRUE(Ok(port_->Write(blocks)));
  ASSERT_TRUE(Ok(port_->Write(start)));
  ASSERT_TRUE(Ok(port_->FinishOutput(stop)));
  std::vector<uint8_t> want = blocks;
  want.insert(want.end(), {'(', ')', '!'});
  const std::vector<uint8_t> got = ReadUpTo(want.size(), 2000ms);
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "the bytes are not the writes' and the stop sequence";
}

TEST_F(SerialDevice, CloseCutsAReadShortAndTheSecondCloseDoesNothing) {
  ASSERT_TRUE(Ok(port_->SetReadTimeout(10s)));
  auto reader = std::async(std::launch::async, [&] {
    uint8_t buf[64];
    size_t n = 0;
    return port_->Read(buf, n);
  });
  ASSERT_EQ(reader.wait_for(200ms), std::future_status::timeout) << "the read did not wait";
  EXPECT_TRUE(Ok(port_->Close()));
  ASSERT_EQ(reader.wait_for(3s), std::future_status::ready);
  Error err = reader.get();
  EXPECT_TRUE(IsClosedKind(err)) << err.Text();
  EXPECT_TRUE(Ok(port_->Close()));

  uint8_t buf[8];
  size_t n = 0;
  const uint8_t byte[] = {'x'};
  EXPECT_TRUE(IsClosedKind(port_->Read(buf, n)));
  EXPECT_TRUE(IsClosedKind(port_->Write(byte)));
  EXPECT_TRUE(IsClosedKind(port_->DiscardInput()));
  EXPECT_TRUE(IsClosedKind(port_->DiscardOutput()));
  EXPECT_TRUE(IsClosedKind(port_->SetBufferSizes(RECV_SIZE, RECV_SIZE)));

  // The port is free again.
  Error again;
  auto reopened = SerialPort::Open(name_, kBaud, again);
  EXPECT_FALSE(again) << again.Text();
}

TEST_F(SerialDevice, ARefusedBufferRequestIsLoggedAndTheRunGoesOn) {
  // A closed port is the one way to have the request refused under Wine; the log line is the same.
  ASSERT_TRUE(Ok(port_->SetBufferSizes(RECV_SIZE, RECV_SIZE))) << "a driver's own sizes are accepted";
  ASSERT_TRUE(Ok(port_->Close()));
  char path[MAX_PATH];
  ASSERT_NE(GetTempPathA(MAX_PATH, path), 0u);
  std::string file = std::string(path) + "zel-expand-" + std::to_string(GetCurrentProcessId()) + ".log";
  int fd = _open(file.c_str(), _O_CREAT | _O_TRUNC | _O_WRONLY | _O_BINARY, 0600);
  ASSERT_GE(fd, 0);
  int saved = _dup(2);
  _dup2(fd, 2);
  ExpandBuffer(port_.get());
  _dup2(saved, 2);
  _close(saved);
  _close(fd);
  std::ifstream in(file, std::ios::binary);
  std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  std::remove(file.c_str());
  EXPECT_NE(log.find(" Couldn't expand buffer, trying to live on...\n"), std::string::npos) << log;
}

TEST_F(SerialDevice, ADeviceThatHangsUpIsAnErrorNotSilence) {
  Command("#hangup");
  ASSERT_TRUE(Ok(port_->SetReadTimeout(300ms)));
  uint8_t buf[64];
  Error err;
  // The hang-up reaches the port within a few reads; until then a read may find nothing.
  for (int i = 0; i < 10 && !err; ++i) {
    size_t n = 0;
    err = port_->Read(buf, n);
    ASSERT_EQ(n, 0u);
  }
  EXPECT_TRUE(err) << "a gone device read as silence";
  EXPECT_FALSE(IsClosedKind(err)) << err.Text();
}

// ---- Faults injected at a chosen call ----
//
// The port's table of calls (platform/serial_calls_win.h) gets stand-ins that pass every call on to the
// system, except at the n-th call of a kind, where they bring about what a driver does only now and
// then: a short write, a failed or aborted transfer, a spurious or refused wait, a device that is gone.

enum class Call { kReadFile, kWriteFile, kGetOverlappedResult, kWaitCommEvent };

// Every call fails with `error` without reaching the system, except GetOverlappedResult, which lets
// the transfer end first; WriteFile passes at most `shortTo` bytes on; WaitCommEvent with `spurious`
// reports an event at once, as if a byte had come.
struct LastWinError {
  using Type = DWORD;
  static DWORD Get() { return GetLastError(); }
  static void Set(DWORD e) { SetLastError(e); }
};
using Fault = ::Fault<Call, DWORD>;
using Injector = ::Injector<Call, 4, LastWinError, SerialSystemCalls>;
Injector& injector = *new Injector(SystemSerialCalls());  // outlives every port

BOOL WINAPI FakeReadFile(HANDLE h, LPVOID buf, DWORD n, LPDWORD done, LPOVERLAPPED ov) {
  Injected<LastWinError> f = injector.Take(Call::kReadFile);
  if (f.error != 0) return SetLastError(f.error), FALSE;
  return injector.system.readFile(h, buf, n, done, ov);
}

BOOL WINAPI FakeWriteFile(HANDLE h, LPCVOID buf, DWORD n, LPDWORD done, LPOVERLAPPED ov) {
  Injected<LastWinError> f = injector.Take(Call::kWriteFile);
  if (f.error != 0) return SetLastError(f.error), FALSE;
  if (f.shortTo != 0) n = static_cast<DWORD>(std::min<size_t>(n, f.shortTo));
  return injector.system.writeFile(h, buf, n, done, ov);
}

BOOL WINAPI FakeGetOverlappedResult(HANDLE h, LPOVERLAPPED ov, LPDWORD done, BOOL wait) {
  Injected<LastWinError> f = injector.Take(Call::kGetOverlappedResult);
  BOOL ok = injector.system.getOverlappedResult(h, ov, done, wait);
  if (f.error != 0) return SetLastError(f.error), FALSE;
  return ok;
}

BOOL WINAPI FakeWaitCommEvent(HANDLE h, LPDWORD events, LPOVERLAPPED ov) {
  Injected<LastWinError> f = injector.Take(Call::kWaitCommEvent);
  if (f.error != 0) return SetLastError(f.error), FALSE;
  if (f.spurious) return *events = EV_RXCHAR, TRUE;
  return injector.system.waitCommEvent(h, events, ov);
}

// The device's port with the stand-ins in its table; each case's faults count from its own first call.
class InjectedDevice : public SerialDevice {
 protected:
  void SetUp() override {
    serialCalls = {FakeReadFile, FakeWriteFile, FakeGetOverlappedResult, FakeWaitCommEvent};
    SerialDevice::SetUp();
  }
  void TearDown() override {
    port_.reset();
    serialCalls = SystemSerialCalls();
    injector.Set({});
  }
};

const std::string kGone = WindowsErrorText(ERROR_GEN_FAILURE);

struct Case {
  const char* name;
  std::function<std::vector<Fault>(SerialPort&)> faults;
  std::string error;  // "" for none, kClosedPrefix for the closed kind
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
std::string CaseName(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }

::testing::AssertionResult Fails(const Error& e, const std::string& want) {
  if (want.empty()) return Ok(e);
  if (want == kClosedPrefix ? IsClosedKind(e) : e && e.Text() == want) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "error: " << e.Text() << ", wanted: " << want;
}

// A write of 3000 bytes that the device echoes: whole and in order, or ended with its error and
// no more on the line than went out before it.
class WriteUnder : public InjectedDevice, public ::testing::WithParamInterface<Case> {};

TEST_P(WriteUnder, WritesAreCompleteOrFailWithTheirKind) {
  const std::vector<uint8_t> data = Pattern(3000);
  ASSERT_NO_FATAL_FAILURE(Command("#echo " + std::to_string(data.size())));
  injector.Set(GetParam().faults(*port_));
  Error err = port_->Write(data);
  injector.Set({});
  EXPECT_TRUE(Fails(err, GetParam().error));
  std::vector<uint8_t> line = ReadUpTo(data.size(), 300ms);
  if (GetParam().error.empty()) {
    EXPECT_EQ(line, data);
  } else {
    EXPECT_LT(line.size(), data.size());
    EXPECT_TRUE(std::equal(line.begin(), line.end(), data.begin())) << "bytes out of order";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, WriteUnder,
    ::testing::Values(
        Case{"ShortWritesAreCarriedOn",
             [](SerialPort&) { return std::vector<Fault>{{.call = Call::kWriteFile, .shortTo = 100}}; }, ""},
        Case{"AFailedWriteIsTheSystemsError",
             [](SerialPort&) {
               return std::vector<Fault>{{.call = Call::kWriteFile, .shortTo = 100},
                                         {.call = Call::kWriteFile, .at = 3, .error = ERROR_GEN_FAILURE}};
             },
             kGone},
        Case{"AFailedCompletionIsTheSystemsError",
             [](SerialPort&) {
               return std::vector<Fault>{{.call = Call::kWriteFile, .shortTo = 100},
                                         {.call = Call::kGetOverlappedResult, .at = 2, .error = ERROR_GEN_FAILURE}};
             },
             kGone},
        Case{"AnAbortedWriteIsTheClosedKind",
             [](SerialPort&) {
               return std::vector<Fault>{{.call = Call::kWriteFile, .at = 1, .error = ERROR_OPERATION_ABORTED}};
             },
             kClosedPrefix},
        Case{"ADiscardBetweenTwoPiecesCutsTheWriteShort",
             [](SerialPort& p) {
               return std::vector<Fault>{
                   {.call = Call::kWriteFile, .shortTo = 100},
                   {.call = Call::kGetOverlappedResult, .at = 2, .after = [&p] { (void)p.DiscardOutput(); }}};
             },
             kClosedPrefix}),
    CaseName);

TEST_F(InjectedDevice, ShortWritesKeepWholeWritesApart) {
  const std::vector<uint8_t> a(600, 'a'), b(600, 'b');
  ASSERT_NO_FATAL_FAILURE(Command("#echo 1200"));
  injector.Set({{.call = Call::kWriteFile, .shortTo = 3}});
  auto first = std::async(std::launch::async, [&] { return port_->Write(a); });
  auto second = std::async(std::launch::async, [&] { return port_->Write(b); });
  EXPECT_TRUE(Ok(first.get()));
  EXPECT_TRUE(Ok(second.get()));
  EXPECT_GE(injector.Count(Call::kWriteFile), 400) << "the writes were not cut into pieces";
  injector.Set({});
  std::vector<uint8_t> line = ReadUpTo(1200, 2000ms), ab = a, ba = b;
  ab.insert(ab.end(), b.begin(), b.end());
  ba.insert(ba.end(), a.begin(), a.end());
  EXPECT_TRUE(line == ab || line == ba) << "the two writes mixed on the line";
}

// A read under a time-out of 5 s, with 5 bytes already waiting (queued) or coming after 300 ms.
struct ReadCase {
  const char* name;
  bool queued;
  std::function<std::vector<Fault>(SerialPort&)> faults;
  std::string error;
};
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }
std::string ReadCaseName(const ::testing::TestParamInfo<ReadCase>& info) { return info.param.name; }

class ReadUnder : public InjectedDevice, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadUnder, ReadsReturnWhatCameOrFailWithTheirKind) {
  const ReadCase& c = GetParam();
  if (c.queued) {
    ASSERT_NO_FATAL_FAILURE(Command("#send 0 5"));
    ASSERT_NO_FATAL_FAILURE(AwaitQueued(5));
  } else {
    ASSERT_NO_FATAL_FAILURE(Command("#send 300 5"));
  }
  ASSERT_TRUE(Ok(port_->SetReadTimeout(5000ms)));
  injector.Set(c.faults(*port_));
  uint8_t buf[64];
  size_t n = 0;
  const auto start = Clock::now();
  Error err = port_->Read(buf, n);
  const int64_t ms = MsSince(start);
  injector.Set({});
  EXPECT_TRUE(Fails(err, c.error));
  if (c.error.empty()) {
    ASSERT_GE(n, 1u);
    std::vector<uint8_t> got(buf, buf + n);
    std::vector<uint8_t> rest = ReadUpTo(5 - n, 1000ms);
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_EQ(got, Pattern(5));
  } else {
    EXPECT_EQ(n, 0u);
  }
  EXPECT_LT(ms, 2500) << "the read waited for its time-out";
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ReadUnder,
    ::testing::Values(
        ReadCase{"AFailedReadIsTheSystemsError", true,
                 [](SerialPort&) {
                   return std::vector<Fault>{{.call = Call::kReadFile, .at = 1, .error = ERROR_GEN_FAILURE}};
                 },
                 kGone},
        ReadCase{"AnAbortedReadIsTheClosedKind", true,
                 [](SerialPort&) {
                   return std::vector<Fault>{{.call = Call::kReadFile, .at = 1, .error = ERROR_OPERATION_ABORTED}};
                 },
                 kClosedPrefix},
        ReadCase{"AFailedCompletionIsTheSystemsError", true,
                 [](SerialPort&) {
                   return std::vector<Fault>{
                       {.call = Call::kGetOverlappedResult, .at = 1, .error = ERROR_GEN_FAILURE}};
                 },
                 kGone},
        ReadCase{"ASpuriousEventWaitsOn", false,
                 [](SerialPort&) {
                   return std::vector<Fault>{{.call = Call::kWaitCommEvent, .at = 1, .spurious = true}};
                 },
                 ""},
        ReadCase{"ARefusedWaitIsArmedAgain", false,
                 [](SerialPort&) {
                   return std::vector<Fault>{
                       {.call = Call::kWaitCommEvent, .at = 1, .error = ERROR_INVALID_PARAMETER}};
                 },
                 ""},
        ReadCase{"ADeviceGoneInTheWaitIsAnErrorNotSilence", false,
                 [](SerialPort&) {
                   return std::vector<Fault>{{.call = Call::kWaitCommEvent, .at = 1, .error = ERROR_NOT_READY}};
                 },
                 WindowsErrorText(ERROR_NOT_READY)},
        ReadCase{"ADiscardAsTheWaitIsArmedCutsTheReadShort", false,
                 [](SerialPort& p) {
                   return std::vector<Fault>{
                       {.call = Call::kWaitCommEvent, .at = 1, .before = [&p] { (void)p.DiscardInput(); }}};
                 },
                 kClosedPrefix}),
    ReadCaseName);

}  // namespace
