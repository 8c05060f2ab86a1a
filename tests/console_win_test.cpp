// The standard streams and helpers of the console layer on Windows.
#include "console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "system_text_win.h"

namespace {

using namespace std::chrono_literals;

std::string TempPath(const std::string& tag) {
  char dir[MAX_PATH];
  GetTempPathA(MAX_PATH, dir);
  return std::string(dir) + "zel-console-" + tag + "-" + std::to_string(GetCurrentProcessId());
}

std::string FileBytes(const std::string& path) {
  std::string out;
  int fd = _open(path.c_str(), _O_RDONLY | _O_BINARY);
  if (fd < 0) return out;
  char buf[4096];
  for (int r; (r = _read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(r));
  _close(fd);
  return out;
}

// The bytes that text mode would change: CR LF folded, reading ended at Ctrl+Z, LF written as CR LF.
const std::string kTricky = std::string(
    "TimeMS,Input\r\n1,2\n\x1a"
    "after\n\0end",
    29);

// Puts a text-mode file in place of a standard stream, as the runtime gives a console program its
// streams, and gives the stream back afterwards.
class StandardStream {
 public:
  StandardStream(int stdFd, const std::string& path, int flags) : stdFd_(stdFd) {
    std::fflush(nullptr);
    saved_ = _dup(stdFd);
    int fd = _open(path.c_str(), flags | _O_TEXT, 0600);
    EXPECT_GE(fd, 0) << path;
    _dup2(fd, stdFd);
    _close(fd);
  }
  ~StandardStream() {
    _dup2(saved_, stdFd_);
    _close(saved_);
  }

 private:
  int stdFd_;
  int saved_;
};

TEST(Console, StandardInputIsReadUntranslated) {
  std::string path = TempPath("in");
  {
    int fd = _open(path.c_str(), _O_CREAT | _O_TRUNC | _O_WRONLY | _O_BINARY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(_write(fd, kTricky.data(), static_cast<unsigned>(kTricky.size())),
              static_cast<int>(kTricky.size()));
    _close(fd);
  }
  std::string got;
  {
    StandardStream in(kStdin, path, _O_RDONLY);
    SetupConsole();
    char buf[256];
    for (;;) {
      size_t n = 0;
      Error err = ReadSome(kStdin, buf, n);
      ASSERT_FALSE(err) << err.Text();
      if (n == 0) break;
      got.append(buf, n);
    }
  }
  std::remove(path.c_str());
  EXPECT_EQ(got, kTricky);
}

TEST(Console, StandardOutputAndErrorAreWrittenUntranslated) {
  for (int fd : {kStdout, kStderr}) {
    std::string path = TempPath("out" + std::to_string(fd));
    {
      StandardStream out(fd, path, _O_CREAT | _O_TRUNC | _O_WRONLY);
      SetupConsole();
      Error err = WriteAll(fd, kTricky);
      EXPECT_FALSE(err) << err.Text();
    }
    EXPECT_EQ(FileBytes(path), kTricky) << "stream " << fd;
    std::remove(path.c_str());
  }
}

TEST(Console, WritesArriveWholeThroughAPipe) {
  int fds[2];
  ASSERT_EQ(_pipe(fds, 4096, _O_BINARY), 0);
  std::string data(1 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  auto reader = std::async(std::launch::async, [&] {
    std::string got;
    char buf[8192];
    for (int r; (r = _read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(r));
    return got;
  });
  Error err = WriteAll(fds[1], data);
  _close(fds[1]);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(reader.get(), data);
  _close(fds[0]);
}

TEST(Console, PipeEndsAndBreaksAreReportedNotFatal) {
  int fds[2];
  ASSERT_EQ(_pipe(fds, 4096, _O_BINARY), 0);
  _close(fds[1]);
  char buf[16];
  size_t n = 99;
  EXPECT_FALSE(ReadSome(fds[0], buf, n)) << "the end of the input";
  EXPECT_EQ(n, 0u);
  _close(fds[0]);

  // No SIGPIPE here: a write whose reader has gone fails, and the caller reports it.
  ASSERT_EQ(_pipe(fds, 4096, _O_BINARY), 0);
  _close(fds[0]);
  IgnoreBrokenPipe();
  Error err = WriteAll(fds[1], std::string("row\n"));
  EXPECT_TRUE(err);
  EXPECT_FALSE(err.Text().empty());
  _close(fds[1]);
}

TEST(Console, CommitToStorageFlushesFilesAndLeavesPipesAlone) {
  std::string path = TempPath("commit");
  int fd = _open(path.c_str(), _O_CREAT | _O_TRUNC | _O_WRONLY | _O_BINARY, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_FALSE(WriteAll(fd, std::string("data")));
  EXPECT_FALSE(CommitToStorage(fd));
  _close(fd);
  std::remove(path.c_str());

  // Flushing a pipe would wait for its reader to take everything; nobody reads this one.
  int fds[2];
  ASSERT_EQ(_pipe(fds, 4096, _O_BINARY), 0);
  ASSERT_FALSE(WriteAll(fds[1], std::string("unread")));
  auto commit = std::async(std::launch::async, [&] { return CommitToStorage(fds[1]); });
  bool prompt = commit.wait_for(2s) == std::future_status::ready;
  _close(fds[0]);  // lets a commit that waits for the reader end
  EXPECT_TRUE(prompt) << "the commit waited for the pipe's reader";
  EXPECT_FALSE(commit.get());
  _close(fds[1]);

  EXPECT_TRUE(CommitToStorage(-5)) << "no such descriptor";
}

TEST(Console, LocalNowIsTheSystemsLocalTime) {
  // Taken between two readings of the system's clock that agree to the second.
  for (int attempt = 0; attempt < 5; ++attempt) {
    SYSTEMTIME before, after;
    GetLocalTime(&before);
    LocalTime t = LocalNow();
    GetLocalTime(&after);
    if (before.wSecond != after.wSecond) continue;
    EXPECT_EQ(t.year, before.wYear);
    EXPECT_EQ(t.month, before.wMonth);
    EXPECT_EQ(t.day, before.wDay);
    EXPECT_EQ(t.hour, before.wHour);
    EXPECT_EQ(t.minute, before.wMinute);
    EXPECT_EQ(t.second, before.wSecond);
    return;
  }
  FAIL() << "the clock never held still for a second";
}

TEST(SystemTexts, AreOneLineWithoutTheLineBreak) {
  EXPECT_EQ(SystemErrorText(ENOENT), "No such file or directory");
  for (DWORD code : {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_OPERATION_ABORTED}) {
    std::string text = WindowsErrorText(code);
    EXPECT_FALSE(text.empty()) << code;
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << code << ": " << text;
    EXPECT_NE(text.back(), ' ') << code;
  }
  // A code the system has no text for still says which code it was.
  EXPECT_EQ(WindowsErrorText(0x2000ABCDul), "Windows error 536914893");
}

}  // namespace
