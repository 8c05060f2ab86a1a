/*
 * Turns the command line into one Options value in a single pass from left to right. Small parsers
 * take a whole piece of text or refuse it. The option loop fetches a value through them, adds the
 * range check the option needs, and stores the result, so the session code can use the numbers
 * without testing them again. Faults of a block collect in a map keyed by block number, while a
 * plain setting given twice keeps its last value. Conditions that tie two options together are
 * tested after the loop, so the options may come in either order.
 */
#include "sim_options.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "sim_protocol.h"

namespace sim {
namespace {

// Signed, so that it can be compared with and subtracted from the parsed int64_t counts without a
// mix of signed and unsigned.
constexpr int64_t kAnswer = kAnswerBytes;

// The defaults and sizes in this text are written out by hand. Whoever changes an initialiser in
// Options or a size in the protocol header must change them here too.
constexpr const char* kUsage =
    "Usage: zel-sim [OPTION]...\n"
    "A virtual measuring device for zel-io. It opens a pseudo-terminal, prints the\n"
    "path of its slave side as the only line on standard output, and plays the\n"
    "device's side of the exchange there:\n"
    "  zel-sim | { read -r dev; zel-io \"$dev\" < samples.txt > table.csv; }\n"
    "\n"
    "Every sample is answered by echoing it in both measured values (\"Bk\" gives\n"
    "\"BkBk\"), every block by a block mark \"@\"; the end byte \")\" follows when there\n"
    "is nothing more to play. Blocks are numbered from 0 in the order they are\n"
    "played. It ends when the host closes the port or sends the stop sequence,\n"
    "when the line has been idle too long, and on SIGTERM or SIGHUP. It ignores\n"
    "SIGINT, as a real device does: in a shared terminal, Ctrl+C is for the host.\n"
    "\n"
    "Device:\n"
    "  --rate SPS            play SPS samples per second (the real device: 48000);\n"
    "                        by default every block is answered at once\n"
    "  --blocks N            the run has N blocks: send the end byte right after\n"
    "                        block N-1\n"
    "  --end-idle SECONDS    send the end byte after SECONDS with no block to play\n"
    "                        (default 0.5)\n"
    "  --idle-exit SECONDS   end after SECONDS without a byte either way\n"
    "                        (default 10)\n"
    "  --answer echo|mirror  echo: both values are the sample (default); mirror:\n"
    "                        the second value is 4095 minus the sample\n"
    "  --transcript FILE     write every chunk in both directions to FILE, one line\n"
    "                        each: microseconds since start, '>' host to device or\n"
    "                        '<' device to host, byte count, bytes in hex\n"
    "                        (\"12345 > 3 214026\")\n"
    "  --link PATH           also make PATH a symbolic link to the slave (removed\n"
    "                        at the end)\n"
    "  --usb-latency MS      pass the answers through a USB adapter's packets: 62\n"
    "                        bytes each, or what has come when MS ms have passed\n"
    "                        since a packet's first byte\n"
    "  --verbose             tell on standard error how the session ended\n"
    "\n"
    "Faults of one block, each may be given several times; OFFSET counts in the\n"
    "4000 bytes of the block's answer without faults:\n"
    "  --drop BLOCK:COUNT[:OFFSET]\n"
    "                        leave out COUNT measurement bytes of the answer, from\n"
    "                        OFFSET on (default: its last COUNT bytes)\n"
    "  --add BLOCK:COUNT[:OFFSET]\n"
    "                        put COUNT extra bytes '#' into the answer before\n"
    "                        OFFSET (default: after its last byte)\n"
    "  --change BLOCK:OFFSET:HEXBYTE\n"
    "                        replace the answer's byte at OFFSET by HEXBYTE (40\n"
    "                        makes a block mark)\n"
    "  --no-mark BLOCK       send no block mark after the block\n"
    "  --stray-mark BLOCK[:OFFSET]\n"
    "                        send an extra block mark before the answer's byte\n"
    "                        OFFSET (default: after the block's mark)\n"
    "  --early-end BLOCK     send the end byte after the block and play no more\n"
    "\n"
    "Faults of the session:\n"
    "  --silent              never answer anything, not even the end byte\n"
    "  --flood SECONDS       send '~' at line speed for SECONDS from the host's open\n"
    "  --flood-gap MS        send the flood as packets of 62 bytes MS ms apart, as\n"
    "                        a USB adapter delivers a slow talker's bytes\n"
    "  --hangup-after K      close the line once K blocks are answered (0: at the\n"
    "                        start byte)\n"
    "  --hangup-after-flood  close the line as the flood ends, in the middle of\n"
    "                        the host's drain\n"
    "  --stop-reading N      stop reading after N bytes from the host but keep\n"
    "                        sending block marks, so that the host's writes fill\n"
    "                        the line and block; ends --idle-exit seconds later if\n"
    "                        the host has not closed\n"
    "\n"
    "Random faults, counted on standard error at the end (see docs/zel-sim.md):\n"
    "  --flip RATE           flip one random bit of each byte of a block's answer\n"
    "                        and its marks with probability RATE (0 to 1); the\n"
    "                        end byte is left alone\n"
    "  --lose-packets RATE   with --usb-latency: lose each of the adapter's packets\n"
    "                        with probability RATE, as an overrun does\n"
    "  --seed N              the seed of both (default 0): a seed gives the same\n"
    "                        faults every time\n"
    "\n"
    "  -h, --help            show this text\n"
    "\n"
    "Exit status: 0 after a clean end, 1 on a usage or system error, 2 when the\n"
    "host broke the protocol or its flow control (told on standard error).\n";

// Being noreturn, it lets the callers go on after a failed check without an else branch. The exit
// status 1 is the one the help text gives for usage errors.
[[noreturn]] void UsageError(const std::string& msg) {
  std::fprintf(stderr, "zel-sim: %s\nTry 'zel-sim --help' for more information.\n", msg.c_str());
  std::exit(1);
}

// Comparing p with the end refuses trailing text such as "12x", and a number too big for int64_t
// comes back as an error in ec. On "-1" the result is false although out has already been set to
// -1, so a caller may use out only after true.
bool ParseCount(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && out >= 0;
}

// from_chars also reads "inf" and "nan" as numbers, which is why isfinite is asked. The parser
// serves rates and probabilities as well as seconds.
bool ParseSeconds(std::string_view s, double& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && std::isfinite(out) && out >= 0;
}

bool ParseHexByte(std::string_view s, uint8_t& out) {
  // from_chars does not skip a "0x" prefix in base 16, so it is cut off here: "0x40" becomes "40",
  // which gives 64. A bare "0x" is left as it is and fails below, because parsing stops at the x.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
  if (s.empty() || s.size() > 2) return false;
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  if (ec != std::errc() || p != s.data() + s.size()) return false;
  // Two hex digits make at most 255, so the cast loses nothing.
  out = static_cast<uint8_t>(v);
  return true;
}

// Splits "a:b:c" into counts; false when a field is not a count or the number of fields is off.
bool ParseFields(std::string_view s, size_t minFields, size_t maxFields, std::vector<int64_t>& out) {
  out.clear();
  while (true) {
    size_t colon = s.find(':');
    int64_t v = 0;
    // Without a colon, substr gets npos and takes the whole rest as the last field. After a
    // trailing colon, as in "7:", the next round sees an empty field and ParseCount refuses it.
    if (!ParseCount(s.substr(0, colon), v)) return false;
    out.push_back(v);
    if (colon == std::string_view::npos) break;
    s.remove_prefix(colon + 1);
  }
  // The number of fields is checked once the text is used up: with 2 to 3 fields wanted, "3:10"
  // passes as {3, 10}, while "3" alone parses but is refused here.
  return out.size() >= minFields && out.size() <= maxFields;
}

}  // namespace

Options ParseOptions(int argc, char** argv) {
  Options o;
  bool seedGiven = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool hasValue = false;
    // Only long options are split, and only at the first '=': "--link=a=b" gives the value "a=b".
    if (arg.rfind("--", 0) == 0) {
      size_t eq = arg.find('=');
      if (eq != std::string::npos) {
        value = arg.substr(eq + 1);
        arg.resize(eq);
        hasValue = true;
      }
    }
    // Takes the value after '=' if there was one, even an empty one, or else the next argument,
    // whatever it looks like. Advancing i keeps the loop from reading that argument as an option,
    // and hasValue keeps a second call from taking another.
    auto needValue = [&]() -> const std::string& {
      if (!hasValue) {
        if (i + 1 >= argc) UsageError("option " + arg + " needs a value");
        value = argv[++i];
        hasValue = true;
      }
      return value;
    };
    auto seconds = [&](double& out) {
      if (!ParseSeconds(needValue(), out)) UsageError(arg + ": expected seconds, got '" + value + "'");
    };
    auto count = [&](int64_t& out) {
      if (!ParseCount(needValue(), out)) UsageError(arg + ": expected a count, got '" + value + "'");
    };
    // ParseSeconds already demands a finite number of at least 0, so only the upper limit is
    // added.
    auto probability = [&](double& out) {
      if (!ParseSeconds(needValue(), out) || out > 1)
        UsageError(arg + ": expected a probability from 0 to 1, got '" + value + "'");
    };
    std::vector<int64_t> f;
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (arg == "--rate") {
      seconds(o.rate);
      // 0 is refused because in Options it stands for instant play, which is what leaving the
      // option out gives.
      if (o.rate <= 0) UsageError("--rate: expected samples per second above 0, got '" + value + "'");
    } else if (arg == "--blocks") {
      count(o.blocks);
      // The session compares its block count only with a limit above 0, so 0 would act as no limit
      // at all.
      if (o.blocks == 0) UsageError("--blocks: a run has at least 1 block");
    } else if (arg == "--end-idle") {
      seconds(o.endIdle);
    } else if (arg == "--idle-exit") {
      seconds(o.idleExit);
      // With 0 the idle test would hold on the first pass of the session loop and end it before a
      // host could open the line.
      if (o.idleExit <= 0) UsageError("--idle-exit: expected seconds above 0");
    } else if (arg == "--answer") {
      needValue();
      if (value == "echo") o.mirror = false;
      else if (value == "mirror") o.mirror = true;
      else UsageError("--answer: expected echo or mirror, got '" + value + "'");
    } else if (arg == "--transcript") {
      o.transcript = needValue();
      // An empty name means no transcript to main, so an explicit one is refused rather than
      // ignored.
      if (o.transcript.empty()) UsageError("--transcript: expected a file name");
    } else if (arg == "--link") {
      o.link = needValue();
      if (o.link.empty()) UsageError("--link: expected a path");
    } else if (arg == "--verbose" || arg == "-v") {
      o.verbose = true;
    } else if (arg == "--drop") {
      if (!ParseFields(needValue(), 2, 3, f)) UsageError("--drop: expected BLOCK:COUNT[:OFFSET], got '" + value + "'");
      // By default the drop ends at the last byte: COUNT 10 gives offset 3990. The min keeps the
      // offset from going negative when COUNT is above 4000, which the next check then refuses.
      const int64_t n = f[1], off = f.size() > 2 ? f[2] : kAnswer - std::min(n, kAnswer);
      // The limit is subtracted rather than the two values added, so a huge OFFSET cannot
      // overflow. For "3:10:3995" the test is 3995 > 3990, and it is refused.
      if (n == 0 || n > kAnswer || off > kAnswer - n)
        UsageError("--drop: COUNT from OFFSET must lie within the block's 4000 bytes, got '" + value + "'");
      // Indexing the map creates the block's entry on first use, so repeated options for one block
      // add up in the same BlockFaults.
      o.faults[f[0]].drops.push_back({static_cast<size_t>(off), static_cast<size_t>(n)});
    } else if (arg == "--add") {
      if (!ParseFields(needValue(), 2, 3, f)) UsageError("--add: expected BLOCK:COUNT[:OFFSET], got '" + value + "'");
      const int64_t n = f[1], off = f.size() > 2 ? f[2] : kAnswer;
      // OFFSET may be 4000 itself, which is the place after the last byte and also the default.
      if (n == 0 || n > 1000000 || off > kAnswer)
        UsageError("--add: COUNT 1 to 1000000, OFFSET 0 to 4000, got '" + value + "'");
      o.faults[f[0]].adds.push_back({static_cast<size_t>(off), static_cast<size_t>(n)});
    } else if (arg == "--change") {
      needValue();
      size_t last = value.rfind(':');
      uint8_t b = 0;
      // The last field is hex and ParseFields reads decimal, so the value is split at its last
      // colon: "2:100:40" gives block 2, offset 100 and byte 0x40. The npos test must come first,
      // as last + 1 would otherwise wrap to 0.
      if (last == std::string::npos || !ParseFields(std::string_view(value).substr(0, last), 2, 2, f) ||
          !ParseHexByte(std::string_view(value).substr(last + 1), b))
        UsageError("--change: expected BLOCK:OFFSET:HEXBYTE, got '" + value + "'");
      // A change needs an existing byte, so the highest offset is 3999.
      if (f[1] >= kAnswer) UsageError("--change: OFFSET must be below 4000");
      o.faults[f[0]].changes.push_back({static_cast<size_t>(f[1]), b});
    } else if (arg == "--no-mark") {
      int64_t b = 0;
      count(b);
      o.faults[b].noMark = true;
    } else if (arg == "--stray-mark") {
      if (!ParseFields(needValue(), 1, 2, f)) UsageError("--stray-mark: expected BLOCK[:OFFSET], got '" + value + "'");
      if (f.size() == 1) {
        // Without an offset, each use adds one more mark behind the block's own.
        o.faults[f[0]].strayMarks++;
      } else {
        if (f[1] >= kAnswer) UsageError("--stray-mark: OFFSET must be below 4000, got '" + value + "'");
        o.faults[f[0]].strayAt.push_back(static_cast<size_t>(f[1]));
      }
    } else if (arg == "--early-end") {
      int64_t b = 0;
      count(b);
      o.faults[b].earlyEnd = true;
    } else if (arg == "--silent") {
      o.silent = true;
    } else if (arg == "--flood") {
      seconds(o.flood);
    } else if (arg == "--flood-gap") {
      count(o.floodGapMs);
      if (o.floodGapMs == 0) UsageError("--flood-gap: expected milliseconds above 0, got '" + value + "'");
    } else if (arg == "--hangup-after-flood") {
      o.hangupAfterFlood = true;
    } else if (arg == "--hangup-after") {
      // 0 is a real value here, a hang-up at the start byte. The option is off at -1, which count
      // cannot produce.
      count(o.hangupAfter);
    } else if (arg == "--stop-reading") {
      // 0 is valid here too and stops reading as soon as the host opens the line; -1 means read
      // on.
      count(o.stopReading);
    } else if (arg == "--flip") {
      probability(o.flipRate);
    } else if (arg == "--lose-packets") {
      probability(o.lossRate);
    } else if (arg == "--seed") {
      int64_t seed = 0;
      count(seed);
      o.seed = static_cast<uint64_t>(seed);
      // Remembered apart from the value, because "--seed 0" cannot be told from the default by
      // looking at o.seed.
      seedGiven = true;
    } else if (arg == "--usb-latency") {
      count(o.usbLatencyMs);
      if (o.usbLatencyMs == 0) UsageError("--usb-latency: expected milliseconds above 0, got '" + value + "'");
    } else {
      // Shows the argument as typed, since arg may have lost its "=value" part. No value has been
      // fetched on this path, so i still points at it.
      UsageError("unknown option '" + std::string(argv[i]) + "'");
    }
  }
  if (o.floodGapMs > 0 && o.flood <= 0) UsageError("--flood-gap: needs --flood");
  // A rate of 0 passes without an adapter, as it loses nothing.
  if (o.lossRate > 0 && o.usbLatencyMs == 0) UsageError("--lose-packets: needs --usb-latency");
  // Here a rate of 0 counts as not given, so "--flip 0 --seed 5" is refused.
  if (seedGiven && o.flipRate <= 0 && o.lossRate <= 0) UsageError("--seed: needs --flip or --lose-packets");
  return o;
}


}  // namespace sim
