// What every serial port must do (serial.h), written once and run on each platform with that platform's
// device at the other end of the line. A platform's test file instantiates it with its peer:
//   INSTANTIATE_TYPED_TEST_SUITE_P(Contract, SerialContract, PtyPeer);
// A peer is a type with:
//   Name()             the port to open
//   SetUp()            made ready before the port opens; Attach(port) once it is open
//   Send(bytes)        the device sends these bytes
//   AwaitQueued(n)     true once n bytes from the device wait at the port, unread
//   Listen()           what the port writes from now on is kept for Received
//   StopReading()      as Listen, but the device reads nothing until Received: the line backs up
//   Received(quiet, want)  what the device has received since, until `quiet` passes with nothing more
//                          (or `want` bytes are in)
//   HangUp()           the device is gone
//   Task, Current(), AwaitWaiting(task, Wait::kForTheLine / kForTheLock)  whether a task is waiting in
//                      the port's call; kSeesWaits says whether it can be told, or only guessed by time
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "serial.h"

namespace serial_contract {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline constexpr int kBaud = 3000000;

inline bool IsClosedKind(const Error& e) { return e && e.Text().rfind(std::string(kPortClosed) + ": ", 0) == 0; }

inline std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// k % 251 for k = 0..n-1: no period that lines up with a buffer's size.
inline std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t k = 0; k < n; ++k) s[k] = static_cast<char>(k % 251);
  return s;
}

// Every byte value, NUL, XON/XOFF, CR, LF, Ctrl+Z and DEL among them, a few times over.
inline std::string AllByteValues() {
  std::string s;
  for (int round = 0; round < 4; ++round)
    for (int b = 0; b < 256; ++b) s += static_cast<char>(b);
  return s;
}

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

struct TimedRead {
  Error err;
  std::string got;
  Clock::duration took{};
};

inline TimedRead ReadOnce(SerialPort& port, size_t size = 64) {
  TimedRead r;
  std::vector<uint8_t> buf(size);
  size_t n = 0;
  const auto start = Clock::now();
  r.err = port.Read(buf, n);
  r.took = Clock::now() - start;
  r.got.assign(reinterpret_cast<const char*>(buf.data()), n);
  return r;
}

// Reads under time-out t until `want` bytes are in, a read finds nothing, or an error.
inline std::string ReadUpTo(SerialPort& port, size_t want, std::chrono::milliseconds t) {
  EXPECT_FALSE(port.SetReadTimeout(t));
  std::string out;
  while (out.size() < want) {
    TimedRead r = ReadOnce(port, 65536);
    EXPECT_FALSE(r.err) << r.err.Text();
    if (r.err || r.got.empty()) break;
    out += r.got;
  }
  return out;
}

template <class Peer>
class SerialContract : public ::testing::Test {
 protected:
  using Wait = typename Peer::Wait;

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(peer.SetUp());
    Error err;
    port = SerialPort::Open(peer.Name(), kBaud, err);
    ASSERT_FALSE(err) << err.Text();
    ASSERT_NE(port, nullptr);
    ASSERT_NO_FATAL_FAILURE(peer.Attach(*port));
  }

  // Runs `call` on a task of its own and returns once it waits in the port (`wait`), as far as the peer
  // can tell; the call must not have ended by then.
  template <class F>
  auto Started(F call, Wait wait) {
    auto task = std::make_shared<std::atomic<typename Peer::Task>>();
    auto f = std::async(std::launch::async, [task, call] {
      *task = Peer::Current();
      return call();
    });
    EXPECT_TRUE(Peer::AwaitWaiting(*task, wait)) << "the call did not wait";
    EXPECT_EQ(f.wait_for(0ms), std::future_status::timeout) << "the call did not wait";
    return f;
  }

  // Cuts a waiting call short with `act`: once where the peer sees the call wait, else until it ends
  // (a cut reaches only a call already in progress, and there a call may not have begun yet).
  template <class T, class Act>
  T CutShort(std::future<T>& f, Act act) {
    EXPECT_FALSE(act());
    if (!Peer::kSeesWaits) {
      for (auto end = Clock::now() + 3s; f.wait_for(20ms) != std::future_status::ready && Clock::now() < end;) {
        EXPECT_FALSE(act());
      }
    }
    return Await(f, 2000ms, *port);
  }

  std::future<Error> BlockedWrite(const std::string& big) {
    peer.StopReading();
    return Started([this, &big] { return port->Write(Bytes(big)); }, Wait::kForTheLine);
  }

  Peer peer;
  std::unique_ptr<SerialPort> port;
};

