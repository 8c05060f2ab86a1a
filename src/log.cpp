#include "log.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <system_error>

#include "console.h"
#include "float_digits.h"

namespace {

void AppendInt(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendUint(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendArg(std::string& out, const LogArg& a) {
  switch (a.kind) {
    case LogArg::Kind::Int: AppendInt(out, a.i); break;
    case LogArg::Kind::Uint: AppendUint(out, a.u); break;
    case LogArg::Kind::Text: out.append(a.text); break;
    case LogArg::Kind::Float: out += FormatFloat(a.f); break;
  }
}

void Append2(std::string& out, int v) {
  out += static_cast<char>('0' + v / 10 % 10);
  out += static_cast<char>('0' + v % 10);
}

std::mutex logLock;

std::atomic<std::thread::id> exitOwner{};  // no task until one reserves the exit

// Once a task has reserved the exit (the second stop signal), the log is its own: its "Abnormal
// quit..." and "Cleaning up..." are the last lines, whatever the other tasks were about to tell.
// Tested under logLock, so a line either stands before the reserving task's first or is never written.
bool LogTakenByAnotherTask() {
  const std::thread::id owner = exitOwner.load();
  return owner != std::thread::id{} && owner != std::this_thread::get_id();
}

// The status line, under logLock.
bool statusOn = false;
size_t statusWidth = 0;      // columns of the last frame drawn
bool frameOnLine = false;    // a frame stands on the line, no log line has pushed it up yet

// The columns a frame's blanks may cover: a terminal narrowed since the last frame would wrap blanks
// beyond its last column onto a row of their own. Unlimited where the width is unknown.
size_t StatusRoom() {
  const int columns = TerminalColumns(kStderr);
  return columns > 0 ? static_cast<size_t>(columns) - 1 : SIZE_MAX;
}

void AppendBlankOut(std::string& out) {
  out += '\r';
  out.append(std::min(statusWidth, StatusRoom()), ' ');
  out += '\r';
}

}  // namespace

std::string FormatLogMessage(std::string_view fmt, const LogArg* args, size_t count) {
  std::string out;
  out.reserve(fmt.size() + 16 * count);
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c != '%' || i + 1 == fmt.size()) {
      out += c;
      continue;
    }
    char verb = fmt[i + 1];
    if (verb == '%') {
      out += '%';
      ++i;
    } else if ((verb == 'd' || verb == 's' || verb == 'v') && next < count) {
      AppendArg(out, args[next++]);
      ++i;
    } else {
      out += c;  // an unknown verb, or one without an argument, is shown as written
    }
  }
  return out;
}

char* FormatFloatTo(char* out, float v) {
  if (v == 0) {
    if (std::signbit(v)) *out++ = '-';
    *out++ = '0';
    return out;
  }
  if (!std::isfinite(v)) return std::to_chars(out, out + 8, v).ptr;
  if (v < 0) {
    *out++ = '-';
    v = -v;
  }
  uint32_t value = 0;
  int e = 0;
  const int n = ShortestDigits(v, value, e);
  // Two digits at a time from the end; one more in front when their number is odd.
  static constexpr char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  // Copied 16 bytes at a time whatever their number: a copy of a fixed size is a move or two, one of
  // a varying size a call. out has room for it.
  char digits[32] = {};
  int k = n;
  for (; k >= 2; k -= 2, value /= 100) std::memcpy(digits + k - 2, kPairs + 2 * (value % 100), 2);
  if (k == 1) digits[0] = static_cast<char>('0' + value);

  if (e >= -4 && e < 6) {
    if (e < 0) {
      *out++ = '0';
      *out++ = '.';
      for (int z = 0; z < -e - 1; ++z) *out++ = '0';
      std::memcpy(out, digits, 16);
      return out + n;
    }
    if (n <= e + 1) {
      std::memcpy(out, digits, 16);
      out += n;
      for (int z = n; z < e + 1; ++z) *out++ = '0';
      return out;
    }
    std::memcpy(out, digits, 16);
    out += e + 1;
    *out++ = '.';
    std::memcpy(out, digits + e + 1, 16);
    return out + (n - e - 1);
  }
  *out++ = digits[0];
  if (n > 1) {
    *out++ = '.';
    std::memcpy(out, digits + 1, 16);
    out += n - 1;
  }
  *out++ = 'e';
  *out++ = e < 0 ? '-' : '+';
  const int ae = e < 0 ? -e : e;
  if (ae < 10) *out++ = '0';
  return std::to_chars(out, out + 4, ae).ptr;
}

