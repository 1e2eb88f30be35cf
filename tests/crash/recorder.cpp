// A file system of one file, "disk", that reads and writes an image file and
// logs every write and every fsync in the order they arrive. A loop device
// on "disk" carries the file system under test: the loop driver turns the
// cache flushes it is sent (and the flushes after FUA writes) into fsync of
// its backing file, so the log is what a drive with a write cache was told.
//
// Usage: recorder IMAGE LOG MOUNTPOINT
//
// The log is a sequence of records, each a header (kind, flags, offset,
// length, nanoseconds of CLOCK_MONOTONIC) followed, for a write, by its
// data. Each record is appended with one writev before the request is
// answered, so the log's size at any instant covers every request answered.
#define FUSE_USE_VERSION 31

#include <fcntl.h>
#include <fuse.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace {

enum Kind : uint32_t { kWrite = 1, kFsync = 2, kFlush = 3 };

struct Record {
  uint32_t kind;
  uint32_t flags;  // fsync: 1 when only the data was asked for
  uint64_t offset;
  uint64_t length;
  uint64_t nanos;
};

int imageFd = -1;
int logFd = -1;
const char kName[] = "/disk";

uint64_t now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return uint64_t(t.tv_sec) * 1000000000u + uint64_t(t.tv_nsec);
}

// Appends one record; false when the log cannot take it (the request then
// fails, so nothing is done that the log does not show).
bool append(Kind kind, uint32_t flags, uint64_t offset, const char* data,
            size_t length) {
  Record r{kind, flags, offset, length, now()};
  iovec v[2] = {{&r, sizeof r}, {const_cast<char*>(data), data ? length : 0}};
  const ssize_t want = ssize_t(sizeof r + (data ? length : 0));
  return ::writev(logFd, v, data ? 2 : 1) == want;
}

int onGetattr(const char* path, struct stat* st, fuse_file_info*) {
  std::memset(st, 0, sizeof *st);
  if (std::strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
  }
  if (std::strcmp(path, kName) != 0) return -ENOENT;
  struct stat img;
  if (::fstat(imageFd, &img) != 0) return -errno;
  st->st_mode = S_IFREG | 0644;
  st->st_nlink = 1;
  st->st_size = img.st_size;
  st->st_blocks = img.st_blocks;
  return 0;
}

int onReaddir(const char* path, void* buf, fuse_fill_dir_t fill, off_t,
              fuse_file_info*, fuse_readdir_flags) {
  if (std::strcmp(path, "/") != 0) return -ENOENT;
  fill(buf, ".", nullptr, 0, fuse_fill_dir_flags(0));
  fill(buf, "..", nullptr, 0, fuse_fill_dir_flags(0));
  fill(buf, kName + 1, nullptr, 0, fuse_fill_dir_flags(0));
  return 0;
}

int onOpen(const char* path, fuse_file_info*) {
  return std::strcmp(path, kName) == 0 ? 0 : -ENOENT;
}

int onRead(const char*, char* buf, size_t size, off_t off, fuse_file_info*) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(imageFd, buf + done, size - done, off + done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -errno;
    if (n == 0) break;
    done += size_t(n);
  }
  return int(done);
}

int onWrite(const char*, const char* buf, size_t size, off_t off,
            fuse_file_info*) {
  if (!append(kWrite, 0, uint64_t(off), buf, size)) return -EIO;
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(imageFd, buf + done, size - done, off + done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -EIO;
    done += size_t(n);
  }
  return int(done);
}

int onFsync(const char*, int datasync, fuse_file_info*) {
  return append(kFsync, datasync ? 1 : 0, 0, nullptr, 0) ? 0 : -EIO;
}

int onFlush(const char*, fuse_file_info*) {
  return append(kFlush, 0, 0, nullptr, 0) ? 0 : -EIO;
}

int onTruncate(const char*, off_t, fuse_file_info*) { return -EPERM; }

void* onInit(fuse_conn_info*, fuse_config* cfg) {
  cfg->kernel_cache = 0;
  cfg->attr_timeout = 3600;
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: recorder IMAGE LOG MOUNTPOINT\n");
    return 2;
  }
  imageFd = ::open(argv[1], O_RDWR | O_CLOEXEC);
  logFd = ::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC,
                 0644);
  if (imageFd < 0 || logFd < 0) {
    std::perror("recorder: open");
    return 1;
  }
  fuse_operations ops{};
  ops.getattr = onGetattr;
  ops.readdir = onReaddir;
  ops.open = onOpen;
  ops.read = onRead;
  ops.write = onWrite;
  ops.fsync = onFsync;
  ops.flush = onFlush;
  ops.truncate = onTruncate;
  ops.init = onInit;
  // One thread: requests are answered, and logged, one at a time.
  std::string prog = argv[0], mnt = argv[3];
  std::string fg = "-f", single = "-s", o = "-o", opts = "default_permissions";
  char* args[] = {prog.data(), fg.data(),   single.data(),
                  o.data(),    opts.data(), mnt.data()};
  return fuse_main(6, args, &ops, nullptr);
}
