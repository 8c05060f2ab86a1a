// The run from the command line to the exit status, in the run's order: stop handling, the playback
// exchange that keeps the device fed block by block while the table is written, and the main sequence.
#include "main.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <cstdlib>
#include <new>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "base64.h"
#include "console.h"
#include "crypt.h"
#include "data.h"
#include "device.h"
#include "entry.h"
#include "files.h"
#include "log.h"
#include "options.h"
#include "plot.h"
#include "ports.h"
#include "progress.h"
#include "report.h"
#include "stop_events.h"
#include "summary.h"
#include "utils.h"

std::atomic<int64_t> breakSignal{0};

namespace {

const char* const version = ZEL_VERSION;
// The build stamp fixed at build time; a build given none is a developer's.
constexpr const char* builddate = sizeof(ZEL_BUILD_STAMP) > 1 ? ZEL_BUILD_STAMP : "dev";

using Clock = std::chrono::steady_clock;

// The feed queue of the run's one exchange; the stop task wakes its waiters.
FeedQueue feedChan;

// The first failure of the line in the exchange. It ends the exchange, not the run: what was measured
// until then is still reported, and the run ends with 1.
std::mutex failLock;  // held while the first failure is logged, so that no task goes on before it stands
std::atomic<bool> exchangeFailed{false};

template <typename... Args>
void FailExchange(std::string_view fmt, const Args&... args) {
  std::lock_guard<std::mutex> hold(failLock);
  // The other tasks' failures that follow are the same fault seen from their side.
  if (exchangeFailed.load()) return;
  Log(fmt, args...);
  exchangeFailed.store(true);
  feedChan.EndWaits();
}

// A stop signal or a failed line: the receiver ends at its next look.
bool ExchangeEnding() { return breakSignal.load() != 0 || exchangeFailed.load(); }

// ---- Stop handling ----------------------------------------------------------------------------

// The stop queue: up to 3 signals wait for the stop task; one more is dropped.
struct StopQueue {
  std::mutex lock;
  std::condition_variable changed;
  int pending[3] = {};
  int count = 0;
};
StopQueue sigs;

void QueueStop(int signalNumber) {
  {
    std::lock_guard<std::mutex> hold(sigs.lock);
    if (sigs.count == 3) return;
    sigs.pending[sigs.count++] = signalNumber;
  }
  sigs.changed.notify_one();
}

int WaitStop() {
  std::unique_lock<std::mutex> hold(sigs.lock);
  sigs.changed.wait(hold, [] { return sigs.count > 0; });
  int s = sigs.pending[0];
  sigs.pending[0] = sigs.pending[1];
  sigs.pending[1] = sigs.pending[2];
  --sigs.count;
  return s;
}

// The first signal ends the exchange early and the run finishes normally; the second gives up on it.
[[noreturn]] void StopTask() {
  for (;;) {
    WaitStop();
    // Only this task changes the counter, so reading it and storing the next value is one step.
    const int64_t n = breakSignal.load();
    if (n == 0) {
      // Logged before the counter moves, so that it stands before every line the stop brings about.
      Log("Stopping...\n");
      breakSignal.store(1);
      // A receiver waiting on a queue that a stalled feeder no longer empties must see the stop.
      feedChan.EndWaits();
    } else if (n == 1) {
      breakSignal.store(2);
      // An abandoned run leaves no record: a script finds an earlier one, or none, and the status.
      DisarmSummary();
      // The run is given up whatever the main task is doing: its normal end, or a fatal error
      // it meets now, must not end the process with another status. From here on the log is ours.
      ReserveExit();
      Log("Abnormal quit...\n");
      CleanupDevice();
      // The rows written so far stay, and the last of them ends with its line feed.
      HoldTableWrites();
      ExitNow(125);
    }
  }
}

}  // namespace

void ArmStopHandling() {
  SubscribeStopEvents(QueueStop);
  std::thread(StopTask).detach();
}

// ---- The exchange: its queue and latch, the byte handling, and its tasks -----------------------