std::string FormatFloat(float v) {
  char buf[32];
  return std::string(buf, FormatFloatTo(buf, v));
}

void LogMessage(std::string_view message) {
  LocalTime t = LocalNow();
  std::string line;
  line.reserve(message.size() + 21);
  AppendInt(line, t.year);
  line += '/';
  Append2(line, t.month);
  line += '/';
  Append2(line, t.day);
  line += ' ';
  Append2(line, t.hour);
  line += ':';
  Append2(line, t.minute);
  line += ':';
  Append2(line, t.second);
  line += ' ';
  line += message;
  if (message.empty() || message.back() != '\n') line += '\n';
  std::unique_lock<std::mutex> hold(logLock);
  if (LogTakenByAnotherTask()) {
    // Whatever this task was doing is given up with the run: it goes no further.
    hold.unlock();
    ParkForever();
  }
  if (statusOn && statusWidth > 0) {
    std::string out;
    out.reserve(statusWidth + 2 + line.size());
    AppendBlankOut(out);
    out += line;
    line.swap(out);
    frameOnLine = false;
  }
  // Nothing sensible remains to be done when standard error itself fails.
  (void)WriteAll(kStderr, line);
}

void StartStatusLine() {
  std::lock_guard<std::mutex> hold(logLock);
  statusOn = true;
  statusWidth = 0;
  frameOnLine = false;
}

void DrawStatus(std::string_view text) {
  std::lock_guard<std::mutex> hold(logLock);
  if (!statusOn || LogTakenByAnotherTask()) return;
  std::string out;
  out.reserve(1 + std::max(text.size(), statusWidth));
  out += '\r';
  out += text;
  // A shorter frame must not leave the end of the longer one standing.
  const size_t cover = std::min(statusWidth, StatusRoom());
  if (frameOnLine && cover > text.size()) out.append(cover - text.size(), ' ');
  statusWidth = text.size();
  frameOnLine = true;
  (void)WriteAll(kStderr, out);
}

void EndStatusLine() {
  std::lock_guard<std::mutex> hold(logLock);
  if (statusOn && frameOnLine && !LogTakenByAnotherTask()) {
    std::string out;
    AppendBlankOut(out);
    (void)WriteAll(kStderr, out);
  }
  statusOn = false;
  frameOnLine = false;
}

void ReserveExit() { exitOwner.store(std::this_thread::get_id()); }

namespace {
std::atomic<ExitHook> exitHook{nullptr};
}  // namespace

void SetExitHook(ExitHook hook) { exitHook.store(hook); }

void ParkForever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

void ExitNow(int status) {
  const std::thread::id owner = exitOwner.load();
  if (owner != std::thread::id{} && owner != std::this_thread::get_id()) ParkForever();
  if (ExitHook hook = exitHook.exchange(nullptr)) status = hook(status);
  // The one clean-up of every way out: the user's console gets its input mode back.
  RestoreConsoleInputMode();

  // A frame still on the line would stand before the shell's prompt. Only if the log is free: an
  // exit never waits for a standard error that nobody reads.
  std::unique_lock<std::mutex> hold(logLock, std::try_to_lock);
  if (hold.owns_lock() && statusOn && frameOnLine) {
    std::string out;
    AppendBlankOut(out);
    (void)WriteAll(kStderr, out);
  }
  std::_Exit(status);
}
