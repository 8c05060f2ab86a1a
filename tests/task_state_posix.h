// What another task of a test is doing, read from /proc (Linux): the wait for "the other task is
// inside its call" without guessing how long it takes to get there.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <thread>

// The system's number of the calling task; store it where the test can see it.
inline pid_t ThisTask() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// System calls a task waits in.
#ifdef SYS_poll
inline constexpr std::initializer_list<long> kPolling = {SYS_poll, SYS_ppoll};
#else
inline constexpr std::initializer_list<long> kPolling = {SYS_ppoll};
#endif
inline constexpr std::initializer_list<long> kLocking = {SYS_futex};
inline constexpr std::initializer_list<long> kWriting = {SYS_write};

// Waits until task `tid` (0 until the task has stored it) sleeps inside one of `calls`; false when it
// has not within `limit`.
inline bool AwaitAsleepIn(const std::atomic<pid_t>& tid, std::initializer_list<long> calls,
                          std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pid_t t = tid.load(); t != 0) {
      const std::string dir = "/proc/self/task/" + std::to_string(t);
      std::string stat, state;
      std::getline(std::ifstream(dir + "/stat"), stat);
      if (size_t close = stat.rfind(')'); close != std::string::npos) {
        std::istringstream(stat.substr(close + 1)) >> state;
      }
      long number = -1;
      std::ifstream(dir + "/syscall") >> number;  // "running" when it is in none
      if (state == "S") {
        for (long c : calls) {
          if (c == number) return true;
        }
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}
