// Console control events. The system runs the routine on a thread of its own for each event, so the
// sink runs as ordinary code there.
#include "stop_events_win.h"

#include <atomic>

#include "stop_events.h"

namespace {

std::atomic<StopEventSink> subscribed{nullptr};

BOOL WINAPI ConsoleRoutine(DWORD event) { return HandleConsoleEvent(event); }

}  // namespace

BOOL HandleConsoleEvent(DWORD event) {
  StopEventSink sink = subscribed.load();
  if (sink == nullptr) return FALSE;
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      sink(2);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      sink(15);
      // The system ends the process as soon as this routine returns. Staying here lets the run finish
      // its report and clean-up, until it ends the process itself or the system's time limit does.
      for (;;) Sleep(INFINITE);
    default:
      return FALSE;
  }
}

void SubscribeStopEvents(StopEventSink sink) {
  subscribed.store(sink);
  SetConsoleCtrlHandler(ConsoleRoutine, TRUE);
}
