#include "common/posix/disk_posix.h"

// The calls beyond POSIX.1-2008 are used where the build found them
// (HAVE_..., from common/posix/CMakeLists.txt); a portable build finds
// none, and every one of them has a fallback here of POSIX calls alone.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/resource.h>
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
#include <ctime>
#include <fstream>
#include <thread>

#include "common/errors.h"
#include "common/names.h"
#include "common/plan.h"
#include "common/posix/retry.h"
#include "common/process.h"

namespace {

int fdOf(Handle h) { return static_cast<int>(h); }

// 0 when the call r came from succeeded, else its errno.
int errOf(int r) { return r == 0 ? 0 : errno; }

void closeFd(int fd) {
  if (fd >= 0) ::close(fd);
}

// A batch is never bigger than this many messages.
constexpr std::size_t kBatchMessages = 256;

// The piece of a copy: small enough for the stack.
constexpr size_t kPiece = 64 << 10;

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

std::int64_t nanos(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The process's effective user: the program never changes it, so it is
// asked once.
uid_t runUser() {
  static const uid_t id = ::geteuid();
  return id;
}

void fill(const struct stat& st, Entry* info) {
  info->regular = S_ISREG(st.st_mode);
  info->folder = S_ISDIR(st.st_mode);
  info->size = static_cast<std::uint64_t>(st.st_size);
  info->dev = static_cast<std::uint64_t>(st.st_dev);
  info->ino = static_cast<std::uint64_t>(st.st_ino);
  info->link = S_ISLNK(st.st_mode);
  info->own = st.st_uid == runUser();
#if defined(__APPLE__)
  info->mtime = nanos(st.st_mtimespec);
  info->ctime = nanos(st.st_ctimespec);
#else
  info->mtime = nanos(st.st_mtim);
  info->ctime = nanos(st.st_ctim);
#endif
}

// The existence test of name in the folder dirfd (AT_FDCWD: the working
// directory), a link never followed, as every existence test of the face
// makes it: ENOENT alone is absent.
Exists lookUp(int dirfd, const char* name, int* err, Entry* info) {
  struct stat st;
  if (retry([&] { return ::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW); }) ==
      0) {
    fill(st, info);
    return Exists::present;
  }
  *err = errno;
  return errno == ENOENT ? Exists::absent : Exists::unknown;
}

// lookUp of each of names in dirfd, into (*out)[i] for names[i]. Many
// names are looked up on two threads at once; each result is what lookUp
// would have said of its name at some moment during the call.
void lookUpMany(int dirfd, const std::vector<std::string>& names,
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
        l.what = lookUp(dirfd, names[i].c_str(), &l.err, &l.info);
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

// Opens the folder path of the folder at for reading and flushing,
// without following a symbolic link: ENOTDIR when path is one.
int openDir(int at, const char* path, int* fd) {
  *fd = retry([&] {
    return ::openat(at, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  });
  if (*fd >= 0) return 0;
  return errno == ELOOP ? ENOTDIR : errno;
}

// Opens name in the folder at (AT_FDCWD: the working directory) for
// reading, never blocking on a FIFO. Opened without following a link, it
// is a copy only to be compared: where the run may, its access time is
// left alone.
int openIn(int at, const char* name, bool nofollow, int* fd) {
  const int flags =
      O_RDONLY | O_NONBLOCK | O_CLOEXEC | (nofollow ? O_NOFOLLOW : 0);
#if HAVE_O_NOATIME
  if (nofollow) {
    *fd = retry([&] { return ::openat(at, name, flags | O_NOATIME); });
    // EPERM: a file of another owner, which only its owner may read so
    if (*fd >= 0 || errno != EPERM) return *fd < 0 ? errno : 0;
  }
#endif
  *fd = retry([&] { return ::openat(at, name, flags); });
  return *fd < 0 ? errno : 0;
}

// Up to n bytes of fd from offset at into p, as many pread(2)s as it
// takes; fewer only at the file's end. The count, or -errno.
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

#if HAVE_COPY_FILE_RANGE
// A copy that cannot go on: the file system is full, or the copy would
// pass what the user or the file system may hold. Trying again another
// way would only fill the disk once more.
bool full(int e) { return e == ENOSPC || e == EDQUOT || e == EFBIG; }
#endif

// Copies the bytes [at, end) of the open file from into to, at the same
// offsets: with copy_file_range(2), and where that is refused by writing
// head (from's first bytes, as many as were read) and then from's further
// bytes, read in pieces of a fixed size. ENODATA when from ends before
// end: it shrank while it was filed.
int copyRange(int from, off_t at, off_t end, std::string_view head, int to) {
#if HAVE_COPY_FILE_RANGE
  const off_t start = at;
  while (at < end) {
    off_t out = at;
    ssize_t n = retry([&] {
      return ::copy_file_range(from, &at, to, &out,
                               static_cast<size_t>(end - at), 0);
    });
    if (n > 0) continue;
    if (n == 0) return ENODATA;
    if (full(errno)) return errno;
    if (at == start && errno != EXDEV && errno != EINVAL && errno != ENOSYS &&
        errno != EOPNOTSUPP && errno != EBADF)
      return errno;
    // Refused here, or failed part way: the rest is written piece by
    // piece, which tells a read that fails for good.
    break;
  }
  if (at >= end) return 0;
#endif
  char piece[kPiece];
  while (at < end) {
    std::string_view bytes;
    if (static_cast<size_t>(at) < head.size()) {
      bytes =
          head.substr(static_cast<size_t>(at), static_cast<size_t>(end - at));
    } else {
      const size_t want =
          static_cast<size_t>(std::min<off_t>(kPiece, end - at));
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

// The first offset at or after at below size where from may hold data
// (size when only a hole follows), and where that data ends; a system
// that cannot tell holes gives the whole rest. 0 or the errno.
int dataRange(int from, off_t at, off_t size, off_t* data, off_t* hole) {
  *data = at;
  *hole = size;
#if HAVE_SEEK_DATA
  off_t d = retry([&] { return ::lseek(from, at, SEEK_DATA); });
  if (d < 0) {
    if (errno == ENXIO) {
      *data = size;
      return 0;
    }
    return errno == EINVAL || errno == EOPNOTSUPP ? 0 : errno;
  }
  off_t h =
      d < size ? retry([&] { return ::lseek(from, d, SEEK_HOLE); }) : size;
  if (h < 0) return errno;
  *data = std::min(d, size);
  *hole = std::min(h, size);
#else
  (void)from;
#endif
  return 0;
}

// Copies the first size bytes of the open file from into to, its holes
// left holes: only the ranges that hold data are written, and the size
// set at the end. dense: from has blocks for all of them (st_blocks), so
// no hole is looked for. ENODATA when from holds fewer than size bytes: it
// shrank while it was filed. ENOSPC, EDQUOT and EFBIG end the copy at once.
int copyAll(int from, off_t size, bool dense, std::string_view head, int to) {
  // Every byte is read, so a file that shrank is told by its end.
  if (dense) return copyRange(from, 0, size, head, to);
  off_t written = 0;  // the end of the last range written
  for (off_t at = 0; at < size;) {
    off_t data = 0, hole = 0;
    if (int e = dataRange(from, at, size, &data, &hole); e != 0) return e;
    if (data >= size) break;
    if (int e = copyRange(from, data, hole, head, to); e != 0) return e;
    at = written = hole;
  }
  struct stat st;
  if (retry([&] { return ::fstat(from, &st); }) != 0) return errno;
  if (st.st_size < size) return ENODATA;
  // Only a hole at the end leaves the size to set: fusefat refuses
  // ftruncate(2) (EPERM) of every file.
  if (written < size && retry([&] { return ::ftruncate(to, size); }) != 0)
    return errno;
  return 0;
}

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

// The kind of the file system that holds the open folder dirfd.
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
    case 0x4d44:  // vfat, msdos
      return FsKind::vfat;
    case 0x2011BAB0:  // exfat
      return FsKind::exfat;
    case 0x7366746e:  // ntfs3
      return FsKind::ntfs3;
    case 0x6969:  // NFS
      return FsKind::nfs;
    case 0xfe534d42:  // SMB2 and SMB3 (cifs)
    case 0xff534d42:  // CIFS
      return FsKind::smb;
    default:
      return FsKind::other;
  }
#endif
}

// The refusals that mean a file system lacks a call, not that this one
// use of it failed.
bool refusedLink(int e) { return e == EPERM || e == EOPNOTSUPP || e == ENOSYS; }
bool refusedFlag(int e) {
  return e == EINVAL || e == ENOSYS || e == EOPNOTSUPP;
}

// A sub-folder of kTmpDir a run made for its hidden copies: one or two
// decimal digits.
bool isTmpSubName(std::string_view n) {
  return !n.empty() && n.size() <= 2 &&
         std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A hidden file of ours, or the name a FUSE file system gave one of them
// that was removed while open: a power cut can leave either.
bool isTmpName(std::string_view n) {
  return isHiddenCopyName(n) || n.starts_with(".fuse_hidden");
}

bool isTmpEntry(std::string_view n) { return isTmpName(n) || isTmpSubName(n); }

// fsync(2) of the open file or folder fd.
int flushFd(int fd) {
#if HAVE_F_FULLFSYNC
  // macOS: fsync(2) reaches the drive, not its cache; where the file system
  // refuses the full flush, fsync is what it has.
  if (retry([&] { return ::fcntl(fd, F_FULLFSYNC); }) != -1) return 0;
#endif
  return errOf(retry([&] { return ::fsync(fd); }));
}

// flushFd of an open folder. EINVAL is the kernel's answer for a file
// system that has no fsync for folders (procfs, sysfs, a network client
// without one): nothing more can be asked of it, so the flush counts as
// done, as PostgreSQL counts it. Only EINVAL: EOPNOTSUPP or EIO
// come from a file system that has the call and failed it.
int flushDirFd(int fd) {
  const int e = flushFd(fd);
  return e == EINVAL ? 0 : e;
}

// flushFd of an open file or folder, a folder as flushDirFd; a file's
// EINVAL stays a failure, since its data may not have reached the drive.
int flushAnyFd(int fd) {
  const int e = flushFd(fd);
  if (e != EINVAL) return e;
  struct stat st;
  return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) ? 0 : e;
}

int removeDir(int at, const char* path) {
  return errOf(retry([&] { return ::unlinkat(at, path, AT_REMOVEDIR); }));
}

bool cannotMake(int e) { return e == EACCES || e == EPERM || e == EROFS; }

// Locks the open file fd, shared or not: EWOULDBLOCK, without wait, while
// another holds it.
int lockFd(int fd, bool shared, bool wait) {
#if HAVE_FLOCK
  const int op = (shared ? LOCK_SH : LOCK_EX) | (wait ? 0 : LOCK_NB);
  if (retry([&] { return ::flock(fd, op); }) == 0) return 0;
  return errno;
#else
  struct flock l {};
  l.l_type = shared ? F_RDLCK : F_WRLCK;
  l.l_whence = SEEK_SET;
  if (retry([&] { return ::fcntl(fd, wait ? F_SETLKW : F_SETLK, &l); }) == 0)
    return 0;
  return errno == EACCES || errno == EAGAIN ? EWOULDBLOCK : errno;
#endif
}

// The process id the holder of the lock file fd wrote into it; 0 when it
// holds none yet.
long holderOf(int fd) {
  char text[24];
  const ssize_t n = preadFull(fd, text, sizeof text, 0);
  long pid = 0;
  if (n > 0) std::from_chars(text, text + n, pid);
  return pid > 0 ? pid : 0;
}

// A run holds this many folders open at most: the copies of a batch hold
// descriptors too.
constexpr std::size_t kOpenFolders = 1024;
// The descriptors a batch leaves the rest of the run.
constexpr rlim_t kSpare = 32;

}  // namespace

PosixDisk::~PosixDisk() {
  closeFd(lockFile_);
  dropFolders();
  closeFd(work_);
}

// ---- folders, each opened once ----------------------------------------------

int PosixDisk::base() const { return work_ >= 0 ? work_ : AT_FDCWD; }

// The working folder's owner may change anything in it already; a file
// system without owners (FAT, many FUSE ones) gives every entry that one.
int PosixDisk::trusted(unsigned long uid) const {
  return !shared_ || uid == static_cast<unsigned long>(runUser()) ||
                 uid == workOwner_
             ? 0
             : kOthersFolder;
}

void PosixDisk::forgetRecent() {
  for (Recent& r : recent_) r.folder.fd = -1;
}

void PosixDisk::dropFolders() {
  checkMade();
  forgetRecent();
  for (auto& kv : folders_) closeFd(kv.second.fd);
  folders_.clear();
  openFolders_ = 0;
}

int PosixDisk::folderAt(const std::string& name, int* fd, Folder* id) {
  if (name.empty() || name == ".") {
    *fd = base();
    return 0;
  }
  auto it = folders_.find(name);
  if (it != folders_.end() && it->second.fd >= 0) {
    *fd = it->second.fd;
    if (id != nullptr) *id = it->second;
    return 0;
  }
  int d;
  if (int e = openDir(base(), name.c_str(), &d); e != 0) return e;
  struct stat st;
  int e = retry([&] { return ::fstat(d, &st); }) == 0 ? 0 : errno;
  if (e == 0) e = trusted(st.st_uid);
  if (e == 0 && it != folders_.end() &&
      (it->second.dev != static_cast<std::uint64_t>(st.st_dev) ||
       it->second.ino != static_cast<std::uint64_t>(st.st_ino)))
    e = kFolderMoved;
  if (e != 0) {
    ::close(d);
    if (it != folders_.end()) folders_.erase(it);
    return e;
  }
  const Folder made{d, static_cast<std::uint64_t>(st.st_dev),
                    static_cast<std::uint64_t>(st.st_ino)};
  try {
    if (it != folders_.end())
      it->second = made;
    else
      folders_.emplace(name, made);
  } catch (...) {
    ::close(d);
    throw;
  }
  ++openFolders_;
  *fd = d;
  if (id != nullptr) *id = made;
  return 0;
}

void PosixDisk::trimFolders() {
  // outside a run a folder is held for one call alone: nothing tells
  // when a name would stand for another folder
  if (work_ < 0) dropFolders();
  if (openFolders_ < maxFolders_) return;
  // each keeps its identity, checked when it is opened again
  checkMade();
  forgetRecent();
  for (auto& kv : folders_) closeFd(kv.second.fd), kv.second.fd = -1;
  openFolders_ = 0;
}

int PosixDisk::ownFolder(const std::string& name, int* fd) {
  int at;
  if (int e = folderAt(name, &at); e != 0) return e;
  if (at == AT_FDCWD) return openDir(AT_FDCWD, ".", fd);
  *fd = retry([&] { return ::fcntl(at, F_DUPFD_CLOEXEC, 0); });
  return *fd < 0 ? errno : 0;
}

void PosixDisk::forget(const std::string& name) {
  checkMade(&name);
  forgetRecent();
  auto it = folders_.find(name);
  if (it == folders_.end()) return;
  if (it->second.fd >= 0) {
    ::close(it->second.fd);
    --openFolders_;
  }
  folders_.erase(it);
}

int PosixDisk::at(const std::string& path, int* dirfd, const char** leaf,
                  Folder* id) {
  // strrchr(3) is the C library's fast search; a path holds no NUL
  const char* last = std::strrchr(path.c_str(), '/');
  if (last == nullptr) {
    *dirfd = base();
    *leaf = path.c_str();
    return 0;
  }
  const std::size_t slash = static_cast<std::size_t>(last - path.c_str());
  *leaf = last + 1;
  const std::string_view folder(path.data(), slash);
  if (const int s = tmpSubOf(folder); s != -2) {
    // a hidden copy's sub-folder, held since it was made
    *dirfd = s;
    return s >= 0 ? 0 : ENOENT;
  }
  return recentFolder(folder, dirfd, id);
}

int PosixDisk::recentFolder(std::string_view folder, int* dirfd, Folder* id) {
  // most calls name a file in one of the few folders the last ones named
  for (const Recent& r : recent_)
    if (r.folder.fd >= 0 && folder == r.name) {
      *dirfd = r.folder.fd;
      if (id != nullptr) *id = r.folder;
      return 0;
    }
  Recent& r = recent_[nextRecent_];
  nextRecent_ = (nextRecent_ + 1) % kRecent;
  r.name.assign(folder);
  r.folder.fd = -1;
  if (int e = folderAt(r.name, dirfd, &r.folder); e != 0) return e;
  if (id != nullptr) *id = r.folder;
  return 0;
}

int PosixDisk::sameFolder(const std::string& folder, const Folder& id) {
  struct stat b;
  if (retry([&] {
        return ::fstatat(base(), folder.c_str(), &b, AT_SYMLINK_NOFOLLOW);
      }) == 0 &&
      static_cast<std::uint64_t>(b.st_dev) == id.dev &&
      static_cast<std::uint64_t>(b.st_ino) == id.ino)
    return 0;
  return kFolderMoved;
}

// ---- the working folder, the clock, the run -----------------------------

int PosixDisk::openWork() {
  closeFd(work_);
  work_ = -1;
  dropTmpSubs(false);
  dropFolders();
  tmpDir_ = -2;
  int fd =
      retry([] { return ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return errno;
  struct stat st;
  if (retry([&] { return ::fstat(fd, &st); }) != 0) {
    int e = errno;
    ::close(fd);
    return e;
  }
  work_ = fd;
  // the file-creation mask, which can only be read by setting it
  mask_ = ::umask(077);
  ::umask(mask_);
  shared_ = (st.st_mode & (S_IWGRP | S_IWOTH | S_ISVTX)) != 0;
  workOwner_ = st.st_uid;
  fs_ = FsCalls{};
  fs_.kind = fsKind(work_);
  return 0;
}

// A folder cannot be locked against other users alone: flock(2) of it
// needs only the right to read it. The lock is a file of the run's user,
// which only those who may change it can open.
int PosixDisk::lockWork(bool shared, bool wait) {
  closeFd(lockFile_);
  lockFile_ = -1;
  holder_ = 0;
  for (;;) {
    // A run that may not make names here can move no message, and a run
    // that changes nothing makes nothing: neither makes the lock file.
    if (!shared &&
        retry([&] { return ::mkdirat(base(), kTmpDir, 0777); }) != 0 &&
        errno != EEXIST)
      return cannotMake(errno) || errno == ENOENT ? 0
                                                  : errno;  // ENOENT: removed
    int d;
    int e = openDir(base(), kTmpDir, &d);
    // ENOENT: a run that ended in between has removed kTmpDir; make it
    // again.
    if (e == ENOENT && !shared) continue;
    if (e != 0) return shared && e == ENOENT ? 0 : e;
    struct stat st;
    if (retry([&] { return ::fstat(d, &st); }) != 0 || trusted(st.st_uid)) {
      ::close(d);
      return shared ? 0 : kOthersFolder;
    }
    int fd = retry([&] {
      return ::openat(
          d, kLockName,
          (shared ? O_RDONLY : O_RDWR | O_CREAT) | O_NOFOLLOW | O_CLOEXEC,
          0600);
    });
    if (fd < 0) {
      e = errno;
      ::close(d);
      if (e == ENOENT && !shared) continue;  // kTmpDir removed once opened
      return (shared && (e == ENOENT || e == EACCES)) || cannotMake(e) ? 0 : e;
    }
    // Another user's file, or one linked in: a lock others could hold.
    if (retry([&] { return ::fstat(fd, &st); }) != 0 || !S_ISREG(st.st_mode) ||
        st.st_nlink != 1 || trusted(st.st_uid) != 0) {
      ::close(fd);
      ::close(d);
      return shared ? 0 : kOthersFile;
    }
    if ((e = lockFd(fd, shared, wait)) != 0) {
      if (e == EWOULDBLOCK) holder_ = holderOf(fd);
      ::close(fd);
      ::close(d);
      return e;
    }
    // The file locked must still be the one under the name: a run that
    // ended while this one waited has removed it.
    struct stat a, b;
    const bool same = ::fstat(fd, &a) == 0 &&
                      ::fstatat(d, kLockName, &b, AT_SYMLINK_NOFOLLOW) == 0 &&
                      a.st_dev == b.st_dev && a.st_ino == b.st_ino;
    ::close(d);
    if (same) {
      if (!shared) {
        // For a run that waits for this one to say who holds it: ten
        // digits and a newline, written over the last holder's in place.
        // Never truncated: fusefat can then spin for ever on the file's
        // removal.
        char pid[16];
        const int n = std::snprintf(pid, sizeof pid, "%010ld\n",
                                    static_cast<long>(::getpid()));
        retry([&] { return ::pwrite(fd, pid, static_cast<size_t>(n), 0); });
      }
      lockFile_ = fd;
      return 0;
    }
    ::close(fd);
  }
}

void PosixDisk::endWork() {
  closeFd(lockFile_);
  lockFile_ = -1;
  dropTmpSubs(false);
  dropFolders();
  closeFd(work_);
  work_ = -1;
}

// Each unnamed copy holds a descriptor until its batch is named; the
// batch is kept small enough for the descriptors the process may have.
std::size_t PosixDisk::batchLimit() {
  rlimit r;
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return 16;
  if (r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &r);
    ::getrlimit(RLIMIT_NOFILE, &r);
  }
  // the folders held open take their share of the spare ones
  maxFolders_ = r.rlim_cur >= 16 * kOpenFolders ? kOpenFolders
                : r.rlim_cur >= 1024            ? 64
                                                : 8;
  if (r.rlim_cur < kSpare + 4) return 1;
  return std::min<std::size_t>(kBatchMessages, (r.rlim_cur - kSpare) / 2);
}

std::string PosixDisk::today() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char day[16];
  std::strftime(day, sizeof day, "%Y-%m-%d", &tm);
  return day;
}

void PosixDisk::beginCopies() { clearTmpDir(); }

void PosixDisk::endCopies() {
  dropTmpSubs(true);
  tmpDir_ = -2;
  bool held = false;
  if (lockFile_ >= 0) {
    removeName(std::string(kTmpDir) + "/" + kLockName);
    ::close(lockFile_);
    lockFile_ = -1;
    held = true;
  }
  forget(kTmpDir);
  int e = removeDir(base(), kTmpDir);
  if (e != ENOTEMPTY && !(held && e != 0 && e != ENOENT)) return;
  clearTmpDir();
  // The lock file was removed while it was held open, which a FUSE file
  // system keeps as a file of its own (or refuses the folder's removal
  // for, fusefat: EPERM) until the close reaches it: a moment later the
  // folder is empty.
  for (int tries = held ? 50 : 1; tries > 0; --tries) {
    e = removeDir(base(), kTmpDir);
    if (e == 0 || e == ENOENT || (!held && e != ENOTEMPTY)) return;
    timespec pause{0, 10 * 1000 * 1000};
    ::nanosleep(&pause, nullptr);
    clearTmpDir();
  }
}

// ---- names ----------------------------------------------------------------

int PosixDisk::list(const std::string& folder, bool (*keep)(std::string_view),
                    Names* names) {
  // Through the folder's own handle, never a link; a descriptor of its own,
  // as closedir(3) closes it, read from the start.
  trimFolders();
  int fd;
  if (int e = ownFolder(folder, &fd); e != 0) return e;
  return listFd(fd, keep, names);
}

int PosixDisk::listFd(int fd, bool (*keep)(std::string_view), Names* names) {
  // fdopendir(3) looks at the descriptor first (fcntl, fstat), and does
  // not retry a call a signal interrupts.
  DIR* d;
  do d = ::fdopendir(fd);
  while (d == nullptr && errno == EINTR);
  if (d == nullptr) {
    int e = errno;
    ::close(fd);
    return e;
  }
  ::rewinddir(d);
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

// A name in a folder the run may not enter (a link, another user's) is
// absent to it: the copy the run then makes there is refused and told.
Exists PosixDisk::notEntered(const std::string& folder, int e, int* err) {
  *err = e;
  if (e == ENOENT || e == kOthersFolder || e == kFolderMoved)
    return Exists::absent;
  struct stat st;
  if (e == ENOTDIR &&
      retry([&] {
        return ::fstatat(base(), folder.c_str(), &st, AT_SYMLINK_NOFOLLOW);
      }) == 0 &&
      S_ISLNK(st.st_mode))
    return Exists::absent;
  return Exists::unknown;
}

Exists PosixDisk::exists(const std::string& path, int* err, Entry* info) {
  trimFolders();
  int dirfd;
  const char* leaf;
  if (int e = at(path, &dirfd, &leaf); e != 0)
    return notEntered(parentOf(path), e, err);
  return lookUp(dirfd, leaf, err, info);
}

void PosixDisk::existsMany(const std::string& folder,
                           const std::vector<std::string>& names,
                           std::vector<Look>* out) {
  trimFolders();
  int dirfd;
  if (int e = folderAt(folder, &dirfd); e != 0) {
    Look none;
    none.what = notEntered(folder, e, &none.err);
    out->assign(names.size(), none);
    return;
  }
  lookUpMany(dirfd, names, out);
}

Exists PosixDisk::existsIn(Handle h, const std::string& name, int* err,
                           Entry* info) {
  return lookUp(fdOf(h), name.c_str(), err, info);
}

int PosixDisk::makeDir(const std::string& path) {
  trimFolders();
  int dirfd;
  const char* leaf;
  if (int e = at(path, &dirfd, &leaf); e != 0) return e;
  return errOf(retry([&] { return ::mkdirat(dirfd, leaf, 0777); }));
}

int PosixDisk::removeName(const std::string& path) {
  trimFolders();
  int dirfd;
  const char* leaf;
  if (int e = at(path, &dirfd, &leaf); e != 0) return e;
  return errOf(retry([&] { return ::unlinkat(dirfd, leaf, 0); }));
}

bool PosixDisk::sameEntry(const std::string& a, const std::string& b) {
  Entry ea, eb;
  int e;
  return exists(a, &e, &ea) == Exists::present &&
         exists(b, &e, &eb) == Exists::present && ea.dev == eb.dev &&
         ea.ino == eb.ino;
}

int PosixDisk::mayWrite(const std::string& folder) {
  return ::mayWrite(folder);
}

// ---- reading --------------------------------------------------------------

int PosixDisk::openRead(const std::string& path, bool nofollow, Handle* h) {
  *h = kNone;
  trimFolders();
  int dirfd, fd;
  const char* leaf;
  if (int e = at(path, &dirfd, &leaf); e != 0) return e;
  int e = openIn(dirfd, leaf, nofollow, &fd);
  if (e == 0) *h = fd;
  return e;
}

int PosixDisk::openReadIn(Handle h, const std::string& name, bool nofollow,
                          Handle* f) {
  int fd;
  int e = openIn(fdOf(h), name.c_str(), nofollow, &fd);
  *f = e == 0 ? fd : kNone;
  return e;
}

int PosixDisk::read(Handle h, char* p, std::size_t n, std::size_t* got) {
  *got = 0;
  while (*got < n) {
    ssize_t r = retry([&] { return ::read(fdOf(h), p + *got, n - *got); });
    if (r < 0) return errno;
    if (r == 0) break;
    *got += static_cast<size_t>(r);
  }
  return 0;
}

int PosixDisk::readAt(Handle h, char* p, std::size_t n, std::uint64_t at,
                      std::size_t* got) {
  ssize_t r = preadFull(fdOf(h), p, n, static_cast<off_t>(at));
  *got = r < 0 ? 0 : static_cast<std::size_t>(r);
  return r < 0 ? static_cast<int>(-r) : 0;
}

std::uint64_t PosixDisk::dataAt(Handle h, std::uint64_t at) {
#if HAVE_SEEK_DATA
  const int fd = fdOf(h);
  off_t d = ::lseek(fd, static_cast<off_t>(at), SEEK_DATA);
  if (d < 0 && errno == ENXIO) d = ::lseek(fd, 0, SEEK_END);
  if (d >= 0 && static_cast<std::uint64_t>(d) >= at)
    return static_cast<std::uint64_t>(d);
  ::lseek(fd, static_cast<off_t>(at), SEEK_SET);
#else
  (void)h;
#endif
  return at;
}

int PosixDisk::info(Handle h, Entry* e) {
  struct stat st;
  if (retry([&] { return ::fstat(fdOf(h), &st); }) != 0) return errno;
  fill(st, e);
  seen_ = {fdOf(h), st.st_mode, st.st_blocks};
  return 0;
}

void PosixDisk::close(Handle h) {
  if (h == kNone) return;
  closeFile(fdOf(h));
}

void PosixDisk::closeFile(int fd) {
  if (seen_.fd == fd) seen_ = Seen{};
  ::close(fd);
}

// ---- copies, complete or absent -------------------------------------------

int PosixDisk::tmpDirFd() {
  if (tmpDir_ == -2 &&
      retry([&] { return ::mkdirat(base(), kTmpDir, 0777); }) != 0 &&
      errno != EEXIST)
    tmpDir_ = -1;
  int fd = -1;
  if (tmpDir_ != -1 && folderAt(kTmpDir, &fd) != 0) fd = -1;
  tmpDir_ = fd < 0 ? -1 : 0;
  return fd;
}

int PosixDisk::openTmp(const std::string& dir, mode_t mode, TmpFile* t) {
  t->name.clear();
  trimFolders();
  // The copy is made for the folder's own handle: a link there is never
  // followed out of the working folder.
  int dirfd;
  if (int e = dir.empty() || dir == "." ? folderAt(dir, &dirfd)
                                        : recentFolder(dir, &dirfd);
      e != 0)
    return e;
  if (!fs_.noTmpfile) {
#if HAVE_O_TMPFILE
    t->fd = retry([&] {
      return ::openat(dirfd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
    });
    if (t->fd >= 0) return 0;
    if (errno != EOPNOTSUPP && errno != EISDIR) return errno;
#endif
    fs_.noTmpfile = true;
  }

  // This file system has no unnamed files. The hidden name is made in a
  // folder opened without following a link, so nothing lands elsewhere.
  std::string at = kTmpDir;
  int d = tmpDirFd();
  const bool hidden = d >= 0;
  if (!hidden) {
    at = dir;
    if (int e = folderAt(dir, &d); e != 0) return e;
  } else {
    const std::size_t k = hiddenLive_ / kPerSub;
    if (const int s = tmpSubFd(k); s >= 0) {
      d = s;
      at += '/';
      at += std::to_string(k);
    }
  }
  int e = EEXIST;
  for (int tries = 0; tries < 100 && e == EEXIST; ++tries) {
    // Inside the hidden folder, where nothing but ours ever is, the short
    // name; beside the user's files, one that says whose it is.
    const std::uint64_t r = drawBits(tries);
    const std::string name =
        hidden ? shortHiddenCopyName(static_cast<std::uint32_t>(r))
               : hiddenCopyName(r);
    t->fd = retry([&] {
      return ::openat(d, name.c_str(),
                      O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, mode);
    });
    e = t->fd < 0 ? errno : 0;
    if (e == 0) {
      t->name = at + "/" + name;
      if (hidden) ++hiddenLive_;
    }
  }
  return e;
}

int PosixDisk::openOwnDir(int at, const char* name, int* fd) {
  if (int e = openDir(at, name, fd); e != 0) return e;
  struct stat st;
  int e = retry([&] { return ::fstat(*fd, &st); }) != 0 ? errno
                                                        : trusted(st.st_uid);
  if (e != 0) ::close(*fd);
  return e;
}

int PosixDisk::tmpSubFd(std::size_t k) {
  if (k >= kSubs) return -1;
  if (k >= tmpSub_.size()) tmpSub_.resize(k + 1, -2);
  if (tmpSub_[k] != -2) return tmpSub_[k];
  tmpSub_[k] = -1;
  const int t = tmpDirFd();
  if (t < 0) return -1;
  const std::string n = std::to_string(k);
  if (retry([&] { return ::mkdirat(t, n.c_str(), 0777); }) != 0 &&
      errno != EEXIST)
    return -1;
  int fd;
  if (openOwnDir(t, n.c_str(), &fd) != 0) return -1;
  return tmpSub_[k] = fd;
}

int PosixDisk::tmpSubOf(std::string_view folder) const {
  constexpr std::size_t n = sizeof kTmpDir - 1;
  if (folder.size() <= n + 1 || folder[n] != '/' ||
      folder.compare(0, n, kTmpDir) != 0)
    return -2;
  std::size_t k = 0;
  for (char c : folder.substr(n + 1)) {
    if (c < '0' || c > '9') return -1;
    k = k * 10 + static_cast<std::size_t>(c - '0');
    if (k >= kSubs) return -1;
  }
  return k < tmpSub_.size() ? tmpSub_[k] : -1;
}

void PosixDisk::hiddenGone(TmpFile* t) {
  if (t->name.starts_with(kTmpDir) && hiddenLive_ > 0) --hiddenLive_;
  t->name.clear();
}

void PosixDisk::dropTmpSubs(bool remove) {
  // the handle of kTmpDir this run holds, never its name
  int t = -1;
  if (remove && folderAt(kTmpDir, &t) != 0) t = -1;
  for (std::size_t k = 0; k < tmpSub_.size(); ++k) {
    if (tmpSub_[k] < 0) continue;
    ::close(tmpSub_[k]);
    if (t >= 0) removeDir(t, std::to_string(k).c_str());
  }
  tmpSub_.clear();
  hiddenLive_ = 0;
}

int PosixDisk::linkTmp(TmpFile* t, const std::string& path) {
  int dirfd;
  const char* leaf;
  Folder id;
  if (int e = at(path, &dirfd, &leaf, &id); e != 0) return e;
  // The folder may have been swapped for another since it was opened: a
  // copy named into it then is not where its name says. checkNamed looks
  // once the batch's names are made, and takes them back: a folder swapped
  // back before that holds the copies under their names.
  int e = nameIn(t, dirfd, leaf);
  if (e != 0 || leaf == path.c_str()) return e;  // a name of the working folder
  madeIn(std::string_view(path.data(),
                          static_cast<std::size_t>(leaf - 1 - path.data())),
         id, leaf);
  return 0;
}

void PosixDisk::madeIn(std::string_view folder, const Folder& id,
                       const char* leaf) {
  // found by the folder's descriptor: one a folder while the run holds it
  const std::size_t fd = static_cast<std::size_t>(id.fd);
  if (fd >= madeByFd_.size()) madeByFd_.resize(fd + 1, 0);
  std::size_t i = madeByFd_[fd];
  if (i == 0 || i > madeCount_ || made_[i - 1].id.fd != id.fd ||
      made_[i - 1].folder != folder) {
    if (madeCount_ == made_.size()) made_.emplace_back();
    Made& m = made_[madeCount_];
    m.folder.assign(folder);
    m.id = id;
    m.leaves.clear();
    i = ++madeCount_;  // once it holds what it must
    madeByFd_[fd] = i;
  }
  made_[i - 1].leaves.append(leaf, std::strlen(leaf) + 1);
}

void PosixDisk::checkMade(const std::string* folder) {
  for (std::size_t i = 0; i < madeCount_;) {
    Made& m = made_[i];
    if (folder != nullptr && m.folder != *folder) {
      ++i;
      continue;
    }
    // taken out of the list first: forget() below checks what it closes
    std::swap(made_[i], made_[madeCount_ - 1]);
    Made& out = made_[--madeCount_];
    if (sameFolder(out.folder, out.id) != 0) {
      for (const char* p = out.leaves.c_str(); p < out.leaves.c_str() +
                                                      out.leaves.size();
           p += std::strlen(p) + 1)
        ::unlinkat(out.id.fd, p, 0);
      replaced_.push_back(out.folder);
      forget(out.folder);
    }
  }
}

std::uint64_t PosixDisk::drawBits(int tries) {
#if HAVE_GETRANDOM
  // one call for many names: on a slow system call (a guest without
  // hardware help) a call a copy costs as much as a look-up
  if (drawn_ == kPool) {
    if (::getrandom(pool_, sizeof pool_, 0) != sizeof pool_)
      return randomBits(tries);
    drawn_ = 0;
  }
  return pool_[drawn_++];
#else
  return randomBits(tries);
#endif
}

void PosixDisk::checkNamed(std::vector<std::string>* replaced) {
  checkMade();
  for (std::string& f : replaced_) replaced->push_back(std::move(f));
  replaced_.clear();
}

int PosixDisk::nameIn(TmpFile* t, int dirfd, const char* leaf) {
  if (t->name.empty()) {
    // the link's source, "/proc/self/fd/N", made without printf: it is
    // made for every copy
    char proc[32] = "/proc/self/fd/";
    *std::to_chars(proc + 14, proc + sizeof proc - 1, t->fd).ptr = '\0';
    return errOf(retry([&] {
      return ::linkat(AT_FDCWD, proc, dirfd, leaf, AT_SYMLINK_FOLLOW);
    }));
  }
  int from;
  const char* fromLeaf;
  if (int e = at(t->name, &from, &fromLeaf); e != 0) return e;
  if (!fs_.noLink && !planFor(fs_.kind).namesByRename) {
    // The hidden name goes once the file is closed (dropTmp): a FUSE file
    // system keeps an open file's removed name as a hidden file of its own.
    if (retry([&] { return ::linkat(from, fromLeaf, dirfd, leaf, 0); }) == 0) {
      fs_.hasLink = true;
      return 0;
    }
    if (!refusedLink(errno)) return errno;
    fs_.noLink = true;
  }
  if (!fs_.noRenameNew) {
    int e = errOf(
        retry([&] { return renameNoReplace(from, fromLeaf, dirfd, leaf); }));
    if (e == 0) {
      hiddenGone(t);
      return 0;
    }
    if (!refusedFlag(e)) return e;
    fs_.noRenameNew = true;
  }
  int e = 0;
  Entry seen;
  switch (lookUp(dirfd, leaf, &e, &seen)) {
    case Exists::present:
      return EEXIST;
    case Exists::unknown:
      return e;
    case Exists::absent:
      break;
  }
  if (retry([&] { return ::renameat(from, fromLeaf, dirfd, leaf); }) != 0)
    return errno;
  hiddenGone(t);
  return 0;
}

void PosixDisk::dropTmp(TmpFile* t) {
  if (t->fd >= 0) closeFile(t->fd);
  t->fd = -1;
  if (!t->name.empty()) removeName(t->name);
  hiddenGone(t);
}

void PosixDisk::clearTmpDir() {
  Names left;
  if (list(kTmpDir, isTmpEntry, &left) != 0) return;
  int t;
  if (folderAt(kTmpDir, &t) != 0) return;
  for (size_t i = 0; i < left.size(); ++i) {
    const std::string n(left[i]);
    if (!isTmpSubName(n)) {
      ::unlinkat(t, n.c_str(), 0);
      continue;
    }
    // a sub-folder of hidden copies: entered through kTmpDir's handle, its
    // hidden copies removed and then, when nothing else is left, itself
    int fd;
    if (openOwnDir(t, n.c_str(), &fd) != 0) continue;
    Names hidden;
    const int dup = retry([&] { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); });
    if (dup >= 0 && listFd(dup, isTmpName, &hidden) == 0)
      for (size_t j = 0; j < hidden.size(); ++j)
        ::unlinkat(fd, std::string(hidden[j]).c_str(), 0);
    ::close(fd);
    removeDir(t, n.c_str());
  }
}

bool PosixDisk::linksWork() {
  if (fs_.noLink) return false;
  if (fs_.hasLink) return true;
  const int d = tmpDirFd();
  if (d < 0) return true;
  const std::string a = hiddenCopyName(randomBits(0));
  const std::string b = hiddenCopyName(randomBits(1));
  const int fd = retry([&] {
    return ::openat(d, a.c_str(),
                    O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0666);
  });
  if (fd < 0) return true;
  ::close(fd);
  if (retry([&] { return ::linkat(d, a.c_str(), d, b.c_str(), 0); }) == 0) {
    fs_.hasLink = true;
    ::unlinkat(d, b.c_str(), 0);
  } else if (refusedLink(errno)) {
    fs_.noLink = true;
  }
  ::unlinkat(d, a.c_str(), 0);
  return !fs_.noLink;
}

int PosixDisk::makeCopy(const std::string&, Handle src, std::uint64_t size,
                        std::string_view head, const std::string& folder,
                        const std::string&, Pending* p) {
  // What info() last saw of the message, else its own fstat(2).
  const int from = fdOf(src);
  if (seen_.fd != from) {
    struct stat st;
    if (retry([&] { return ::fstat(from, &st); }) != 0) return errno;
    seen_ = {from, st.st_mode, st.st_blocks};
  }
  // The copy may be read by whom the message may: a private message stays
  // private. It is made with the message's permission bits, and given
  // them outright where the file-creation mask took some away; a file
  // system without permission bits refuses the change.
  const mode_t mode = seen_.mode & 0777;
  TmpFile t;
  if (int e = openTmp(folder, mode, &t); e != 0) return e;
  // st_blocks counts 512-byte units: a file that has as many as its size
  // needs has no hole below it
  const bool dense = static_cast<std::uint64_t>(seen_.blocks) * 512 >= size;
  int e = copyAll(from, static_cast<off_t>(size), dense, head, t.fd);
  if (e == 0 && (mode & ~mask_) != mode &&
      retry([&] { return ::fchmod(t.fd, mode); }) != 0 && !refusedLink(errno))
    e = errno;
  if (e != 0) {
    dropTmp(&t);
    return e;
  }
  p->h = t.fd;
  p->hidden = std::move(t.name);
  return 0;
}

int PosixDisk::nameCopy(Pending* p, const std::string& path) {
  TmpFile t{fdOf(p->h), std::move(p->hidden)};
  int e = linkTmp(&t, path);
  p->hidden = std::move(t.name);
  return e;
}

void PosixDisk::dropCopy(Pending* p) {
  TmpFile t{fdOf(p->h), std::move(p->hidden)};
  dropTmp(&t);
  p->h = kNone;
  p->hidden.clear();
}

// ---- moves into a folder, never replacing ---------------------------------

int PosixDisk::openFolder(const std::string& path, Handle* h) {
  *h = kNone;
  trimFolders();
  int fd;
  if (int e = ownFolder(path, &fd); e != 0) return e;
  *h = fd;
  return 0;
}

bool PosixDisk::movesByCopy() {
  switch (fs_.kind) {
    case FsKind::journal:
    case FsKind::overlay:
    case FsKind::memory:
      return false;
    case FsKind::device:
    case FsKind::vfat:
    case FsKind::exfat:
    case FsKind::ntfs3:
    case FsKind::nfs:
    case FsKind::smb:
    case FsKind::other:
      break;
  }
  return !linksWork();
}

int PosixDisk::moveStart(const std::string& from, Handle h,
                         const std::string& to, bool* linked) {
  const int dirfd = fdOf(h);
  *linked = false;
  if (!fs_.noRenameNew) {
    int e = errOf(retry([&] {
      return renameNoReplace(base(), from.c_str(), dirfd, to.c_str());
    }));
    if (e == 0) return 0;
    if (!refusedFlag(e)) return e;
    fs_.noRenameNew = true;
  }
  if (!fs_.noLink) {
    if (retry([&] {
          return ::linkat(base(), from.c_str(), dirfd, to.c_str(), 0);
        }) == 0) {
      fs_.hasLink = true;
      *linked = true;
      return 0;
    }
    if (!refusedLink(errno)) return errno;
    fs_.noLink = true;
  }
  int e = 0;
  Entry seen;
  switch (lookUp(dirfd, to.c_str(), &e, &seen)) {
    case Exists::present:
      return EEXIST;
    case Exists::unknown:
      return e;
    case Exists::absent:
      break;
  }
  return errOf(retry(
      [&] { return ::renameat(base(), from.c_str(), dirfd, to.c_str()); }));
}

// A kill between the two steps leaves both names on one file; the next
// run, finding the same file in the backup folder, finishes the move.
int PosixDisk::moveEnd(const std::string& from, Handle h,
                       const std::string& to) {
  int e = removeName(from);
  if (e != 0) ::unlinkat(fdOf(h), to.c_str(), 0);  // the message in one place
  return e;
}

// ---- flushes ----------------------------------------------------------------

int PosixDisk::flushAll() {
#if HAVE_SYNCFS
  return errOf(retry([&] { return ::syncfs(work_); }));
#else
  // Every file system at once; on Linux sync(2) waits for it too.
  ::sync();
  return 0;
#endif
}

int PosixDisk::flush(Handle h) { return flushAnyFd(fdOf(h)); }

int PosixDisk::flushData(Handle h) {
#if HAVE_F_FULLFSYNC
  return flushFd(fdOf(h));
#else
  return errOf(retry([&] { return ::fdatasync(fdOf(h)); }));
#endif
}

int PosixDisk::flushFolder(const std::string& path) {
  trimFolders();
  int fd;
  if (int e = folderAt(path, &fd); e != 0) return e;
  return flushDirFd(fd);
}

int PosixDisk::flushIn(Handle h, const std::string& name) {
  const int dirfd = fdOf(h);
  int fd = retry([&] {
    return ::openat(dirfd, name.c_str(),
                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  });
  if (fd < 0) return errno == ELOOP ? flushDirFd(dirfd) : errno;
  int e = flushAnyFd(fd);
  ::close(fd);
  return e;
}

Disk& realDisk() {
  static PosixDisk d;
  return d;
}