bool FeedQueue::Push(int64_t x) {
  {
    std::unique_lock<std::mutex> hold(lock);
    changed.wait(hold, [this] { return count < FEED_CAPACITY || ending; });
    // The run is ending anyway: a number the feeder has no room for is of no use any more.
    if (count == FEED_CAPACITY) return false;
    items[(head + count) % FEED_CAPACITY] = x;
    ++count;
  }
  changed.notify_all();
  return true;
}

int64_t FeedQueue::Pop() {
  int64_t x;
  {
    std::unique_lock<std::mutex> hold(lock);
    changed.wait(hold, [this] { return count > 0; });
    x = items[head];
    head = (head + 1) % FEED_CAPACITY;
    --count;
  }
  changed.notify_all();
  return x;
}

size_t FeedQueue::Waiting() {
  std::lock_guard<std::mutex> hold(lock);
  return count;
}

void FeedQueue::EndWaits() {
  {
    std::lock_guard<std::mutex> hold(lock);
    ending = true;
  }
  changed.notify_all();
}

void CompletionLatch::CountDown() {
  {
    std::lock_guard<std::mutex> hold(lock);
    if (count > 0) --count;
  }
  changed.notify_all();
}

void CompletionLatch::Wait() {
  std::unique_lock<std::mutex> hold(lock);
  changed.wait(hold, [this] { return count == 0; });
}

bool CompletionLatch::WaitFor(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> hold(lock);
  return changed.wait_for(hold, limit, [this] { return count == 0; });
}

void StartReception(Reception& r, size_t samples, FeedQueue& feed) {
  r = Reception{};
  StartMeasurements(r.outputData, samples);
  r.targetLen = r.outputData.size;
  r.feedChan = &feed;
}

namespace {

// The two ways the realignment touches bytes already stored: a range moved to another place (the
// places may overlap), and a range cleared to 0, so that its rows show -1.
void MoveStored(Reception& r, int64_t from, int64_t to, int64_t count) {
  if (!MoveMeasurements(r.outputData, from, to, count)) r.outOfMemory = true;
}

void ClearStored(Reception& r, int64_t from, int64_t count) { ClearMeasurements(r.outputData, from, count); }

// The blocks a mark closes after `count` measurement bytes: the nearest whole number, at least one.
// The marks between them were lost on the line; the device sent them, and counted the blocks.
int64_t BlocksOfMark(int64_t count) { return std::max<int64_t>(1, (count + RECV_BLOCK / 2) / RECV_BLOCK); }

// The loss lines of `blocks` blocks, from block r.readChunk on, that brought `count` bytes in all.
void TellClosed(Reception& r, int64_t blocks, int64_t count) {
  if (blocks > 1) {
    Log("Block %d: %d marks missing\n", r.readChunk, blocks - 1);
    ++r.lossLines;
    r.marksMissing += blocks - 1;
  }
  if (count != RECV_BLOCK * blocks) {
    r.lostBytes = RECV_BLOCK * blocks - count;
    Log("Block %d: %d bytes missing\n", r.readChunk, r.lostBytes);
    ++r.lossLines;
    r.lostSum += r.lostBytes;
  }
}

// The mark held for block k, after j bytes, and the `count` bytes since were one block: the held mark
// was a measurement byte that arrived as '@' (or an '@' put in, when nothing is missing besides), so
// the bytes since go back into block k's place behind the first j. The mark that ended them stands
// for the block that the held one already asked for.
void TakeBack(Reception& r, int64_t k, int64_t j, int64_t count) {
  const int64_t from = RECV_BLOCK * (k + 1);
  int64_t to = RECV_BLOCK * k + j;
  if (j + count < RECV_BLOCK) {
    ClearStored(r, to, 1);  // the measurement byte lost in the mark
    ++to;
  }
  MoveStored(r, from, to, count);
  ClearStored(r, from, count);
  r.outputIdx = from;
  r.lostBytes = RECV_BLOCK - j - count;
  r.lostSum += r.lostBytes - (RECV_BLOCK - j);
  Log("Block %d: stray mark after %d bytes, %d bytes missing\n", k, j, r.lostBytes);
  ++r.lossLines;
  ++r.straysTakenBack;
}

// A block mark: it closes as many blocks as the bytes since the last one fill, asks for as many, and
// puts the last block's 4000 bytes in its place; or it shows that the held mark was a stray.
void TakeMark(Reception& r) {
  const int64_t count = r.interMark;
  r.interMark = 0;
  const int64_t k = r.heldBlock;
  r.heldBlock = -1;
  // The held block and the bytes since, with the '@' between them, make one block at most 8 short.
  if (k >= 0 && r.heldCount + 1 + count >= RECV_BLOCK - 8 && r.heldCount + 1 + count <= RECV_BLOCK + 1) {
    TakeBack(r, k, r.heldCount, count);
    return;
  }
  const int64_t blocks = BlocksOfMark(count);
  // Asked for before anything is told, as each mark asks for its block the moment it is read.
  for (int64_t n = 0; n < blocks; ++n) r.feedChan->Push(++r.currentChunk);
  TellClosed(r, blocks, count);
  const int64_t first = r.readChunk;
  if (blocks > 1 && count != RECV_BLOCK * blocks) {
    // Whatever was lost is taken to be in the first blocks: the last 4000 bytes are the last block.
    const int64_t tail = RECV_BLOCK * first + count - RECV_BLOCK;
    const int64_t last = RECV_BLOCK * (first + blocks - 1);
    MoveStored(r, tail, last, RECV_BLOCK);
    if (tail < last) ClearStored(r, tail, last - tail);
  }
  r.outputIdx = RECV_BLOCK * (first + blocks);
  r.readChunk += blocks;
  if (blocks == 1 && count > 0 && count < RECV_BLOCK) {
    r.heldBlock = first;
    r.heldCount = count;
  }
}

}  // namespace

