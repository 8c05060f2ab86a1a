#include "sim_adapter.h"

#include <algorithm>

namespace sim {

size_t AdapterReady(UsbAdapter& a, size_t waiting, Clock::time_point now) {
  if (a.latency == Clock::duration::zero()) return waiting;
  if (waiting == 0) return 0;
  if (!a.holding) {
    a.holding = true;
    a.since = now;
  }
  if (a.packetLeft == 0) {
    if (waiting >= kPacketBytes) {
      // Full packets go as they fill, and the host takes all that have come in one transfer.
      a.packetLeft = waiting / kPacketBytes * kPacketBytes;
      a.packets += static_cast<int64_t>(waiting / kPacketBytes);
      a.formed = a.packetLeft;
      a.formedPacket = kPacketBytes;
    } else if (now - a.since >= a.latency) {
      a.packetLeft = waiting;
      a.formed = a.formedPacket = waiting;
      ++a.packets;
      ++a.timerPackets;
    }
  }
  return a.packetLeft;
}

void AdapterTook(UsbAdapter& a, size_t n, size_t waiting, Clock::time_point now) {
  if (a.latency == Clock::duration::zero()) return;
  a.packetLeft -= std::min(n, a.packetLeft);
  if (a.packetLeft > 0) return;
  // The bytes left over start the next packet now.
  a.holding = waiting > 0;
  a.since = now;
}

Clock::time_point AdapterDue(const UsbAdapter& a, size_t waiting, Clock::time_point now) {
  if (a.latency == Clock::duration::zero() || a.packetLeft > 0 || waiting >= kPacketBytes || !a.holding)
    return now;
  return std::max(now, a.since + a.latency);
}

void AdapterReset(UsbAdapter& a) {
  a.holding = false;
  a.packetLeft = 0;
  a.formed = 0;
}

}  // namespace sim
