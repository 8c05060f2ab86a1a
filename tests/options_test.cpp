// The command line: which command a line runs, the options it carries, and the exact error text of a
// line that is not right.
#include "options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Args = std::vector<std::string>;

// Parses a line the test takes to be right and hands back the options. A fatal assertion can't be
// used in a function that returns a value, so an unexpected error text is recorded as a failure
// and the caller goes on with whatever was filled in. Each call starts from a new Options, so
// defaults show wherever the line sets nothing.
Options Parsed(const Args& args) {
  Options o;
  const std::string err = ParseOptions(args, o);
  EXPECT_EQ(err, "") << testing::PrintToString(args);
  return o;
}

// The device is compared for every command, so a line that runs something other than Play must
// leave it empty.
TEST(CommandLine, TheFirstWordPicksTheCommand) {
  struct Case {
    Args args;
    Command command;
    std::string device;
  };
  // A first word that is neither a command nor refused as an option becomes the device, exactly as
  // typed. The doubled backslashes are C++ escapes: the word tested is \\.\COM12.
  const Case cases[] = {
      {{"--help"}, Command::Help, ""},
      {{"-h"}, Command::Help, ""},
      {{"--version"}, Command::Version, ""},
      {{"--list"}, Command::List, ""},
      {{"encrypt"}, Command::Encrypt, ""},
      {{"plot"}, Command::Plot, ""},
      {{"/dev/ttyUSB0"}, Command::Play, "/dev/ttyUSB0"},
      {{"Encrypt"}, Command::Play, "Encrypt"},  // only the exact word is the command
      {{"\\\\.\\COM12"}, Command::Play, "\\\\.\\COM12"},
      {{"-x"}, Command::Play, "-x"},  // one hyphen may start a device name
      // Help anywhere wins, even in the place of a value or after an unknown option.
      {{"COM3", "--in", "--help"}, Command::Help, ""},
      {{"--bogus", "-h"}, Command::Help, ""},
      {{"--version", "--help"}, Command::Help, ""},
  };
  for (const Case& c : cases) {
    // All cases fail at the same two lines below, so the trace is what tells which command line
    // went wrong.
    SCOPED_TRACE(testing::PrintToString(c.args));
    const Options o = Parsed(c.args);
    EXPECT_EQ(o.command, c.command);
    EXPECT_EQ(o.device, c.device);
  }
}

TEST(CommandLine, OptionsOfPlayAndEncrypt) {
  // The lone word "stray" follows a complete option and belongs to none; it must neither raise an
  // error nor disturb the options on either side of it.
  Options o = Parsed({"COM3", "--in", "a.txt", "stray", "--out", "b.csv", "--no-progress"});
  EXPECT_EQ(o.in, "a.txt");
  EXPECT_EQ(o.out, "b.csv");
  EXPECT_EQ(o.progress, std::optional<bool>(false));

  // The last of a repeated option wins, and so does the last of the progress pair; a value is the
  // next word whatever it begins with.
  o = Parsed({"COM3", "--in", "a", "--in", "--out", "--no-progress", "--progress"});
  // The second --in takes the word --out as its file name, so that word no longer acts as an
  // option and out stays unset.
  EXPECT_EQ(o.in, "--out");
  EXPECT_FALSE(o.out.has_value());
  EXPECT_EQ(o.progress, std::optional<bool>(true));

  o = Parsed({"COM3"});
  EXPECT_FALSE(o.in.has_value());
  // Progress has three states: on, off and not chosen. An unset value must stay distinguishable
  // from false.
  EXPECT_EQ(o.progress, std::nullopt);

  o = Parsed({"encrypt", "--format", "2", "--out", "x.zel"});
  EXPECT_EQ(o.format, 2);
  EXPECT_EQ(o.out, "x.zel");
  EXPECT_EQ(Parsed({"encrypt"}).format, 1);
}

