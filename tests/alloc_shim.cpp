// Preloaded into postroom by the tests: every allocation of more than
// POSTROOM_FAIL_ABOVE bytes fails, as it does in a process short of memory;
// with POSTROOM_FAIL_NTH=n, only the n-th allocation of the process fails.
// With POSTROOM_COUNT_TO=path, the number of allocations made is written
// to path at exit, so that a test can fail each in turn.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <charconv>

extern "C" {
void* __libc_malloc(size_t n);
void* __libc_calloc(size_t n, size_t size);
void* __libc_realloc(void* p, size_t n);
}

namespace {

size_t limit(void) {
  static size_t above;
  static int known;
  if (!known) {
    const char* v = getenv("POSTROOM_FAIL_ABOVE");
    above = v != nullptr ? strtoull(v, nullptr, 10) : 0;
    known = 1;
  }
  return above;
}

size_t made;  // allocations so far

size_t nth(void) {
  static size_t n;
  static int known;
  if (!known) {
    const char* v = getenv("POSTROOM_FAIL_NTH");
    n = v != nullptr ? strtoull(v, nullptr, 10) : 0;
    known = 1;
  }
  return n;
}

int refused(size_t n) {
  ++made;
  const bool big = limit() != 0 && n > limit();
  if (!big && (nth() == 0 || made != nth())) return 0;
  errno = ENOMEM;
  return 1;
}

// Writes the count at exit, without allocating.
struct Count {
  ~Count() {
    const char* to = getenv("POSTROOM_COUNT_TO");
    if (to == nullptr) return;
    char digits[24];
    char* end = std::to_chars(digits, digits + sizeof digits, made).ptr;
    int fd = open(to, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return;
    if (write(fd, digits, static_cast<size_t>(end - digits)) < 0) {
    }
    close(fd);
  }
} count;

}  // namespace

extern "C" {

void* malloc(size_t n) noexcept {
  return refused(n) ? nullptr : __libc_malloc(n);
}

void* calloc(size_t n, size_t size) noexcept {
  return n != 0 && refused(n * size) ? nullptr : __libc_calloc(n, size);
}

void* realloc(void* p, size_t n) noexcept {
  return refused(n) ? nullptr : __libc_realloc(p, n);
}

}  // extern "C"
