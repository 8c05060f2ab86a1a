#include "log.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "console.h"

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

}  // namespace

std::string FormatMessage(std::string_view fmt, const LogArg* args, size_t count) {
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

std::string FormatFloat(float v) {
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  // Scientific shortest round-trip gives the digits and the exponent: "-d.ddde-XX".
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  if (s == "inf" || s == "-inf" || s == "nan" || s == "-nan") return std::string(s);
  std::string out;
  if (s.front() == '-') {
    out += '-';
    s.remove_prefix(1);
  }
  size_t ePos = s.find('e');
  std::string digits;
  for (char c : s.substr(0, ePos))
    if (c != '.') digits += c;
  int e = 0;
  std::from_chars(s.data() + ePos + 2, s.data() + s.size(), e);
  if (s[ePos + 1] == '-') e = -e;
  const int n = static_cast<int>(digits.size());
  if (e >= -4 && e < 6) {
    if (e < 0) {
      out += "0.";
      out.append(static_cast<size_t>(-e - 1), '0');
      out += digits;
    } else if (n <= e + 1) {
      out += digits;
      out.append(static_cast<size_t>(e + 1 - n), '0');
    } else {
      out.append(digits, 0, static_cast<size_t>(e + 1));
      out += '.';
      out.append(digits, static_cast<size_t>(e + 1));
    }
    return out;
  }
  out += digits[0];
  if (n > 1) {
    out += '.';
    out.append(digits, 1);
  }
  out += 'e';
  out += e < 0 ? '-' : '+';
  int ae = e < 0 ? -e : e;
  if (ae < 10) out += '0';
  AppendInt(out, ae);
  return out;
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
  std::lock_guard<std::mutex> hold(logLock);
  // Nothing sensible remains to be done when standard error itself fails.
  (void)WriteAll(kStderr, line);
}

void ExitNow(int status) { std::_Exit(status); }
