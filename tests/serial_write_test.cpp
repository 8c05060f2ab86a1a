// The write policy both serial ports share, with a stand-in for a port's write loop: a "line" that
// takes one byte at a time, so the tests can see whose bytes went out, in what order, and where a
// write was cut short.
#include "serial_write.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#ifdef __linux__
#include "task_state_posix.h"
#endif

namespace {

using namespace std::chrono_literals;

Error Closed() { return Error("closed"); }

std::span<const uint8_t> Bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// The stand-in port: an output and the bytes that reached its line.
struct Line {
  SerialOutput out;
  std::mutex lock;
  std::string wire;
  std::atomic<int> discards{0};

  void Put(uint8_t b) {
    std::lock_guard hold(lock);
    wire += static_cast<char>(b);
  }
  std::string Wire() {
    std::lock_guard hold(lock);
    return wire;
  }
  Error Discard() {
    ++discards;
    out.discards.fetch_add(1);
    return {};
  }

  // A loop that puts every byte on the line unless its turn is cut short.
  Error Loop(std::span<const uint8_t> data, const WriteTurn& turn) {
    for (uint8_t b : data) {
      if (turn.CutShort()) return Closed();
      Put(b);
    }
    return {};
  }
  Error Write(const std::string& s) {
    return WholeWrite(out, Bytes(s), Closed, [&](auto d, const WriteTurn& t) { return Loop(d, t); });
  }
  Error Finish(const std::string& last, int limitMs = 250) {
    return FinishWrites(out, Bytes(last), limitMs, Closed, [&] { return Discard(); },
                        [&](auto d, const WriteTurn& t) { return Loop(d, t); });
  }
};

TEST(SerialWrite, AWriteHoldsTheLineForItsWholeLoop) {
  Line line;
  bool held = false;
  Error err = WholeWrite(line.out, Bytes("abc"), Closed, [&](auto, const WriteTurn& turn) {
    // Another writer cannot have the line now.
    held = !std::async(std::launch::async, [&] {
              bool got = line.out.line.try_lock();
              if (got) line.out.line.unlock();
              return got;
            }).get();
    EXPECT_EQ(turn.LimitMs(), -1) << "a plain write has no time limit";
    EXPECT_FALSE(turn.CutShort());
    return Error();
  });
  EXPECT_FALSE(err);
  EXPECT_TRUE(held) << "the loop ran without holding the line";
  EXPECT_TRUE(line.out.line.try_lock()) << "the line stayed held after the write";
  line.out.line.unlock();
}

TEST(SerialWrite, OnlyTheWriteInProgressIsCutShortByADiscard) {
  Line line;
  line.Discard();  // before the write: no concern of it
  std::string seen;
  Error err = WholeWrite(line.out, Bytes("abcdef"), Closed, [&](auto data, const WriteTurn& turn) {
    for (size_t i = 0; i < data.size(); ++i) {
      if (i == 3) line.Discard();
      if (turn.CutShort()) return Closed();
      line.Put(data[i]);
    }
    return Error();
  });
  EXPECT_EQ(err.Text(), "closed");
  EXPECT_EQ(line.Wire(), "abc");
  EXPECT_FALSE(line.Write("gh")) << "a write after the discard goes out";
  EXPECT_EQ(line.Wire(), "abcgh");
}

// The clean-up: the block in progress is cut short, the last bytes go out once and under the limit,
// and nothing goes after them.
TEST(SerialWrite, FinishingCutsTheWriteInProgressShortAndEndsTheOutput) {
  Line line;
  std::promise<void> inside;
  auto block = std::async(std::launch::async, [&] {
    return WholeWrite(line.out, Bytes("AAAA"), Closed, [&](auto data, const WriteTurn& turn) {
      line.Put(data[0]);
      inside.set_value();
      // A line that takes nothing more until the write is cut short.
      for (auto end = std::chrono::steady_clock::now() + 10s; !turn.CutShort();) {
        if (std::chrono::steady_clock::now() > end) return Error("never cut short");
        std::this_thread::yield();
      }
      return Closed();
    });
  });
  inside.get_future().wait();
  int limit = -2;
  Error err = FinishWrites(line.out, Bytes(")!"), 250, Closed, [&] { return line.Discard(); },
                           [&](auto data, const WriteTurn& turn) {
                             limit = turn.LimitMs();
                             return line.Loop(data, turn);
                           });
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(block.get().Text(), "closed");
  EXPECT_EQ(limit, 250);
  EXPECT_EQ(line.Wire(), "A)!");
  EXPECT_EQ(line.discards.load(), 1);

  EXPECT_EQ(line.Write("late").Text(), "closed");
  EXPECT_EQ(line.Finish(")!").Text(), "closed") << "the last bytes go out once";
  EXPECT_EQ(line.discards.load(), 1);
  EXPECT_EQ(line.Wire(), "A)!");
}

// The first blocks and the start byte in the clean-up after a first stop: their writes have returned,
// and their bytes wait in the driver. No discard throws them away, and the last bytes follow them.
TEST(SerialWrite, FinishingKeepsWhatReturnedWritesLeftInTheDriver) {
  Line line;
  std::string driver;  // bytes written and not yet on the wire; a discard throws them away
  auto loop = [&](std::span<const uint8_t> data, const WriteTurn& turn) {
    for (uint8_t b : data) {
      if (turn.CutShort()) return Closed();
      driver += static_cast<char>(b);
    }
    return Error();
  };
  auto discard = [&] {
    driver.clear();
    return line.Discard();
  };
  ASSERT_FALSE(WholeWrite(line.out, Bytes("blocks"), Closed, loop));
  ASSERT_FALSE(WholeWrite(line.out, Bytes("("), Closed, loop));
  EXPECT_FALSE(FinishWrites(line.out, Bytes(")!"), 250, Closed, discard, loop));
  EXPECT_EQ(line.discards.load(), 0);
  EXPECT_EQ(driver, "blocks()!");
  EXPECT_EQ(WholeWrite(line.out, Bytes("late"), Closed, loop).Text(), "closed");
  EXPECT_EQ(driver, "blocks()!");
}

#ifdef __linux__
// A writer already waiting for the line when a discard comes has its data thrown away as well: the
// feeder's next block must not follow the clean-up's discard onto the wire.
TEST(SerialWrite, ADiscardAlsoCutsShortTheWritesWaitingForTheLine) {
  Line line;
  std::promise<void> inside, release;
  auto first = std::async(std::launch::async, [&] {
    return WholeWrite(line.out, Bytes("a"), Closed, [&](auto data, const WriteTurn& turn) {
      inside.set_value();
      release.get_future().wait();
      return line.Loop(data, turn);
    });
  });
  inside.get_future().wait();
  std::atomic<pid_t> waiter{0};
  auto second = std::async(std::launch::async, [&] {
    waiter = ThisTask();
    return line.Write("b");
  });
  const bool waited = AwaitAsleepIn(waiter, kLocking);
  line.Discard();
  release.set_value();
  EXPECT_TRUE(waited) << "the second writer did not wait for the line";
  EXPECT_EQ(first.get().Text(), "closed");
  EXPECT_EQ(second.get().Text(), "closed");
  EXPECT_EQ(line.Wire(), "");
}
#endif

}  // namespace
