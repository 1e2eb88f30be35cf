// What the unit tests' sources call of POSIX and mingw-w64's C library
// lacks, for the Windows build: put before each test source (-include).
// The cases that need what Windows has not (FIFOs) skip themselves.
#pragma once

#include <errno.h>
#include <io.h>
#include <stdlib.h>

#include <filesystem>
#include <random>
#include <string>
#include <system_error>

// Makes a new folder in place of the trailing XXXXXX of t.
inline char* mkdtemp(char* t) {
  std::string s(t);
  if (s.size() < 6 || s.substr(s.size() - 6) != "XXXXXX") {
    errno = EINVAL;
    return nullptr;
  }
  std::random_device rd;
  for (int tries = 0; tries < 100; ++tries) {
    static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    for (size_t i = s.size() - 6; i < s.size(); ++i) s[i] = kDigits[rd() % 36];
    std::error_code ec;
    if (std::filesystem::create_directory(s, ec)) {
      s.copy(t, s.size());
      return t;
    }
    if (ec) break;
  }
  errno = EEXIST;
  return nullptr;
}

// Windows has no FIFOs.
inline int mkfifo(const char*, int) {
  errno = ENOSYS;
  return -1;
}
