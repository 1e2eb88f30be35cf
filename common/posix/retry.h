// The one loop every system call of the POSIX face goes through.
#pragma once

#include <errno.h>

// f() repeated while it fails with EINTR: a signal that interrupts a call
// is no failure of the work. Not for close(2), which has let go of the
// descriptor even when interrupted.
template <typename F>
auto retry(F f) {
  decltype(f()) r;
  do r = f();
  while (r < 0 && errno == EINTR);
  return r;
}
