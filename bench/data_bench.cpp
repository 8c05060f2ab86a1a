// Reading a sample text from a pipe, as a shell pipeline feeds the player: throughput against `wc -l`
// over the same bytes, and the memory that ten million samples take beyond the read buffer.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "console.h"
#include "data.h"

extern char** environ;

namespace {

constexpr size_t kTextBytes = 100'000'000;
constexpr size_t kRssSamples = 10'000'000;

// Sample lines of pseudo-random 12-bit values, always the same sequence.
struct SampleLines {
  uint32_t state = 12345;
  void AppendOne(std::string& out) {
    state = state * 1664525u + 1013904223u;
    char line[8];
    const int n = std::snprintf(line, sizeof line, "%u\n", (state >> 8) % 4096);
    out.append(line, static_cast<size_t>(n));
  }
  // Lines until `bytes` are reached, less than one line short.
  void Append(std::string& out, size_t bytes) {
    while (out.size() + 5 <= bytes) AppendOne(out);
  }
};

const std::string& Text100M() {
  static const std::string text = [] {
    std::string t = "Value\n";
    t.reserve(kTextBytes);
    SampleLines().Append(t, kTextBytes);
    return t;
  }();
  return text;
}

size_t LineCount(const std::string& text) {
  size_t n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

// A pipe whose write end a thread fills with `text`, then closes.
struct Feeder {
  int readEnd = -1;
  std::thread writer;
  explicit Feeder(const std::string& text) {
    int fds[2];
    // Close-on-exec: a spawned reader holding the write end would never see the end of the text.
    if (pipe(fds) != 0) std::abort();
    for (int fd : fds) fcntl(fd, F_SETFD, FD_CLOEXEC);
    readEnd = fds[0];
    writer = std::thread([&text, w = fds[1]] {
      (void)WriteAll(w, text);
      close(w);
    });
  }
  ~Feeder() {
    if (readEnd >= 0) close(readEnd);
    writer.join();
  }
};

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// `wc -l` reading text from a pipe to its end; the seconds it took.
double TimeWcLines(const std::string& text) {
  Feeder feed(text);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, feed.readEnd, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>("wc"), const_cast<char*>("-l"), nullptr};
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "wc", &actions, nullptr, argv, environ) != 0) std::abort();
  close(feed.readEnd);
  feed.readEnd = -1;
  int status = 0;
  waitpid(pid, &status, 0);
  const double seconds = Seconds(start);
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
  return seconds;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The reader and `wc -l` take turns over the same text, so both see the same load on the machine; the
// counters are from the median run of each, which a stray busy moment does not move.
void BM_ReadInputFile(benchmark::State& state) {
  IgnoreBrokenPipe();
  const std::string& text = Text100M();
  const size_t lines = LineCount(text);
  std::vector<double> readSeconds, wcSeconds;
  size_t samples = 0;
  for (auto _ : state) {
    {
      Feeder feed(text);
      const auto start = std::chrono::steady_clock::now();
      SampleBlocks sequence = ReadInputFile(feed.readEnd);
      const double s = Seconds(start);
      state.SetIterationTime(s);
      readSeconds.push_back(s);
      samples = sequence.size();
      if (sequence.size() + 1 != lines) state.SkipWithError("wrong number of samples");
      benchmark::DoNotOptimize(sequence.pieces.data());
    }
    wcSeconds.push_back(TimeWcLines(text));
  }
  const double mb = static_cast<double>(text.size()) / 1e6;
  const double read = Median(readSeconds), wc = Median(wcSeconds);
  state.SetBytesProcessed(static_cast<int64_t>(text.size() * state.iterations()));
  state.counters["MB/s"] = mb / read;
  state.counters["samples/s"] = static_cast<double>(samples) / read;
  state.counters["wc_MB/s"] = mb / wc;
  state.counters["ratio_to_wc"] = wc / read;
}
BENCHMARK(BM_ReadInputFile)->Name("ReadInputFile/100MB")->UseManualTime()->Iterations(9)->Unit(benchmark::kMillisecond);

long StatusKib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(in, line))
    if (line.compare(0, n, field) == 0) return std::atol(line.c_str() + n);
  return -1;
}

constexpr const char* kMeasureSetting = "ZEL_BENCH_RSS_FD";

// In a fresh process, as the player reads its input once after starting: the peak resident size while
// ten million samples are read, over the size just before. Writes the growth in bytes to `result`.
[[noreturn]] void MeasureChild(int result) {
  std::string piece;
  piece.reserve(1 << 16);
  int fds[2];
  if (pipe(fds) != 0) _exit(2);
  // The lines are made while they are written, so the text never sits in this process whole.
  std::thread writer([&piece, w = fds[1]] {
    SampleLines gen;
    piece = "Value\n";
    size_t written = 0;
    while (written < kRssSamples) {
      while (written < kRssSamples && piece.size() + 5 <= piece.capacity()) {
        gen.AppendOne(piece);
        ++written;
      }
      if (WriteAll(w, piece)) break;
      piece.clear();
    }
    close(w);
  });
  {
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";  // the peak starts again from here
  }
  const long base = StatusKib("VmRSS:");
  SampleBlocks sequence = ReadInputFile(fds[0]);
  const long peak = StatusKib("VmHWM:");
  writer.join();
  long growth = (peak - base) * 1024;
  if (sequence.size() != kRssSamples) growth = -1;
  (void)WriteAll(result, std::span<const char>(reinterpret_cast<const char*>(&growth), sizeof growth));
  _exit(0);
}

// Started again by BM_PeakRss with the setting naming its result descriptor, this program measures
// before any benchmark runs, and ends.
[[maybe_unused]] const bool measuringChild = [] {
  if (const char* fd = std::getenv(kMeasureSetting)) MeasureChild(std::atoi(fd));
  return false;
}();

void BM_PeakRss(benchmark::State& state) {
  long growth = -1;
  for (auto _ : state) {
    char self[4096];
    const ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
    if (len <= 0) std::abort();
    self[len] = '\0';
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    std::vector<std::string> env = {std::string(kMeasureSetting) + "=3"};
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {self, nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, self, &actions, nullptr, argv, envp.data()) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    size_t n = 0;
    (void)ReadSome(fds[0], std::span<char>(reinterpret_cast<char*>(&growth), sizeof growth), n);
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    if (n != sizeof growth || growth < 0) state.SkipWithError("the child did not measure");
  }
  const double beyondBuffer = static_cast<double>(growth) - static_cast<double>(BUF_SIZE_K * 1024);
  state.counters["peak_growth_MB"] = static_cast<double>(growth) / 1e6;
  state.counters["bytes/sample"] = beyondBuffer / static_cast<double>(kRssSamples);
}
BENCHMARK(BM_PeakRss)->Name("ReadInputFile/PeakRss10M")->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
