// The progress line of the exchange and the summary after it.
#include "progress.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include "console.h"
#include "log.h"
#include "main.h"

ProgressCounters progressCounters;

namespace {

using Clock = std::chrono::steady_clock;

bool chosen = false;

// A frame ten times a second is smooth enough to watch and costs nothing next to the exchange.
constexpr auto kFrameEvery = std::chrono::milliseconds(100);
// The rate is taken over about the last second: recent enough to show a device that slows down.
constexpr auto kRateWindow = std::chrono::seconds(1);

std::mutex drawLock;
std::condition_variable drawWake;
bool drawStop = false;  // under drawLock
std::thread drawer;

// Three significant digits: "0.976", "1.00", "47.9", "950".
std::string Sig3(double v) {
  char buf[32];
  const char* format = v < 0.9995 ? "%.3f" : v < 9.995 ? "%.2f" : v < 99.95 ? "%.1f" : "%.0f";
  std::snprintf(buf, sizeof buf, format, v);
  return buf;
}

struct Point {
  Clock::time_point t;
  int64_t outputIdx;
};

void DrawTask(int64_t targetLen, Clock::time_point start) {
  // What earlier frames saw, back to the newest point at least a window old (the start at first).
  std::deque<Point> seen{{start, 0}};
  std::unique_lock<std::mutex> hold(drawLock);
  Clock::time_point next = Clock::now() + kFrameEvery;
  for (;;) {
    if (drawWake.wait_until(hold, next, [] { return drawStop; })) return;
    hold.unlock();
    const Clock::time_point now = Clock::now();
    const int64_t idx = progressCounters.outputIdx.load(std::memory_order_relaxed);
    const int64_t lost = progressCounters.lostSum.load(std::memory_order_relaxed);
    while (seen.size() > 1 && seen[1].t <= now - kRateWindow) seen.pop_front();
    const Point& from = seen.front();
    const double seconds = std::chrono::duration<double>(now - from.t).count();
    const double rate = seconds > 0 ? std::max<double>(0, static_cast<double>(idx - from.outputIdx) / 4 / seconds) : 0;
    seen.push_back({now, idx});
    DrawStatus(ProgressFrame(idx, targetLen, lost, rate, now - start >= kRateWindow));
    // From the end of this frame, so that a late one never brings the next closer.
    next = Clock::now() + kFrameEvery;
    hold.lock();
  }
}

}  // namespace

void ChooseProgress(std::optional<bool> asked) { chosen = asked.has_value() ? *asked : IsTerminal(kStderr); }

bool ProgressChosen() { return chosen; }

void StartProgress(int64_t targetLen, std::chrono::steady_clock::time_point start) {
  StartStatusLine();
  {
    std::lock_guard<std::mutex> hold(drawLock);
    drawStop = false;
  }
  drawer = std::thread(DrawTask, targetLen, start);
}

void EndProgress() {
  if (drawer.joinable()) {
    {
      std::lock_guard<std::mutex> hold(drawLock);
      drawStop = true;
    }
    drawWake.notify_all();
    drawer.join();
  }
  EndStatusLine();
}

std::string FormatRate(double samplesPerSecond) {
  const double v = std::max(samplesPerSecond, 0.0);
  if (v < 0.0005) return "0 S/s";
  if (v < 999.5) return Sig3(v) + " S/s";
  if (v < 999.5e3) return Sig3(v / 1e3) + " kS/s";
  return Sig3(v / 1e6) + " MS/s";
}

std::string FormatLost(int64_t bytes) {
  if (bytes < 1024) return std::to_string(std::max<int64_t>(bytes, 0)) + " B";
  const double kib = static_cast<double>(bytes) / 1024;
  if (kib < 999.5) return Sig3(kib) + " KiB";
  return Sig3(kib / 1024) + " MiB";
}

std::string FormatEta(double seconds) {
  // Beyond a hundred hours the rate is too low to go by.
  if (!(seconds >= 0 && seconds < 100 * 3600 - 0.5)) return "--:--";
  const int64_t s = std::llround(seconds);
  char buf[48];
  if (s >= 3600) {
    std::snprintf(buf, sizeof buf, "%" PRId64 ":%02d:%02d", s / 3600, static_cast<int>(s / 60 % 60),
                  static_cast<int>(s % 60));
  } else {
    std::snprintf(buf, sizeof buf, "%d:%02d", static_cast<int>(s / 60), static_cast<int>(s % 60));
  }
  return buf;
}

std::string ProgressFrame(int64_t outputIdx, int64_t targetLen, int64_t lostSum, double samplesPerSecond,
                          bool etaKnown) {
  const int64_t done = std::clamp<int64_t>(outputIdx, 0, std::max<int64_t>(targetLen, 0));
  const int64_t percent = targetLen > 0 ? done * 100 / targetLen : 0;
  double eta = -1;
  if (etaKnown && samplesPerSecond > 0) eta = static_cast<double>(targetLen - done) / 4 / samplesPerSecond;
  char buf[160];
  std::snprintf(buf, sizeof buf, "block %" PRId64 "/%" PRId64 "  %" PRId64 "%%  %s  ETA %s  lost %s",
                done / RECV_BLOCK, targetLen / RECV_BLOCK, percent, FormatRate(samplesPerSecond).c_str(),
                FormatEta(eta).c_str(), FormatLost(lostSum).c_str());
  return buf;
}

std::string ExchangeSummary(double seconds, int64_t outputIdx, int64_t targetLen) {
  const int64_t measured = std::clamp<int64_t>(outputIdx, 0, std::max<int64_t>(targetLen, 0)) / 4;
  const int64_t rate = seconds > 0 ? std::llround(static_cast<double>(measured) / seconds) : 0;
  char buf[160];
  std::snprintf(buf, sizeof buf, "Exchange took %.1f s: %" PRId64 " of %" PRId64 " samples measured (%" PRId64
                " samples/s)", seconds, measured, targetLen / 4, rate);
  return buf;
}
