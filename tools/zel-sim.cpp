// zel-sim: a virtual measuring device behind a pseudo-terminal.
//
// It speaks the device's side of the serial protocol so that zel-io can be dry-run and tested without
// the hardware: it takes sample blocks, plays them one at a time once the start byte has come, answers
// every sample with a measurement record and every block with a block mark, and sends the end byte when
// it has nothing more to play. The faults of a real line and device can be switched on one at a time,
// and it watches the host's side of the exchange: a host that breaks the flow control or sends a byte
// the protocol does not allow makes it end with status 2.
//
// The command line is in sim_options, the check of the host's bytes in sim_checker, and what the
// device answers for a block in sim_answer; this file runs the session.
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
#include <cinttypes>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "sim_adapter.h"
#include "sim_answer.h"
#include "sim_checker.h"
#include "sim_noise.h"
#include "sim_options.h"
#include "sim_protocol.h"

namespace {

using namespace sim;

constexpr size_t kOutHigh = 16384;    // instant play waits while this much answer is still unsent
constexpr size_t kFloodAhead = 4096;  // the flood never queues more than this

volatile sig_atomic_t gSignal = 0;

void OnSignal(int sig) { gSignal = sig; }

std::string Errno() { return std::strerror(errno); }

std::string Secs(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g s", s);
  return buf;
}

// How a session ended, for --verbose.
enum class EndReason {
  kNone,
  kNoHostOpened,       // nobody opened the slave within --idle-exit
  kHungUpAfterFlood,   // --hangup-after-flood
  kHungUpAfterBlocks,  // --hangup-after
  kKeptPortAfterStopReading,
  kIdle,               // nothing either way within --idle-exit
  kStopSequence,
  kHostClosed,
};

std::string EndReasonText(EndReason r, const Options& opt, int64_t played) {
  switch (r) {
    case EndReason::kNone:
      break;
    case EndReason::kNoHostOpened:
      return "no host opened the line for " + Secs(opt.idleExit);
    case EndReason::kHungUpAfterFlood:
      return "hung up at the end of the flood, as asked";
    case EndReason::kHungUpAfterBlocks:
      return "hung up after " + std::to_string(played) + " blocks, as asked";
    case EndReason::kKeptPortAfterStopReading:
      return "the host kept the port " + Secs(opt.idleExit) + " after reading stopped";
    case EndReason::kIdle:
      return "nothing on the line for " + Secs(opt.idleExit);
    case EndReason::kStopSequence:
      return "the host sent the stop sequence";
    case EndReason::kHostClosed:
      return "the host closed the port";
  }
  return "";
}

class Device {
 public:
  Device(const Options& opt, int master, FILE* transcript)
      : opt_(opt), fd_(master), tf_(transcript), t0_(Clock::now()), lastActivity_(t0_) {
    adapter_.latency = std::chrono::milliseconds(opt_.usbLatencyMs);
    SeedNoise(noise_, opt_.flipRate, opt_.lossRate, opt_.seed);
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGHUP);
    // Stop signals are taken only inside the waits, so none is lost between a check and a wait.
    sigprocmask(SIG_BLOCK, &stops, &waitMask_);
    sigdelset(&waitMask_, SIGTERM);
    sigdelset(&waitMask_, SIGHUP);
  }

  // Runs the session; returns the exit status, or -signal when a stop signal ended it.
  int Run();
  // The faults of --flip and --lose-packets that were made, on standard error.
  void TellNoise() const;

 private:
  void Transcribe(char dir, const char* data, size_t n);
  void OnOpen(Clock::time_point now);
  bool ReadHost(Clock::time_point now);  // false once the host has gone
  bool WriteOut(Clock::time_point now);  // false once the host has gone
  void LosePackets(Clock::time_point now);
  void Play(Clock::time_point now);
  void BeginBlock(Clock::time_point now);
  void FinishBlock(Clock::time_point now);
  void Feed(Clock::time_point now);
  size_t Pending() const { return out_.size() - outPos_; }
  // Block marks go out here, so that each one's time is known to the mark-to-block figure. `meant`
  // counts the marks the device sent, the ones a fault took off the line (--no-mark, a flipped
  // mark) included: the host may count its blocks from the data and ask for theirs all the same.
  void SendMarks(const std::string& marks, size_t meant, Clock::time_point now);
  // The marks that never reached the line count as sent once the bytes after them have gone.
  void CountUnseenMarks();
  void TellAdapter() const;
  const BlockFaults* BlockFaultsOf(int64_t block) const {
    auto it = opt_.faults.find(block);
    return it == opt_.faults.end() ? nullptr : &it->second;
  }
  Clock::time_point NextWake(Clock::time_point now) const;
  // Waits until `until` or an event on `p` (none when null); stop signals end the wait too.
  void Wait(Clock::time_point until, pollfd* p);
  void End(EndReason reason) {
    if (endReason_ == EndReason::kNone) endReason_ = reason;
  }

