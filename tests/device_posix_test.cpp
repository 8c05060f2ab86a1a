// The device link over a pseudo-terminal: the setup's bytes, and a clean-up under transfers in progress.
#include "device.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "log.h"
#include "main.h"
#include "pty_peer_posix.h"
#include "task_state_posix.h"

namespace {

// The device's end of a pseudo-terminal, raw before the program opens the other end.
using Peer = PtyPeer;

TEST(DeviceSetup, DrainsThenSendsTheOpeningSequence) {
  Peer peer;
  ASSERT_FALSE(OpenAndSetupDevice(peer.path));
  EXPECT_EQ(peer.Received(std::chrono::milliseconds(200)), "!@&");
  CleanupDevice();
  EXPECT_EQ(peer.Received(std::chrono::milliseconds(200)), ")!");
}

TEST(DeviceSetup, OpenErrorsAreReturned) {
  EXPECT_EQ(OpenAndSetupDevice("/nonexistent/tty").Text(), "Serial port not found");
  EXPECT_EQ(OpenAndSetupDevice("/dev/null").Text(), "Invalid serial port");
}

// A clean-up on the stop task cuts a blocked block write and a waiting read short; neither may end
// the process before the stop task does, with 125.
TEST(DeviceRelease, SecondSignalEndsWith125UnderTransfersInProgress) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Peer peer;  // never reads: the block write fills the line and blocks
        if (OpenAndSetupDevice(peer.path)) std::_Exit(3);
        ArmStopHandling();
        static std::atomic<pid_t> feeder{0};
        static std::atomic<pid_t> receiver{0};
        std::thread([] {
          feeder = ThisTask();
          std::vector<uint8_t> big(1 << 22, 'A');
          for (;;) Send(big);
        }).detach();
        std::thread([] {
          SetReadTimeout(std::chrono::seconds(30));
          receiver = ThisTask();
          uint8_t buf[64];
          for (;;) {
            size_t n = 0;
            if (Error e = Recv(buf, n)) {
              if (DeviceReleased()) ParkForever();
              std::_Exit(4);
            }
          }
        }).detach();
        // Both inside their calls: the write blocked on the full line, the read waiting.
        if (!AwaitAsleepIn(feeder, kPolling) || !AwaitAsleepIn(receiver, kPolling)) std::_Exit(7);
        kill(getpid(), SIGINT);
        while (breakSignal.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        kill(getpid(), SIGTERM);
        std::this_thread::sleep_for(std::chrono::seconds(10));
        std::_Exit(5);
      },
      ::testing::ExitedWithCode(125), "Stopping...\n.*Abnormal quit...\n.*Cleaning up...\n");
}

// At a normal end the main task cleans up while the feeder may still be inside a block write: the
// write fails under the clean-up, and the stop sequence still goes out after the cut-off block.
TEST(DeviceRelease, CleanupUnderABlockWriteSendsTheStopSequence) {
  Peer peer;
  ASSERT_FALSE(OpenAndSetupDevice(peer.path));
  EXPECT_EQ(peer.Received(std::chrono::milliseconds(200)), "!@&");
  static std::atomic<pid_t> feeder{0};
  std::thread([] {
    feeder = ThisTask();
    std::vector<uint8_t> big(1 << 22, 'A');
    Send(big);  // parks once the clean-up has cut it short
    std::_Exit(6);
  }).detach();
  ASSERT_TRUE(AwaitAsleepIn(feeder, kPolling)) << "the block write did not block on the full line";
  CleanupDevice();
  const std::string got = peer.Received(std::chrono::milliseconds(300));
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got.substr(got.size() - 2), ")!");
  EXPECT_EQ(got.find_first_not_of('A'), got.size() - 2);
}

}  // namespace
