// bare-host: the least a host can do to stream blocks to the device, as a yardstick for zel-io.
//
// It opens the port raw at 3,000,000 baud, sends the opening sequence, BLOCKS blocks of a fixed sample
// pattern under the device's flow control (six ahead, the start byte, then one block per block mark,
// the marks taken by a reader thread), counts the measurement bytes that come back, and prints the
// samples per second from the start byte to the last measurement byte. No input, no report: whatever
// zel-io takes beyond this over the same line and device is its own cost.

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace {

constexpr long kBlockSamples = 1000;
constexpr long kBlockBytes = 2000;
constexpr long kAnswerBytes = 4000;
constexpr long kAhead = 6;
constexpr int kSilenceLimitMs = 10000;
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

using Clock = std::chrono::steady_clock;

int gFd = -1;

std::mutex gMutex;
std::condition_variable gWake;
long gMarks = 0;    // block marks read so far
bool gDone = false;

[[noreturn]] void Die(const std::string& msg) {
  std::fprintf(stderr, "bare-host: %s\n", msg.c_str());
  std::fflush(stderr);
  _exit(1);  // the feeder may be stuck in a write; nothing to unwind
}

void SendAll(const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = write(gFd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) Die(std::string("write failed: ") + std::strerror(errno));
    data += w;
    n -= static_cast<size_t>(w);
  }
}

void OpenRaw(const char* path) {
  gFd = open(path, O_RDWR | O_NOCTTY);
  if (gFd < 0) Die(std::string("cannot open ") + path + ": " + std::strerror(errno));
  termios t{};
  if (tcgetattr(gFd, &t) != 0) Die(std::string("not a serial port: ") + path + ": " + std::strerror(errno));
  cfmakeraw(&t);  // 8 data bits, no parity, no software flow control, bytes unchanged
  t.c_cflag &= ~(CSTOPB | CRTSCTS);
  t.c_cflag |= CLOCAL | CREAD;
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  cfsetispeed(&t, B3000000);
  cfsetospeed(&t, B3000000);
  if (tcsetattr(gFd, TCSANOW, &t) != 0) Die(std::string("cannot set the line: ") + std::strerror(errno));
  tcflush(gFd, TCIOFLUSH);
}

// Reads everything, counts the measurement bytes, and passes every block mark on to the feeder.
void Receive(long target, Clock::time_point& lastMeasurement) {
  char buf[8000];
  long got = 0;
  auto quietSince = Clock::now();
  while (got < target) {
    pollfd p{gFd, POLLIN, 0};
    int r = poll(&p, 1, 100);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) {
      if (Clock::now() - quietSince > std::chrono::milliseconds(kSilenceLimitMs))
        Die("no answer for " + std::to_string(kSilenceLimitMs / 1000) + " s; got " + std::to_string(got) +
            " of " + std::to_string(target) + " measurement bytes");
      continue;
    }
    ssize_t n = read(gFd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) Die("the device hung up after " + std::to_string(got) + " measurement bytes");
    quietSince = Clock::now();
    long marks = 0;
    for (ssize_t i = 0; i < n && got < target; ++i) {
      if (buf[i] == '@') {
        ++marks;
      } else if (buf[i] != ')') {
        if (++got == target) lastMeasurement = Clock::now();
      }
    }
    if (marks > 0) {
      std::lock_guard lock(gMutex);
      gMarks += marks;
      gWake.notify_one();
    }
  }
  std::lock_guard lock(gMutex);
  gDone = true;
  gWake.notify_one();
}

}  // namespace

int main(int argc, char** argv) {
  long blocks = 0;
  if (argc != 3 || std::from_chars(argv[2], argv[2] + std::strlen(argv[2]), blocks).ec != std::errc() ||
      blocks <= 0) {
    std::fprintf(stderr,
                 "Usage: bare-host DEVICE BLOCKS\n"
                 "Streams BLOCKS blocks of 1000 samples to the device on DEVICE under its flow control and\n"
                 "prints the samples per second from the start byte to the last measurement byte.\n");
    return 1;
  }
  // One block of a fixed pattern, sent again and again: the device echoes whatever it gets.
  std::string block(kBlockBytes, 'A');
  for (long i = 0; i < kBlockSamples; ++i) {
    int v = static_cast<int>((i * 37) % 4096);
    block[2 * i] = kAlphabet[v >> 6];
    block[2 * i + 1] = kAlphabet[v & 63];
  }

  OpenRaw(argv[1]);
  SendAll("!@&", 3);
  Clock::time_point lastMeasurement;
  std::thread receiver(Receive, blocks * kAnswerBytes, std::ref(lastMeasurement));
  long sent = 0;
  for (; sent < blocks && sent < kAhead; ++sent) SendAll(block.data(), block.size());
  auto start = Clock::now();
  SendAll("(", 1);

  // The feeder: one more block per mark, never ahead of the marks.
  while (true) {
    std::unique_lock lock(gMutex);
    gWake.wait(lock, [&] { return gDone || (sent < blocks && sent < kAhead + gMarks); });
    if (gDone) break;
    lock.unlock();
    SendAll(block.data(), block.size());
    ++sent;
  }
  receiver.join();

  SendAll(")!", 2);
  tcflush(gFd, TCIFLUSH);
  close(gFd);

  double seconds = std::chrono::duration<double>(lastMeasurement - start).count();
  long samples = blocks * kBlockSamples;
  std::printf("%.0f samples/s (%ld samples in %.6f s)\n", seconds > 0 ? samples / seconds : 0.0, samples, seconds);
  return 0;
}