HandleResult HandleBytes(Reception& r, std::span<const uint8_t> bytes) {
  HandleResult res;
  const int64_t end = r.outputData.size;
  const int64_t rows = end / static_cast<int64_t>(RECORD_BYTES);
  int64_t blockStart = -RECV_BLOCK;  // the block stored into last, and its memory
  uint8_t* block = nullptr;
  for (uint8_t b : bytes) {
    if (b == '@') {
      TakeMark(r);
      if (r.outOfMemory) {
        res.outOfMemory = true;
        return res;
      }
      // From here on nothing is stored below the closed blocks' end, nor moved there but into the
      // place of a held block.
      const int64_t closed = r.readChunk - (r.heldBlock >= 0 ? 1 : 0);
      r.finalRows = std::min(rows, closed * static_cast<int64_t>(BLOCK_SIZE));
    } else if (b == ')') {
      r.trnEnded = true;
      res.sawEnd = true;
    } else {
      if (r.outputIdx >= end) {
        r.finalRows = rows;
        res.bufferFull = true;
        return res;
      }
      // The block being filled is looked up once, not for every byte; the receiver's own blocks are
      // never given back under it.
      if (r.outputIdx < blockStart || r.outputIdx >= blockStart + RECV_BLOCK) {
        if (!StoreMeasurement(r.outputData, r.outputIdx, b)) {
          r.outOfMemory = true;
          res.outOfMemory = true;
          return res;
        }
        blockStart = r.outputIdx - r.outputIdx % RECV_BLOCK;
        block = r.outputData.blocks[static_cast<size_t>(r.outputIdx / RECV_BLOCK)];
      } else {
        block[r.outputIdx - blockStart] = b;
      }
      ++r.outputIdx;
      ++r.interMark;
      if (r.outputIdx >= r.targetLen) {
        // Full before the mark: no mark will tell of the blocks these bytes fill, so they are told
        // here. They fill the buffer from a block's start, so nothing is moved.
        TellClosed(r, BlocksOfMark(r.interMark), r.interMark);
        r.finalRows = rows;
        res.bufferFull = true;
        return res;
      }
    }
  }
  return res;
}

