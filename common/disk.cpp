#include "common/disk.h"

#include <algorithm>
#include <cstring>

namespace {

// The piece of a compare: small enough for the stack.
constexpr std::size_t kPiece = 64 << 10;

// Up to n bytes of h from offset at, fewer only at its end: the count, or
// -errno.
long long readAt(Disk& d, Handle h, char* p, std::size_t n, std::uint64_t at) {
  std::size_t got = 0;
  if (int e = d.readAt(h, p, n, at, &got); e != 0) return -e;
  return static_cast<long long>(got);
}

}  // namespace

int sameBytes(Disk& d, Handle a, Handle b, std::uint64_t size,
              std::string_view head) {
  char mine[kPiece], theirs[kPiece];
  const std::uint64_t total = size;
  std::uint64_t at = 0;
  for (;;) {
    // One byte past the end is asked for too, so that a longer file shows.
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, total - at + 1));
    long long n = readAt(d, a, mine, want, at);
    if (n < 0) return static_cast<int>(n);
    const std::size_t k = static_cast<std::size_t>(n);
    if (k > total - at) return 0;  // longer than the message
    const char* want_bytes = nullptr;
    if (at + k <= head.size()) {
      want_bytes = head.data() + at;
    } else {
      long long r = readAt(d, b, theirs, k, at);
      if (r < 0) return static_cast<int>(r);
      if (static_cast<std::size_t>(r) != k) return -ENODATA;  // b shrank
      want_bytes = theirs;
    }
    if (std::memcmp(mine, want_bytes, k) != 0) return 0;
    at += k;
    if (k < want) return at == total ? 1 : 0;  // a's end
  }
}

bool sameContent(Disk& d, const std::string& a, const std::string& b) {
  Handle fa, fb;
  if (d.openRead(a, true, &fa) != 0) return false;
  if (d.openRead(b, true, &fb) != 0) {
    d.close(fa);
    return false;
  }
  Entry ea, eb;
  bool same = d.info(fa, &ea) == 0 && d.info(fb, &eb) == 0 && ea.regular &&
              eb.regular && ea.size == eb.size;
  same = same && sameBytes(d, fb, fa, ea.size, {}) == 1;
  d.close(fa);
  d.close(fb);
  return same;
}
