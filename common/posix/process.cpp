/*
 * Defines the POSIX side of the process calls: writing notes and output, filling closed
 * descriptors 0 to 2, ignoring SIGPIPE, a monotonic clock, changing folder and checking write
 * rights. Every system call goes through retry, so EINTR is repeated, never reported.
 */
#include "common/process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "common/common.h"
#include "common/posix/retry.h"

void note(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = retry([&] { return ::write(2, text.data(), text.size()); });
    if (n <= 0) return;  // standard error is gone: nothing left to tell
    text.remove_prefix(static_cast<size_t>(n));
  }
}

int openStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    // Skipped when the descriptor is open, or when the check fails for a reason other than EBADF.
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free descriptor is taken: fd itself, as those below it
    // are open by now.
    int got = retry([] { return ::open("/dev/null", O_RDWR); });
    if (got < 0) return errno;
    // Another number means a lower descriptor was not free after all.
    if (got != fd) {
      ::close(got);
      return EBADF;
    }
  }
  return 0;
}

void ignoreBrokenPipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  ::sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

int writeOut(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = retry([&] { return ::write(1, text.data(), text.size()); });
    if (n < 0) return errno;
    // Without this, a write of zero bytes would loop forever.
    if (n == 0) return EIO;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

bool errorIsTerminal() { return ::isatty(2) == 1; }

long long nowMillis() {
  struct timespec t {};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  // Example: 2 s and 999999999 ns give 2999 ms.
  return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

int enterDir(const std::string& path) {
  return retry([&] { return ::chdir(path.c_str()); }) == 0 ? 0 : errno;
}

int mayWrite(const std::string& path) {
  return retry([&] {
           return ::faccessat(AT_FDCWD, path.c_str(), W_OK | X_OK, 0);
         }) == 0
             ? 0
             : errno;
}
