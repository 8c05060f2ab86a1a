#include "options.h"

#include <charconv>
#include <cmath>
#include <span>
#include <string_view>

#include "console.h"
#include "data.h"
#include "parse_double.h"

namespace {

bool IsHelp(std::string_view w) { return w == "--help" || w == "-h"; }
bool IsOption(std::string_view w) { return w.size() >= 2 && w[0] == '-' && w[1] == '-'; }

// The words of the command line reach the log escaped as the skip lines are, so that a crafted one
// cannot drive the terminal.
std::string Unknown(std::string_view w) { return "Unknown option " + EscapeWordForLog(w) + "; see zel-io --help"; }

// What an option of a command holds: File and Number options take the next word as their value.
enum class Kind { File, Number, Flag };

struct OptionRule {
  std::string_view name;
  Kind kind;
};

constexpr OptionRule kEncrypt[] = {{"--in", Kind::File}, {"--out", Kind::File}, {"--format", Kind::Number}};
constexpr OptionRule kPlot[] = {{"--in", Kind::File},      {"--out", Kind::File},    {"--width", Kind::Number},
                          {"--height", Kind::Number}, {"--from", Kind::Number}, {"--to", Kind::Number}};
constexpr OptionRule kPlay[] = {{"--in", Kind::File},          {"--out", Kind::File},
                                {"--progress", Kind::Flag},    {"--no-progress", Kind::Flag},
                                {"--device-timeout", Kind::Number}, {"--fail-on-loss", Kind::Flag},
                                {"--summary", Kind::File}};

// The longest a device may stay silent under --device-timeout: a day. The shortest is half a second,
// twice the longest gap a device that plays leaves between two answers.
constexpr double kTimeoutLow = 0.5;
constexpr double kTimeoutHigh = 86400;

std::span<const OptionRule> RulesOf(Command c) {
  switch (c) {
    case Command::Encrypt:
      return kEncrypt;
    case Command::Plot:
      return kPlot;
    case Command::Play:
      return kPlay;
    default:
      return {};  // --version and --list take nothing
  }
}

// A whole decimal number, all of the text.
bool WholeNumber(const std::string& text, long long& v) {
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, v);
  return ec == std::errc() && p == end && !text.empty();
}

// A finite decimal number, all of the text.
bool Seconds(const std::string& text, double& v) {
  const char* end = text.data() + text.size();
  auto [p, ec] = ParseDouble(text.data(), end, v);
  return ec == std::errc() && p == end && !text.empty() && std::isfinite(v);
}

std::string CheckPixels(const std::string& name, const std::optional<std::string>& text, long long low,
                        int& into) {
  if (!text) return {};
  long long v = 0;
  if (!WholeNumber(*text, v) || v < low || v > 20000) {
    return "Option " + name + " needs a whole number from " + std::to_string(low) + " to 20000";
  }
  into = static_cast<int>(v);
  return {};
}

std::string CheckSeconds(const std::string& name, const std::optional<std::string>& text,
                         std::optional<double>& into, std::string& textInto) {
  if (!text) return {};
  double v = 0;
  if (!Seconds(*text, v)) return "Option " + name + " needs a number of seconds";
  into = v;
  textInto = *text;
  return {};
}

}  // namespace

bool QuietLine(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (IsHelp(a)) return true;
  }
  return !args.empty() && (args[0] == "--version" || args[0] == "--list");
}

