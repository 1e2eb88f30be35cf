#include "common/posix.h"

// The calls beyond POSIX.1-2008 are used where the build found them
// (HAVE_..., from common/CMakeLists.txt); a portable build finds none, and
// every one of them has a fallback here of POSIX calls alone.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#if HAVE_FLOCK
#include <sys/file.h>
#endif
#if HAVE_GETRANDOM
#include <sys/random.h>
#endif
#if HAVE_STATFS_TYPE
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#endif

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>

FsCalls Fs;

namespace {

// renameat(2) that fails with EEXIST instead of replacing, and with
// ENOSYS where the system has no such call: 0, or -1 and errno.
int renameNoReplace(int fromDir, const char* from, int toDir, const char* to) {
#if HAVE_RENAMEAT2
  return ::renameat2(fromDir, from, toDir, to, RENAME_NOREPLACE);
#elif HAVE_RENAMEATX_NP
  return ::renameatx_np(fromDir, from, toDir, to, RENAME_EXCL);
#else
  (void)fromDir, (void)from, (void)toDir, (void)to;
  errno = ENOSYS;
  return -1;
#endif
}

// 64 bits that another run is unlikely to draw at once; O_EXCL tells
// those it does draw.
unsigned long long randomBits(int tries) {
  unsigned long long r = 0;
#if HAVE_GETRANDOM
  if (::getrandom(&r, sizeof r, 0) == sizeof r) return r;
#endif
  static unsigned long long drawn = 0;
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  r = static_cast<unsigned long long>(t.tv_nsec) ^
      (static_cast<unsigned long long>(t.tv_sec) << 30) ^
      (static_cast<unsigned long long>(::getpid()) << 40) ^ ++drawn ^
      static_cast<unsigned long long>(tries);
  return r * 0x9E3779B97F4A7C15ull;
}

}  // namespace

Exists exists(const std::string& path, int* err) {
  struct stat st;
  if (retry([&] { return ::lstat(path.c_str(), &st); }) == 0)
    return Exists::present;
  *err = errno;
  return errno == ENOENT ? Exists::absent : Exists::unknown;
}

namespace {

void fill(const struct stat& st, Entry* info) {
  info->regular = S_ISREG(st.st_mode);
  info->folder = S_ISDIR(st.st_mode);
  info->size = static_cast<std::uint64_t>(st.st_size);
  info->dev = static_cast<std::uint64_t>(st.st_dev);
  info->ino = static_cast<std::uint64_t>(st.st_ino);
}

}  // namespace

Exists exists(const std::string& path, int* err, Entry* info) {
  struct stat st;
  if (retry([&] { return ::lstat(path.c_str(), &st); }) == 0) {
    fill(st, info);
    return Exists::present;
  }
  *err = errno;
  return errno == ENOENT ? Exists::absent : Exists::unknown;
}

