// The console control routine of the stop events, open to tests: Wine cannot raise Ctrl+Break or the
// close, logoff and shutdown events, so they are checked by calling it directly.
#pragma once

#include <windows.h>

// Ctrl+C and Ctrl+Break hand 2 to the sink and return TRUE; closing the window, logoff and shutdown
// hand 15 to the sink and never return. Any other event, and every event before SubscribeStopEvents,
// returns FALSE: the system's default handling.
BOOL HandleConsoleEvent(DWORD event);
