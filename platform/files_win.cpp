// The files of --in and --out by their wide names (_wopen), so a name outside the ANSI code page opens
// the file the user means; binary, so no byte is translated.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <atomic>
#include <cerrno>
#include <cwctype>
#include <string>

#include "files.h"
#include "system_text_win.h"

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

// The system resolves more names to a port than any comparison of names can tell (COM7.csv, .\COM7,
// C:\windows\COM7 and "COM7 " are COM7 to it), so what was opened is asked: a character device that
// has line settings is a serial port. Windows answers GetCommState on the output's write-only handle;
// Wine answers it only with read access, so there the same name is looked at once more for reading,
// which a port that Windows holds exclusively would refuse.
bool HasLineSettings(HANDLE h) {
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  return GetCommState(h, &dcb) != 0;
}

bool IsSerialPort(int fd, const std::wstring& name) {
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE || GetFileType(h) != FILE_TYPE_CHAR) return false;
  if (HasLineSettings(h)) return true;
  HANDLE reading = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                               0, nullptr);
  if (reading == INVALID_HANDLE_VALUE) return false;
  const bool serial = GetFileType(reading) == FILE_TYPE_CHAR && HasLineSettings(reading);
  CloseHandle(reading);
  return serial;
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
  if (IsSerialPort(fd, wide)) {
    _close(fd);
    fd = -1;
    return Error("it is a serial port");
  }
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

namespace {

// The identity of the disk file behind h.
bool DiskIdentity(HANDLE h, BY_HANDLE_FILE_INFORMATION& info) {
  return h != INVALID_HANDLE_VALUE && GetFileType(h) == FILE_TYPE_DISK && GetFileInformationByHandle(h, &info) != 0;
}

// The identity of the disk file `name` leads to, looked at without reading or writing it.
bool NamedIdentity(const std::string& name, BY_HANDLE_FILE_INFORMATION& info) {
  std::wstring wide;
  if (name.empty() || !ToWide(name, wide)) return false;
  HANDLE h = CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const bool ok = DiskIdentity(h, info);
  CloseHandle(h);
  return ok;
}

bool SameIdentity(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
  return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

}  // namespace

bool SameFile(const std::string& a, const std::string& b) {
  BY_HANDLE_FILE_INFORMATION ia{}, ib{};
  return NamedIdentity(a, ia) && NamedIdentity(b, ib) && SameIdentity(ia, ib);
}

bool SameFileAsOpen(const std::string& name, int fd) {
  BY_HANDLE_FILE_INFORMATION in{}, io{};
  return NamedIdentity(name, in) && DiskIdentity(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), io) &&
         SameIdentity(in, io);
}

bool IsSpecialFile(const std::string& name) {
  std::wstring wide;
  if (!ToWide(name, wide)) return false;
  const DWORD a = GetFileAttributesW(wide.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0 && (a & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

Error ReplaceFileWhole(const std::string& name, std::string_view text) {
  std::wstring wide;
  if (name.empty() || !ToWide(name, wide)) return Error(SystemErrorText(EINVAL));
  std::wstring temp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    temp = wide + L".tmp" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(attempt);
    fd = _wopen(temp.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
    if (fd < 0 && (errno != EEXIST || attempt == 100)) return Error(SystemErrorText(errno));
  }
  Error err;
  while (!err && !text.empty()) {
    const int n = _write(fd, text.data(), static_cast<unsigned>(text.size()));
    if (n < 0) err = Error(SystemErrorText(errno));
    else text.remove_prefix(static_cast<size_t>(n));
  }
  if (!err && _commit(fd) != 0) err = Error(SystemErrorText(errno));
  if (_close(fd) != 0 && !err) err = Error(SystemErrorText(errno));
  // The link itself is replaced: MoveFileEx renames over the name, never through it.
  if (!err && !MoveFileExW(temp.c_str(), wide.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    err = Error(WindowsErrorText(GetLastError()));
  }
  if (err) _wunlink(temp.c_str());
  return err;
}

bool IsRegularFile(int fd) {
  BY_HANDLE_FILE_INFORMATION info;
  return IsDisk(fd, info);
}

void WidenPipe(int) {}  // an anonymous pipe's size is set by the side that makes it
