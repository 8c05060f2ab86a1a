// The console control routine, called directly: Wine raises Ctrl+C from a SIGINT (the end-to-end runs
// cover that), but it cannot raise Ctrl+Break or the close, logoff and shutdown events.
#include "stop_events_win.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "stop_events.h"

namespace {

using namespace std::chrono_literals;

std::atomic<int> lastSignal{0};
std::atomic<int> sinkCalls{0};

void Sink(int signalNumber) {
  lastSignal.store(signalNumber);
  sinkCalls.fetch_add(1);
}

// First in the file: it needs a process in which nobody has subscribed yet.
TEST(ConsoleEvents, BeforeSubscribingEveryEventIsLeftToTheSystem) {
  for (DWORD event : {CTRL_C_EVENT, CTRL_BREAK_EVENT, CTRL_CLOSE_EVENT}) {
    EXPECT_FALSE(HandleConsoleEvent(event)) << event;
  }
  EXPECT_EQ(sinkCalls.load(), 0);
}

TEST(ConsoleEvents, CtrlCAndCtrlBreakAreInterruptsHandledAtOnce) {
  SubscribeStopEvents(Sink);
  for (DWORD event : {CTRL_C_EVENT, CTRL_BREAK_EVENT}) {
    lastSignal.store(0);
    int before = sinkCalls.load();
    EXPECT_TRUE(HandleConsoleEvent(event)) << event;
    EXPECT_EQ(lastSignal.load(), 2) << event;
    EXPECT_EQ(sinkCalls.load(), before + 1) << event;
  }
}

TEST(ConsoleEvents, ClosingLogoffAndShutdownAreTerminationsThatNeverReturn) {
  SubscribeStopEvents(Sink);
  for (DWORD event : {CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT}) {
    lastSignal.store(0);
    int before = sinkCalls.load();
    // The system would end the process once the routine returns; it must stay in it. The thread is
    // left there for the rest of the test process, as the system's own thread would be.
    auto returned = std::make_shared<std::atomic<bool>>(false);
    std::thread([event, returned] {
      HandleConsoleEvent(event);
      returned->store(true);
    }).detach();
    for (int i = 0; i < 200 && sinkCalls.load() == before; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(sinkCalls.load(), before + 1) << event;
    EXPECT_EQ(lastSignal.load(), 15) << event;
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(returned->load()) << "the routine returned from event " << event;
  }
}

TEST(ConsoleEvents, OtherEventsAreLeftToTheSystem) {
  SubscribeStopEvents(Sink);
  int before = sinkCalls.load();
  for (DWORD event : {3ul, 4ul, 7ul, 0x100ul}) EXPECT_FALSE(HandleConsoleEvent(event)) << event;
  EXPECT_EQ(sinkCalls.load(), before);
}

}  // namespace
