// zel-sim: a virtual measuring device behind a pseudo-terminal.
//
// It speaks the device's side of the serial protocol so that zel-io can be dry-run and tested without
// the hardware: it takes sample blocks, plays them one at a time once the start byte has come, answers
// every sample with a measurement record and every block with a block mark, and sends the end byte when
// it has nothing more to play. The faults of a real line and device can be switched on one at a time,
// and it watches the host's side of the exchange: a host that breaks the flow control or sends a byte
// the protocol does not allow makes it end with status 2.
//
// One thread, one poll loop: reading the host, writing answers, pacing and time-outs never block each
// other, and the pty master is the only descriptor it keeps (holding the slave open would hide the
// host's hang-up).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr size_t kSamplesPerBlock = 1000;
constexpr size_t kBlockBytes = 2000;   // a sample block: two characters per sample
constexpr size_t kAnswerBytes = 4000;  // a block's measurement records: four bytes per sample
constexpr long kAhead = 6;             // blocks the host may have sent beyond the marks it has seen
constexpr double kLineBytesPerSecond = 300000.0;  // 3,000,000 baud at 10 bit times per byte
constexpr size_t kOutHigh = 16384;     // instant play waits while this much answer is still unsent
constexpr size_t kFloodAhead = 4096;   // the flood never queues more than this
constexpr int kMaxViolationLines = 5;

constexpr std::string_view kOpening = "!@&";
constexpr char kStart = '(';
constexpr char kMark = '@';
constexpr char kEnd = ')';
constexpr char kStopLast = '!';  // the stop sequence is ")!"
constexpr char kExtraByte = '#';  // what --add puts on the line: outside the alphabet, easy to spot
constexpr char kFloodByte = '~';

// The sample alphabet: the character for each six-bit value.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

volatile sig_atomic_t gSignal = 0;

void OnSignal(int sig) { gSignal = sig; }

struct Drop {
  size_t offset, count;
};
struct Insert {
  size_t offset, count;
};
struct Change {
  size_t offset;
  uint8_t byte;
};

// What goes wrong with one block's answer. Offsets count in the 4000 bytes the block's answer has
// without faults.
struct BlockFaults {
  std::vector<Drop> drops;
  std::vector<Insert> adds;
  std::vector<Change> changes;
  bool noMark = false;
  int strayMarks = 0;
  bool earlyEnd = false;
};

struct Options {
  double rate = 0;  // samples per second; 0 plays instantly
  long blocks = -1;
  double endIdle = 0.5;
  double idleExit = 10;
  bool mirror = false;
  std::string transcript;
  std::string link;
  bool verbose = false;
  std::map<long, BlockFaults> faults;
  bool silent = false;
  double flood = 0;
  bool hangupAfterFlood = false;
  long hangupAfter = -1;
  long stopReading = -1;
};

