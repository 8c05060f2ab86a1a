// The driver-buffer request. Windows drivers queue 4 KiB by default; at full line speed the
// measurements of a few blocks need 64 KB between two reads of the receiver.
//
// Built on every platform despite its name: the request goes through the port layer, which answers it
// with success where the system has no such request (POSIX), so the log line is Windows' alone.
#include "device.h"
#include "log.h"

void ExpandBuffer(SerialPort* p) {
  if (p->SetBufferSizes(RECV_SIZE, RECV_SIZE)) Log("Couldn't expand buffer, trying to live on...");
}