TEST(CommandLine, OptionsOfPlot) {
  Options o = Parsed({"plot", "--width", "100", "--height", "20000", "--from", "0.5", "--to", "1e1"});
  EXPECT_EQ(o.plot.width, 100);
  EXPECT_EQ(o.plot.height, 20000);
  // Exact comparison of doubles is sound here, since 0.5 and 10 both have exact binary forms.
  EXPECT_EQ(o.plot.from, 0.5);
  EXPECT_EQ(o.plot.to, 10.0);
  EXPECT_EQ(o.plot.fromText, "0.5");
  // The text is kept as typed beside the parsed number: "1e1" stays "1e1" although its value is
  // 10.
  EXPECT_EQ(o.plot.toText, "1e1");

  // A width of 7 alone would be refused, being below 100. It passes here because 300 replaces it,
  // so the range may be checked only after the repeats are settled.
  o = Parsed({"plot", "--width", "7", "--width", "300"});  // the last one is the one checked
  EXPECT_EQ(o.plot.width, 300);
  EXPECT_EQ(o.plot.height, 500);
  EXPECT_FALSE(o.plot.from.has_value());
  EXPECT_FALSE(o.plot.to.has_value());
}

// The texts are compared whole, so a change of wording must be made here too. The cases also fix
// which options each command accepts: --format is unknown to a device line, --progress to encrypt
// and --width to anything but plot. Numbers just outside a range, such as 99 and 20001 for the
// width, pin its bounds, and equal --from and --to are refused like reversed ones.
TEST(CommandLine, ErrorTexts) {
  struct Case {
    Args args;
    std::string error;
  };
  const Case cases[] = {
      {{}, "No device provided"},
      {{"--x"}, "Unknown option --x; see zel-io --help"},
      {{"--"}, "Unknown option --; see zel-io --help"},
      {{"--version", "--x"}, "Unknown option --x; see zel-io --help"},
      {{"--list", "--in", "f"}, "Unknown option --in; see zel-io --help"},
      {{"COM3", "--in=a.txt"}, "Unknown option --in=a.txt; see zel-io --help"},
      {{"COM3", "--format", "2"}, "Unknown option --format; see zel-io --help"},
      {{"encrypt", "--progress"}, "Unknown option --progress; see zel-io --help"},
      {{"plot", "--no-progress"}, "Unknown option --no-progress; see zel-io --help"},
      {{"COM3", "--width", "200"}, "Unknown option --width; see zel-io --help"},
      // The first wrong word of the line is the one reported.
      {{"COM3", "--y", "--in"}, "Unknown option --y; see zel-io --help"},
      {{"COM3", "--in"}, "Option --in needs a file name"},
      {{"encrypt", "--out"}, "Option --out needs a file name"},
      {{"plot", "--in", "t.csv", "--out"}, "Option --out needs a file name"},
      {{"encrypt", "--format"}, "Option --format needs a number"},
      {{"plot", "--width"}, "Option --width needs a number"},
      {{"plot", "--from"}, "Option --from needs a number"},
      {{"encrypt", "--format", "3"}, "Unknown file format 3; use 1 or 2"},
      {{"encrypt", "--format", "0"}, "Unknown file format 0; use 1 or 2"},
      {{"encrypt", "--format", "1.0"}, "Unknown file format 1.0; use 1 or 2"},
      {{"encrypt", "--format", "two"}, "Unknown file format two; use 1 or 2"},
      {{"plot", "--width", "99"}, "Option --width needs a whole number from 100 to 20000"},
      {{"plot", "--width", "20001"}, "Option --width needs a whole number from 100 to 20000"},
      {{"plot", "--width", "640px"}, "Option --width needs a whole number from 100 to 20000"},
      {{"plot", "--width", "99999999999999999999"}, "Option --width needs a whole number from 100 to 20000"},
      {{"plot", "--height", "49"}, "Option --height needs a whole number from 50 to 20000"},
      {{"plot", "--height", ""}, "Option --height needs a whole number from 50 to 20000"},
      {{"plot", "--from", "abc"}, "Option --from needs a number of seconds"},
      {{"plot", "--from", "inf"}, "Option --from needs a number of seconds"},
      {{"plot", "--to", "nan"}, "Option --to needs a number of seconds"},
      {{"plot", "--to", "1s"}, "Option --to needs a number of seconds"},
      {{"plot", "--from", "1e-400"}, "Option --from needs a number of seconds"},  // below the smallest double
      {{"plot", "--to", "+5"}, "Option --to needs a number of seconds"},
      {{"plot", "--from", "2", "--to", "2"}, "--from must be below --to"},
      {{"plot", "--from", "3", "--to", "1"}, "--from must be below --to"},
      {{"COM3", "--device-timeout"}, "Option --device-timeout needs a number"},
      {{"encrypt", "--fail-on-loss"}, "Unknown option --fail-on-loss; see zel-io --help"},
      {{"plot", "--summary", "s.json"}, "Unknown option --summary; see zel-io --help"},
      {{"COM3", "--summary"}, "Option --summary needs a file name"},
  };
  for (const Case& c : cases) {
    // New for each case, so that a value set by one line can't influence the check of the next,
    // such as --from against --to.
    Options o;
    EXPECT_EQ(ParseOptions(c.args, o), c.error) << testing::PrintToString(c.args);
  }
}