constexpr const char* kUsage =
    "Usage: zel-sim [OPTION]...\n"
    "A virtual measuring device for zel-io. Opens a pseudo-terminal, prints the path of its slave\n"
    "side as the only line on standard output, and plays the device's side of the exchange there:\n"
    "  zel-sim | { read -r dev; zel-io \"$dev\" < samples.txt > table.csv; }\n"
    "\n"
    "Every sample is answered by echoing it in both measured values (\"Bk\" gives \"BkBk\"), every\n"
    "block by a block mark \"@\"; the end byte \")\" follows when there is nothing more to play.\n"
    "It ends when the host closes the port or sends the stop sequence, or when the line has been\n"
    "idle too long. Blocks are numbered from 0 in the order they are played.\n"
    "\n"
    "Device:\n"
    "  --rate SPS            play SPS samples per second (the real device: 48000); default instant\n"
    "  --blocks N            the run has N blocks: send the end byte right after block N-1\n"
    "  --end-idle SECONDS    send the end byte after SECONDS with no block to play (default 0.5)\n"
    "  --idle-exit SECONDS   end after SECONDS without a byte either way (default 10)\n"
    "  --answer echo|mirror  echo: both values are the sample (default); mirror: the second value\n"
    "                        is 4095 minus the sample\n"
    "  --transcript FILE     write every chunk in both directions to FILE, one line each:\n"
    "                        microseconds since start, '>' host to device or '<' device to host,\n"
    "                        byte count, bytes in hex (\"12345 > 3 214026\")\n"
    "  --link PATH           also make PATH a symbolic link to the slave (removed at the end)\n"
    "  --verbose             tell on standard error how the session ended\n"
    "\n"
    "Faults (each may be given several times):\n"
    "  --drop BLOCK:COUNT[:OFFSET]     leave out COUNT measurement bytes of the block's answer, from\n"
    "                                  OFFSET on (default: its last COUNT bytes)\n"
    "  --add BLOCK:COUNT[:OFFSET]      put COUNT extra bytes '#' into the answer before OFFSET\n"
    "                                  (default: after its last byte)\n"
    "  --change BLOCK:OFFSET:HEXBYTE   replace the answer's byte at OFFSET by HEXBYTE (0x40 makes a mark)\n"
    "  --no-mark BLOCK                 send no block mark after the block\n"
    "  --stray-mark BLOCK              send an extra block mark after the block's mark\n"
    "  --early-end BLOCK               send the end byte after the block and play no more\n"
    "  --silent                        never answer anything, not even the end byte\n"
    "  --flood SECONDS                 send '~' at line speed for SECONDS from the host's open\n"
    "  --hangup-after K                close the line once K blocks are answered (0: at the start byte)\n"
    "  --hangup-after-flood            close the line as the flood ends, in the middle of the host's drain\n"
    "  --stop-reading N                stop reading after N bytes from the host but keep sending\n"
    "                                  block marks, so that the host's writes fill the line and block;\n"
    "                                  ends --idle-exit seconds later if the host has not closed\n"
    "\n"
    "  -h, --help            show this text\n"
    "\n"
    "Exit status: 0 after a clean end, 1 on a usage or system error, 2 when the host broke the\n"
    "protocol or its flow control (told on standard error).\n";

[[noreturn]] void UsageError(const std::string& msg) {
  std::fprintf(stderr, "zel-sim: %s\nTry 'zel-sim --help' for more information.\n", msg.c_str());
  std::exit(1);
}

bool ParseCount(std::string_view s, long& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && out >= 0;
}

bool ParseSeconds(std::string_view s, double& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && std::isfinite(out) && out >= 0;
}

bool ParseHexByte(std::string_view s, uint8_t& out) {
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
  if (s.empty() || s.size() > 2) return false;
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  if (ec != std::errc() || p != s.data() + s.size()) return false;
  out = static_cast<uint8_t>(v);
  return true;
}

// Splits "a:b:c" into counts; false when a field is not a count or the number of fields is off.
bool ParseFields(std::string_view s, size_t minFields, size_t maxFields, std::vector<long>& out) {
  out.clear();
  while (true) {
    size_t colon = s.find(':');
    long v = 0;
    if (!ParseCount(s.substr(0, colon), v)) return false;
    out.push_back(v);
    if (colon == std::string_view::npos) break;
    s.remove_prefix(colon + 1);
  }
  return out.size() >= minFields && out.size() <= maxFields;
}

