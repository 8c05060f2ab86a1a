// The port list under Wine, in a prefix where Wine has set up COM9 and COM10 itself
// (tests/win_ports_prefix.py, which names them in ZEL_TEST_LISTED_PORTS). Wine registers no COM-port
// device interfaces, so this is the QueryDosDevice answer; the SetupAPI path is covered only by the
// line it builds (WindowsPort in ports_test).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "ports.h"

std::vector<PortInfo> DosDevicePorts();  // platform/ports_win.cpp

namespace {

std::vector<std::string> ListedPorts() {
  const char* names = std::getenv("ZEL_TEST_LISTED_PORTS");
  std::vector<std::string> out;
  if (names == nullptr) return out;
  std::istringstream words(names);
  for (std::string word; words >> word;) out.push_back(word);
  return out;
}

bool IsBareComName(const std::string& name) {
  return name.size() > 3 && name.compare(0, 3, "COM") == 0 &&
         std::all_of(name.begin() + 3, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

TEST(WinePorts, TheSystemsComNamesHoldTheMappedPorts) {
  std::vector<std::string> mapped = ListedPorts();
  ASSERT_EQ(mapped.size(), 2u) << "run under tests/win_ports_prefix.py, which maps COM9 and COM10";
  std::vector<std::string> names;
  for (const PortInfo& port : DosDevicePorts()) {
    EXPECT_TRUE(IsBareComName(port.name)) << port.name;
    EXPECT_TRUE(port.vid.empty() && port.product.empty() && port.serial.empty()) << port.name;
    names.push_back(port.name);
  }
  for (const std::string& want : mapped)
    EXPECT_EQ(std::count(names.begin(), names.end(), want), 1) << want << " once among the COM names";
}

TEST(WinePorts, TheListShowsThemInNaturalOrder) {
  std::vector<std::string> mapped = ListedPorts();
  ASSERT_EQ(mapped.size(), 2u) << "run under tests/win_ports_prefix.py, which maps COM9 and COM10";
  std::vector<std::string> lines = SerialPortLines();
  auto first = std::find(lines.begin(), lines.end(), mapped[0]);
  auto second = std::find(lines.begin(), lines.end(), mapped[1]);
  ASSERT_NE(first, lines.end()) << mapped[0];
  ASSERT_NE(second, lines.end()) << mapped[1];
  EXPECT_LT(first, second) << "COM9 before COM10";
  EXPECT_TRUE(std::is_sorted(lines.begin(), lines.end(),
                             [](const std::string& a, const std::string& b) { return NaturalLess(a, b); }));
  for (const std::string& line : lines) EXPECT_TRUE(IsBareComName(line)) << line;
}

}  // namespace
