// The device link: opening and preparing the port, the tasks' reads and writes, and its release.
#include "device.h"

#include <atomic>

#include "log.h"

SerialPort* device = nullptr;

namespace {

// Set by the first clean-up, before its discards cut the other tasks' transfers short.
std::atomic<bool> released{false};

constexpr uint8_t kOpeningSequence[] = {'!', '@', '&'};
constexpr uint8_t kStopSequence[] = {')', '!'};

}  // namespace

bool DeviceReleased() { return released.load(); }

Error OpenAndSetupDevice(const std::string& deviceName) {
  released.store(false);
  Error err;
  // The port lives until the process ends: the tasks share it without a lock, and whoever ends the
  // process does so with the port still in place under the others.
  device = SerialPort::Open(deviceName, BAUD_RATE, err).release();
  if (err) return err;

  ExpandBuffer(device);
  (void)device->DiscardOutput();
  (void)device->DiscardInput();

  // Whatever the device still sends from an earlier run is thrown away, up to the first quiet
  // DRAIN_QUIET. A USB adapter holds the device's last bytes (a packet that has not filled) for its
  // latency timer, 16 ms by default, and a loaded host reads in gaps of several milliseconds: a
  // shorter wait would end while stale bytes are still on their way, and they would be taken for
  // block 0's measurements.
  (void)device->SetReadTimeout(DRAIN_QUIET);
  uint8_t buff[1024];
  for (;;) {
    size_t n = 0;
    if (Error e = device->Read(buff, n)) {
      (void)device->Close();
      return e;
    }
    if (n == 0) break;
  }
  (void)device->SetReadTimeout(std::chrono::milliseconds(0));

  Send(kOpeningSequence);
  return {};
}

void Send(std::span<const uint8_t> data) {
  if (Error err = Transmit(data)) Fatal("Write failed: %v", err);
}

Error Transmit(std::span<const uint8_t> data) {
  // After the clean-up has begun the port is no longer ours to write: a block still due is dropped.
  if (DeviceReleased()) ParkForever();
  Error err = device->Write(data);
  if (err && DeviceReleased()) ParkForever();
  return err;
}

Error Recv(std::span<uint8_t> buf, size_t& n) { return device->Read(buf, n); }

void SetReadTimeout(std::chrono::milliseconds x) { (void)device->SetReadTimeout(x); }

void CleanupDevice() {
  released.store(true);
  Log("Cleaning up...");
  if (device == nullptr) return;
  // The blocks whose writes have returned reach the device before the stop sequence; the unsent rest
  // of a block still being written must not stand before it, nor a block still due after it.
  (void)device->FinishOutput(kStopSequence);
  (void)device->DiscardInput();
  (void)device->Close();
}