TYPED_TEST_SUITE_P(SerialContract);

// ---- Reading under a time-out ----

TYPED_TEST_P(SerialContract, ZeroTimeOutReturnsAtOnceWithNothing) {
  ASSERT_FALSE(this->port->SetReadTimeout(0ms));
  const auto start = Clock::now();
  for (int i = 0; i < 100; ++i) {
    TimedRead r = ReadOnce(*this->port);
    ASSERT_FALSE(r.err) << r.err.Text();
    ASSERT_EQ(r.got.size(), 0u);
  }
  EXPECT_LT(Clock::now() - start, 500ms) << "100 reads at time-out 0";
}

TYPED_TEST_P(SerialContract, SilenceEndsATimedReadWithNothingOnceItsTimeOutPassed) {
  ASSERT_FALSE(this->port->SetReadTimeout(300ms));
  TimedRead r = ReadOnce(*this->port);
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.got.size(), 0u);
  EXPECT_GE(r.took, 290ms);
  EXPECT_LT(r.took, 2s);
}

TYPED_TEST_P(SerialContract, AWaitingReadReturnsAsSoonAsTheFirstBytesCome) {
  ASSERT_FALSE(this->port->SetReadTimeout(5000ms));
  auto reading = this->Started([this] { return ReadOnce(*this->port); }, TestFixture::Wait::kForTheLine);
  this->peer.Send("@");
  TimedRead r = Await(reading, 3000ms, *this->port);
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.got, "@");
  EXPECT_LT(r.took, 2500ms) << "the read waited for more than the first bytes";
}

TYPED_TEST_P(SerialContract, QueuedBytesComeAtOnceAsManyAsFit) {
  for (auto t : {0ms, 5000ms}) {  // the time-out plays no part when bytes are waiting
    SCOPED_TRACE(t.count());
    this->peer.Send(Pattern(3000));
    ASSERT_TRUE(this->peer.AwaitQueued(3000));
    ASSERT_FALSE(this->port->SetReadTimeout(t));
    const auto start = Clock::now();
    TimedRead first = ReadOnce(*this->port, 1000);
    EXPECT_EQ(first.got.size(), 1000u) << "a buffer smaller than the queue is filled";
    TimedRead second = ReadOnce(*this->port, 3096);
    EXPECT_EQ(second.got.size(), 2000u) << "a larger one takes what is queued and no more";
    EXPECT_LT(Clock::now() - start, 1000ms) << "queued bytes must not wait for the time-out";
    EXPECT_TRUE(first.got + second.got == Pattern(3000));
  }
}

// ---- Raw bytes ----

TYPED_TEST_P(SerialContract, EveryByteValuePassesBothWaysUnchanged) {
  const std::string all = AllByteValues();
  this->peer.Send(all);
  EXPECT_TRUE(ReadUpTo(*this->port, all.size(), 2000ms) == all) << "nothing replaced, dropped or added";
  this->peer.Listen();
  ASSERT_FALSE(this->port->Write(Bytes(all)));
  EXPECT_TRUE(this->peer.Received(300ms, all.size()) == all) << "nothing translated on the way out";
  EXPECT_EQ(ReadUpTo(*this->port, 1, 100ms), "") << "nothing echoed back";
}

// ---- Discards and the close ----

