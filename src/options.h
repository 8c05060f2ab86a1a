// The command line of every command, read in one place:
//
//   zel-io --help | -h          the usage
//   zel-io --version            the version
//   zel-io --list               the serial ports
//   zel-io encrypt [--in FILE] [--out FILE] [--format N]
//   zel-io plot [--in FILE] [--out FILE] [--width PX] [--height PX] [--from S] [--to S]
//   zel-io DEVICE [--in FILE] [--out FILE] [--progress | --no-progress] [--device-timeout S]
//                 [--fail-on-loss] [--summary FILE]
//
// After the first word, a word that begins with "--" is an option of its command (the last of a repeated
// one wins), the word after an option that takes a value is that value whatever it looks like, and any
// other word is ignored, so scripts that pass one keep working. "--help" or "-h" anywhere wins over
// everything else.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "plot.h"

// The banner's second line, and the last line of --help.
inline constexpr const char* kStopHint = "Ctrl+C: stop early, keep the table. Twice: abandon it.";

enum class Command { Help, Version, List, Encrypt, Plot, Play };

struct Options {
  Command command = Command::Play;
  std::string device;               // play: the first word, unchanged
  std::optional<std::string> in;    // --in FILE
  std::optional<std::string> out;   // --out FILE
  std::optional<bool> progress;     // --progress or --no-progress, the last one given; unset: neither
  int format = 1;                   // encrypt --format N: 1 or 2
  // play --device-timeout SECONDS: how long the device may send nothing before the exchange ends;
  // unset: it may be silent for ever, as a run without the option always was.
  std::optional<double> deviceTimeout;
  bool failOnLoss = false;          // play --fail-on-loss: a run that lost anything ends with 1
  std::optional<std::string> summary;  // play --summary FILE
  PlotOptions plot;
};

// Whether the line's errors and results come without the banner: the lines of --help, -h, --version
// and --list, which answer on standard output alone.
bool QuietLine(const std::vector<std::string>& args);

// Reads the words after the program name into options. Returns the error to log ("Unknown option --x;
// see zel-io --help", "Option --in needs a file name", ...), or an empty text when the line is good.
std::string ParseOptions(const std::vector<std::string>& args, Options& options);

// The text of --help.
std::string UsageText();
