#include "common/disk.h"

#include <algorithm>
#include <cstring>

namespace {

// The piece of a compare: small enough for the stack.
constexpr std::size_t kPiece = 64 << 10;

}  // namespace

Same sameBytes(Disk& d, Handle a, Handle b, std::uint64_t size,
               std::string_view head, int* err) {
  *err = 0;
  char mine[kPiece], theirs[kPiece];
  std::uint64_t at = 0;
  for (;;) {
    // One byte past the end is asked for too, so that a longer file shows.
    const std::size_t want = static_cast<std::size_t>(
        std::min<std::uint64_t>(kPiece, size - at + 1));
    std::size_t k = 0;
    if ((*err = d.readAt(a, mine, want, at, &k)) != 0) return Same::error;
    if (k > size - at) return Same::no;  // longer than the message
    const char* want_bytes = nullptr;
    if (at + k <= head.size()) {
      want_bytes = head.data() + at;
    } else {
      std::size_t r = 0;
      if ((*err = d.readAt(b, theirs, k, at, &r)) != 0) return Same::error;
      if (r != k) {
        *err = ENODATA;  // b shrank
        return Same::error;
      }
      want_bytes = theirs;
    }
    if (std::memcmp(mine, want_bytes, k) != 0) return Same::no;
    at += k;
    if (k < want) return at == size ? Same::yes : Same::no;  // a's end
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
  int e = 0;
  bool same = d.info(fa, &ea) == 0 && d.info(fb, &eb) == 0 && ea.regular &&
              eb.regular && ea.size == eb.size;
  same = same && sameBytes(d, fb, fa, ea.size, {}, &e) == Same::yes;
  d.close(fa);
  d.close(fb);
  return same;
}

bool sameVersion(const Entry& a, const Entry& b, bool stableIds) {
  if (!stableIds)  // sshfs and shares: file numbers and change times drift
    return a.size == b.size && a.mtime == b.mtime;
  return a.dev == b.dev && a.ino == b.ino && a.size == b.size &&
         a.mtime == b.mtime && a.ctime == b.ctime;
}