TYPED_TEST_P(SerialContract, DiscardInputCutsAWaitingReadShort) {
  ASSERT_FALSE(this->port->SetReadTimeout(10s));
  auto reading = this->Started([this] { return ReadOnce(*this->port); }, TestFixture::Wait::kForTheLine);
  TimedRead r = this->CutShort(reading, [this] { return this->port->DiscardInput(); });
  EXPECT_TRUE(IsClosedKind(r.err)) << r.err.Text();
  EXPECT_EQ(r.got.size(), 0u);
  // Only the read in progress is cut short: the next one gets what comes later.
  this->peer.Send("fresh");
  EXPECT_EQ(ReadUpTo(*this->port, 5, 3000ms), "fresh");
}

TYPED_TEST_P(SerialContract, CloseCutsAWaitingReadShort) {
  ASSERT_FALSE(this->port->SetReadTimeout(10s));
  auto reading = this->Started([this] { return ReadOnce(*this->port); }, TestFixture::Wait::kForTheLine);
  TimedRead r = this->CutShort(reading, [this] { return this->port->Close(); });
  EXPECT_TRUE(IsClosedKind(r.err)) << r.err.Text();
  EXPECT_EQ(r.got.size(), 0u);
}

// The setup discards both ways before it drains: the discards throw away what is queued, and neither
// they nor an earlier cut-short read may abort a read that starts afterwards.
TYPED_TEST_P(SerialContract, DiscardsThrowAwayWhatIsQueuedAndSpareLaterReads) {
  this->peer.Send("stale");
  ASSERT_TRUE(this->peer.AwaitQueued(5));
  ASSERT_FALSE(this->port->DiscardOutput());
  ASSERT_FALSE(this->port->DiscardInput());
  ASSERT_FALSE(this->port->DiscardInput());

  ASSERT_FALSE(this->port->SetReadTimeout(300ms));
  TimedRead r = ReadOnce(*this->port);  // the stale bytes are gone, and the wait runs its full time
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.got, "");
  EXPECT_GE(r.took, 290ms);

  ASSERT_FALSE(this->port->SetReadTimeout(5000ms));
  auto reading = this->Started([this] { return ReadOnce(*this->port); }, TestFixture::Wait::kForTheLine);
  this->peer.Send("fresh");
  r = Await(reading, 3000ms, *this->port);
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.got + ReadUpTo(*this->port, 5 - r.got.size(), 1000ms), "fresh");
}

// The device does not read, so a large write fills the line and waits for room. As in the clean-up:
// the block is cut off, then the stop sequence goes out whole.
TYPED_TEST_P(SerialContract, DiscardOutputCutsABlockedWriteShortAndTheNextWriteGoesOut) {
  const std::string big(4 << 20, 'A');
  auto writing = this->BlockedWrite(big);
  EXPECT_TRUE(IsClosedKind(this->CutShort(writing, [this] { return this->port->DiscardOutput(); })));
  auto stop = std::async(std::launch::async, [this] { return this->port->Write(Bytes(")!")); });
  const std::string line = this->peer.Received();
  EXPECT_FALSE(Await(stop, 2000ms, *this->port));
  ASSERT_GE(line.size(), 2u);
  EXPECT_EQ(line.substr(line.size() - 2), ")!");
  EXPECT_LT(line.size(), big.size()) << "the cut-off block went out whole";
}