bool ExchangeFailed() { return exchangeFailed.load(); }

namespace {

// Everything one exchange shares between its tasks. It lives as long as the process, since the feeder
// may still be writing a queued block while the main task reports and cleans up.
struct Run {
  SampleBlocks sequence;
  size_t blockCount = 0;  // blocks of the filled sequence
  Reception reception;
  std::vector<uint8_t> inBuf;
  // The start byte's time, in steady-clock ticks; 0 until it is sent. Written by the preload's task.
  std::atomic<Clock::rep> startedAt{0};
  // When the start byte's write returned, likewise: the device's silence is counted from here.
  std::atomic<Clock::rep> startSentAt{0};
  // --device-timeout; zero: the device may be silent for ever.
  Clock::duration deviceTimeout{};
  float deviceTimeoutSeconds = 0;  // as the log tells it
  // Written by the receiver before the latch.
  Clock::time_point endedAt;    // the receiver's end
  bool timedOut = false;        // the device sent nothing for deviceTimeout
  bool stoppedEarly = false;    // a first stop ended the exchange, or came before its end
  double seconds = 0;           // from the start byte to the receiver's end
  int64_t measuredRows = -1;    // the rows with both values, once counted
  // Counted down by the receiver as its last act; part of the run, so the receiver never touches a
  // latch that the main task has already left behind.
  CompletionLatch wg{1};
  // The preload's writes done so far, and its end: the main task waits for it while its writes move.
  std::atomic<int64_t> preloadWrites{0};
  CompletionLatch preloadEnd{1};
  // The rows the receiver has made final, for the table's writer.
  TableStream table;
  // The writer's end, once waited for: its first failure.
  bool tableFinished = false;
  Error tableFailure;
};

// While streaming, a read waits this long at most for a first byte, so the receiver sleeps instead of
// spinning and still looks at breakSignal that often. After the end byte it waits for a second of
// silence in slices this long, so that a stop signal or another task's failure cuts the wait short.
constexpr auto kReadSlice = std::chrono::milliseconds(10);
constexpr auto kEndSilence = std::chrono::seconds(1);
// Once the receiver has ended, a preload write that has not moved for this long is stuck on a device
// that stopped reading: the clean-up cuts it short. A block that moves takes a few ms at 3 Mbaud.
constexpr auto kPreloadStuck = std::chrono::milliseconds(50);

// Block k's line bytes, encoded into the sending task's own buffer as the block goes out.
std::span<const uint8_t> EncodeBlock(const Run& run, size_t k, uint8_t (&bytes)[2 * BLOCK_SIZE]) {
  const std::span<const uint16_t> samples = BlockSamples(run.sequence, k);
  EncodeBase64To(samples, bytes);
  return {bytes, 2 * samples.size()};
}

void Feeder(Run* run) {
  uint8_t bytes[2 * BLOCK_SIZE];
  for (;;) {
    int64_t x = feedChan.Pop();
    if (x == STOP_FEEDER) return;
    if (x >= static_cast<int64_t>(run->blockCount)) continue;
    if (Error err = Transmit(EncodeBlock(*run, static_cast<size_t>(x), bytes))) {
      FailExchange("Write failed: %v", err);
      return;  // the line is gone: no later block would get through
    }
  }
}

// --device-timeout: the clock runs from the start byte's write and is wound back by every byte the device
// sends (data, marks, anything); after the end byte the second of silence ends the exchange instead.
bool DeviceSilentTooLong(const Run& run, Clock::time_point lastByte) {
  const Clock::rep sent = run.startSentAt.load();
  if (run.deviceTimeout == Clock::duration::zero() || run.reception.trnEnded || sent == 0) return false;
  const Clock::time_point from = std::max(Clock::time_point(Clock::duration(sent)), lastByte);
  return Clock::now() - from >= run.deviceTimeout;
}

void Receiver(Run* run) {
  Reception& r = run->reception;
  Clock::time_point lastArrival{};
  Clock::time_point lastByte{};
  SetReadTimeout(kReadSlice);
  for (;;) {
    if (ExchangeEnding()) break;
    size_t n = 0;
    if (Error err = Recv(run->inBuf, n)) {
      // A read cut short by the clean-up is the clean-up's business, not a failure of the run.
      if (DeviceReleased()) ParkForever();
      FailExchange("%v", err);
      break;
    }
    if (n == 0) {
      if (r.trnEnded && Clock::now() - lastArrival >= kEndSilence) break;
      if (DeviceSilentTooLong(*run, lastByte)) {
        // Ends the exchange as a first stop would, without being one.
        Log("No byte from the device for %v s", run->deviceTimeoutSeconds);
        run->timedOut = true;
        feedChan.EndWaits();
        break;
      }
      continue;
    }
    HandleResult res = HandleBytes(r, std::span<const uint8_t>(run->inBuf.data(), n));
    // What was stored so far is reported as after a line failure.
    if (res.outOfMemory) FailExchange("Not enough memory for the measurements");
    // The writer takes the rows below this and the bytes of their records; it is never waited for.
    PublishFinalRows(run->table, r.finalRows);
    progressCounters.outputIdx.store(r.outputIdx, std::memory_order_relaxed);
    progressCounters.lostSum.store(r.lostSum, std::memory_order_relaxed);
    const Clock::time_point arrived = Clock::now();
    progressCounters.lastArrival.store(arrived.time_since_epoch().count(), std::memory_order_relaxed);
    if (res.bufferFull || res.outOfMemory) break;
    lastByte = arrived;
    if (r.trnEnded) lastArrival = arrived;
  }
  run->endedAt = Clock::now();
  run->stoppedEarly = breakSignal.load() != 0;
  r.feedChan->Push(STOP_FEEDER);
  run->wg.CountDown();
}

// The first blocks and the start byte, on a task of their own: a device that stops reading before it
// has taken them then holds up this task alone. A stop still ends the exchange, and the clean-up cuts
// the stuck write short.
void Preload(Run* run) {
  // A failed write here leaves nothing more to send: the exchange goes straight to its end.
  Error err;
  uint8_t bytes[2 * BLOCK_SIZE];
  for (size_t k = 0; !err && k < BUFFER_COUNT && k < run->blockCount; ++k) {
    err = Transmit(EncodeBlock(*run, k, bytes));
    run->preloadWrites.fetch_add(1);
  }
  static constexpr uint8_t startByte[] = {'('};
  if (!err) {
    run->startedAt.store(Clock::now().time_since_epoch().count());
    err = Transmit(startByte);
    if (!err) run->startSentAt.store(Clock::now().time_since_epoch().count());
    run->preloadWrites.fetch_add(1);
  }
  if (err) FailExchange("Write failed: %v", err);
  run->preloadEnd.CountDown();
}

// After the receiver's end the device must still get every first block and the start byte before the
// stop sequence, so the main task waits for the preload as long as its writes move. One that stands
// still for kPreloadStuck is left to the clean-up, so that a stop still ends a run whose device stopped
// reading.
void WaitForPreload(Run& run) {
  for (int64_t seen = -1;;) {
    const int64_t now = run.preloadWrites.load();
    if (now == seen) return;
    seen = now;
    if (run.preloadEnd.WaitFor(kPreloadStuck)) return;
  }
}

// The rows whose two values were measured, as the table shows them; counted once, after the exchange.
int64_t MeasuredOf(Run& run) {
  if (run.measuredRows < 0) run.measuredRows = MeasuredRows(run.table);
  return run.measuredRows;
}

// A terminal gets the table after the exchange: rows never run into the progress line, and a person
// reads no faster for them. A file or a pipe gets each row as soon as it is final.
bool TableWhileExchanging() { return !IsTerminal(kStdout); }

void RunExchange(Run& run) {
  FillToBlocks(run.sequence);
  run.blockCount = run.sequence.size() / BLOCK_SIZE;
  Log("Sending %d bytes...", 2 * run.sequence.size());

  std::thread(Feeder, &run).detach();
  StartReception(run.reception, run.sequence.size(), feedChan);
  run.inBuf.assign(RECV_BUFFER, 0);
  run.table.sequence = &run.sequence;
  run.table.outputData = &run.reception.outputData;
  if (TableWhileExchanging()) StartTableWriter(kStdout, run.table);
  std::thread(Receiver, &run).detach();

  const Clock::time_point begun = Clock::now();
  std::thread(Preload, &run).detach();
  if (ProgressChosen()) StartProgress(run.reception.targetLen, {static_cast<int64_t>(RECORD_BYTES), RECV_BLOCK}, begun);
  run.wg.Wait();
  WaitForPreload(run);
  // From the start byte to the receiver's end; nothing was exchanged when no start byte went out,
  // and a receiver stopped before the start byte went out took no time.
  const Clock::rep started = run.startedAt.load();
  if (started != 0) {
    const Clock::time_point from{Clock::duration(started)};
    run.seconds = std::max(0.0, std::chrono::duration<double>(run.endedAt - from).count());
  }
  if (ProgressChosen()) {
    EndProgress();
    // The rows whose two values were measured, as the table shows them: counted by the writer as it
    // wrote them, so a streamed table is finished first.
    if (TableWhileExchanging()) {
      run.tableFailure = FinishTable(run.table);
      run.tableFinished = true;
    }
    Log("%s", ExchangeSummary(run.seconds, MeasuredOf(run), static_cast<int64_t>(run.sequence.size())));
  }
}

// Logs the loss statistics, then has the rest of the table written: the rows the writer has not yet
// written, or on a terminal all of them. False when the table could not be written.
bool Report(Run& run) {
  const Reception& r = run.reception;
  runSummary.reported = true;
  if (r.lostSum > 0) Log("%d bytes lost in transmission\n", r.lostSum);
  if (r.outputIdx < r.targetLen) Log("Premature stop at %v of %v", r.outputIdx, r.targetLen);
  Log("Measure count: %v\n", r.outputData.size / static_cast<int64_t>(RECORD_BYTES));
  if (!TableWhileExchanging()) WriteTableNow(kStdout, run.table);
  if (!run.tableFinished) run.tableFailure = FinishTable(run.table);
  if (run.tableFailure) {
    Log("Result write failed: %v", run.tableFailure);
    return false;
  }
  return true;
}

// What the run tells a script: its record, and whether anything was lost on the line or is missing
// from the table (a row of -1, or a loss line in the log).
bool TakeStock(Run& run) {
  const Reception& r = run.reception;
  RunSummary& s = runSummary;
  s.stoppedEarly = run.stoppedEarly;
  s.timedOut = run.timedOut;
  s.rows = r.outputData.size / static_cast<int64_t>(RECORD_BYTES);
  s.measuredRows = std::clamp<int64_t>(MeasuredOf(run), 0, s.rows);
  s.unmeasuredRows = s.rows - s.measuredRows;
  s.bytesLost = std::max<int64_t>(r.lostSum, 0);
  s.lossLines = r.lossLines;
  s.marksMissing = r.marksMissing;
  s.straysTakenBack = r.straysTakenBack;
  s.seconds = run.seconds;
  s.samplesPerSecond = run.seconds > 0 ? std::llround(static_cast<double>(s.measuredRows) / run.seconds) : 0;
  return s.unmeasuredRows > 0 || r.lossLines > 0 || r.lostSum > 0;
}

}  // namespace

