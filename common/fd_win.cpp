// The descriptor calls of common.h that the reading of messages (headers'
// fRead) makes, on Windows through the C library's descriptors, until it
// reads through Disk.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <string>

#include "common/common.h"
#include "common/disk_win.h"

int openRead(const std::string& path, bool, int* fd) {
  *fd = -1;
  std::wstring p;
  if (int e = winPath(path, &p); e != 0) return e;
  // Shared for deleting, so that the message can move while it is open.
  HANDLE h =
      CreateFileW(p.c_str(), GENERIC_READ,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return errnoOfWin(GetLastError());
  // The C library's descriptors tell nothing of a folder: it is told here.
  BY_HANDLE_FILE_INFORMATION fi;
  if (GetFileInformationByHandle(h, &fi) &&
      (fi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    CloseHandle(h);
    return EISDIR;
  }
  *fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
  if (*fd < 0) {
    const int e = errno;
    CloseHandle(h);
    return e;
  }
  return 0;
}

int readFull(int fd, char* p, size_t n, size_t* got) {
  *got = 0;
  while (*got < n) {
    const unsigned want =
        static_cast<unsigned>(std::min<size_t>(n - *got, 1u << 30));
    int r = _read(fd, p + *got, want);
    if (r < 0) return errno;
    if (r == 0) break;
    *got += static_cast<size_t>(r);
  }
  return 0;
}

void closeFd(int fd) {
  if (fd >= 0) _close(fd);
}
