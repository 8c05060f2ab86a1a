// The serial ports of a Windows machine: the device manager's COM ports (the COM-port device interface
// class and the "Ports (COM & LPT)" class) with what it knows of the adapter, and beside them the bare COM
// names the system has mapped (QueryDosDevice) that the device manager does not know, such as virtual
// ports. Wine registers no device-manager ports, so it always answers the second way.
#include <windows.h>
// After windows.h, which they build on.
#include <cfgmgr32.h>
#include <setupapi.h>

#include <algorithm>
#include <cwchar>
#include <set>
#include <string>
#include <vector>

#include "ports.h"

// The two sources, unsorted. Not static: the tests under Wine call the fallback themselves.
std::vector<PortInfo> DeviceManagerPorts();
std::vector<PortInfo> DosDevicePorts();

namespace {

// GUID_DEVINTERFACE_COMPORT and GUID_DEVCLASS_PORTS, spelled out so that no GUID library is linked for
// them. Some vendors' and virtual drivers put their ports in the class without the interface.
const GUID kComPortInterface = {0x86e0d1e0, 0x8089, 0x11d0, {0x9c, 0xe4, 0x08, 0x00, 0x3e, 0x30, 0x1f, 0x73}};
const GUID kPortsClass = {0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

std::string Utf8(const wchar_t* text) {
  int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return {};
  std::string out(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  out.resize(static_cast<size_t>(size - 1));
  return out;
}

// A text property of the device (friendly name, manufacturer); empty when it has none.
std::string DeviceProperty(HDEVINFO set, SP_DEVINFO_DATA& device, DWORD property) {
  DWORD type = 0, size = 0;
  SetupDiGetDeviceRegistryPropertyW(set, &device, property, &type, nullptr, 0, &size);
  if (size == 0 || type != REG_SZ) return {};
  std::vector<wchar_t> text(size / sizeof(wchar_t) + 1, L'\0');
  if (!SetupDiGetDeviceRegistryPropertyW(set, &device, property, &type, reinterpret_cast<BYTE*>(text.data()), size,
                                         nullptr))
    return {};
  return Utf8(text.data());
}

// The name the port opens by ("COM3"), from the device's own registry key.
std::string PortNameOf(HDEVINFO set, SP_DEVINFO_DATA& device) {
  HKEY key = SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
  if (key == INVALID_HANDLE_VALUE) return {};
  wchar_t name[256] = {};
  DWORD type = 0, size = sizeof(name) - sizeof(wchar_t);
  LONG status = RegQueryValueExW(key, L"PortName", nullptr, &type, reinterpret_cast<BYTE*>(name), &size);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS || type != REG_SZ) return {};
  name[size / sizeof(wchar_t)] = L'\0';
  return Utf8(name);
}

// The instance IDs of the device and of the few above it: the USB device with its serial number is
// the port's parent, or its grandparent behind a driver's own bus (FTDIBUS).
std::vector<std::string> DeviceIds(DEVINST instance) {
  std::vector<std::string> ids;
  for (int level = 0; level < 4; ++level) {
    wchar_t id[MAX_DEVICE_ID_LEN + 1] = {};
    if (CM_Get_Device_IDW(instance, id, MAX_DEVICE_ID_LEN, 0) != CR_SUCCESS) break;
    ids.push_back(Utf8(id));
    DEVINST parent = 0;
    if (CM_Get_Parent(&parent, instance, 0) != CR_SUCCESS) break;
    instance = parent;
  }
  return ids;
}

// COM followed by a number: the serial ports among the system's device names.
template <typename Char>
bool IsComName(const std::basic_string<Char>& name) {
  auto is = [](Char c, char upper) { return c == Char(upper) || c == Char(upper - 'A' + 'a'); };
  if (name.size() < 4 || !is(name[0], 'C') || !is(name[1], 'O') || !is(name[2], 'M')) return false;
  return std::all_of(name.begin() + 3, name.end(), [](Char c) { return c >= Char('0') && c <= Char('9'); });
}

}  // namespace

std::vector<PortInfo> DeviceManagerPorts() {
  std::vector<PortInfo> ports;
  std::set<std::string> seen;
  const struct {
    const GUID* guid;
    DWORD flags;
  } sources[] = {{&kComPortInterface, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE}, {&kPortsClass, DIGCF_PRESENT}};
  for (const auto& source : sources) {
    HDEVINFO set = SetupDiGetClassDevsW(source.guid, nullptr, nullptr, source.flags);
    if (set == INVALID_HANDLE_VALUE) continue;
    SP_DEVINFO_DATA device = {};
    device.cbSize = sizeof(device);
    for (DWORD k = 0; SetupDiEnumDeviceInfo(set, k, &device); ++k) {
      const std::string name = PortNameOf(set, device);
      // A device that is being removed, a printer port of the class, or one the first source listed.
      if (!IsComName(name) || !seen.insert(name).second) continue;
      ports.push_back(WindowsPort(name, DeviceProperty(set, device, SPDRP_FRIENDLYNAME),
                                  DeviceProperty(set, device, SPDRP_MFG), DeviceIds(device.DevInst)));
    }
    SetupDiDestroyDeviceInfoList(set);
  }
  return ports;
}

std::vector<PortInfo> DosDevicePorts() {
  std::vector<PortInfo> ports;
  // The list of every device name, each ended by a NUL and the list by a second one. It has no size
  // query: grow until it fits.
  std::vector<wchar_t> names(16384);
  DWORD length = 0;
  while ((length = QueryDosDeviceW(nullptr, names.data(), static_cast<DWORD>(names.size()))) == 0) {
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || names.size() >= (1u << 24)) return ports;
    names.assign(names.size() * 4, L'\0');
  }
  const wchar_t* end = names.data() + std::min<size_t>(length, names.size() - 1);
  std::set<std::string> seen;
  for (const wchar_t* name = names.data(); name < end && *name; name += wcslen(name) + 1) {
    if (!IsComName(std::wstring(name))) continue;
    PortInfo port;
    port.name = Utf8(name);
    if (seen.insert(port.name).second) ports.push_back(port);
  }
  return ports;
}

std::vector<std::string> SerialPortLines() {
  std::vector<PortInfo> ports = DeviceManagerPorts();
  std::set<std::string> known;
  for (const PortInfo& port : ports) known.insert(port.name);
  // The names the device manager does not know come bare.
  for (PortInfo& port : DosDevicePorts()) {
    if (known.insert(port.name).second) ports.push_back(std::move(port));
  }
  return PortLines(ports);
}
