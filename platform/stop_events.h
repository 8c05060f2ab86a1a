// Interrupt and termination events of the console (Ctrl+C, Ctrl+Break, SIGINT; closing the window or
// the terminal, SIGTERM, SIGHUP).
//
// Until SubscribeStopEvents is called nothing is caught: the system's default ends the process.
#pragma once

// Receives each event as the signal number of its kind, 2 (interrupt) or 15 (termination). It runs on
// a thread of the layer's own, never inside a POSIX signal handler, so it may lock; it must not block.
using StopEventSink = void (*)(int signalNumber);

// Starts catching stop events for the rest of the process. Call it before starting further threads.
void SubscribeStopEvents(StopEventSink sink);