Options ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool hasValue = false;
    if (arg.rfind("--", 0) == 0) {
      size_t eq = arg.find('=');
      if (eq != std::string::npos) {
        value = arg.substr(eq + 1);
        arg.resize(eq);
        hasValue = true;
      }
    }
    auto needValue = [&]() -> const std::string& {
      if (!hasValue) {
        if (i + 1 >= argc) UsageError("option " + arg + " needs a value");
        value = argv[++i];
        hasValue = true;
      }
      return value;
    };
    auto seconds = [&](double& out) {
      if (!ParseSeconds(needValue(), out)) UsageError(arg + ": expected seconds, got '" + value + "'");
    };
    auto count = [&](long& out) {
      if (!ParseCount(needValue(), out)) UsageError(arg + ": expected a count, got '" + value + "'");
    };
    std::vector<long> f;
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (arg == "--rate") {
      seconds(o.rate);
      if (o.rate <= 0) UsageError("--rate: expected samples per second above 0, got '" + value + "'");
    } else if (arg == "--blocks") {
      count(o.blocks);
      if (o.blocks == 0) UsageError("--blocks: a run has at least 1 block");
    } else if (arg == "--end-idle") {
      seconds(o.endIdle);
    } else if (arg == "--idle-exit") {
      seconds(o.idleExit);
      if (o.idleExit <= 0) UsageError("--idle-exit: expected seconds above 0");
    } else if (arg == "--answer") {
      needValue();
      if (value == "echo") o.mirror = false;
      else if (value == "mirror") o.mirror = true;
      else UsageError("--answer: expected echo or mirror, got '" + value + "'");
    } else if (arg == "--transcript") {
      o.transcript = needValue();
      if (o.transcript.empty()) UsageError("--transcript: expected a file name");
    } else if (arg == "--link") {
      o.link = needValue();
      if (o.link.empty()) UsageError("--link: expected a path");
    } else if (arg == "--verbose" || arg == "-v") {
      o.verbose = true;
    } else if (arg == "--drop") {
      if (!ParseFields(needValue(), 2, 3, f)) UsageError("--drop: expected BLOCK:COUNT[:OFFSET], got '" + value + "'");
      size_t n = f[1], off = f.size() > 2 ? f[2] : kAnswerBytes - std::min<size_t>(n, kAnswerBytes);
      if (n == 0 || off + n > kAnswerBytes)
        UsageError("--drop: COUNT from OFFSET must lie within the block's 4000 bytes, got '" + value + "'");
      o.faults[f[0]].drops.push_back({off, n});
    } else if (arg == "--add") {
      if (!ParseFields(needValue(), 2, 3, f)) UsageError("--add: expected BLOCK:COUNT[:OFFSET], got '" + value + "'");
      size_t n = f[1], off = f.size() > 2 ? f[2] : kAnswerBytes;
      if (n == 0 || n > 1000000 || off > kAnswerBytes)
        UsageError("--add: COUNT 1 to 1000000, OFFSET 0 to 4000, got '" + value + "'");
      o.faults[f[0]].adds.push_back({off, n});
    } else if (arg == "--change") {
      needValue();
      size_t last = value.rfind(':');
      uint8_t b = 0;
      if (last == std::string::npos || !ParseFields(std::string_view(value).substr(0, last), 2, 2, f) ||
          !ParseHexByte(std::string_view(value).substr(last + 1), b))
        UsageError("--change: expected BLOCK:OFFSET:HEXBYTE, got '" + value + "'");
      if (static_cast<size_t>(f[1]) >= kAnswerBytes) UsageError("--change: OFFSET must be below 4000");
      o.faults[f[0]].changes.push_back({static_cast<size_t>(f[1]), b});
    } else if (arg == "--no-mark") {
      long b = 0;
      count(b);
      o.faults[b].noMark = true;
    } else if (arg == "--stray-mark") {
      long b = 0;
      count(b);
      o.faults[b].strayMarks++;
    } else if (arg == "--early-end") {
      long b = 0;
      count(b);
      o.faults[b].earlyEnd = true;
    } else if (arg == "--silent") {
      o.silent = true;
    } else if (arg == "--flood") {
      seconds(o.flood);
    } else if (arg == "--hangup-after-flood") {
      o.hangupAfterFlood = true;
    } else if (arg == "--hangup-after") {
      count(o.hangupAfter);
    } else if (arg == "--stop-reading") {
      count(o.stopReading);
    } else {
      UsageError("unknown option '" + std::string(argv[i]) + "'");
    }
  }
  return o;
}

std::string Errno() { return std::strerror(errno); }

std::string Hex(uint8_t b) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02x", b);
  return buf;
}

std::string Secs(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g s", s);
  return buf;
}

class Device {
 public:
  Device(const Options& opt, int master, FILE* transcript)
      : opt_(opt), fd_(master), tf_(transcript), t0_(Clock::now()), lastActivity_(t0_) {
    std::fill(std::begin(value_), std::end(value_), -1);
    for (int i = 0; i < 64; ++i) value_[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGHUP);
    // Stop signals are taken only inside the waits, so none is lost between a check and a wait.
    sigprocmask(SIG_BLOCK, &stops, &waitMask_);
    sigdelset(&waitMask_, SIGINT);
    sigdelset(&waitMask_, SIGTERM);
    sigdelset(&waitMask_, SIGHUP);
  }

  // Runs the session; returns the exit status, or -signal when a stop signal ended it.
  int Run();

 private:
  enum class Phase { kOpening, kBlocks, kStop, kStopped };
  struct Block {
    std::string data;
    Clock::time_point arrival;
  };