std::string ParseOptions(const std::vector<std::string>& args, Options& options) {
  options = Options{};
  for (const std::string& a : args) {
    if (IsHelp(a)) {
      options.command = Command::Help;
      return {};
    }
  }
  if (args.empty()) return "No device provided";

  const std::string& first = args[0];
  if (first == "--version") {
    options.command = Command::Version;
  } else if (first == "--list") {
    options.command = Command::List;
  } else if (IsOption(first)) {
    return Unknown(first);
  } else if (first == "encrypt") {
    options.command = Command::Encrypt;
  } else if (first == "plot") {
    options.command = Command::Plot;
  } else {
    options.command = Command::Play;
    options.device = first;
  }

  // The number options' texts, checked once the last of each is known.
  std::optional<std::string> width, height, from, to, format, deviceTimeout;
  const std::span<const OptionRule> rules = RulesOf(options.command);
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& w = args[i];
    if (!IsOption(w)) continue;
    const OptionRule* rule = nullptr;
    for (const OptionRule& s : rules) {
      if (s.name == w) rule = &s;
    }
    if (rule == nullptr) return Unknown(w);
    if (rule->kind == Kind::Flag) {
      if (w == "--fail-on-loss") options.failOnLoss = true;
      else options.progress = w == "--progress";
      continue;
    }
    if (i + 1 == args.size()) {
      return "Option " + w + (rule->kind == Kind::File ? " needs a file name" : " needs a number");
    }
    const std::string& value = args[++i];
    if (w == "--in") options.in = value;
    else if (w == "--out") options.out = value;
    else if (w == "--width") width = value;
    else if (w == "--height") height = value;
    else if (w == "--from") from = value;
    else if (w == "--to") to = value;
    else if (w == "--format") format = value;
    else if (w == "--device-timeout") deviceTimeout = value;
    else if (w == "--summary") options.summary = value;
  }

  if (format) {
    long long n = 0;
    if (!WholeNumber(*format, n) || (n != 1 && n != 2)) {
      return "Unknown file format " + EscapeWordForLog(*format) + "; use 1 or 2";
    }
    options.format = static_cast<int>(n);
  }
  if (deviceTimeout) {
    double v = 0;
    if (!Seconds(*deviceTimeout, v) || v < kTimeoutLow || v > kTimeoutHigh) {
      return "Option --device-timeout needs a number of seconds from 0.5 to 86400";
    }
    options.deviceTimeout = v;
  }
  PlotOptions& p = options.plot;
  std::string err = CheckPixels("--width", width, 100, p.width);
  if (err.empty()) err = CheckPixels("--height", height, 50, p.height);
  if (err.empty()) err = CheckSeconds("--from", from, p.from, p.fromText);
  if (err.empty()) err = CheckSeconds("--to", to, p.to, p.toText);
  if (err.empty() && p.from && p.to && !(*p.from < *p.to)) err = "--from must be below --to";
  return err;
}

std::string UsageText() {
  // As a user types it where the program is: in PATH on Linux, the zip's folder on Windows.
  const std::string self = ThisProgramTyped();
  return "Usage:\n"
         "  zel-io DEVICE [--in FILE] [--out FILE] [--progress | --no-progress]\n"
         "                [--device-timeout S] [--fail-on-loss] [--summary FILE]\n"
         "  zel-io encrypt [--in FILE] [--out FILE] [--format N]\n"
         "  zel-io plot [--in FILE] [--out FILE] [--width PX] [--height PX]\n"
         "              [--from S] [--to S]\n"
         "  zel-io --list | --version | --help\n"
         "\n"
         "Plays a sample text (a header line, then one value 0..4095 per line) or an\n"
         "encrypted sample file through the measuring device on the serial port DEVICE\n"
         "at 3,000,000 baud, and writes the two measured values of every sample as a CSV\n"
         "table: TimeMS,Input,Output_1,Output_2. TimeMS counts seconds in steps of\n"
         "1/48000. Progress and errors are log lines on standard error.\n"
         "\n"
         "Commands:\n"
         "  DEVICE          play through this port (a path such as /dev/ttyUSB0, or\n"
         "                  COM3); a port named like a command (\"encrypt\", \"plot\")\n"
         "                  cannot be played\n"
         "  encrypt         turn a sample text into an encrypted sample file\n"
         "  plot            draw a result table as an SVG image\n"
         "  --list          show the serial ports of this machine\n"
         "  --version       show the version\n"
         "  --help, -h      show this text\n"
         "\n"
         "Options:\n"
         "  --in FILE       read FILE instead of standard input\n"
         "  --out FILE      write FILE instead of standard output: created when missing;\n"
         "                  an earlier file is kept until the new output's first byte\n"
         "  --progress      show the progress line; --no-progress hides it\n"
         "  --device-timeout S\n"
         "                  end the run with status 1 when the device sends nothing for\n"
         "                  S seconds (0.5..86400); without it, a silent device is\n"
         "                  waited for until Ctrl+C\n"
         "  --fail-on-loss  end with status 1 when a row has no measurement or the line\n"
         "                  lost or added bytes or marks\n"
         "  --summary FILE  write the run's record to FILE as one line of JSON at the end\n"
         "  --format N      the encrypted file's format: 2 detects damage; 1, the\n"
         "                  default, is for players of earlier versions\n"
         "  --width PX      the image's width, 100..20000 (default 1200)\n"
         "  --height PX     the image's height, 50..20000 (default 500)\n"
         "  --from S        draw from S seconds of TimeMS on; --to S up to S seconds\n"
         "\n"
         "Environment:\n"
         "  ZEL_IO_KEY      the key of encrypted files, 64 hexadecimal digits\n"
         "\n"
         "Examples:\n"
         "  " + self + " /dev/ttyUSB0 < samples.txt > result.csv\n"
         "  " + self + " COM3 --in samples.txt --out result.csv --summary run.json\n"
         "\n"
         "Exit status: 0 done, 1 failed (with --fail-on-loss also: lost something),\n"
         "125 abandoned by a second Ctrl+C.\n"
         "\n" + kStopHint + "\n"
         "More in the manual: " ZEL_MANUAL "\n";
}
