#include "common/common.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>

int FailCnt = 0;
FsCalls Fs;
const char kTmpDir[] = ".postroom-tmp";

namespace {

// Unicode White_Space in UTF-8: the ASCII ones (tab to carriage return,
// space) and these. Each of these starts with a lead byte, never a
// continuation byte, so a match at either end of a text is always one
// whole, valid sequence.
constexpr std::string_view kWideSpaces[] = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80",
    "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84",
    "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9",
    "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

bool asciiSpace(unsigned char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// Length of the white space that starts s, or 0.
size_t spaceAt(std::string_view s) {
  const unsigned char c = s[0];
  if (asciiSpace(c)) return 1;
  if (c < 0xC2 || c > 0xE3) return 0;  // no wide space starts so
  for (std::string_view w : kWideSpaces)
    if (s.substr(0, w.size()) == w) return w.size();
  return 0;
}

// Length of the white space that ends s, or 0.
size_t spaceBefore(std::string_view s) {
  const unsigned char c = s.back();
  if (asciiSpace(c)) return 1;
  if (c < 0x80 || c > 0xBF) return 0;  // wide spaces end in a continuation
  for (std::string_view w : kWideSpaces)
    if (s.size() >= w.size() && s.substr(s.size() - w.size()) == w)
      return w.size();
  return 0;
}

}  // namespace

void note(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = retry([&] { return ::write(2, text.data(), text.size()); });
    if (n <= 0) return;  // standard error is gone: nothing left to tell
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void fail(std::string_view text) {
  ++FailCnt;
  note(text);
}

std::string shown(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string failText(std::string_view lead, std::string_view path, int err) {
  std::string s(lead);
  s += shown(path);
  s += ": ";
  s += std::strerror(err);
  s += '\n';
  return s;
}

std::string failText(std::string_view lead, std::string_view path,
                     std::string_view why) {
  std::string s(lead);
  s += shown(path);
  s += ": ";
  s += why;
  s += '\n';
  return s;
}

Exists exists(const std::string& path, int* err) {
  struct stat st;
  if (retry([&] { return ::lstat(path.c_str(), &st); }) == 0)
    return Exists::present;
  *err = errno;
  return errno == ENOENT ? Exists::absent : Exists::unknown;
}

namespace {

void fill(const struct stat& st, EntryInfo* info) {
  info->regular = S_ISREG(st.st_mode);
  info->size = st.st_size;
  info->dev = st.st_dev;
  info->ino = st.st_ino;
}

}  // namespace

Exists exists(const std::string& path, int* err, EntryInfo* info) {
  struct stat st;
  if (retry([&] { return ::lstat(path.c_str(), &st); }) == 0) {
    fill(st, info);
    return Exists::present;
  }
  *err = errno;
  return errno == ENOENT ? Exists::absent : Exists::unknown;
}

Exists existsIn(int dirfd, const std::string& name, int* err, EntryInfo* info) {
  struct stat st;
  if (retry([&] {
        return ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
      }) == 0) {
    fill(st, info);
    return Exists::present;
  }
  *err = errno;
  return errno == ENOENT ? Exists::absent : Exists::unknown;
}

void existsManyIn(int dirfd, const std::vector<std::string>& names,
                  std::vector<Lookup>* out) {
  out->assign(names.size(), Lookup());
  // The names are taken a few at a time by whichever thread is free, so
  // that one the machine runs less often does less of them.
  constexpr size_t kFew = 32;
  std::atomic<size_t> next{0};
  auto run = [&] {
    for (;;) {
      const size_t from = next.fetch_add(kFew);
      if (from >= names.size()) return;
      const size_t to = std::min(names.size(), from + kFew);
      for (size_t i = from; i < to; ++i) {
        Lookup& l = (*out)[i];
        l.what = existsIn(dirfd, names[i], &l.err, &l.info);
      }
    }
  };
  // Below this a second thread costs more than it saves.
  constexpr size_t kShared = 64;
  std::thread other;
  try {
    if (names.size() >= kShared) other = std::thread(run);
  } catch (...) {
    // no thread to be had: this one looks them all up
  }
  run();
  if (other.joinable()) other.join();
}

int openFolder(const std::string& path, int* fd) {
  *fd = retry([&] {
    return ::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  });
  return *fd < 0 ? errno : 0;
}

int openReadIn(int dirfd, const std::string& name, bool nofollow, int* fd) {
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (nofollow ? O_NOFOLLOW : 0);
  *fd = retry([&] { return ::openat(dirfd, name.c_str(), flags); });
  return *fd < 0 ? errno : 0;
}

int openToCompare(int dirfd, const std::string& name, int* fd) {
  const int at = dirfd < 0 ? AT_FDCWD : dirfd;
  const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW;
  *fd = retry([&] { return ::openat(at, name.c_str(), flags | O_NOATIME); });
  // EPERM: a file of another owner, which only its owner may read so
  if (*fd < 0 && errno == EPERM)
    *fd = retry([&] { return ::openat(at, name.c_str(), flags); });
  return *fd < 0 ? errno : 0;
}

int infoOf(int fd, EntryInfo* info) {
  struct stat st;
  if (retry([&] { return ::fstat(fd, &st); }) != 0) return errno;
  fill(st, info);
  return 0;
}

std::string trim(std::string_view s) { return std::string(trimView(s)); }

std::string_view trimView(std::string_view s) {
  while (!s.empty()) {
    size_t n = spaceAt(s);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    size_t n = spaceBefore(s);
    if (n == 0) break;
    s.remove_suffix(n);
  }
  return s;
}

namespace {

constexpr int kSpanBits = 16;
constexpr unsigned long kSpanLen = (1ul << kSpanBits) - 1;

}  // namespace

std::string_view Names::operator[](size_t i) const {
  return std::string_view(bytes).substr(spans[i] >> kSpanBits,
                                        spans[i] & kSpanLen);
}

void Names::add(std::string_view name) {
  spans.push_back(bytes.size() << kSpanBits | name.size());
  bytes.append(name);
}

void Names::sort() {
  // memcmp compares bytes as unsigned; a name is before the longer names
  // it starts
  const char* all = bytes.data();
  std::sort(spans.begin(), spans.end(),
            [all](unsigned long a, unsigned long b) {
              const size_t na = a & kSpanLen, nb = b & kSpanLen;
              const int c = std::memcmp(all + (a >> kSpanBits),
                                        all + (b >> kSpanBits),
                                        std::min(na, nb));
              return c < 0 || (c == 0 && na < nb);
            });
}

int listDir(const char* path, bool (*keep)(std::string_view), Names* names) {
  DIR* d;
  do d = ::opendir(path);
  while (d == nullptr && errno == EINTR);
  if (d == nullptr) return errno;
  int e = 0;
  for (;;) {
    dirent* ent;
    do {
      errno = 0;
      ent = ::readdir(d);
    } while (ent == nullptr && errno == EINTR);
    if (ent == nullptr) {
      e = errno;
      break;
    }
    std::string_view n = ent->d_name;
    if (n != "." && n != ".." && keep(n)) names->add(n);
  }
  // A removed folder reads as empty: that is no listing of it.
  struct stat st;
  if (e == 0 && retry([&] { return ::fstat(::dirfd(d), &st); }) == 0 &&
      st.st_nlink == 0)
    e = ENOENT;
  ::closedir(d);
  return e;
}

int openRead(const std::string& path, bool nofollow, int* fd) {
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (nofollow ? O_NOFOLLOW : 0);
  *fd = retry([&] { return ::open(path.c_str(), flags); });
  return *fd < 0 ? errno : 0;
}

std::string_view Bytes::view() const { return {p.get(), len}; }

void makeRoom(Bytes* b, size_t n) {
  b->len = 0;
  if (n <= b->cap) return;
  b->p.reset();
  b->cap = 0;
  b->p = std::make_unique_for_overwrite<char[]>(n);
  b->cap = n;
}

int readFull(int fd, char* p, size_t n, size_t* got) {
  *got = 0;
  while (*got < n) {
    ssize_t r = retry([&] { return ::read(fd, p + *got, n - *got); });
    if (r < 0) return errno;
    if (r == 0) break;
    *got += static_cast<size_t>(r);
  }
  return 0;
}

namespace {

// Up to n bytes of fd from offset at into p, as many preads as it takes;
// fewer only at the file's end. The count, or -errno.
ssize_t preadFull(int fd, char* p, size_t n, off_t at) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = retry([&] {
      return ::pread(fd, p + got, n - got, at + static_cast<off_t>(got));
    });
    if (r < 0) return -errno;
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

// The piece of a compare or a copy: small enough for the stack.
constexpr size_t kPiece = 64 << 10;

}  // namespace

int sameBytes(int fd, int src, off_t size, std::string_view head) {
  char mine[kPiece], theirs[kPiece];
  const size_t total = static_cast<size_t>(size);
  size_t at = 0;
  for (;;) {
    // One byte past the end is asked for too, so that a longer file shows.
    const size_t want = std::min(kPiece, total - at + 1);
    ssize_t n = preadFull(fd, mine, want, static_cast<off_t>(at));
    if (n < 0) return static_cast<int>(n);
    const size_t k = static_cast<size_t>(n);
    if (k > total - at) return 0;  // longer than the message
    const char* want_bytes = nullptr;
    if (at + k <= head.size()) {
      want_bytes = head.data() + at;
    } else {
      ssize_t r = preadFull(src, theirs, k, static_cast<off_t>(at));
      if (r < 0) return static_cast<int>(r);
      if (static_cast<size_t>(r) != k) return -ENODATA;  // src shrank
      want_bytes = theirs;
    }
    if (std::memcmp(mine, want_bytes, k) != 0) return 0;
    at += k;
    if (k < want) return at == total ? 1 : 0;  // fd's end
  }
}

int makeDir(const std::string& path) {
  return retry([&] { return ::mkdir(path.c_str(), 0777); }) == 0 ? 0 : errno;
}

namespace {

// The kind of a FUSE mount, from the file-system type the kernel lists
// for its device: "fuseblk" for a daemon that holds a block device.
FsKind fuseKind(int dirfd) {
  struct stat st;
  if (retry([&] { return ::fstat(dirfd, &st); }) != 0) return FsKind::other;
  const std::string dev =
      std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    // id parent major:minor root point options [tags] - type source ...
    size_t a = line.find(' '), b = line.find(' ', a + 1);
    size_t c = line.find(' ', b + 1);
    if (c == std::string::npos || line.compare(b + 1, c - b - 1, dev) != 0)
      continue;
    size_t t = line.find(" - ");
    if (t == std::string::npos) continue;
    return line.compare(t + 3, 8, "fuseblk ") == 0 ? FsKind::device
                                                   : FsKind::other;
  }
  return FsKind::other;
}

// The refusals that mean a file system lacks a call, not that this one
// use of it failed.
bool refusedLink(int e) { return e == EPERM || e == EOPNOTSUPP || e == ENOSYS; }
bool refusedFlag(int e) {
  return e == EINVAL || e == ENOSYS || e == EOPNOTSUPP;
}

// A hidden file of ours, or the name a FUSE file system gave one of them
// that was removed while open: a power cut can leave either.
bool isTmpName(std::string_view n) {
  return (n.size() == 30 && n.starts_with(".postroom-") &&
          n.ends_with(".tmp")) ||
         n.starts_with(".fuse_hidden");
}

// kTmpDir, made when absent and opened without following a link once a
// run; -1 when it cannot be had.
int TmpDirFd = -2;
int tmpDirFd() {
  if (TmpDirFd == -2) {
    if (retry([] { return ::mkdir(kTmpDir, 0777); }) != 0 && errno != EEXIST)
      return TmpDirFd = -1;
    if (openFolder(kTmpDir, &TmpDirFd) != 0) TmpDirFd = -1;
  }
  return TmpDirFd;
}

}  // namespace

FsKind fsKind(int dirfd) {
  struct statfs s;
  if (retry([&] { return ::fstatfs(dirfd, &s); }) != 0) return FsKind::other;
  switch (static_cast<unsigned long>(s.f_type)) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // XFS
    case 0x9123683E:  // btrfs
      return FsKind::journal;
    case 0x794C7630:  // overlayfs
      return FsKind::overlay;
    case 0x01021994:  // tmpfs
    case 0x858458F6:  // ramfs
      return FsKind::memory;
    case 0x65735546:  // FUSE
      return fuseKind(dirfd);
    default:
      return FsKind::other;
  }
}

int openTmp(const std::string& dir, TmpFile* t) {
  t->name.clear();
  if (!Fs.noTmpfile) {
    t->fd = retry([&] {
      return ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_NOFOLLOW | O_CLOEXEC,
                    0666);
    });
    if (t->fd >= 0) return 0;
    if (errno != EOPNOTSUPP && errno != EISDIR) return errno;
    Fs.noTmpfile = true;
  }

