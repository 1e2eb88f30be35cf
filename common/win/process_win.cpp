// The process layer on Windows: standard streams are handles, notes and
// output are written with WriteFile, byte for byte (UTF-8, as on Linux).
#include <windows.h>

#include <cerrno>

#include "common/common.h"
#include "common/win/disk_win.h"
#include "common/process.h"
#include "common/win/winname.h"

namespace {

// All of text to the handle of standard stream which: 0 or the errno.
int writeAll(DWORD which, std::string_view text) {
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return EBADF;
  while (!text.empty()) {
    DWORD n = 0;
    const DWORD want =
        static_cast<DWORD>(std::min<size_t>(text.size(), 1u << 30));
    if (!WriteFile(h, text.data(), want, &n, nullptr))
      return errnoOfWin(GetLastError());
    if (n == 0) return EIO;
    text.remove_prefix(n);
  }
  return 0;
}

}  // namespace

void note(std::string_view text) { writeAll(STD_ERROR_HANDLE, text); }

int openStandardStreams() {
  // A program started without a stream (a service, a scheduled task) has
  // none there: NUL takes its place, so writes to it go nowhere.
  const DWORD streams[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE,
                           STD_ERROR_HANDLE};
  for (DWORD which : streams) {
    HANDLE h = GetStdHandle(which);
    if (h != nullptr && h != INVALID_HANDLE_VALUE) continue;
    HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
    if (nul == INVALID_HANDLE_VALUE) return errnoOfWin(GetLastError());
    if (!SetStdHandle(which, nul)) return errnoOfWin(GetLastError());
  }
  return 0;
}

// Windows sends no signal for a closed pipe: the write fails with
// ERROR_NO_DATA or ERROR_BROKEN_PIPE and the note is dropped.
void ignoreBrokenPipe() {}

int writeOut(std::string_view text) {
  return writeAll(STD_OUTPUT_HANDLE, text);
}

bool errorIsTerminal() {
  // A console draws ESC [K only once asked to (Windows 10 and later); a
  // file or a pipe has no console mode at all.
  HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (h == nullptr || h == INVALID_HANDLE_VALUE || !GetConsoleMode(h, &mode))
    return false;
  return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
         SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

long long nowMillis() { return static_cast<long long>(GetTickCount64()); }

int enterDir(const std::string& path) {
  // A user's path: a drive, '\' and '/' alike, as Windows reads it.
  std::u16string u;
  if (!toUtf16(path, &u)) return EINVAL;
  const std::wstring p(u.begin(), u.end());
  if (SetCurrentDirectoryW(p.c_str())) return 0;
  const DWORD e = GetLastError();
  if (e == ERROR_DIRECTORY) return ENOTDIR;
  return errnoOfWin(e);
}

int mayWrite(const std::string& path) {
  std::wstring p;
  if (int e = winPath(path, &p); e != 0) return e;
  return mayWriteWin(p);
}
