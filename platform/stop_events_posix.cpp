// SIGINT is the interrupt; SIGTERM and SIGHUP (the terminal went away, as closing the console window
// does on Windows) are the termination. The signals are blocked in every thread and taken by one
// thread of our own with sigwait, so the sink runs as ordinary code, never in a signal handler.
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <thread>

#include "stop_events.h"

void SubscribeStopEvents(StopEventSink sink) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  // Threads started from here on inherit the mask; the caller starts none before this call.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, sink] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      sink(sig == SIGINT ? 2 : 15);
    }
  }).detach();
}
