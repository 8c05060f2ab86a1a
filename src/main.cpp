// The run from the command line to the exit status: entry and stop handling, the playback exchange
// that keeps the device fed block by block, and the result report.
#include "main.h"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <charconv>
#include <string>
#include <thread>

#include "base64.h"
#include "console.h"
#include "crypt.h"
#include "data.h"
#include "device.h"
#include "entry.h"
#include "log.h"
#include "plot.h"  // plot dispatch until the option parser lands
#include "stop_events.h"
#include "utils.h"

std::atomic<int64_t> breakSignal{0};

namespace {

const char* const version = ZEL_VERSION;
std::string builddate = ZEL_BUILD_STAMP;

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
    int64_t n = breakSignal.fetch_add(1);
    if (n == 0) {
      Log("Stopping...\n");
    } else if (n == 1) {
      // The run is given up whatever the main task is doing: its normal end, or a fatal error
      // it meets now, must not end the process with another status.
      ReserveExit();
      Log("Abnormal quit...\n");
      CleanupDevice();
      ExitNow(125);
    }
  }
}

// ---- The exchange -----------------------------------------------------------------------------

// Everything one exchange shares between its tasks. It lives as long as the process, since the feeder
// may still be writing a queued block while the main task reports and cleans up.
struct Run {
  std::vector<uint16_t> sequence;
  std::vector<uint8_t> inputData;
  std::vector<std::span<const uint8_t>> inputChunks;
  FeedQueue feedChan;
  Reception reception;
  std::vector<uint8_t> inBuf;
  // Counted down by the receiver as its last act; part of the run, so the receiver never touches a
  // latch that the main task has already left behind.
  CompletionLatch wg{1};
};

void Feeder(Run* run) {
  for (;;) {
    int64_t x = run->feedChan.Pop();
    if (x == STOP_FEEDER) return;
    if (x < static_cast<int64_t>(run->inputChunks.size())) Send(run->inputChunks[static_cast<size_t>(x)]);
  }
}

void Receiver(Run* run) {
  Reception& r = run->reception;
  for (;;) {
    if (breakSignal.load() != 0) break;
    size_t n = 0;
    if (Error err = Recv(run->inBuf, n)) {
      // A read cut short by the clean-up is the clean-up's business, not a failure of the run.
      if (DeviceReleased()) ParkForever();
      Fatal("%v", err);
    }
    if (n == 0) {
      if (r.trnEnded) break;
      continue;
    }
    HandleResult res = HandleBytes(r, std::span<const uint8_t>(run->inBuf.data(), n));
    // The device has finished: from now on a second of silence ends the reception.
    if (res.sawEnd) SetReadTimeout(std::chrono::seconds(1));
    if (res.ended) break;
  }
  r.feedChan->Push(STOP_FEEDER);
  run->wg.CountDown();
}

void RunExchange(Run& run) {
  FillToBlocks(run.sequence);
  run.inputData = EncodeBase64Buffer(run.sequence);
  run.inputChunks = ChunkBy<uint8_t>(run.inputData, 2 * BLOCK_SIZE);
  Log("Sending %d bytes...", run.inputData.size());

  std::thread(Feeder, &run).detach();
  StartReception(run.reception, run.sequence.size(), run.feedChan);
  run.inBuf.assign(RECV_BUFFER, 0);
  std::thread(Receiver, &run).detach();

  for (size_t k = 0; k < BUFFER_COUNT && k < run.inputChunks.size(); ++k) Send(run.inputChunks[k]);
  static constexpr uint8_t startByte[] = {'('};
  Send(startByte);
  run.wg.Wait();
}

// ---- The report -------------------------------------------------------------------------------

// Logs the loss statistics and writes the table; false when the table could not be written.
bool Report(const Run& run) {
  const Reception& r = run.reception;
  if (r.lostSum > 0) Log("%d bytes lost in transmission\n", r.lostSum);
  if (r.outputIdx < r.targetLen) Log("Premature stop at %v of %v", r.outputIdx, r.targetLen);
  Log("Measure count: %v\n", r.outputData.size() / 4);
  if (Error err = WriteTable(kStdout, run.sequence, r.outputData)) {
    Log("Result write failed: %v", err);
    return false;
  }
  return true;
}

}  // namespace

void ArmStopHandling() {
  SubscribeStopEvents(QueueStop);
  std::thread(StopTask).detach();
}

// ---- Pieces of the exchange and the report, kept apart so they can be tried without a device --------