  void Transcribe(char dir, const char* data, size_t n);
  void Violation(const std::string& what);
  void OnOpen(Clock::time_point now);
  bool ReadHost(Clock::time_point now);  // false once the host has gone
  bool WriteOut(Clock::time_point now);  // false once the host has gone
  void HostByte(uint8_t b, Clock::time_point now);
  void TakeSamples(const char* p, size_t n, Clock::time_point now);  // within one block
  void Play(Clock::time_point now);
  void BeginBlock(Clock::time_point now);
  void FinishBlock(Clock::time_point now);
  void Feed(Clock::time_point now);
  size_t Pending() const { return out_.size() - outPos_; }
  Clock::time_point NextWake(Clock::time_point now) const;
  // Waits until `until` or an event on `p` (none when null); stop signals end the wait too.
  void Wait(Clock::time_point until, pollfd* p);
  void End(const std::string& reason) {
    if (endReason_.empty()) endReason_ = reason;
  }

  const Options& opt_;
  int fd_;
  FILE* tf_;
  Clock::time_point t0_;
  Clock::time_point lastActivity_;
  sigset_t waitMask_;
  int8_t value_[256];

  bool open_ = false;  // the host has the slave open
  std::string endReason_;
  int violations_ = 0;

  // The host's side, as read.
  Phase phase_ = Phase::kOpening;
  size_t openIdx_ = 0;
  bool started_ = false;
  long blocksReceived_ = 0;
  std::string partial_;
  long hostBytes_ = 0;
  bool readingStopped_ = false;
  Clock::time_point stopReadAt_;
  bool badByteInBlock_ = false;

  // The device's side.
  std::deque<Block> queue_;
  long marksSent_ = 0;
  bool playing_ = false;
  std::string answer_;
  size_t emitted_ = 0;
  Clock::time_point blockStart_;
  Clock::time_point lastEnd_;  // when the last block finished playing (or the start byte came)
  long played_ = 0;
  bool halted_ = false;    // early end: plays no more
  bool endSent_ = true;    // the end byte has gone out since the last block was played
  std::string out_;
  size_t outPos_ = 0;
  bool flooding_ = false;
  bool floodOver_ = false;
  Clock::time_point floodStart_;
  double floodQueued_ = 0;
  bool hangupArmed_ = false;
  bool hangupTimed_ = false;
  Clock::time_point hangupAt_;
  Clock::time_point nextBareMark_;
};

void Device::Transcribe(char dir, const char* data, size_t n) {
  if (!tf_) return;
  static constexpr char kHex[] = "0123456789abcdef";
  auto usec = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0_).count();
  std::string line = std::to_string(usec) + ' ' + dir + ' ' + std::to_string(n) + ' ';
  line.reserve(line.size() + 2 * n + 1);
  for (size_t i = 0; i < n; ++i) {
    auto b = static_cast<uint8_t>(data[i]);
    line += kHex[b >> 4];
    line += kHex[b & 15];
  }
  line += '\n';
  // One flush per line: the transcript must hold everything up to a host that dies mid-run.
  std::fwrite(line.data(), 1, line.size(), tf_);
  std::fflush(tf_);
}

void Device::Violation(const std::string& what) {
  ++violations_;
  if (violations_ <= kMaxViolationLines)
    std::fprintf(stderr, "zel-sim: %s\n", what.c_str());
  else if (violations_ == kMaxViolationLines + 1)
    std::fprintf(stderr, "zel-sim: more violations follow; not shown\n");
}

void Device::OnOpen(Clock::time_point now) {
  open_ = true;
  lastActivity_ = now;
  if (opt_.stopReading == 0 && !readingStopped_) {
    readingStopped_ = true;
    stopReadAt_ = now;
    nextBareMark_ = now;
  }
  if (opt_.flood > 0 && hostBytes_ == 0) {
    flooding_ = true;
    floodStart_ = now;
    floodQueued_ = 0;
  }
}

