// A USB serial adapter between the device and the host. Its chip gathers the device's bytes into
// packets of 62 (a 64-byte USB packet less two status bytes) and hands a packet to the host when it is
// full, or when its latency timer runs out: MS ms after the first byte of a packet came, whatever it
// holds then goes as a short packet. ftdi_sio's timer is 16 ms unless the port asks for low latency
// (1 ms). The host's side takes every full packet that has come in one transfer, and a short packet
// ends a transfer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sim_protocol.h"

namespace sim {

constexpr size_t kPacketBytes = 62;

struct UsbAdapter {
  Clock::duration latency{};  // zero: no adapter, every byte goes to the host as the device sends it
  bool holding = false;       // a packet is filling
  Clock::time_point since;    // when the filling packet got its first byte
  size_t packetLeft = 0;      // bytes of a packet on its way that the host's side has not taken yet
  // The packets AdapterReady has just let go, for a loss to look at before the host's side takes any:
  // their bytes in all (0: none new) and the size of each (62, or the short packet's).
  size_t formed = 0;
  size_t formedPacket = 0;
  int64_t packets = 0;
  int64_t timerPackets = 0;     // the short ones the timer sent
};

// How many of the `waiting` bytes may go to the host now (0: none until a packet fills or the timer
// runs out). Call it with the same `now` at which bytes joined, so the timer starts with them.
size_t AdapterReady(UsbAdapter& a, size_t waiting, Clock::time_point now);

// The host's side took n bytes of what AdapterReady allowed; `waiting` are left.
void AdapterTook(UsbAdapter& a, size_t n, size_t waiting, Clock::time_point now);

// When AdapterReady will allow the `waiting` bytes next, if nothing else joins; `now` when it
// allows them already.
Clock::time_point AdapterDue(const UsbAdapter& a, size_t waiting, Clock::time_point now);

// Forgets what it holds (the host is gone and the bytes with it).
void AdapterReset(UsbAdapter& a);

}  // namespace sim
