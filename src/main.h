// The playback exchange's shared parts: the feed queue, the completion latch, the reception and the
// handling of the device's bytes. The table's writer, the tests and the fuzz target use them too.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "base64.h"
#include "error.h"
#include "measurements.h"

inline constexpr size_t BUFFER_COUNT = 6;       // blocks sent ahead of the start byte, and kept ahead after
inline constexpr size_t RECV_BUFFER = 8000;     // bytes one read of the receiver asks for
inline constexpr size_t FEED_CAPACITY = 10;     // block numbers that may wait for the feeder
inline constexpr int64_t STOP_FEEDER = -1;      // the number that ends the feeder

// Stop signals taken so far; changed only by the stop task, tested by the receiver.
extern std::atomic<int64_t> breakSignal;

// Subscribes the stop queue to the stop events and starts the stop task: the first signal is logged
// and ends the exchange early, the second runs the clean-up and ends the process with 125.
void ArmStopHandling();

// True once the line failed during the exchange (the failure was logged, and the run ends with 1).
bool ExchangeFailed();

// The feed queue: block numbers asked for by the device's marks, in order; STOP_FEEDER ends the feeder.
struct FeedQueue {
  std::mutex lock;
  std::condition_variable changed;
  int64_t items[FEED_CAPACITY] = {};  // a ring: nothing is allocated while blocks are asked for
  size_t head = 0;
  size_t count = 0;
  bool ending = false;

  // Waits while FEED_CAPACITY numbers wait, until EndWaits; from then on a number that finds the
  // queue full is dropped. Returns whether x went in.
  bool Push(int64_t x);
  int64_t Pop();         // waits while empty
  size_t Waiting();      // how many numbers wait now
  // The exchange is ending: no push waits any more, and one waiting now goes on at once.
  void EndWaits();
};

// The completion latch: the receiver counts it down as its last act, the main task waits for that.
// On a mutex and a condition variable: std::latch of the Windows build's runtime (MinGW-w64, GCC 12)
// can miss its wake-up, which left a finished run waiting for ever.
struct CompletionLatch {
  std::mutex lock;
  std::condition_variable changed;
  int64_t count;

  explicit CompletionLatch(int64_t n) : count(n) {}
  void CountDown();
  void Wait();
  // Waits at most `limit`; whether the count reached 0.
  bool WaitFor(std::chrono::milliseconds limit);
};

// What the receiver works on, created before the tasks start and read by the report after the latch.
struct Reception {
  // 4 bytes per sample, zero at the start, in blocks taken as they are first stored into. The receiver
  // writes it (and moves bytes within it at the marks); while the exchange runs, the table's writer
  // reads the records of the rows below finalRows and gives their blocks back.
  MeasurementBuffer outputData;
  int64_t targetLen = 0;
  int64_t outputIdx = 0;
  int64_t readChunk = 0;                  // blocks closed by the marks so far: the next mark's block
  int64_t currentChunk = BUFFER_COUNT - 1;  // last block asked for
  bool trnEnded = false;
  int64_t interMark = 0;
  int64_t lostBytes = 0;
  int64_t lostSum = 0;
  // Rows whose records never change again: those below the last mark handled (one block fewer while
  // a mark is held, see heldBlock), or all of them once the buffer is full. The receiver publishes it
  // to the table's writer after every read.
  int64_t finalRows = 0;
  // A mark that closed a block short may have been a measurement byte that arrived as '@': the next
  // mark shows it, and then that block's rows are mended. The block it closed, or -1, and the bytes
  // that block had brought before it.
  int64_t heldBlock = -1;
  int64_t heldCount = 0;
  // What the loss lines told: every "Block N: ..." line, the marks the marks lines counted, and the
  // stray marks taken back.
  int64_t lossLines = 0;
  int64_t marksMissing = 0;
  int64_t straysTakenBack = 0;
  // A block of the buffer could not be taken: the exchange ends.
  bool outOfMemory = false;
  FeedQueue* feedChan = nullptr;
};

// Prepares the receiver's values for a filled sequence of `samples` samples.
void StartReception(Reception& r, size_t samples, FeedQueue& feed);

struct HandleResult {
  // Buffer full or no room: the receiver ends, the rest of the read is dropped. A buffer that fills
  // before a mark logs the marks it lacks as that mark would have.
  bool bufferFull = false;
  bool sawEnd = false;   // an end byte was among the handled bytes
  // A block of the buffer could not be taken: the receiver ends, the rest of the read is dropped.
  bool outOfMemory = false;
};
// Handles the bytes of one read in order: marks, the end byte and measurement bytes.
HandleResult HandleBytes(Reception& r, std::span<const uint8_t> bytes);