void Device::HostByte(uint8_t b, Clock::time_point now) {
  switch (phase_) {
    case Phase::kStopped:
      return;
    case Phase::kOpening:
      if (b == static_cast<uint8_t>(kOpening[openIdx_])) {
        if (++openIdx_ == kOpening.size()) phase_ = Phase::kBlocks;
        return;
      }
      Violation("protocol violation: expected the opening sequence \"!@&\", got " + Hex(b) +
                " at host byte " + std::to_string(hostBytes_));
      // The byte stands in the opening's place, so the blocks after it are still counted right.
      if (++openIdx_ == kOpening.size()) phase_ = Phase::kBlocks;
      return;
    case Phase::kStop:
      if (b == static_cast<uint8_t>(kStopLast)) {
        phase_ = Phase::kStopped;
        End("the host sent the stop sequence");
        return;
      }
      Violation("protocol violation: \")\" not followed by \"!\" (got " + Hex(b) + ")");
      phase_ = Phase::kBlocks;
      break;
    case Phase::kBlocks:
      break;
  }
  if (b == static_cast<uint8_t>(kEnd)) {
    // The stop sequence may follow a block that the host's output discard cut short.
    phase_ = Phase::kStop;
    return;
  }
  if (b == static_cast<uint8_t>(kStart)) {
    if (started_) {
      Violation("protocol violation: a second start byte");
    } else if (!partial_.empty()) {
      Violation("protocol violation: start byte inside block " + std::to_string(blocksReceived_) +
                ", after " + std::to_string(partial_.size()) + " of its 2000 bytes");
    } else if (blocksReceived_ == 0) {
      Violation("protocol violation: start byte before any sample block");
    }
    if (!started_) {
      started_ = true;
      lastEnd_ = now;
      endSent_ = false;
      if (opt_.hangupAfter == 0) hangupArmed_ = true;
    }
    return;
  }
  if (partial_.empty()) {
    badByteInBlock_ = false;
    if (blocksReceived_ >= kAhead + marksSent_)
      Violation("flow violation: block " + std::to_string(blocksReceived_) + " sent when only " +
                std::to_string(marksSent_) + " block marks had been sent (at most 6 blocks ahead)");
  }
  if (value_[b] < 0 && !badByteInBlock_) {
    // One line per block is enough to show a host that garbles its samples.
    badByteInBlock_ = true;
    Violation("protocol violation: byte " + Hex(b) + " in block " + std::to_string(blocksReceived_) +
              " at offset " + std::to_string(partial_.size()) + " is not a sample character");
  }
  TakeSamples(reinterpret_cast<const char*>(&b), 1, now);
}

void Device::TakeSamples(const char* p, size_t n, Clock::time_point now) {
  partial_.append(p, n);
  if (partial_.size() == kBlockBytes) {
    queue_.push_back({std::move(partial_), now});
    partial_.clear();
    ++blocksReceived_;
  }
}