  // This file system has no unnamed files. The hidden name is made in a
  // folder opened without following a link, so nothing lands elsewhere.
  std::string at = kTmpDir;
  int d = tmpDirFd();
  bool own = false;
  if (d < 0) {
    at = dir;
    if (int e = openFolder(dir, &d); e != 0) return e;
    own = true;
  }
  int e = EEXIST;
  for (int tries = 0; tries < 100 && e == EEXIST; ++tries) {
    unsigned long long r = 0;
    if (::getrandom(&r, sizeof r, 0) != sizeof r) r ^= ::getpid() + tries;
    char name[40];
    std::snprintf(name, sizeof name, ".postroom-%016llx.tmp", r);
    t->fd = retry([&] {
      return ::openat(d, name,
                      O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0666);
    });
    e = t->fd < 0 ? errno : 0;
    if (e == 0) t->name = at + "/" + name;
  }
  if (own) ::close(d);
  return e;
}

int linkTmp(TmpFile* t, const std::string& path) {
  if (t->name.empty()) {
    // the link's source, "/proc/self/fd/N", made without printf: it is
    // made for every copy
    char proc[32] = "/proc/self/fd/";
    *std::to_chars(proc + 14, proc + sizeof proc - 1, t->fd).ptr = '\0';
    return retry([&] {
             return ::linkat(AT_FDCWD, proc, AT_FDCWD, path.c_str(),
                             AT_SYMLINK_FOLLOW);
           }) == 0
               ? 0
               : errno;
  }
  if (!Fs.noLink) {
    // The hidden name goes once the file is closed (dropTmp): a FUSE file
    // system keeps an open file's removed name as a hidden file of its own.
    if (retry([&] { return ::link(t->name.c_str(), path.c_str()); }) == 0)
      return 0;
    if (!refusedLink(errno)) return errno;
    Fs.noLink = true;
  }
  if (!Fs.noRenameNew) {
    if (retry([&] {
          return ::renameat2(AT_FDCWD, t->name.c_str(), AT_FDCWD, path.c_str(),
                             RENAME_NOREPLACE);
        }) == 0) {
      t->name.clear();
      return 0;
    }
    if (!refusedFlag(errno)) return errno;
    Fs.noRenameNew = true;
  }
  int e = 0;
  switch (exists(path, &e)) {
    case Exists::present:
      return EEXIST;
    case Exists::unknown:
      return e;
    case Exists::absent:
      break;
  }
  if (retry([&] { return ::rename(t->name.c_str(), path.c_str()); }) != 0)
    return errno;
  t->name.clear();
  return 0;
}

