// Preloaded into postroom by the tests: every allocation of more than
// POSTROOM_FAIL_ABOVE bytes fails, as it does in a process short of memory.
#include <errno.h>
#include <stdlib.h>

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

int refused(size_t n) {
  if (limit() == 0 || n <= limit()) return 0;
  errno = ENOMEM;
  return 1;
}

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
