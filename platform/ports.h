// The serial ports of this machine, as `zel-io --list` shows them.
#pragma once

#include <string>
#include <vector>

// One line per serial port of this machine, ready to print; empty when there are none.
std::vector<std::string> SerialPortLines();
