// How both serial ports put writes on the line; each port supplies only the loop that moves one
// write's bytes through its system.
//
// - Whole writes are serialised: a writer holds the line for its whole write, so two writers (the
//   main task and the feeder, or either and the clean-up) never interleave their bytes on the wire.
// - An output discard cuts short the write in progress and every write already waiting for the line,
//   since each counted the discards before it waited; a write that begins after the discard goes out.
// - Finishing the output writes the last bytes (the stop sequence) under a time limit and refuses
//   every write after it, however late its writer comes: the last bytes are the last thing on the
//   wire. A write that has returned has put its bytes in the driver's queue, not on the line: they go
//   out before the last bytes. Only a write still under way (stuck on a device that stopped reading,
//   or still going) is cut short, by an output discard, which throws away what the driver holds too.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>

#include "error.h"

struct SerialOutput {
  std::mutex line;  // held for a whole write
  // Moved by each output discard before it throws the queue away and wakes the writer, so a writer
  // that wakes finds its turn cut short.
  std::atomic<uint64_t> discards{0};
  std::atomic<bool> finished{false};
};

// One write's turn on the line, as a port's loop sees it.
class WriteTurn {
 public:
  WriteTurn(const SerialOutput& out, uint64_t discards, int limitMs)
      : out_(out), discards_(discards), limitMs_(limitMs) {}
  // True once an output discard has come since the write began: the loop stops, and the write fails
  // with the closed kind.
  bool CutShort() const { return out_.discards.load() != discards_; }
  // How long the loop may wait for a line that takes nothing before it gives up; -1: no limit.
  int LimitMs() const { return limitMs_; }

 private:
  const SerialOutput& out_;
  uint64_t discards_;
  int limitMs_;
};

// A whole write of data: `loop(data, turn)` runs with the line held. `closed` makes the port's error
// of the closed kind, for a write that comes after the output was finished.
template <class Loop>
Error WholeWrite(SerialOutput& out, std::span<const uint8_t> data, Error (*closed)(), Loop&& loop) {
  // Counted before waiting for the line: a discard meanwhile throws this data away too.
  const WriteTurn turn(out, out.discards.load(), -1);
  std::lock_guard hold(out.line);
  if (out.finished.load()) return closed();
  return loop(data, turn);
}

// Ends the output for good with `last`, written by `loop(last, turn)`, which gives up after `limitMs`
// on a line that takes nothing. When a write holds the line, `discard()` throws away the unsent
// output and cuts that write short, so that its writer lets go of the line; when none does, what
// earlier writes left in the driver's queue goes out first. Only the first call writes.
template <class Discard, class Loop>
Error FinishWrites(SerialOutput& out, std::span<const uint8_t> last, int limitMs, Error (*closed)(),
                   Discard&& discard, Loop&& loop) {
  if (out.finished.exchange(true)) return closed();
  // A writer still waiting for the line finds the output finished when it gets it, and writes nothing.
  std::unique_lock hold(out.line, std::try_to_lock);
  if (!hold.owns_lock()) {
    (void)discard();
    hold.lock();
  }
  return loop(last, WriteTurn(out, out.discards.load(), limitMs));
}
