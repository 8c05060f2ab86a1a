// The Linux port list over a machine laid out by the test: a sysfs and a /dev in the shapes the kernel
// and udev give them, links included, in a temporary folder, and the drivers' answers to TIOCGSERIAL.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ports.h"
#include "pty_peer_posix.h"

// platform/ports_posix.cpp
using BaseRateQuery = std::function<int64_t(const std::string& deviceFile)>;
std::vector<PortInfo> ListPortsUnder(const std::string& root, const BaseRateQuery& baseRateOf);
int64_t UartBaseRate(const std::string& deviceFile);

namespace {

namespace fs = std::filesystem;

const std::string kCh340Warning = "(warning: CH340/CH341 reach 2,000,000 baud at most; zel-io needs 3,000,000)";
const std::string kHub = "sys/devices/pci0000:00/0000:00:14.0/usb1";

class Machine {
 public:
  Machine() {
    std::string pattern = (fs::temp_directory_path() / "zel-ports-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    root_ = pattern;
  }
  ~Machine() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  std::string Root() const { return root_.string(); }

  void File(const std::string& path, const std::string& text) {
    fs::create_directories((root_ / path).parent_path());
    std::ofstream(root_ / path) << text;
  }
  void Link(const std::string& path, const std::string& target) {
    fs::create_directories((root_ / path).parent_path());
    fs::create_symlink(target, root_ / path);
  }
  // A USB device with its attributes as sysfs shows them: one value and a line feed per file, a file
  // only for what the device reports.
  void UsbDevice(const std::string& dir, const std::string& vid, const std::string& pid, const std::string& maker,
                 const std::string& product, const std::string& serial) {
    File(dir + "/idVendor", vid + "\n");
    File(dir + "/idProduct", pid + "\n");
    if (!maker.empty()) File(dir + "/manufacturer", maker + "\n");
    if (!product.empty()) File(dir + "/product", product + "\n");
    if (!serial.empty()) File(dir + "/serial", serial + "\n");
    File(dir + "/bDeviceClass", "00\n");
  }
  // sys/class/tty/<name> -> the tty's folder, and the device node.
  void Tty(const std::string& name, const std::string& dir) {
    File(dir + "/dev", "188:0\n");
    Link("sys/class/tty/" + name, "../../" + dir.substr(std::string("sys/").size()));
    File("dev/" + name, "");
  }

 private:
  fs::path root_;
};

// The machine of the tests: a USB hub with an FTDI adapter, a CH340 and an Arduino, a 16550A on the
// mainboard, one of the 8250 driver's placeholders, a Moxa card's port outside the serial core, a
// Bluetooth port, a virtual console, and a tty whose adapter was pulled while its entry still stood.
void LayOut(Machine& m, bool udev) {
  m.UsbDevice(kHub, "1d6b", "0003", "Linux 6.1.0-18-amd64 xhci-hcd", "xHCI Host Controller", "0000:00:14.0");

  // usb-serial drivers: the tty sits under a port folder under the interface.
  m.UsbDevice(kHub + "/1-2", "1a86", "7523", "", "USB Serial", "");
  m.File(kHub + "/1-2/1-2:1.0/bInterfaceNumber", "00\n");
  m.File(kHub + "/1-2/1-2:1.0/ttyUSB2/port_number", "0\n");
  m.Tty("ttyUSB2", kHub + "/1-2/1-2:1.0/ttyUSB2/tty/ttyUSB2");
  m.Link(kHub + "/1-2/1-2:1.0/ttyUSB2/tty/ttyUSB2/device", "../../../ttyUSB2");

  m.UsbDevice(kHub + "/1-3", "0403", "6001", "FTDI", "FT232R USB UART", "A50285BI");
  m.File(kHub + "/1-3/1-3:1.0/bInterfaceNumber", "00\n");
  m.File(kHub + "/1-3/1-3:1.0/ttyUSB10/latency_timer", "16\n");
  m.Tty("ttyUSB10", kHub + "/1-3/1-3:1.0/ttyUSB10/tty/ttyUSB10");
  m.Link(kHub + "/1-3/1-3:1.0/ttyUSB10/tty/ttyUSB10/device", "../../../ttyUSB10");

  // cdc_acm: the tty sits right under the interface.
  m.UsbDevice(kHub + "/1-4", "2341", "0043", "Arduino (www.arduino.cc)", "", "75833353035351F0A1C1");
  m.File(kHub + "/1-4/1-4:1.0/bInterfaceNumber", "00\n");
  m.Tty("ttyACM0", kHub + "/1-4/1-4:1.0/tty/ttyACM0");
  m.Link(kHub + "/1-4/1-4:1.0/tty/ttyACM0/device", "../../../1-4:1.0");

  // Unplugged: its interface is gone, its tty's entry not yet.
  m.Tty("ttyUSB3", "sys/devices/virtual/gone/tty/ttyUSB3");
  m.Link("sys/devices/virtual/gone/tty/ttyUSB3/device", "../../../../pci0000:00/0000:00:14.0/usb1/1-5/1-5:1.0/ttyUSB3");

  m.Tty("ttyS0", "sys/devices/pnp0/00:00/00:00:0/00:00:0.0/tty/ttyS0");
  m.Link("sys/devices/pnp0/00:00/00:00:0/00:00:0.0/tty/ttyS0/device", "../../../00:00:0.0");
  m.File("sys/devices/pnp0/00:00/00:00:0/00:00:0.0/tty/ttyS0/type", "4\n");
  m.File("sys/devices/pnp0/00:00/00:00:0/00:00:0.0/tty/ttyS0/uartclk", "1843200\n");
  m.Tty("ttyS1", "sys/devices/platform/serial8250/tty/ttyS1");
  m.Link("sys/devices/platform/serial8250/tty/ttyS1/device", "../../../serial8250");
  m.File("sys/devices/platform/serial8250/tty/ttyS1/type", "0\n");

  m.Tty("ttyMI0", "sys/devices/pci0000:00/0000:00:1c.0/0000:03:00.0/tty/ttyMI0");
  m.Link("sys/devices/pci0000:00/0000:00:1c.0/0000:03:00.0/tty/ttyMI0/device", "../../../0000:03:00.0");
  m.Tty("rfcomm0", "sys/devices/pci0000:00/0000:00:1d.0/bluetooth/hci0/tty/rfcomm0");
  m.Link("sys/devices/pci0000:00/0000:00:1d.0/bluetooth/hci0/tty/rfcomm0/device", "../../../hci0");

  m.Tty("tty0", "sys/devices/virtual/tty/tty0");
  m.Tty("ptmx", "sys/devices/virtual/tty/ptmx");

  if (!udev) return;
  m.Link("dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0", "../../ttyUSB10");
  m.Link("dev/serial/by-id/usb-Arduino__www.arduino.cc__0043_75833353035351F0A1C1-if00", "../../ttyACM0");
  m.Link("dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0", "../../ttyUSB2");
  m.Link("dev/serial/by-path/pci-0000:00:14.0-usb-0:3:1.0-port0", "../../ttyUSB10");
  m.Link("dev/serial/by-path/pci-0000:00:14.0-usb-0:4:1.0", "../../ttyACM0");
  m.Link("dev/serial/by-path/pci-0000:00:14.0-usb-0:5:1.0-port0", "../../ttyUSB3");
}

// TIOCGSERIAL as the test's drivers answer it: the Moxa card's base rate, nothing from any other. Every
// device file asked is kept, to show which ports were opened.
struct Drivers {
  std::vector<std::string> asked;
  BaseRateQuery Query() {
    return [this](const std::string& file) -> int64_t {
      asked.push_back(fs::path(file).filename().string());
      return asked.back() == "ttyMI0" ? 921600 : 0;
    };
  }
};

TEST(LinuxPorts, ListsEveryPortWithItsAdapterAndStableName) {
  Machine m;
  LayOut(m, true);
  Drivers drivers;
  EXPECT_EQ(PortLines(ListPortsUnder(m.Root(), drivers.Query())),
            (std::vector<std::string>{
                "/dev/rfcomm0",
                "/dev/ttyACM0  2341:0043  Arduino (www.arduino.cc)  serial 75833353035351F0A1C1  "
                "/dev/serial/by-id/usb-Arduino__www.arduino.cc__0043_75833353035351F0A1C1-if00",
                "/dev/ttyMI0  (up to 921,600 baud)",
                "/dev/ttyS0  (up to 115,200 baud)",
                "/dev/ttyUSB2  1a86:7523  USB Serial  /dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0  " +
                    kCh340Warning,
                "/dev/ttyUSB10  0403:6001  FTDI FT232R USB UART  serial A50285BI  "
                "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0",
            }));
  // The serial core's port is told by sysfs; USB adapters and the Bluetooth port are never opened.
  EXPECT_EQ(drivers.asked, std::vector<std::string>{"ttyMI0"});
}

TEST(LinuxPorts, WithoutUdevThereIsNoStableName) {
  Machine m;
  LayOut(m, false);
  Drivers drivers;
  EXPECT_EQ(PortLines(ListPortsUnder(m.Root(), drivers.Query())),
            (std::vector<std::string>{
                "/dev/rfcomm0",
                "/dev/ttyACM0  2341:0043  Arduino (www.arduino.cc)  serial 75833353035351F0A1C1",
                "/dev/ttyMI0  (up to 921,600 baud)",
                "/dev/ttyS0  (up to 115,200 baud)",
                "/dev/ttyUSB2  1a86:7523  USB Serial  " + kCh340Warning,
                "/dev/ttyUSB10  0403:6001  FTDI FT232R USB UART  serial A50285BI",
            }));
}

TEST(LinuxPorts, APortWhoseDriverHasNoBaseRateGetsNoRate) {
  Machine m;
  LayOut(m, false);
  m.File("sys/devices/pnp0/00:00/00:00:0/00:00:0.0/tty/ttyS0/uartclk", "0\n");
  const std::vector<std::string> lines = PortLines(ListPortsUnder(m.Root(), UartBaseRate));
  EXPECT_NE(std::find(lines.begin(), lines.end(), "/dev/ttyS0"), lines.end());
  // The real ioctl, on the fixture's plain file, a pseudo-terminal and a missing file: no base rate.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "/dev/ttyMI0"), lines.end());
  PtyPeer pty;
  EXPECT_EQ(UartBaseRate(pty.path), 0);
  EXPECT_EQ(UartBaseRate(m.Root() + "/dev/ttyNONE"), 0);
}

TEST(LinuxPorts, AMachineWithoutTtysOrWithoutSysHasNone) {
  Machine m;
  EXPECT_TRUE(ListPortsUnder(m.Root(), UartBaseRate).empty());
  m.File("sys/class/tty/.keep", "");
  EXPECT_TRUE(ListPortsUnder(m.Root(), UartBaseRate).empty());
  EXPECT_TRUE(ListPortsUnder(m.Root() + "/no-such-folder", UartBaseRate).empty());
}

}  // namespace