// QuietLine judges the bare words, so it has an answer even for a line that fails to parse. Help
// counts at any place, while --version and --list count only as the first word: after a device or
// a command they leave the banner on.
TEST(CommandLine, OnlyHelpVersionAndListAnswerWithoutTheBanner) {
  EXPECT_TRUE(QuietLine({"--help"}));
  EXPECT_TRUE(QuietLine({"--version", "--x"}));  // its error too
  EXPECT_TRUE(QuietLine({"--list"}));
  EXPECT_TRUE(QuietLine({"COM3", "--in", "-h"}));
  EXPECT_FALSE(QuietLine({}));
  EXPECT_FALSE(QuietLine({"--x"}));
  EXPECT_FALSE(QuietLine({"COM3", "--version"}));
  EXPECT_FALSE(QuietLine({"encrypt"}));
  EXPECT_FALSE(QuietLine({"plot", "--list"}));
}

TEST(CommandLine, OptionsForScripts) {
  Options o = Parsed({"COM3", "--device-timeout", "1.5", "--fail-on-loss", "--summary", "run.json"});
  EXPECT_EQ(o.deviceTimeout, std::optional<double>(1.5));
  EXPECT_TRUE(o.failOnLoss);
  EXPECT_EQ(o.summary, "run.json");
  // --fail-on-loss is no progress option: the progress stays unchosen.
  EXPECT_EQ(o.progress, std::nullopt);
  o = Parsed({"COM3"});
  EXPECT_FALSE(o.deviceTimeout.has_value());
  EXPECT_FALSE(o.failOnLoss);
  EXPECT_FALSE(o.summary.has_value());

  // Both bounds belong to the range: 0.5 and 86400, a full day, are accepted, while 0.49 and
  // 86400.01 are refused below.
  for (const char* good : {"0.5", "86400", "2", "1e1"}) {
    SCOPED_TRACE(good);
    EXPECT_TRUE(Parsed({"COM3", "--device-timeout", good}).deviceTimeout.has_value());
  }
  // Whatever is not a number of seconds in the range: hexadecimal, infinities, units, the bounds' neighbours.
  for (const char* bad : {"0.49", "86400.01", "0", "-1", "0x10", "inf", "nan", "1s", "", " 2", "1e9"}) {
    SCOPED_TRACE(bad);
    Options p;
    // One text serves both a word that is no number and a number out of range, so "1s" and "1e9"
    // read the same to the user.
    EXPECT_EQ(ParseOptions({"COM3", "--device-timeout", bad}, p),
              "Option --device-timeout needs a number of seconds from 0.5 to 86400");
  }
}

// Only the presence of each part is checked, not its place or the words around it, so the help can
// be reworded freely as long as these remain.
TEST(CommandLine, UsageCoversWhatAUserLooksFor) {
  const std::string usage = UsageText();
  for (const char* part : {"--in FILE", "--out FILE", "--progress", "--no-progress", "--format N", "--width PX",
                           "--height PX", "--from S", "--to S", "--list", "--version", "ZEL_IO_KEY", "1/48000",
                           "\"encrypt\", \"plot\"", "/dev/ttyUSB0", "COM3", "More in the manual: ",
                           "--device-timeout S", "--fail-on-loss", "--summary FILE"}) {
    EXPECT_NE(usage.find(part), std::string::npos) << part;
  }
  // The loop below sees only lines that end in a newline; without this one the last line would
  // escape the width check.
  EXPECT_EQ(usage.back(), '\n');
  // It fits a terminal of 80 columns, which would wrap a longer line.
  for (size_t at = 0, end; (end = usage.find('\n', at)) != std::string::npos; at = end + 1) {
    // The length leaves out the newline: a line of 79 characters passes and one of 80 fails.
    EXPECT_LT(end - at, 80u) << usage.substr(at, end - at);
  }
}

}  // namespace