void dropTmp(TmpFile* t) {
  if (t->fd >= 0) ::close(t->fd);
  t->fd = -1;
  if (!t->name.empty()) removeName(t->name);
  t->name.clear();
}

void clearTmpDir() {
  Names left;
  if (listDir(kTmpDir, isTmpName, &left) != 0) return;
  for (size_t i = 0; i < left.size(); ++i)
    removeName(std::string(kTmpDir) + "/" + std::string(left[i]));
}

void dropTmpDir() {
  if (TmpDirFd >= 0) ::close(TmpDirFd);
  TmpDirFd = -2;
  if (removeDir(kTmpDir) != ENOTEMPTY) return;
  clearTmpDir();
  removeDir(kTmpDir);
}

int copyAll(int from, off_t size, std::string_view head, int to) {
  loff_t at = 0;
  while (at < size) {
    ssize_t n = retry([&] {
      return ::copy_file_range(from, &at, to, nullptr,
                               static_cast<size_t>(size - at), 0);
    });
    if (n > 0) continue;
    if (n < 0 && at == 0 && errno != EXDEV && errno != EINVAL &&
        errno != ENOSYS && errno != EOPNOTSUPP && errno != EBADF)
      return errno;
    // Refused here, or the file ended early: the copy is written piece by
    // piece, from the bytes already read and then from the message itself,
    // which tells a message that shrank.
    if (at > 0 && ::ftruncate(to, 0) != 0) return errno;
    break;
  }
  if (at >= size) return 0;
  char piece[kPiece];
  for (at = 0; at < size;) {
    std::string_view bytes;
    if (static_cast<size_t>(at) < head.size()) {
      bytes =
          head.substr(static_cast<size_t>(at), static_cast<size_t>(size - at));
    } else {
      const size_t want =
          static_cast<size_t>(std::min<loff_t>(kPiece, size - at));
      ssize_t r = preadFull(from, piece, want, at);
      if (r < 0) return static_cast<int>(-r);
      if (r == 0) return ENODATA;
      bytes = {piece, static_cast<size_t>(r)};
    }
    while (!bytes.empty()) {
      ssize_t w =
          retry([&] { return ::pwrite(to, bytes.data(), bytes.size(), at); });
      if (w < 0) return errno;
      at += w;
      bytes.remove_prefix(static_cast<size_t>(w));
    }
  }
  return 0;
}

