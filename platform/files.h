// The files of --in and --out, and the standard descriptors the program starts with.
//
// Errors carry the C runtime's strerror text of the failed call, so a name that cannot be opened reads
// the same on every platform ("No such file or directory", "Is a directory").
#pragma once

#include <string>
#include <string_view>

#include "error.h"

// Puts the null device on each of the standard descriptors 0, 1 and 2 that is closed, and remembers
// which were. Called first thing at start: with one of them closed, the next file opened (the serial
// port, an --out file) would take its number, and the table or the log would go into it.
void GuardStandardDescriptors();
// Whether the standard descriptor fd (0, 1 or 2) was closed at start.
bool StandardDescriptorWasClosed(int fd);

// Opens `name` (UTF-8) for reading, in binary. A directory fails with "Is a directory", and a file whose
// kind cannot be told with the system's text of why.
Error OpenInputFile(const std::string& name, int& fd);

// Whether fd is the null device that GuardStandardDescriptors put on the closed standard descriptor
// stdFd: the same device and inode, as /dev/stdout or /proc/self/fd/1 opens it again. A standard
// stream that was open on the null device is no placeholder. Windows has no name that opens a
// standard stream again, so there it is never one.
bool IsClosedStreamPlaceholder(int fd, int stdFd);

// Opens `name` (UTF-8) for writing, in binary, created when missing. A regular file that is the same
// file as inputFd is refused with "it is the input file". Nothing is truncated here: a regular file
// keeps its bytes until the first byte of the new output goes to it (WriteAll truncates it then), so
// a run that fails before it has anything to write leaves an earlier file as it was. Other kinds (a
// FIFO, the null device, a terminal) are neither compared nor truncated. When either file's kind
// cannot be told (a failed fstat), that failure is the error, and nothing is left open.
Error OpenOutputFile(const std::string& name, int inputFd, int& fd);

// Truncates fd when it is the output file that OpenOutputFile left whole and nothing has been written
// to it yet; does nothing otherwise. WriteAll calls it before its first byte.
Error TruncateBeforeFirstWrite(int fd);

// Whether the file `name` is the serial device `deviceName` (a character device with the same device
// number on POSIX, the same port name on Windows), told without opening either.
bool IsSerialDevice(const std::string& name, const std::string& deviceName);

// Puts fd in place of the standard descriptor stdFd and closes fd, so writes to stdFd go to the file.
// An output file that still waits for its truncation waits for it under its new number.
Error ReplaceStandardDescriptor(int fd, int stdFd);

// Whether the names a and b lead to one existing file (device and inode on POSIX, volume and file index
// on Windows), links followed; told without opening either for more than a look at what it is.
bool SameFile(const std::string& a, const std::string& b);
// Whether the name leads to the file open on fd.
bool SameFileAsOpen(const std::string& name, int fd);
// Whether name exists as something that a file cannot be put in place of: a directory, a device, a
// FIFO or a socket. A symbolic link is a name of its own here, whatever it leads to.
bool IsSpecialFile(const std::string& name);

// Puts text in the place of the file `name` whole: written to a new file beside it, flushed to the
// disk, then renamed over it, so a reader sees the earlier file or the new one, never a part. A symbolic
// link as name is replaced, not followed. On failure the earlier file is as it was and nothing is left
// beside it.
Error ReplaceFileWhole(const std::string& name, std::string_view text);

// Whether fd is a regular file (on Windows, a disk file): one that takes a write whole, where a pipe
// or a terminal may take part of one.
bool IsRegularFile(int fd);

// Asks for a larger buffer of a pipe that fd reads (Linux: 1 MiB, or what the system allows), so that
// the writer runs further ahead and each read brings more; nothing for any other kind of file, nor
// where the system has no such setting.
void WidenPipe(int fd);
