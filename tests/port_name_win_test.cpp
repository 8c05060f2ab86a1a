// The path a Windows port name is opened by.
#include <gtest/gtest.h>

#include <string>

std::wstring PortPath(const std::wstring& name);  // platform/serial_win.cpp

namespace {

TEST(PortName, OnlyANameOutsideTheDeviceNamespaceIsPrefixed) {
  struct Case {
    std::wstring name, path;
  };
  const Case cases[] = {
      {L"COM3", L"\\\\.\\COM3"},
      {L"COM12", L"\\\\.\\COM12"},  // above COM9 a plain name would be a file
      {L"\\\\.\\COM12", L"\\\\.\\COM12"},
      {L"\\\\?\\COM12", L"\\\\?\\COM12"},
      {L"\\\\?\\USB#VID_0403&PID_6001#A50285BI#{86e0d1e0-8089-11d0-9ce4-08003e301f73}",
       L"\\\\?\\USB#VID_0403&PID_6001#A50285BI#{86e0d1e0-8089-11d0-9ce4-08003e301f73}"},
      {L"\\\\.COM3", L"\\\\.\\\\\\.COM3"},  // not the namespace's prefix: prefixed like any name
      {L"\\COM3", L"\\\\.\\\\COM3"},
  };
  for (const Case& c : cases) EXPECT_EQ(PortPath(c.name), c.path);
}

}  // namespace
