// The files of --in and --out, and the standard descriptors the program starts with.
//
// Errors carry the C runtime's strerror text of the failed call, so a name that cannot be opened reads
// the same on every platform ("No such file or directory", "Is a directory").
#pragma once

#include <string>

#include "error.h"

// Puts the null device on each of the standard descriptors 0, 1 and 2 that is closed, and remembers
// which were. Called first thing at start: with one of them closed, the next file opened (the serial
// port, an --out file) would take its number, and the table or the log would go into it.
void GuardStandardDescriptors();
// Whether the standard descriptor fd (0, 1 or 2) was closed at start.
bool StandardDescriptorWasClosed(int fd);

// Opens `name` (UTF-8) for reading, in binary. A directory fails with "Is a directory".
Error OpenInputFile(const std::string& name, int& fd);

// Opens `name` (UTF-8) for writing, in binary, created when missing. A regular file is truncated, but
// only after it has been found not to be the same file as inputFd: then the error is "it is the input
// file" and nothing is changed. Other kinds (a FIFO, the null device, a terminal) are neither compared
// nor truncated.
Error OpenOutputFile(const std::string& name, int inputFd, int& fd);

// Puts fd in place of the standard descriptor stdFd and closes fd, so writes to stdFd go to the file.
Error ReplaceStandardDescriptor(int fd, int stdFd);
