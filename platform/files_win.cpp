// The files of --in and --out by their wide names (_wopen), so a name outside the ANSI code page opens
// the file the user means; binary, so no byte is translated.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <atomic>
#include <cerrno>
#include <cwctype>

#include "files.h"

namespace {

bool wasClosed[3] = {};
// The output file that keeps its earlier bytes until the first write, or -1.
std::atomic<int> untruncated{-1};

bool ToWide(const std::string& s, std::wstring& out) {
  out.clear();
  if (s.empty()) return true;
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  if (n <= 0) return false;
  out.resize(static_cast<size_t>(n));
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return true;
}

bool IsDirectory(const std::wstring& name) {
  DWORD a = GetFileAttributesW(name.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The runtime answers a directory with "Permission denied"; Linux's words are clearer and the same.
Error OpenError(const std::wstring& name) {
  const int code = errno;
  if (code == EACCES && IsDirectory(name)) return Error(SystemErrorText(EISDIR));
  return Error(SystemErrorText(code));
}

bool IsDisk(int fd, BY_HANDLE_FILE_INFORMATION& info) {
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE || GetFileType(h) != FILE_TYPE_DISK) return false;
  return GetFileInformationByHandle(h, &info) != 0;
}

}  // namespace

void GuardStandardDescriptors() {
  for (int fd = 0; fd < 3; ++fd) {
    intptr_t h = _get_osfhandle(fd);
    if (h != -1 && h != -2) continue;
    wasClosed[fd] = true;
    int null = _wopen(L"NUL", _O_RDWR | _O_BINARY);
    if (null >= 0 && null != fd) {
      _dup2(null, fd);
      _close(null);
    }
  }
}

bool StandardDescriptorWasClosed(int fd) { return fd >= 0 && fd < 3 && wasClosed[fd]; }

// No name opens a standard stream again here (there is no /dev/stdout); CONIN$ and CONOUT$ are the
// console, never the NUL put in a closed stream's place.
bool IsClosedStreamPlaceholder(int, int) { return false; }

Error OpenInputFile(const std::string& name, int& fd) {
  fd = -1;
  std::wstring wide;
  if (!ToWide(name, wide)) return Error(SystemErrorText(EINVAL));
  fd = _wopen(wide.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) return OpenError(wide);
  return {};
}

Error OpenOutputFile(const std::string& name, int inputFd, int& fd) {
  fd = -1;
  std::wstring wide;
  if (!ToWide(name, wide)) return Error(SystemErrorText(EINVAL));
  // Not truncated yet: it may be the very file the samples come from.
  fd = _wopen(wide.c_str(), _O_WRONLY | _O_CREAT | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
  if (fd < 0) return OpenError(wide);
  BY_HANDLE_FILE_INFORMATION out{};
  if (!IsDisk(fd, out)) return {};
  BY_HANDLE_FILE_INFORMATION in{};
  if (IsDisk(inputFd, in) && in.dwVolumeSerialNumber == out.dwVolumeSerialNumber &&
      in.nFileIndexHigh == out.nFileIndexHigh && in.nFileIndexLow == out.nFileIndexLow) {
    _close(fd);
    fd = -1;
    return Error("it is the input file");
  }
  untruncated.store(fd);
  return {};
}

Error TruncateBeforeFirstWrite(int fd) {
  int expected = fd;
  if (fd < 0 || !untruncated.compare_exchange_strong(expected, -1)) return {};
  if (_chsize(fd, 0) != 0) return Error(SystemErrorText(errno));
  return {};
}

namespace {

// A port name as the system resolves it: COM3, com3, COM3: and \\.\COM3 are one port.
std::wstring PortKey(const std::string& name) {
  std::wstring w;
  if (!ToWide(name, w)) return {};
  if (w.starts_with(L"\\\\.\\") || w.starts_with(L"\\\\?\\")) w.erase(0, 4);
  if (w.ends_with(L":")) w.pop_back();
  for (wchar_t& c : w) c = static_cast<wchar_t>(std::towupper(c));
  return w;
}

}  // namespace

bool IsSerialDevice(const std::string& name, const std::string& deviceName) {
  const std::wstring key = PortKey(name);
  return !key.empty() && key == PortKey(deviceName);
}

Error ReplaceStandardDescriptor(int fd, int stdFd) {
  if (fd == stdFd) return {};
  if (_dup2(fd, stdFd) != 0) return Error(SystemErrorText(errno));
  int expected = fd;
  untruncated.compare_exchange_strong(expected, stdFd);
  _close(fd);
  return {};
}

bool IsRegularFile(int fd) {
  BY_HANDLE_FILE_INFORMATION info;
  return IsDisk(fd, info);
}

void WidenPipe(int) {}  // an anonymous pipe's size is set by the side that makes it
