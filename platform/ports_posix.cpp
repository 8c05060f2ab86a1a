#include "ports.h"

std::vector<std::string> SerialPortLines() { return {}; }