// The stop sequence is the last thing on the line: the blocked block is cut off, and a writer that
// comes later, even one that had started waiting for the line before, puts nothing after it.
TYPED_TEST_P(SerialContract, FinishOutputCutsABlockedWriteShortAndEndsTheLine) {
  const std::string big(4 << 20, 'A');
  auto blocked = this->BlockedWrite(big);
  const std::string queued(2000, 'B');
  auto waiting =
      this->Started([this, &queued] { return this->port->Write(Bytes(queued)); }, TestFixture::Wait::kForTheLock);
  auto finishing = std::async(std::launch::async, [this] { return this->port->FinishOutput(Bytes(")!")); });
  Error finished = Await(finishing, 3000ms, *this->port);
  EXPECT_FALSE(finished) << finished.Text();
  EXPECT_TRUE(IsClosedKind(Await(blocked, 2000ms, *this->port)));
  EXPECT_TRUE(IsClosedKind(Await(waiting, 2000ms, *this->port)));
  EXPECT_TRUE(IsClosedKind(this->port->Write(Bytes("late"))));
  EXPECT_TRUE(IsClosedKind(this->port->FinishOutput(Bytes(")!")))) << "the last bytes may go out once only";
  const std::string line = this->peer.Received();

  ASSERT_GE(line.size(), 2u);
  EXPECT_EQ(line.substr(line.size() - 2), ")!");
  EXPECT_EQ(line.find('B'), std::string::npos);
  EXPECT_LT(line.size(), big.size());
  EXPECT_FALSE(this->port->DiscardInput()) << "the input side stays usable";
}

// The first blocks and the start byte in the clean-up after a first stop: their writes have returned,
// but the device has not read them yet. They all reach it, and the stop sequence after them.
TYPED_TEST_P(SerialContract, FinishOutputKeepsTheBytesOfWritesThatReturned) {
  const std::string blocks(8000, 'A');
  this->peer.StopReading();
  ASSERT_FALSE(this->port->Write(Bytes(blocks)));
  ASSERT_FALSE(this->port->Write(Bytes("(")));
  ASSERT_FALSE(this->port->FinishOutput(Bytes(")!")));
  const std::string line = this->peer.Received(300ms, blocks.size() + 3);
  EXPECT_EQ(line.size(), blocks.size() + 3);
  EXPECT_TRUE(line == blocks + "()!") << "the bytes are not the writes' and the stop sequence";
}

TYPED_TEST_P(SerialContract, CloseCutsABlockedWriteShort) {
  const std::string big(4 << 20, 'A');
  auto writing = this->BlockedWrite(big);
  EXPECT_TRUE(IsClosedKind(this->CutShort(writing, [this] { return this->port->Close(); })));
}

TYPED_TEST_P(SerialContract, SecondCloseIsHarmlessLaterCallsFailAndThePortIsFree) {
  this->peer.Send("late");
  ASSERT_TRUE(this->peer.AwaitQueued(4));
  ASSERT_FALSE(this->port->SetBufferSizes(64000, 64000)) << "a driver's own sizes are accepted";
  EXPECT_FALSE(this->port->Close());
  EXPECT_FALSE(this->port->Close());

  for (auto t : {0ms, 100ms}) {  // with bytes waiting
    (void)this->port->SetReadTimeout(t);
    TimedRead r = ReadOnce(*this->port);
    EXPECT_TRUE(IsClosedKind(r.err)) << t.count() << ": " << r.err.Text();
    EXPECT_EQ(r.got.size(), 0u);
  }
  EXPECT_TRUE(IsClosedKind(this->port->Write(Bytes("x"))));
  EXPECT_TRUE(IsClosedKind(this->port->DiscardInput()));
  EXPECT_TRUE(IsClosedKind(this->port->DiscardOutput()));
  EXPECT_TRUE(IsClosedKind(this->port->SetReadTimeout(1ms)));
  EXPECT_TRUE(IsClosedKind(this->port->SetBufferSizes(1, 1)));
  EXPECT_TRUE(IsClosedKind(this->port->FinishOutput(Bytes(")!"))));

  Error err;
  auto again = SerialPort::Open(this->peer.Name(), kBaud, err);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_NE(again, nullptr);
}

// ---- A device that is gone ----

