// The log: one line per call on standard error, "YYYY/MM/DD HH:MM:SS message".
//
// Formats take %d (an integer in decimal), %s (a text's bytes unchanged) and %v (a value in its default
// form: integers in decimal, texts unchanged, an error as its text or "<nil>", a float in its shortest
// form), filled in order from the arguments. "%%" is a percent sign. A line feed is added unless the
// message already ends with one.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "error.h"

// One argument of a log format, as a small tagged value (no allocation for numbers and texts).
struct LogArg {
  enum class Kind { Int, Uint, Text, Float } kind;
  int64_t i = 0;
  uint64_t u = 0;
  std::string_view text;
  float f = 0;

  template <std::signed_integral T>
  LogArg(T v) : kind(Kind::Int), i(v) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  LogArg(T v) : kind(Kind::Uint), u(v) {}
  LogArg(float v) : kind(Kind::Float), f(v) {}
  LogArg(std::string_view v) : kind(Kind::Text), text(v) {}
  LogArg(const std::string& v) : kind(Kind::Text), text(v) {}
  LogArg(const char* v) : kind(Kind::Text), text(v) {}
  LogArg(const Error& e) : kind(Kind::Text), text(e.Text()) {}
};

// The message for fmt and args, without the time prefix and line feed.
std::string FormatLogMessage(std::string_view fmt, const LogArg* args, size_t count);

// The shortest text that reads back as the same 32-bit float: fixed notation for decimal exponents
// -4..5, else "d.ddde±XX".
std::string FormatFloat(float v);
// The same into out (room for 32 bytes, of which at most 16 are kept); returns the end of what was
// written.
char* FormatFloatTo(char* out, float v);

// Writes one whole line (prefix, message, line feed) to standard error.
void LogMessage(std::string_view message);

// The status line: a frame of text on standard error's last line, redrawn in place while log lines go
// on above it. Carriage returns and blanks only, no escape sequences, so any console shows it.
// From StartStatusLine on, each log line first blanks out the last frame ("\r", blanks over its
// width, "\r"), in the same write as the line, so that no line is ever glued to a frame.
void StartStatusLine();
// Draws a new frame: "\r" and text, blanks over what the last frame had beyond it, in one write under
// the log's lock. Does nothing outside StartStatusLine .. EndStatusLine.
void DrawStatus(std::string_view text);
// Blanks out a frame still on the line and ends the status line: log lines are plain again.
void EndStatusLine();

// Ends the process at once with `status`: no destructors, no clean-up, other tasks not waited for.
// Once a task has reserved the exit, any other task that gets here waits for it instead.
[[noreturn]] void ExitNow(int status);
// Parks the calling task for the rest of the process.
[[noreturn]] void ParkForever();
// Makes the calling task the only one whose ExitNow ends the process, so that its status stands
// whatever the others meet meanwhile.
void ReserveExit();
// The last act of the process before it ends: the first ExitNow that ends it (fatal errors included)
// calls hook once with its status and ends with the status the hook returns. nullptr disarms it.
using ExitHook = int (*)(int status);
void SetExitHook(ExitHook hook);

template <typename... Args>
std::string Format(std::string_view fmt, const Args&... args) {
  const LogArg list[sizeof...(Args) + 1] = {LogArg(args)..., LogArg(0)};
  return FormatLogMessage(fmt, list, sizeof...(Args));
}

template <typename... Args>
void Log(std::string_view fmt, const Args&... args) {
  LogMessage(Format(fmt, args...));
}

// A fatal error: logs its line and ends the process with status 1.
template <typename... Args>
[[noreturn]] void Fatal(std::string_view fmt, const Args&... args) {
  Log(fmt, args...);
  ExitNow(1);
}
