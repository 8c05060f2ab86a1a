// The sample text reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "samples.h"

inline constexpr size_t BUF_SIZE_K = 384;
// The bound of a line of a text held in memory (a decrypted sample text).
inline constexpr size_t TEXT_LINE_K = 64;

// f limited to 0..4095.
uint16_t Clamp12(int64_t f);

// Reads the samples from the open descriptor `fin` (standard input in the play mode) through one buffer
// of BUF_SIZE_K KiB. An encrypted sample file is recognised by its first line and decrypted. Ends the
// process on the fatal conditions (a line over the limit, a failed read, the encrypted path's errors).
// Samples too many for the memory stop the reading with outOfMemory set: the caller ends the run, as
// the device is open by then.
SampleBlocks ReadInputFile(int fin);

// Parses a sample text held in memory (lines under 64 KiB); ends the process on an overlong line.
SampleBlocks ReadInputText(std::string_view input);

// A line of input as the skip message shows it, so that a crafted file cannot drive the terminal
// that shows the log: control bytes (TAB included), DEL, the C1 controls U+0080..U+009F and every byte
// of a sequence that is not well-formed UTF-8 become \xNN (lowercase), a backslash becomes \\, and
// everything else, UTF-8 text included, stays as it is.
std::string EscapeLineForLog(std::string_view line);
// A word of the command line as the log shows it: escaped as a skipped line is, but a backslash is
// doubled only where it would read as the start of an escape (before "x", another backslash or an
// escaped byte), so that a Windows path reads as it was typed.
std::string EscapeWordForLog(std::string_view word);

// What a reading of a sample text gave, before anything is judged fatal.
struct SampleRead {
  SampleBlocks sequence;
  int64_t lines = 0;    // lines that were parsed: the header, the samples and the skipped lines
  int64_t skipped = 0;  // lines that did not parse, after the first
  bool header = false;  // the first line did not parse
  // Reading stopped at a line too long for the bound; it is line number `lines` (from 0). On the
  // encrypted path, the data line was too long.
  bool tooLong = false;
  Error readError;      // reading the input failed (not its end)
  // The first line was the magic line of an encrypted file of this format (stream only; 0 for a
  // sample text); dataLine is the line after it when there is one, without its line end, a view into
  // the caller's buffer.
  int format = 0;
  std::optional<std::string_view> dataLine;
};

// One read of up to buf.size() bytes into buf; n = 0 without an error is the end of the input.
using ReadChunk = std::function<Error(std::span<char> buf, size_t& n)>;

// The sample text in memory, lines (their carriage return counted) shorter than lineLimit bytes.
// Skipped lines are logged when logSkips is set.
SampleRead ParseSampleText(std::string_view input, size_t lineLimit, bool logSkips);

// The sample text delivered by read, through buffer alone (no other buffer is allocated), lines shorter
// than buffer.size(); with the encrypted file's magic line as the first line, only the data line after it
// is read. buffer must hold at least 4 bytes.
SampleRead ReadSampleStream(const ReadChunk& read, std::span<char> buffer, bool logSkips);