// ---- The main sequence --------------------------------------------------------------------------

namespace {

// The text of --help, --version and --list, and the end: standard output alone, no banner.
[[noreturn]] void PrintAndExit(const std::string& text) {
  // A closed standard output now holds the null device, which would take the text without a word.
  if (StandardDescriptorWasClosed(kStdout)) Fatal("Write failed: %s", SystemErrorText(EBADF));
  if (Error err = WriteAll(kStdout, std::span<const char>(text.data(), text.size()))) {
    Log("Write failed: %v", err);
    ExitNow(1);
  }
  ExitNow(0);
}

// The summary goes in a file of its own: never over the samples, the table or the port, whatever
// name leads to them, and never in place of a directory or a device.
void CheckSummaryFile(const Options& options) {
  const std::string& file = *options.summary;
  const auto names = [&file](const std::optional<std::string>& given, int stdFd) {
    return given ? *given == file || SameFile(file, *given) : SameFileAsOpen(file, stdFd);
  };
  const char* what = nullptr;
  if (names(options.in, kStdin)) what = "it is the input file";
  else if (names(options.out, kStdout)) what = "it is the output file";
  else if (file == options.device || IsSerialDevice(file, options.device) || SameFile(file, options.device))
    what = "it is the serial port";
  else if (IsSpecialFile(file)) what = "it is not a regular file";
  if (what) Fatal("Cannot open summary %s: %s", EscapeWordForLog(file), what);
}

std::string PortList() {
  const std::vector<std::string> lines = SerialPortLines();
  if (lines.empty()) return "No serial ports found\n";
  std::string text;
  for (const std::string& line : lines) text += line + '\n';
  return text;
}

// The samples, or the text to encrypt: --in, or standard input.
int OpenInput(const Options& options) {
  if (!options.in) return kStdin;
  int fd = -1;
  if (Error err = OpenInputFile(*options.in, fd)) {
    Fatal("Cannot open input %s: %v", EscapeWordForLog(*options.in), err);
  }
  return fd;
}

// The table, the encrypted file or the image: --out, or standard output. Never the input file, and
// never the port being played: the table would go down the line to the device.
int OpenOutput(const Options& options, int fin) {
  if (!options.out) return kStdout;
  // Told by name, before anything is opened: opening a serial port for writing may wait for its
  // carrier and would change its control lines.
  if (options.command == Command::Play && IsSerialDevice(*options.out, options.device)) {
    Fatal("Cannot open output %s: it is the serial port", EscapeWordForLog(*options.out));
  }
  int fd = -1;
  if (Error err = OpenOutputFile(*options.out, fin, fd)) {
    Fatal("Cannot open output %s: %v", EscapeWordForLog(*options.out), err);
  }
  return fd;
}

// A standard stream that was closed at start now holds the null device, and a file of --in or --out
// may be that same null device again (/dev/stdout, /proc/self/fd/1): reading it would play nothing and
// writing it would lose the table, so either ends the run before it starts, as the closed stream does.
bool IsClosedStream(bool named, int fd, int stdFd) {
  return named ? IsClosedStreamPlaceholder(fd, stdFd) : StandardDescriptorWasClosed(stdFd);
}

[[noreturn]] void ClosedStreamFails(const char* what) { Fatal("%s: %s", what, SystemErrorText(EBADF)); }

// fout < 0: the output is not open yet, and is checked when it is.
void CheckStandardStreams(const Options& options, int fin, int fout, const char* readFail, const char* writeFail) {
  if (IsClosedStream(options.in.has_value(), fin, kStdin)) ClosedStreamFails(readFail);
  if (fout >= 0 && IsClosedStream(options.out.has_value(), fout, kStdout)) ClosedStreamFails(writeFail);
}

[[noreturn]] void Encrypt(const Options& options) {
  LoadEncryptKey();
  const int fin = OpenInput(options);
  const int fout = OpenOutput(options, fin);
  CheckStandardStreams(options, fin, fout, "Encrypt source read fail", "Encrypt write fail");
  MakeEncryptedFile(fin, fout, options.format);
  Log("file encrypted");
  ExitNow(0);
}

[[noreturn]] void Plot(const Options& options) {
  const int fin = OpenInput(options);
  // A named output is checked once it is open.
  CheckStandardStreams(options, fin, options.out ? -1 : kStdout, "Failed to read input", "Result write failed");
  // Opened only once the image is ready, so a failed plot never truncates an older image.
  RunPlot(fin, options.plot, [&options, fin] {
    const int fout = OpenOutput(options, fin);
    CheckStandardStreams(options, fin, fout, "Failed to read input", "Result write failed");
    return fout;
  });
  ExitNow(0);
}

}  // namespace

