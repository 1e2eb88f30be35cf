// The Win32 face of Disk: the real file system on Windows, every call a
// wide-character one. Built only for Windows.
#pragma once

#include <memory>
#include <string>

#include "common/disk.h"

// The face; realDisk() on Windows.
Disk& winDisk();

// A face of its own, with a lock of its own that goes with it: for tests
// that play two runs in one process.
std::unique_ptr<Disk> newWinDisk();

// The errno value for the Windows error code w (GetLastError()), from one
// table; EIO for a code it does not hold.
int errnoOfWin(unsigned long w);

// The Win32 form of the UTF-8 path from the working folder: refused with
// EINVAL unless every component passes winNameError, '\' between
// components, and the \\?\ form of the full path where it is long.
int winPath(const std::string& path, std::wstring* out);

// Whether the run's user may make names in the folder at the Win32 path
// p: 0, or the errno (EACCES, EROFS) making one would meet.
int mayWriteWin(const std::wstring& p);