Exists existsIn(int dirfd, const std::string& name, int* err, Entry* info) {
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
                  std::vector<Look>* out) {
  out->assign(names.size(), Look());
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
        Look& l = (*out)[i];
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
#if HAVE_O_PATH
    return ::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
#else
    return ::open(path.c_str(),
                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
#endif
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
#if HAVE_O_NOATIME
  *fd = retry([&] { return ::openat(at, name.c_str(), flags | O_NOATIME); });
  // EPERM: a file of another owner, which only its owner may read so
  if (*fd < 0 && errno == EPERM)
#endif
    *fd = retry([&] { return ::openat(at, name.c_str(), flags); });
  return *fd < 0 ? errno : 0;
}

int infoOf(int fd, Entry* info) {
  struct stat st;
  if (retry([&] { return ::fstat(fd, &st); }) != 0) return errno;
  fill(st, info);
  return 0;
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

namespace {

// The piece of a copy: small enough for the stack.
constexpr size_t kPiece = 64 << 10;

}  // namespace

int makeDir(const std::string& path) {
  return retry([&] { return ::mkdir(path.c_str(), 0777); }) == 0 ? 0 : errno;
}

namespace {

#if HAVE_STATFS_TYPE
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
#endif

// The refusals that mean a file system lacks a call, not that this one
// use of it failed.
bool refusedLink(int e) { return e == EPERM || e == EOPNOTSUPP || e == ENOSYS; }
bool refusedFlag(int e) {
  return e == EINVAL || e == ENOSYS || e == EOPNOTSUPP;
}

// A hidden file of ours, or the name a FUSE file system gave one of them
// that was removed while open: a power cut can leave either.
bool isTmpName(std::string_view n) {
  return isHiddenCopyName(n) || n.starts_with(".fuse_hidden");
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
#if !HAVE_STATFS_TYPE
  // Nothing tells the file system: each file and folder is flushed on its
  // own, which every one of them keeps.
  (void)dirfd;
  return FsKind::other;
#else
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
#endif
}

int openTmp(const std::string& dir, TmpFile* t) {
  t->name.clear();
  if (!Fs.noTmpfile) {
#if HAVE_O_TMPFILE
    t->fd = retry([&] {
      return ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_NOFOLLOW | O_CLOEXEC,
                    0666);
    });
    if (t->fd >= 0) return 0;
    if (errno != EOPNOTSUPP && errno != EISDIR) return errno;
#endif
    Fs.noTmpfile = true;
  }

  // This file system has no unnamed files. The hidden name is made in a
  // folder opened without following a link, so nothing lands elsewhere.
  std::string at = kTmpDir;
  int d = tmpDirFd();
  bool own = false;
  if (d >= 0) {
    // The copy will be named into dir: a link there must not be followed
    // out of the working folder.
    int check;
    if (int e = openFolder(dir, &check); e != 0)
      return e == ELOOP ? ENOTDIR : e;
    ::close(check);
  } else {
    at = dir;
    if (int e = openFolder(dir, &d); e != 0) return e;
    own = true;
  }
  int e = EEXIST;
  for (int tries = 0; tries < 100 && e == EEXIST; ++tries) {
    const unsigned long long r = randomBits(tries);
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
    if (retry([&] { return ::link(t->name.c_str(), path.c_str()); }) == 0) {
      Fs.hasLink = true;
      return 0;
    }
    if (!refusedLink(errno)) return errno;
    Fs.noLink = true;
  }
  if (!Fs.noRenameNew) {
    int e = retry([&] {
              return renameNoReplace(AT_FDCWD, t->name.c_str(), AT_FDCWD,
                                     path.c_str());
            }) == 0
                ? 0
                : errno;
    if (e == 0) {
      t->name.clear();
      return 0;
    }
    if (!refusedFlag(e)) return e;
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

bool linksWork() {
  if (Fs.noLink) return false;
  if (Fs.hasLink) return true;
  const int d = tmpDirFd();
  if (d < 0) return true;
  char a[40], b[40];
  std::snprintf(a, sizeof a, ".postroom-%016llx.tmp", randomBits(0));
  std::snprintf(b, sizeof b, ".postroom-%016llx.tmp", randomBits(1));
  const int fd = retry([&] {
    return ::openat(d, a, O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC,
                    0666);
  });
  if (fd < 0) return true;
  ::close(fd);
  if (retry([&] { return ::linkat(d, a, d, b, 0); }) == 0) {
    Fs.hasLink = true;
    ::unlinkat(d, b, 0);
  } else if (refusedLink(errno)) {
    Fs.noLink = true;
  }
  ::unlinkat(d, a, 0);
  return !Fs.noLink;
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

#if HAVE_FLOCK
int lockDir(int dirfd, bool shared, bool wait) {
  const int op = (shared ? LOCK_SH : LOCK_EX) | (wait ? 0 : LOCK_NB);
  return retry([&] { return ::flock(dirfd, op); }) == 0 ? 0 : errno;
}
void unlockDir() {}
#else
namespace {

// POSIX locks a file, not a folder, and a file open for writing to lock
// it alone: the lock is held on this file in kTmpDir, removed (while held)
// when the run drops kTmpDir.
constexpr char kLockName[] = ".postroom-lock";
int LockFd = -1;

bool cannotMake(int e) { return e == EACCES || e == EPERM || e == EROFS; }

}  // namespace

int lockDir(int dirfd, bool shared, bool wait) {
  closeFd(LockFd);
  LockFd = -1;
  for (;;) {
    // A run that may not make names here can move no message, and a run
    // that changes nothing makes nothing: neither makes the lock file.
    if (!shared &&
        retry([&] { return ::mkdirat(dirfd, kTmpDir, 0777); }) != 0 &&
        errno != EEXIST)
      return cannotMake(errno) || errno == ENOENT ? 0
                                                  : errno;  // ENOENT: removed
    int d = retry([&] {
      return ::openat(dirfd, kTmpDir,
                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    });
    // ENOENT: a run that ended in between has removed kTmpDir; make it
    // again.
    if (d < 0 && errno == ENOENT && !shared) continue;
    if (d < 0) return shared && errno == ENOENT ? 0 : errno;
    int fd = retry([&] {
      return ::openat(
          d, kLockName,
          (shared ? O_RDONLY : O_RDWR | O_CREAT) | O_NOFOLLOW | O_CLOEXEC,
          0666);
    });
    if (fd < 0) {
      int e = errno;
      ::close(d);
      if (e == ENOENT && !shared) continue;  // kTmpDir removed once opened
      return (shared && e == ENOENT) || cannotMake(e) ? 0 : e;
    }
    struct flock l {};
    l.l_type = shared ? F_RDLCK : F_WRLCK;
    l.l_whence = SEEK_SET;
    if (retry([&] { return ::fcntl(fd, wait ? F_SETLKW : F_SETLK, &l); }) !=
        0) {
      int e = errno;
      ::close(fd);
      ::close(d);
      return e == EACCES || e == EAGAIN ? EWOULDBLOCK : e;
    }
    // The file locked must still be the one under the name: a run that
    // ended while this one waited has removed it.
    struct stat a, b;
    const bool same = ::fstat(fd, &a) == 0 &&
                      ::fstatat(d, kLockName, &b, AT_SYMLINK_NOFOLLOW) == 0 &&
                      a.st_dev == b.st_dev && a.st_ino == b.st_ino;
    ::close(d);
    if (same) {
      LockFd = fd;
      return 0;
    }
    ::close(fd);
  }
}
void unlockDir() {
  closeFd(LockFd);
  LockFd = -1;
}
#endif

void dropTmpDir() {
  if (TmpDirFd >= 0) ::close(TmpDirFd);
  TmpDirFd = -2;
  bool held = false;
#if !HAVE_FLOCK
  if (LockFd >= 0) {
    removeName(std::string(kTmpDir) + "/" + kLockName);
    ::close(LockFd);
    LockFd = -1;
    held = true;
  }
#endif
  int e = removeDir(kTmpDir);
  if (e != ENOTEMPTY && !(held && e != 0 && e != ENOENT)) return;
  clearTmpDir();
  // The lock file was removed while it was held open, which a FUSE file
  // system keeps as a file of its own (or refuses the folder's removal
  // for, fusefat: EPERM) until the close reaches it: a moment later the
  // folder is empty.
  for (int tries = held ? 50 : 1; tries > 0; --tries) {
    e = removeDir(kTmpDir);
    if (e == 0 || e == ENOENT || (!held && e != ENOTEMPTY)) return;
    timespec pause{0, 10 * 1000 * 1000};
    ::nanosleep(&pause, nullptr);
    clearTmpDir();
  }
}

int copyAll(int from, off_t size, std::string_view head, int to) {
  off_t at = 0;
#if HAVE_COPY_FILE_RANGE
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
#endif
  char piece[kPiece];
  for (at = 0; at < size;) {
    std::string_view bytes;
    if (static_cast<size_t>(at) < head.size()) {
      bytes =
          head.substr(static_cast<size_t>(at), static_cast<size_t>(size - at));
    } else {
      const size_t want =
          static_cast<size_t>(std::min<off_t>(kPiece, size - at));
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
    int e = retry([&] {
              return renameNoReplace(AT_FDCWD, from.c_str(), dirfd, to.c_str());
            }) == 0
                ? 0
                : errno;
    if (e == 0) return 0;
    if (!refusedFlag(e)) return e;
    Fs.noRenameNew = true;
  }
  if (!Fs.noLink) {
    if (retry([&] {
          return ::linkat(AT_FDCWD, from.c_str(), dirfd, to.c_str(), 0);
        }) == 0) {
      Fs.hasLink = true;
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

int removeName(const std::string& path) {
  return retry([&] { return ::unlink(path.c_str()); }) == 0 ? 0 : errno;
}

int flushAll(int dirfd) {
#if HAVE_SYNCFS
  return retry([&] { return ::syncfs(dirfd); }) == 0 ? 0 : errno;
#else
  // Every file system at once; on Linux sync(2) waits for it too.
  (void)dirfd;
  ::sync();
  return 0;
#endif
}

int flushFd(int fd) {
#if HAVE_F_FULLFSYNC
  // macOS: fsync(2) reaches the drive, not its cache; where the file system
  // refuses the full flush, fsync is what it has.
  if (retry([&] { return ::fcntl(fd, F_FULLFSYNC); }) != -1) return 0;
#endif
  return retry([&] { return ::fsync(fd); }) == 0 ? 0 : errno;
}

int flushData(int fd) {
#if HAVE_F_FULLFSYNC
  return flushFd(fd);
#else
  return retry([&] { return ::fdatasync(fd); }) == 0 ? 0 : errno;
#endif
}

int flushAt(int dirfd, const std::string& name) {
  int fd = retry([&] {
    return ::openat(dirfd, name.c_str(),
                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  });
  // A symbolic link is flushed with the folder that holds it.
  if (fd < 0) return errno == ELOOP ? flushFd(dirfd) : errno;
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

void closeFd(int fd) {
  if (fd >= 0) ::close(fd);
}