bool Device::ReadHost(Clock::time_point now) {
  char buf[65536];
  for (int pass = 0; pass < 16 && !readingStopped_ && phase_ != Phase::kStopped; ++pass) {
    size_t want = sizeof buf;
    if (opt_.stopReading >= 0) want = std::min<size_t>(want, opt_.stopReading - hostBytes_);
    ssize_t n = read(fd_, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    if (n <= 0) return false;  // EIO: the host has closed the slave
    Transcribe('>', buf, n);
    lastActivity_ = now;
    for (ssize_t i = 0; i < n && phase_ != Phase::kStopped;) {
      if (phase_ == Phase::kBlocks && !partial_.empty()) {
        // Inside a block only its own checks apply: take the run of sample characters at once.
        ssize_t end = i + std::min<ssize_t>(n - i, kBlockBytes - partial_.size());
        ssize_t j = i;
        while (j < end && value_[static_cast<uint8_t>(buf[j])] >= 0) ++j;
        if (j > i) {
          TakeSamples(buf + i, j - i, now);
          hostBytes_ += j - i;
          i = j;
          continue;
        }
      }
      HostByte(static_cast<uint8_t>(buf[i]), now);
      ++hostBytes_;
      ++i;
    }
    if (opt_.stopReading >= 0 && hostBytes_ >= opt_.stopReading) {
      readingStopped_ = true;
      stopReadAt_ = now;
      nextBareMark_ = now;
    }
  }
  return true;
}

bool Device::WriteOut(Clock::time_point now) {
  while (Pending() > 0) {
    ssize_t n = write(fd_, out_.data() + outPos_, Pending());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    if (n < 0) return false;
    Transcribe('<', out_.data() + outPos_, n);
    marksSent_ += std::count(out_.begin() + outPos_, out_.begin() + outPos_ + n, kMark);
    outPos_ += n;
    lastActivity_ = now;
  }
  if (outPos_ > 0 && (outPos_ == out_.size() || outPos_ > 65536)) {
    out_.erase(0, outPos_);
    outPos_ = 0;
  }
  return true;
}

void Device::BeginBlock(Clock::time_point now) {
  Block blk = std::move(queue_.front());
  queue_.pop_front();
  // The echo (or mirror) answer, then the block's faults on top of it.
  std::string base(kAnswerBytes, '\0');
  for (size_t i = 0; i < kSamplesPerBlock; ++i) {
    char a = blk.data[2 * i], b = blk.data[2 * i + 1];
    base[4 * i] = a;
    base[4 * i + 1] = b;
    int ha = value_[static_cast<uint8_t>(a)], lo = value_[static_cast<uint8_t>(b)];
    if (opt_.mirror && ha >= 0 && lo >= 0) {
      int v = 4095 - (ha * 64 + lo);
      base[4 * i + 2] = kAlphabet[v >> 6];
      base[4 * i + 3] = kAlphabet[v & 63];
    } else {
      base[4 * i + 2] = a;
      base[4 * i + 3] = b;
    }
  }
  answer_.clear();
  auto it = opt_.faults.find(played_);
  if (it == opt_.faults.end()) {
    answer_ = std::move(base);
  } else {
    const BlockFaults& f = it->second;
    for (const Change& c : f.changes) base[c.offset] = static_cast<char>(c.byte);
    std::vector<bool> dropped(kAnswerBytes, false);
    for (const Drop& d : f.drops) std::fill(dropped.begin() + d.offset, dropped.begin() + d.offset + d.count, true);
    std::vector<size_t> inserts(kAnswerBytes + 1, 0);
    for (const Insert& a : f.adds) inserts[a.offset] += a.count;
    for (size_t i = 0; i <= kAnswerBytes; ++i) {
      answer_.append(inserts[i], kExtraByte);
      if (i < kAnswerBytes && !dropped[i]) answer_ += base[i];
    }
  }
  emitted_ = 0;
  playing_ = true;
  endSent_ = false;
  // The sample clock runs on from the last block when the next one was there in time.
  blockStart_ = std::max(lastEnd_, blk.arrival);
  if (opt_.rate <= 0) blockStart_ = now;
}

void Device::FinishBlock(Clock::time_point now) {
  out_.append(answer_, emitted_, std::string::npos);
  emitted_ = answer_.size();
  playing_ = false;
  const BlockFaults* f = nullptr;
  if (auto it = opt_.faults.find(played_); it != opt_.faults.end()) f = &it->second;
  if (!f || !f->noMark) out_ += kMark;
  if (f) out_.append(f->strayMarks, kMark);
  ++played_;
  lastEnd_ = opt_.rate > 0 ? blockStart_ + std::chrono::duration_cast<Clock::duration>(
                                               Seconds(kSamplesPerBlock / opt_.rate))
                           : now;
  if (f && f->earlyEnd) {
    out_ += kEnd;
    endSent_ = true;
    halted_ = true;
  } else if (opt_.blocks > 0 && played_ == opt_.blocks) {
    out_ += kEnd;
    endSent_ = true;
  }
  if (opt_.hangupAfter > 0 && played_ == opt_.hangupAfter) hangupArmed_ = true;
}

void Device::Play(Clock::time_point now) {
  if (!started_ || opt_.silent || halted_ || hangupArmed_) return;
  while (true) {
    if (!playing_) {
      if (queue_.empty()) break;
      if (opt_.rate <= 0 && Pending() >= kOutHigh) return;
      BeginBlock(now);
    }
    if (opt_.rate <= 0) {
      FinishBlock(now);
      if (halted_ || hangupArmed_) return;
      continue;
    }
    double due = Seconds(now - blockStart_).count() * opt_.rate;
    if (due >= static_cast<double>(kSamplesPerBlock)) {
      FinishBlock(now);
      if (halted_ || hangupArmed_) return;
      continue;
    }
    size_t upTo = due <= 0 ? 0 : static_cast<size_t>(answer_.size() * (due / kSamplesPerBlock));
    if (upTo > emitted_) {
      out_.append(answer_, emitted_, upTo - emitted_);
      emitted_ = upTo;
    }
    return;
  }
  if (readingStopped_) {
    // Nothing left that was read: keep asking for blocks that will never be read.
    if (now >= nextBareMark_) {
      out_ += kMark;
      double period = opt_.rate > 0 ? kSamplesPerBlock / opt_.rate : 0.001;
      nextBareMark_ = now + std::chrono::duration_cast<Clock::duration>(Seconds(period));
    }
    return;
  }
  if (!endSent_ && Seconds(now - lastEnd_).count() >= opt_.endIdle) {
    out_ += kEnd;
    endSent_ = true;
  }
}

void Device::Feed(Clock::time_point now) {
  if (!flooding_) return;
  double elapsed = Seconds(now - floodStart_).count();
  if (elapsed >= opt_.flood) {
    flooding_ = false;
    floodOver_ = true;
    return;
  }
  // At line speed, with a small head start so the line never runs dry between two wake-ups.
  double due = 64 + elapsed * kLineBytesPerSecond;
  if (due > floodQueued_ && Pending() < kFloodAhead) {
    size_t n = static_cast<size_t>(std::min(due - floodQueued_, static_cast<double>(kFloodAhead)));
    out_.append(n, kFloodByte);
  }
  floodQueued_ = std::max(floodQueued_, due);
}

Clock::time_point Device::NextWake(Clock::time_point now) const {
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  auto at = [](Clock::time_point t, double s) {
    return t + std::chrono::duration_cast<Clock::duration>(Seconds(s));
  };
  Clock::time_point wake = at(lastActivity_, opt_.idleExit);
  if (readingStopped_) wake = std::min(wake, at(stopReadAt_, opt_.idleExit));
  if (flooding_) wake = std::min(wake, now + microseconds(100));
  if (hangupArmed_ && hangupTimed_) wake = std::min(wake, hangupAt_);
  if (started_ && !opt_.silent && !halted_ && !hangupArmed_) {
    if (playing_ && opt_.rate > 0) wake = std::min(wake, now + milliseconds(1));
    // A block waits only for the unsent answers to shrink; once they have, play it at once.
    if (!playing_ && !queue_.empty() && (opt_.rate > 0 || Pending() < kOutHigh)) wake = now;
    if (!playing_ && queue_.empty()) {
      if (readingStopped_) wake = std::min(wake, nextBareMark_);
      else if (!endSent_) wake = std::min(wake, at(lastEnd_, opt_.endIdle));
    }
  }
  return std::max(wake, now);
}

void Device::Wait(Clock::time_point until, pollfd* p) {
  auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - Clock::now()).count();
  if (left < 0) left = 0;
  timespec ts{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
  if (p) p->revents = 0;
  if (ppoll(p, p ? 1 : 0, &ts, &waitMask_) < 0 && p) p->revents = 0;
}

int Device::Run() {
  while (true) {
    if (gSignal) return -gSignal;
    auto now = Clock::now();
    if (!open_) {
      if (Seconds(now - lastActivity_).count() >= opt_.idleExit) {
        End("no host opened the line for " + Secs(opt_.idleExit));
        std::fprintf(stderr, "zel-sim: nothing on the line for %s: ending\n", Secs(opt_.idleExit).c_str());
        break;
      }
      // Until the host opens the slave the master reports a hang-up, so poll cannot wait for the
      // open: look often, so that a flood starts well inside the host's first drain read.
      pollfd p{fd_, POLLIN, 0};
      poll(&p, 1, 0);
      if ((p.revents & POLLIN) || !(p.revents & POLLHUP)) {
        OnOpen(now);
        continue;
      }
      auto step = opt_.flood > 0 ? std::chrono::microseconds(100) : std::chrono::microseconds(1000);
      Wait(now + step, nullptr);
      continue;
    }

    bool gone = false;
    Feed(now);
    Play(now);
    if (!WriteOut(now)) gone = true;
    if (floodOver_ && opt_.hangupAfterFlood) {
      // Straight from the flood's last bytes, so the host is still draining when the line drops.
      close(fd_);
      fd_ = -1;
      End("hung up at the end of the flood, as asked");
      break;
    }
    if (hangupArmed_ && Pending() == 0) {
      if (!hangupTimed_) {
        // Give the host a moment to read the last answers before the line drops.
        hangupTimed_ = true;
        hangupAt_ = now + std::chrono::milliseconds(100);
      } else if (now >= hangupAt_) {
        close(fd_);
        fd_ = -1;
        End("hung up after " + std::to_string(played_) + " blocks, as asked");
        break;
      }
    }
    if (!gone && readingStopped_ && Seconds(now - stopReadAt_).count() >= opt_.idleExit) {
      End("the host kept the port " + Secs(opt_.idleExit) + " after reading stopped");
      std::fprintf(stderr, "zel-sim: the host has not closed %s after reading stopped: ending\n",
                   Secs(opt_.idleExit).c_str());
      break;
    }
    if (!gone && Seconds(now - lastActivity_).count() >= opt_.idleExit) {
      End("nothing on the line for " + Secs(opt_.idleExit));
      std::fprintf(stderr, "zel-sim: nothing on the line for %s: ending\n", Secs(opt_.idleExit).c_str());
      break;
    }
    if (gone) {
      // Whatever the host wrote before closing is still to be read.
      ReadHost(now);
    } else {
      pollfd p{fd_, static_cast<short>((readingStopped_ ? 0 : POLLIN) | (Pending() > 0 ? POLLOUT : 0)), 0};
      Wait(NextWake(now), &p);
      short revents = p.revents;
      now = Clock::now();
      if (revents & POLLIN) gone = !ReadHost(now);
      if (revents & (POLLHUP | POLLERR)) {
        if (!readingStopped_) ReadHost(now);
        gone = true;
      }
    }
    if (!endReason_.empty()) break;  // the stop sequence
    if (gone) {
      if (hostBytes_ == 0 && !readingStopped_) {
        // An open and close without a word (a port probe) is not the session: wait for the host.
        open_ = false;
        flooding_ = false;
        out_.clear();
        outPos_ = 0;
        continue;
      }
      End("the host closed the port");
      break;
    }
  }
  if (endReason_ != "the host sent the stop sequence") {
    if (phase_ == Phase::kOpening && openIdx_ > 0)
      Violation("protocol violation: the host left inside the opening sequence");
    if (phase_ == Phase::kStop) Violation("protocol violation: the host left inside the stop sequence");
  }
  if (opt_.verbose)
    std::fprintf(stderr, "zel-sim: ended: %s; %ld blocks received, %ld played, %ld marks sent\n",
                 endReason_.c_str(), blocksReceived_, played_, marksSent_);
  return violations_ > 0 ? 2 : 0;
}

// Opens the pty master, raw from the first byte, and leaves the slave closed but marked as such.
int OpenPty(std::string& slave) {
  int fd = posix_openpt(O_RDWR | O_NOCTTY);
  if (fd < 0) return -1;
  if (grantpt(fd) != 0 || unlockpt(fd) != 0) return -1;
  char name[256];
  if (ptsname_r(fd, name, sizeof name) != 0) return -1;
  slave = name;
  termios t{};
  if (tcgetattr(fd, &t) != 0) return -1;
  cfmakeraw(&t);
  if (tcsetattr(fd, TCSANOW, &t) != 0) return -1;
  // A slave that was never opened does not report a hang-up on every system; one open and close
  // makes "no host yet" look the same as "host gone", which the loop tells from "host present".
  int s = open(name, O_RDWR | O_NOCTTY);
  if (s < 0) return -1;
  close(s);
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return -1;
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt = ParseOptions(argc, argv);

  FILE* transcript = nullptr;
  if (!opt.transcript.empty()) {
    transcript = std::fopen(opt.transcript.c_str(), "w");
    if (!transcript) {
      std::fprintf(stderr, "zel-sim: cannot write the transcript %s: %s\n", opt.transcript.c_str(), Errno().c_str());
      return 1;
    }
  }
  std::string slave;
  int master = OpenPty(slave);
  if (master < 0) {
    std::fprintf(stderr, "zel-sim: cannot open a pseudo-terminal: %s\n", Errno().c_str());
    return 1;
  }
  if (!opt.link.empty()) {
    struct stat st{};
    if (lstat(opt.link.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) unlink(opt.link.c_str());
    if (symlink(slave.c_str(), opt.link.c_str()) != 0) {
      std::fprintf(stderr, "zel-sim: cannot make the link %s: %s\n", opt.link.c_str(), Errno().c_str());
      return 1;
    }
  }

  struct sigaction sa{};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::printf("%s\n", slave.c_str());
  std::fflush(stdout);
  // Nothing more goes to standard output, so a reader waiting for its end need not wait for ours.
  int devnull = open("/dev/null", O_WRONLY);
  if (devnull >= 0) {
    dup2(devnull, STDOUT_FILENO);
    close(devnull);
  }

  int status = 0;
  {
    Device device(opt, master, transcript);
    status = device.Run();
  }
  if (transcript) std::fclose(transcript);
  if (!opt.link.empty()) {
    char target[256];
    ssize_t n = readlink(opt.link.c_str(), target, sizeof target - 1);
    if (n >= 0 && std::string_view(target, n) == slave) unlink(opt.link.c_str());
  }
  if (status < 0) {
    signal(-status, SIG_DFL);
    sigset_t all;
    sigemptyset(&all);
    sigaddset(&all, -status);
    sigprocmask(SIG_UNBLOCK, &all, nullptr);
    raise(-status);
    return 1;
  }
  return status;
}