void FeedQueue::Push(int64_t x) {
  {
    std::unique_lock<std::mutex> hold(lock);
    changed.wait(hold, [this] { return count < FEED_CAPACITY; });
    items[(head + count) % FEED_CAPACITY] = x;
    ++count;
  }
  changed.notify_all();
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

size_t FeedQueue::Waiting() {
  std::lock_guard<std::mutex> hold(lock);
  return count;
}

void StartReception(Reception& r, size_t samples, FeedQueue& feed) {
  r = Reception{};
  r.outputData.assign(4 * samples, 0);
  r.targetLen = static_cast<int64_t>(r.outputData.size());
  r.feedChan = &feed;
}

HandleResult HandleBytes(Reception& r, std::span<const uint8_t> bytes) {
  HandleResult res;
  const int64_t end = static_cast<int64_t>(r.outputData.size());
  for (uint8_t b : bytes) {
    if (b == '@') {
      // The mark asks for the block BUFFER_COUNT ahead, and realigns to where this block's 4000
      // bytes would have ended, whatever number arrived.
      r.feedChan->Push(++r.currentChunk);
      if (r.interMark != RECV_BLOCK) {
        r.lostBytes = RECV_BLOCK - r.interMark;
        Log("Block %d: %d bytes missing\n", r.readChunk, r.lostBytes);
        r.outputIdx += r.lostBytes;
        r.lostSum += r.lostBytes;
      }
      r.interMark = 0;
      ++r.readChunk;
    } else if (b == ')') {
      r.trnEnded = true;
      res.sawEnd = true;
    } else {
      if (r.outputIdx >= end) {
        res.ended = true;
        return res;
      }
      r.outputData[static_cast<size_t>(r.outputIdx)] = b;
      ++r.outputIdx;
      ++r.interMark;
      if (r.outputIdx >= r.targetLen) {
        res.ended = true;
        return res;
      }
    }
  }
  return res;
}

void FillToBlocks(std::vector<uint16_t>& sequence) {
  const size_t rest = sequence.size() % BLOCK_SIZE;
  if (rest != 0) sequence.resize(sequence.size() + BLOCK_SIZE - rest, FILL_VALUE);
}

float RowTime(size_t i) {
  // The float nearest 1/48000, the time between two samples at 48 kHz.
  constexpr float step = std::bit_cast<float>(0x37AEC33Eu);
  static_assert(FLT_EVAL_METHOD == 0, "the product must be rounded once, to float");
  return static_cast<float>(i) * step;
}

size_t FormatRow(char* buf, size_t i, uint16_t input, int32_t out1, int32_t out2) {
  char* p = FormatFloatTo(buf, RowTime(i));
  *p++ = ',';
  p = std::to_chars(p, p + 8, input).ptr;
  *p++ = ',';
  p = std::to_chars(p, p + 12, out1).ptr;
  *p++ = ',';
  p = std::to_chars(p, p + 12, out2).ptr;
  *p++ = '\n';
  return static_cast<size_t>(p - buf);
}

Error WriteTable(int fout, std::span<const uint16_t> sequence, std::span<const uint8_t> outputData) {
  static constexpr char header[] = "TimeMS,Input,Output_1,Output_2\n";
  if (Error err = WriteAll(fout, std::span<const char>(header, sizeof header - 1))) return err;
  // Decoded a slice at a time: the pairs of a whole long run would cost 8 bytes per sample more.
  constexpr size_t kSliceRows = 4096;
  const size_t measured = outputData.size() / 4;
  std::vector<DecodedPair> pairs;
  char row[64];
  for (size_t i = 0; i < sequence.size(); ++i) {
    const size_t k = i % kSliceRows;
    if (k == 0 && i < measured) {
      pairs = DecodeBase64PairBuffer(outputData.subspan(4 * i, 4 * std::min(kSliceRows, measured - i)));
    }
    const DecodedPair p = i < measured ? pairs[k] : DecodedPair{-1, -1};
    const size_t len = FormatRow(row, i, sequence[i], p.first, p.second);
    if (Error err = WriteAll(fout, std::span<const char>(row, len))) return err;
  }
  return {};
}

// ---- The main sequence --------------------------------------------------------------------------

int ZelMain(int argc, char** argv) {
  SetupConsole();
  // A reader that went away is a failed write we report, not a death by signal.
  IgnoreBrokenPipe();

  if (builddate.empty()) builddate = "dev";
  Log("zel-io %s-%s\n", version, builddate);
  Log("Ctrl+C once ends the run early and keeps its table; twice abandons it.\n");

  if (argc < 2) Fatal("No device provided");
  const std::string deviceName = argv[1];

  if (deviceName == "encrypt") {
    LoadEncryptKey();
    MakeEncryptedFile(kStdin, kStdout);
    Log("file encrypted");
    ExitNow(0);
  }

  // plot dispatch until the option parser lands
  if (deviceName == "plot") {
    RunPlot(kStdin, PlotOptions{}, [] { return kStdout; });
    ExitNow(0);
  }

  if (Error err = OpenAndSetupDevice(deviceName)) Fatal("Device open failed: %v\n", err);
  // From here on the normal end runs the clean-up.
  ArmStopHandling();

  // Never destroyed: the feeder may still be inside a write of one of its blocks at the end.
  Run& run = *new Run;
  run.sequence = ReadInputFile(kStdin);
  if (run.sequence.empty()) Fatal("Nothing to play");

  RunExchange(run);
  const bool reported = Report(run);

  CleanupDevice();
  ExitNow(reported ? 0 : 1);
}