int moveStart(const std::string& from, int dirfd, const std::string& to,
              bool* linked) {
  *linked = false;
  if (!Fs.noRenameNew) {
    if (retry([&] {
          return ::renameat2(AT_FDCWD, from.c_str(), dirfd, to.c_str(),
                             RENAME_NOREPLACE);
        }) == 0)
      return 0;
    if (!refusedFlag(errno)) return errno;
    Fs.noRenameNew = true;
  }
  if (!Fs.noLink) {
    if (retry([&] {
          return ::linkat(AT_FDCWD, from.c_str(), dirfd, to.c_str(), 0);
        }) == 0) {
      *linked = true;
      return 0;
    }
    if (!refusedLink(errno)) return errno;
    Fs.noLink = true;
  }
  struct stat st;
  if (retry([&] {
        return ::fstatat(dirfd, to.c_str(), &st, AT_SYMLINK_NOFOLLOW);
      }) == 0)
    return EEXIST;
  if (errno != ENOENT) return errno;
  return retry([&] {
           return ::renameat(AT_FDCWD, from.c_str(), dirfd, to.c_str());
         }) == 0
             ? 0
             : errno;
}

int moveEnd(const std::string& from, int dirfd, const std::string& to) {
  int e = removeName(from);
  if (e != 0) ::unlinkat(dirfd, to.c_str(), 0);  // the message in one place
  return e;
}

