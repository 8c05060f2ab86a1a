// QuickEdit during a play run: turned off on the console's input, and given back on each way the
// process ends. Wine's console has no QuickEdit, so a fake console stands behind the two mode calls;
// it tells on standard error what it was set to, which the death tests read from the ended process.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <string>

#include "console.h"
#include "log.h"
#include "main.h"
#include "stop_events_win.h"

struct ConsoleModeCalls {
  BOOL (*get)(HANDLE, DWORD*);
  BOOL (*set)(HANDLE, DWORD);
};
void HoldConsoleInputModeOn(HANDLE input, const ConsoleModeCalls& calls);  // platform/console_win.cpp

namespace {

// A console whose input mode is the system's default: QuickEdit and insert mode on, with the extended
// flags that make them count.
constexpr DWORD kDefaultMode = ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT |
                               ENABLE_INSERT_MODE | ENABLE_QUICK_EDIT_MODE | ENABLE_EXTENDED_FLAGS;
HANDLE const kFakeConsole = reinterpret_cast<HANDLE>(static_cast<intptr_t>(0x4711));

DWORD fakeMode = kDefaultMode;
int sets = 0;

BOOL FakeGet(HANDLE h, DWORD* mode) {
  if (h != kFakeConsole) return FALSE;
  *mode = fakeMode;
  return TRUE;
}

BOOL FakeSet(HANDLE h, DWORD mode) {
  if (h != kFakeConsole) return FALSE;
  // As a real console: without the extended flags, QuickEdit and insert mode stay as they are.
  constexpr DWORD kExtended = ENABLE_QUICK_EDIT_MODE | ENABLE_INSERT_MODE;
  if ((mode & ENABLE_EXTENDED_FLAGS) == 0) mode = (mode & ~kExtended) | (fakeMode & kExtended);
  fakeMode = mode;
  ++sets;
  std::fprintf(stderr, "console mode 0x%lx\n", static_cast<unsigned long>(mode));
  std::fflush(stderr);
  return TRUE;
}

BOOL NoConsole(HANDLE, DWORD*) { return FALSE; }

const ConsoleModeCalls kFake{FakeGet, FakeSet};

// The last thing the ended process tells: the default mode given back. (Windows' death-test patterns
// are GoogleTest's simple ones, without character classes.)
std::string Restored() {
  char text[40];
  std::snprintf(text, sizeof text, "console mode 0x%lx\n$", static_cast<unsigned long>(kDefaultMode));
  return text;
}

class QuickEdit : public testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    fakeMode = kDefaultMode;
    sets = 0;
  }
};

TEST_F(QuickEdit, IsTurnedOffWithTheExtendedFlagsAndGivenBackOnce) {
  HoldConsoleInputModeOn(kFakeConsole, kFake);
  EXPECT_EQ(fakeMode & ENABLE_QUICK_EDIT_MODE, 0u);
  EXPECT_NE(fakeMode & ENABLE_EXTENDED_FLAGS, 0u);
  // Everything else the user had stays as it was.
  EXPECT_EQ(fakeMode, kDefaultMode & ~static_cast<DWORD>(ENABLE_QUICK_EDIT_MODE));

  RestoreConsoleInputMode();
  EXPECT_EQ(fakeMode, kDefaultMode);
  RestoreConsoleInputMode();  // a second way out finds nothing more to do
  EXPECT_EQ(sets, 2);
}

TEST_F(QuickEdit, AModeWithoutTheExtendedFlagsGetsThemAndLaterItsOwnBack) {
  fakeMode = ENABLE_PROCESSED_INPUT | ENABLE_QUICK_EDIT_MODE;
  HoldConsoleInputModeOn(kFakeConsole, kFake);
  EXPECT_EQ(fakeMode, static_cast<DWORD>(ENABLE_PROCESSED_INPUT | ENABLE_EXTENDED_FLAGS));
  RestoreConsoleInputMode();
  // QuickEdit comes back on: the restore sets the extended flags that make it count.
  EXPECT_EQ(fakeMode, static_cast<DWORD>(ENABLE_PROCESSED_INPUT | ENABLE_QUICK_EDIT_MODE | ENABLE_EXTENDED_FLAGS));
}

TEST_F(QuickEdit, WithoutAConsoleNothingIsSetOrGivenBack) {
  HoldConsoleInputModeOn(kFakeConsole, ConsoleModeCalls{NoConsole, FakeSet});
  RestoreConsoleInputMode();
  EXPECT_EQ(sets, 0);
  EXPECT_EQ(fakeMode, kDefaultMode);
}

TEST_F(QuickEdit, TheNormalEndGivesTheModeBack) {
  EXPECT_EXIT(
      {
        HoldConsoleInputModeOn(kFakeConsole, kFake);
        ExitNow(0);
      },
      testing::ExitedWithCode(0), Restored());
}

TEST_F(QuickEdit, AFatalErrorGivesTheModeBack) {
  EXPECT_EXIT(
      {
        HoldConsoleInputModeOn(kFakeConsole, kFake);
        Fatal("Nothing to play");
      },
      testing::ExitedWithCode(1), "Nothing to play\n" + Restored());
}

TEST_F(QuickEdit, TheSecondStopSignalGivesTheModeBack) {
  EXPECT_EXIT(
      {
        HoldConsoleInputModeOn(kFakeConsole, kFake);
        ArmStopHandling();
        HandleConsoleEvent(CTRL_C_EVENT);
        HandleConsoleEvent(CTRL_C_EVENT);
        ParkForever();  // the stop task ends the process
      },
      testing::ExitedWithCode(125), "Abnormal quit...\n.*Cleaning up...\n" + Restored());
}

}  // namespace