  const Options& opt_;
  int fd_;
  FILE* tf_;
  Clock::time_point t0_;
  Clock::time_point lastActivity_;
  sigset_t waitMask_;

  bool open_ = false;  // the host has the slave open
  EndReason endReason_ = EndReason::kNone;

  // The host's side, as read.
  HostChecker host_;
  bool started_ = false;  // the device has taken the start byte
  bool readingStopped_ = false;
  Clock::time_point stopReadAt_;

  // The device's side.
  int64_t marksSent_ = 0;  // for the flow check: marks on the line, and marks a fault took off it
  struct UnseenMarks {
    uint64_t at;  // position in everything sent, from which they count
    int64_t count;
  };
  std::deque<UnseenMarks> unseenMarks_;
  uint64_t outBase_ = 0;  // position of out_[0] in everything sent
  bool playing_ = false;
  std::string answer_;
  size_t emitted_ = 0;
  Clock::time_point blockStart_;
  Clock::time_point lastEnd_;  // when the last block finished playing (or the start byte came)
  int64_t played_ = 0;
  bool halted_ = false;    // early end: plays no more
  bool endSent_ = true;    // the end byte has gone out since the last block was played
  std::string out_;
  size_t outPos_ = 0;
  // Unsent bytes at outPos_ that are in the transcript already: a chunk is written down before it goes
  // to the line, so that a host that has read a byte finds it there; a write that the line takes only
  // in part leaves the rest of its chunk here.
  size_t recordedAhead_ = 0;
  bool flooding_ = false;
  bool floodOver_ = false;
  Clock::time_point floodStart_;
  double floodQueued_ = 0;
  bool hangupArmed_ = false;
  bool hangupTimed_ = false;
  Clock::time_point hangupAt_;
  Clock::time_point nextBareMark_;
  UsbAdapter adapter_;
  LineNoise noise_;
  std::vector<Clock::time_point> markTimes_;  // when each block mark was sent, in order
  std::vector<Clock::duration> markToBlock_;  // from mark k to the first byte of block k + 6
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

void Device::OnOpen(Clock::time_point now) {
  open_ = true;
  lastActivity_ = now;
  if (opt_.stopReading == 0 && !readingStopped_) {
    readingStopped_ = true;
    stopReadAt_ = now;
    nextBareMark_ = now;
  }
  if (opt_.flood > 0 && host_.hostBytes == 0) {
    flooding_ = true;
    floodStart_ = now;
    floodQueued_ = 0;
  }
}

bool Device::ReadHost(Clock::time_point now) {
  char buf[65536];
  for (int pass = 0; pass < 16 && !readingStopped_ && host_.phase != HostPhase::kStopped; ++pass) {
    size_t want = sizeof buf;
    if (opt_.stopReading >= 0)
      want = static_cast<size_t>(std::min<int64_t>(sizeof buf, opt_.stopReading - host_.hostBytes));
    ssize_t n = read(fd_, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    if (n <= 0) return false;  // EIO: the host has closed the slave
    Transcribe('>', buf, n);
    lastActivity_ = now;
    int64_t begun = host_.blocksBegun;
    CheckHostBytes(host_, buf, n, marksSent_, now);
    for (int64_t b = std::max(begun, kAhead); b < host_.blocksBegun; ++b)
      if (static_cast<size_t>(b - kAhead) < markTimes_.size()) markToBlock_.push_back(now - markTimes_[b - kAhead]);
    if (host_.started && !started_) {
      started_ = true;
      lastEnd_ = now;
      endSent_ = false;
      if (opt_.hangupAfter == 0) hangupArmed_ = true;
    }
    if (host_.phase == HostPhase::kStopped) End(EndReason::kStopSequence);
    if (opt_.stopReading >= 0 && host_.hostBytes >= opt_.stopReading) {
      readingStopped_ = true;
      stopReadAt_ = now;
      nextBareMark_ = now;
    }
  }
  return true;
}

bool Device::WriteOut(Clock::time_point now) {
  while (size_t ready = AdapterReady(adapter_, Pending(), now)) {
    if (adapter_.formed > 0) {
      LosePackets(now);
      continue;
    }
    if (ready > recordedAhead_) {
      Transcribe('<', out_.data() + outPos_ + recordedAhead_, ready - recordedAhead_);
      recordedAhead_ = ready;
    }
    ssize_t n = write(fd_, out_.data() + outPos_, ready);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    if (n < 0) return false;
    recordedAhead_ -= static_cast<size_t>(n);
    marksSent_ += std::count(out_.begin() + outPos_, out_.begin() + outPos_ + n, kMark);
    outPos_ += n;
    CountUnseenMarks();
    AdapterTook(adapter_, n, Pending(), now);
    lastActivity_ = now;
  }
  if (outPos_ > 0 && (outPos_ == out_.size() || outPos_ > 65536)) {
    out_.erase(0, outPos_);
    outBase_ += outPos_;
    outPos_ = 0;
  }
  return true;
}

void Device::SendMarks(const std::string& marks, size_t meant, Clock::time_point now) {
  out_ += marks;
  markTimes_.insert(markTimes_.end(), meant, now);
  const auto seen = static_cast<size_t>(std::count(marks.begin(), marks.end(), kMark));
  if (meant > seen) unseenMarks_.push_back({outBase_ + out_.size(), static_cast<int64_t>(meant - seen)});
}

void Device::CountUnseenMarks() {
  while (!unseenMarks_.empty() && unseenMarks_.front().at <= outBase_ + outPos_) {
    marksSent_ += unseenMarks_.front().count;
    unseenMarks_.pop_front();
  }
}

// The packets the adapter has just let go, each lost with the loss rate: its bytes never reach the
// host. A packet that holds the end byte always goes, so that the host's run can end.
void Device::LosePackets(Clock::time_point now) {
  size_t at = outPos_, left = adapter_.formed;
  const size_t packet = adapter_.formedPacket;
  adapter_.formed = 0;
  while (left > 0) {
    const size_t len = std::min(packet, left);
    left -= len;
    if (!LosePacket(noise_) || out_.find(kEnd, at) < at + len) {
      at += len;
      continue;
    }
    // Its marks were sent, and count for the flow check as if they had arrived.
    marksSent_ += std::count(out_.begin() + at, out_.begin() + at + len, kMark);
    for (UnseenMarks& u : unseenMarks_)
      if (u.at > outBase_ + at) u.at -= std::min<uint64_t>(len, u.at - outBase_ - at);
    out_.erase(at, len);
    adapter_.packetLeft -= len;
    ++noise_.counts.packetsLost;
    noise_.counts.bytesLost += static_cast<int64_t>(len);
  }
  // All of them lost: the bytes behind them start the next packet now.
  if (adapter_.packetLeft == 0) AdapterTook(adapter_, 0, Pending(), now);
}

void Device::BeginBlock(Clock::time_point now) {
  HostBlock blk = std::move(host_.blocks.front());
  host_.blocks.pop_front();
  answer_ = BuildAnswer(blk.data, opt_.mirror, BlockFaultsOf(played_));
  FlipBits(noise_, answer_);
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
  const BlockFaults* f = BlockFaultsOf(played_);
  std::string marks = BlockMarks(f);
  const size_t meant = marks.size() + (f && f->noMark ? 1 : 0);
  FlipBits(noise_, marks);
  SendMarks(marks, meant, now);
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
      if (host_.blocks.empty()) break;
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
      SendMarks(std::string(1, kMark), 1, now);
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
  double due;
  if (opt_.floodGapMs > 0) {
    // One packet at the open, then one every gap: the line is quiet in between.
    due = static_cast<double>(kPacketBytes) * (1 + std::floor(elapsed * 1000 / opt_.floodGapMs));
  } else {
    // At line speed, with a small head start so the line never runs dry between two wake-ups.
    due = 64 + elapsed * kLineBytesPerSecond;
  }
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
  if (flooding_ && opt_.floodGapMs > 0) {
    // The next packet, or the flood's end when that comes first.
    const double packets = std::floor(Seconds(now - floodStart_).count() * 1000 / opt_.floodGapMs) + 1;
    wake = std::min(wake, at(floodStart_, std::min(packets * opt_.floodGapMs / 1000.0, opt_.flood)));
  } else if (flooding_) {
    wake = std::min(wake, now + microseconds(100));
  }
  // Bytes the adapter holds go at its timer; bytes it lets go wait for room on the line (POLLOUT).
  if (Pending() > 0) {
    Clock::time_point due = AdapterDue(adapter_, Pending(), now);
    if (due > now) wake = std::min(wake, due);
  }
  if (hangupArmed_ && hangupTimed_) wake = std::min(wake, hangupAt_);
  if (started_ && !opt_.silent && !halted_ && !hangupArmed_) {
    if (playing_ && opt_.rate > 0) wake = std::min(wake, now + milliseconds(1));
    // A block waits only for the unsent answers to shrink; once they have, play it at once.
    if (!playing_ && !host_.blocks.empty() && (opt_.rate > 0 || Pending() < kOutHigh)) wake = now;
    if (!playing_ && host_.blocks.empty()) {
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
        End(EndReason::kNoHostOpened);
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
      End(EndReason::kHungUpAfterFlood);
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
        End(EndReason::kHungUpAfterBlocks);
        break;
      }
    }
    if (!gone && readingStopped_ && Seconds(now - stopReadAt_).count() >= opt_.idleExit) {
      End(EndReason::kKeptPortAfterStopReading);
      std::fprintf(stderr, "zel-sim: the host has not closed %s after reading stopped: ending\n",
                   Secs(opt_.idleExit).c_str());
      break;
    }
    if (!gone && Seconds(now - lastActivity_).count() >= opt_.idleExit) {
      End(EndReason::kIdle);
      std::fprintf(stderr, "zel-sim: nothing on the line for %s: ending\n", Secs(opt_.idleExit).c_str());
      break;
    }
    if (gone) {
      // Whatever the host wrote before closing is still to be read.
      ReadHost(now);
    } else {
      bool sendable = Pending() > 0 && AdapterDue(adapter_, Pending(), now) <= now;
      pollfd p{fd_, static_cast<short>((readingStopped_ ? 0 : POLLIN) | (sendable ? POLLOUT : 0)), 0};
      Wait(NextWake(now), &p);
      short revents = p.revents;
      now = Clock::now();
      if (revents & POLLIN) gone = !ReadHost(now);
      if (revents & (POLLHUP | POLLERR)) {
        if (!readingStopped_) ReadHost(now);
        gone = true;
      }
    }
    if (endReason_ != EndReason::kNone) break;  // the stop sequence
    if (gone) {
      if (host_.hostBytes == 0 && !readingStopped_) {
        // An open and close without a word (a port probe) is not the session: wait for the host.
        open_ = false;
        flooding_ = false;
        out_.clear();
        outPos_ = 0;
        recordedAhead_ = 0;
        outBase_ = 0;
        unseenMarks_.clear();
        AdapterReset(adapter_);
        continue;
      }
      End(EndReason::kHostClosed);
      break;
    }
  }
  CheckHostLeft(host_, endReason_ == EndReason::kStopSequence);
  if (opt_.verbose)
    std::fprintf(stderr, "zel-sim: ended: %s; %" PRId64 " blocks received, %" PRId64 " played, %" PRId64
                 " marks sent\n",
                 EndReasonText(endReason_, opt_, played_).c_str(), host_.blocksReceived, played_, marksSent_);
  if (opt_.verbose && opt_.usbLatencyMs > 0) TellAdapter();
  return host_.violations > 0 ? 2 : 0;
}

void Device::TellNoise() const {
  const NoiseCounts& c = noise_.counts;
  if (opt_.flipRate > 0)
    std::fprintf(stderr,
                 "zel-sim: bit flips: %" PRId64 " (into a letter %" PRId64 ", into \"@\" %" PRId64
                 ", into \")\" %" PRId64 ", into another byte %" PRId64 "; in a block mark %" PRId64 ")\n",
                 c.flips, c.intoLetter, c.intoMark, c.intoEnd, c.intoOther, c.marksHit);
  if (opt_.lossRate > 0)
    std::fprintf(stderr, "zel-sim: packets lost: %" PRId64 " of %" PRId64 " (%" PRId64 " bytes)\n", c.packetsLost,
                 adapter_.packets, c.bytesLost);
}

void Device::TellAdapter() const {
  std::vector<Clock::duration> lat = markToBlock_;
  std::sort(lat.begin(), lat.end());
  auto us = [&](double p) -> long long {
    if (lat.empty()) return -1;
    size_t i = std::min(lat.size() - 1, static_cast<size_t>(p * static_cast<double>(lat.size() - 1) + 0.5));
    return std::chrono::duration_cast<std::chrono::microseconds>(lat[i]).count();
  };
  std::fprintf(stderr,
               "zel-sim: adapter: %" PRId64 " packets, %" PRId64 " of them sent by the latency timer; block mark to the block "
               "it asks for: p50 %lld us, p99 %lld us over %zu marks\n",
               adapter_.packets, adapter_.timerPackets, us(0.5), us(0.99), lat.size());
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
  // A device does not hear the keyboard: in the terminal it shares with the host, Ctrl+C is meant for
  // the host, whose stop sequence and close then end the session as they should.
  signal(SIGINT, SIG_IGN);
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
    device.TellNoise();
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