int renameNew(const std::string& from, int dirfd, const std::string& to) {
  bool linked;
  int e = moveStart(from, dirfd, to, &linked);
  // A kill between the two steps leaves both names on one file; the next
  // run, finding the same file in the backup folder, finishes the move.
  return e == 0 && linked ? moveEnd(from, dirfd, to) : e;
}

bool sameEntry(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return retry([&] { return ::lstat(a.c_str(), &sa); }) == 0 &&
         retry([&] { return ::lstat(b.c_str(), &sb); }) == 0 &&
         sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool sameContent(const std::string& a, const std::string& b) {
  int fa, fb;
  if (openRead(a, true, &fa) != 0) return false;
  if (openRead(b, true, &fb) != 0) {
    ::close(fa);
    return false;
  }
  struct stat sa, sb;
  bool same = ::fstat(fa, &sa) == 0 && ::fstat(fb, &sb) == 0 &&
              S_ISREG(sa.st_mode) && S_ISREG(sb.st_mode) &&
              sa.st_size == sb.st_size;
  same = same && sameBytes(fb, fa, sa.st_size, {}) == 1;
  ::close(fa);
  ::close(fb);
  return same;
}

int removeName(const std::string& path) {
  return retry([&] { return ::unlink(path.c_str()); }) == 0 ? 0 : errno;
}

int flushAll(int dirfd) {
  return retry([&] { return ::syncfs(dirfd); }) == 0 ? 0 : errno;
}

int flushFd(int fd) {
  return retry([&] { return ::fsync(fd); }) == 0 ? 0 : errno;
}

int flushData(int fd) {
  return retry([&] { return ::fdatasync(fd); }) == 0 ? 0 : errno;
}

int flushAt(int dirfd, const std::string& name) {
  int fd = retry([&] {
    return ::openat(dirfd, name.c_str(),
                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  });
  if (fd < 0) return errno;
  int e = flushFd(fd);
  ::close(fd);
  return e;
}

int openDir(const std::string& path, int* fd) {
  *fd = retry([&] {
    return ::open(path.c_str(),
                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  });
  return *fd < 0 ? errno : 0;
}

int removeDir(const std::string& path) {
  return retry([&] { return ::rmdir(path.c_str()); }) == 0 ? 0 : errno;
}

int lockDir(int dirfd, bool shared, bool wait) {
  const int op = (shared ? LOCK_SH : LOCK_EX) | (wait ? 0 : LOCK_NB);
  return retry([&] { return ::flock(dirfd, op); }) == 0 ? 0 : errno;
}

void closeFd(int fd) {
  if (fd >= 0) ::close(fd);
}