int ZelMain(int argc, char** argv) {
  // Before anything is opened, so nothing the program opens can take a standard stream's number.
  GuardStandardDescriptors();
  SetupConsole();
  // A reader that went away is a failed write we report, not a death by signal.
  IgnoreBrokenPipe();

  const std::string versionLine = Format("zel-io %s-%s", version, builddate);
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
  Options options;
  const bool quiet = QuietLine(args);
  if (!quiet) {
    Log("%s\n", versionLine);
    // Only a run through a device can be stopped early; a plot or an encryption just ends.
    const bool makesFile = !args.empty() && (args[0] == "plot" || args[0] == "encrypt");
    if (!makesFile) Log("%s\n", kStopHint);
  }
  if (std::string err = ParseOptions(args, options); !err.empty()) Fatal("%s", err);

  switch (options.command) {
    case Command::Help:
      PrintAndExit(UsageText());
    case Command::Version:
      PrintAndExit(versionLine + "\n");
    case Command::List:
      PrintAndExit(PortList());
    case Command::Encrypt:
      Encrypt(options);
    case Command::Plot:
      Plot(options);
    case Command::Play:
      break;
  }

  if (options.summary) {
    CheckSummaryFile(options);
    runSummary.version = versionLine.substr(std::string_view("zel-io ").size());
    ArmSummary(*options.summary);
  }
  const int fin = OpenInput(options);
  if (options.out) {
    // In the place of standard output, so the report writes the file exactly as a redirection would.
    const int fd = OpenOutput(options, fin);
    if (Error err = ReplaceStandardDescriptor(fd, kStdout)) {
      Fatal("Cannot open output %s: %v", EscapeWordForLog(*options.out), err);
    }
  }
  CheckStandardStreams(options, fin, kStdout, "Failed to read input", "Result write failed");
  ChooseProgress(options.progress);

  HoldConsoleInputMode();
  if (Error err = OpenAndSetupDevice(options.device)) Fatal("Device open failed: %v\n", err);
  // From here on the normal end runs the clean-up.
  ArmStopHandling();

  // Never destroyed: the feeder may still be inside a write of one of its blocks at the end.
  Run& run = *new Run;
  if (options.deviceTimeout) {
    run.deviceTimeout = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*options.deviceTimeout));
    run.deviceTimeoutSeconds = static_cast<float>(*options.deviceTimeout);
  }
  HoldEndReserve();
  // A forgotten "< samples.txt" would otherwise wait in silence for typed samples.
  if (!options.in && IsTerminal(kStdin)) {
    Log("Reading samples from the terminal; end them with %s", EndOfInputKeys());
  }
  run.sequence = ReadInputFile(fin);
  if (run.sequence.outOfMemory) {
    // The device is open and set up: it still gets its stop sequence.
    Log("Not enough memory for %d samples", run.sequence.size());
    CleanupDevice();
    ExitNow(1);
  }
  if (run.sequence.empty()) Fatal("Nothing to play");
  runSummary.samples = static_cast<int64_t>(run.sequence.size());

  RunExchange(run);
  const bool reported = Report(run);
  const bool lost = (options.summary || options.failOnLoss) && TakeStock(run);
  if (options.failOnLoss && lost) {
    Log("Loss in this run: %d of %d rows have no measurement", runSummary.unmeasuredRows, runSummary.rows);
  }

  CleanupDevice();
  const bool clean = reported && !ExchangeFailed() && !run.timedOut && !(options.failOnLoss && lost);
  ExitNow(clean ? 0 : 1);
}
