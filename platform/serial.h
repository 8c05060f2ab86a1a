// The serial port, as the device link uses it. One header, one file per platform.
//
// Contract, the same on every platform:
// - Open asks for a baud rate only; the line is raw 8N1, no hardware or software flow control, DTR and
//   RTS on (a port without modem lines, such as a pseudo-terminal, is accepted), exclusive access.
// - Read under time-out t: bytes already received are returned at once, as many as fit; with none
//   received and t > 0 it waits until the first byte arrives and returns what has arrived, or returns
//   n = 0 and no error once t has passed; with t = 0 it returns at once. n = 0 with no error means
//   nothing arrived in time, never the end of the port: a device that is gone is an error.
// - Write returns once every byte is out, or with an error; it has no time-out. Whole writes are
//   serialised, so two writers never interleave their bytes on the wire.
// - One read and one write may be in progress at the same time, on different tasks.
// - DiscardInput throws away unread input and cuts a read in progress short with the closed kind;
//   DiscardOutput throws away unsent output and cuts a write in progress short. Only a transfer in
//   progress is cut short: a read started after the discard is unaffected.
// - Close releases the port (and cuts transfers in progress short); a second Close does nothing. The
//   object stays valid after Close, so a task still inside a call on it is safe; later calls fail.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "error.h"

// Texts of the port error kinds the user meets.
inline constexpr const char* kPortBusy = "Serial port busy";
inline constexpr const char* kPortNotFound = "Serial port not found";
inline constexpr const char* kPortInvalid = "Invalid serial port";
inline constexpr const char* kPortClosed = "Port has been closed";

class SerialPort {
 public:
  // Opens the port `name` (a device path on POSIX, "COM3" on Windows) at `baud`.
  static std::unique_ptr<SerialPort> Open(const std::string& name, int baud, Error& err);
  ~SerialPort();
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  // Asks the driver for receive and transmit buffers of these sizes; an error when it refuses.
  // Platforms without such a request answer success.
  Error SetBufferSizes(size_t rx, size_t tx);
  Error DiscardInput();
  Error DiscardOutput();
  Error SetReadTimeout(std::chrono::milliseconds t);
  Error Read(std::span<uint8_t> buf, size_t& n);
  Error Write(std::span<const uint8_t> data);
  // Ends the output for good: writes `last` once, and makes every later Write fail with the closed
  // kind, however late a writer arrives. The stop sequence is thus the last thing on the wire. What
  // writes that have returned left in the driver goes out before it; a write in progress is cut short
  // and the unsent output thrown away, so that a stuck write never holds it up. A line that takes nothing for kFinishLimitMs
  // (a device that stopped reading, whose driver keeps what it holds) gets no more than was taken,
  // and the call fails with the system's time-out text, so a clean-up never hangs on it.
  Error FinishOutput(std::span<const uint8_t> last);
  static constexpr int kFinishLimitMs = 250;
  Error Close();

  struct Impl;

 private:
  explicit SerialPort(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};