TYPED_TEST_P(SerialContract, ADeviceThatHangsUpIsAnErrorNotSilence) {
  this->peer.HangUp();
  ASSERT_FALSE(this->port->SetReadTimeout(300ms));
  TimedRead r;
  // The hang-up reaches the port within a few reads; until then a read may find nothing.
  for (int i = 0; i < 10 && !r.err; ++i) {
    r = ReadOnce(*this->port);
    ASSERT_EQ(r.got.size(), 0u);
  }
  EXPECT_TRUE(r.err) << "a gone device read as silence";
  EXPECT_FALSE(IsClosedKind(r.err)) << r.err.Text();
  for (auto t : {0ms, 5000ms}) {  // and every later read says so at once
    (void)this->port->SetReadTimeout(t);
    TimedRead again = ReadOnce(*this->port);
    EXPECT_EQ(again.err.Text(), r.err.Text()) << t.count();
    EXPECT_LT(again.took, 2s) << t.count();
  }
  Error written = this->port->Write(Bytes("x"));
  EXPECT_TRUE(written && !IsClosedKind(written)) << "a write to a gone device: " << written.Text();
  EXPECT_FALSE(this->port->Close());
}

// ---- Two tasks at once ----

// The device answers only once the whole write has reached it, so the read waits all through it.
TYPED_TEST_P(SerialContract, AReadAndAWriteAreInProgressAtTheSameTime) {
  ASSERT_FALSE(this->port->SetReadTimeout(10s));
  auto reading = this->Started([this] { return ReadOnce(*this->port); }, TestFixture::Wait::kForTheLine);
  const std::string data = Pattern(20000);
  this->peer.Listen();
  auto writing = std::async(std::launch::async, [&] { return this->port->Write(Bytes(data)); });
  const std::string seen = this->peer.Received(300ms, data.size());
  EXPECT_FALSE(Await(writing, 5000ms, *this->port));
  EXPECT_EQ(reading.wait_for(0ms), std::future_status::timeout) << "the read ended with nothing to read";
  EXPECT_TRUE(seen == data) << seen.size() << " of " << data.size() << " bytes";
  this->peer.Send("!");
  TimedRead r = Await(reading, 3000ms, *this->port);
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.got, "!");
}

TYPED_TEST_P(SerialContract, WholeWritesNeverInterleave) {
  const std::string a(200 << 10, 'a'), b(200 << 10, 'b');
  this->peer.Listen();
  auto first = std::async(std::launch::async, [&] { return this->port->Write(Bytes(a)); });
  auto second = std::async(std::launch::async, [&] { return this->port->Write(Bytes(b)); });
  const std::string seen = this->peer.Received(1000ms, a.size() + b.size());
  EXPECT_FALSE(Await(first, 3000ms, *this->port));
  EXPECT_FALSE(Await(second, 3000ms, *this->port));
  ASSERT_EQ(seen.size(), a.size() + b.size());
  EXPECT_TRUE(seen == a + b || seen == b + a) << "the two writes mixed on the line";
}

REGISTER_TYPED_TEST_SUITE_P(SerialContract, ZeroTimeOutReturnsAtOnceWithNothing,
                            SilenceEndsATimedReadWithNothingOnceItsTimeOutPassed,
                            AWaitingReadReturnsAsSoonAsTheFirstBytesCome, QueuedBytesComeAtOnceAsManyAsFit,
                            EveryByteValuePassesBothWaysUnchanged, DiscardInputCutsAWaitingReadShort,
                            CloseCutsAWaitingReadShort, DiscardsThrowAwayWhatIsQueuedAndSpareLaterReads,
                            DiscardOutputCutsABlockedWriteShortAndTheNextWriteGoesOut,
                            FinishOutputCutsABlockedWriteShortAndEndsTheLine, FinishOutputKeepsTheBytesOfWritesThatReturned,
                            CloseCutsABlockedWriteShort,
                            SecondCloseIsHarmlessLaterCallsFailAndThePortIsFree, ADeviceThatHangsUpIsAnErrorNotSilence,
                            AReadAndAWriteAreInProgressAtTheSameTime, WholeWritesNeverInterleave);

}  // namespace serial_contract
