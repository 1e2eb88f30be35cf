// The POSIX face of the file-system interface: the wrappers of posix.h,
// with the Linux fast paths where the build has them.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>

#include "common/disk.h"
#include "common/posix.h"
#include "common/process.h"

namespace {

// Handles of this face hold descriptors stored from an int, so the cast back is exact for them.
int fdOf(Handle h) { return static_cast<int>(h); }

// A batch is never bigger than this many messages.
constexpr std::size_t kBatchMessages = 256;

// Answers Disk through the free functions of posix.h; work_ is the working folder's descriptor
// that lockWork and flushAll use, so openWork must come first.
class PosixDisk final : public Disk {
 public:
  // Any earlier descriptor is closed first, so a second call does not leak one. Fs is reset before
  // kind is set, so a form of calls chosen earlier (tests set Fs) does not carry over; kind() and
  // movesByCopy read Fs.kind later.
  int openWork() override {
    closeFd(work_);
    work_ =
        retry([] { return ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (work_ < 0) return errno;
    Fs = FsCalls{};
    Fs.kind = fsKind(work_);
    return 0;
  }

  int lockWork(bool shared, bool wait) override {
    return lockDir(work_, shared, wait);
  }

  // -1 marks that no working folder is open, as before openWork.
  void endWork() override {
    unlockDir();
    closeFd(work_);
    work_ = -1;
  }

  FsKind kind() override { return Fs.kind; }

  // Each unnamed copy holds a descriptor until its batch is named; the
  // batch is kept small enough for the descriptors the process may have.
  std::size_t batchLimit() override {
    // The soft limit is raised to the hard one where allowed, and getrlimit read again for what
    // took effect. Two descriptors per message are counted, 32 kept spare. Example: 1024 gives
    // (1024-32)/2 = 496, capped at 256; 64 gives 16; below 36 it is 1; a failed getrlimit gives
    // 16.
    rlimit r;
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return 16;
    if (r.rlim_cur < r.rlim_max) {
      r.rlim_cur = r.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &r);
      ::getrlimit(RLIMIT_NOFILE, &r);
    }
    const rlim_t spare = 32;
    if (r.rlim_cur < spare + 4) return 1;
    return std::min<std::size_t>(kBatchMessages, (r.rlim_cur - spare) / 2);
  }

  std::string today() override {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    char day[16];
    // Ten characters of date and the terminator fit in 16 bytes.
    std::strftime(day, sizeof day, "%Y-%m-%d", &tm);
    return day;
  }

  // Hidden copies a killed run left are cleared before the first copy; dropTmpDir removes only
  // their folder once it is empty.
  void beginCopies() override { clearTmpDir(); }
  void endCopies() override { dropTmpDir(); }

  int list(const std::string& folder, bool (*keep)(std::string_view),
           Names* names) override {
    return listDir(folder.c_str(), keep, names);
  }

  Exists exists(const std::string& path, int* err, Entry* info) override {
    return ::exists(path, err, info);
  }

  void existsMany(const std::string& folder,
                  const std::vector<std::string>& names,
                  std::vector<Look>* out) override {
    // Every slot starts as a default Look, as many as names, before either path fills it.
    out->assign(names.size(), Look());
    int dirfd;
    // When the folder cannot be opened, each name falls back to its own path lookup, so every Look
    // still gets its own outcome and errno.
    if (::openFolder(folder, &dirfd) != 0) {
      for (std::size_t i = 0; i < names.size(); ++i) {
        Look& l = (*out)[i];
        l.what = exists(folder + "/" + names[i], &l.err, &l.info);
      }
      return;
    }
    existsManyIn(dirfd, names, out);
    closeFd(dirfd);
  }

  Exists existsIn(Handle h, const std::string& name, int* err,
                  Entry* info) override {
    return ::existsIn(fdOf(h), name, err, info);
  }

  int makeDir(const std::string& path) override { return ::makeDir(path); }
  int removeName(const std::string& path) override {
    return ::removeName(path);
  }
  bool sameEntry(const std::string& a, const std::string& b) override {
    return ::sameEntry(a, b);
  }
  int mayWrite(const std::string& folder) override {
    return ::mayWrite(folder);
  }

  // A file opened without following a link is a copy to compare.
  int openRead(const std::string& path, bool nofollow, Handle* h) override {
    int fd;
    // Only the nofollow branch goes through openToCompare; the other passes nofollow, here false,
    // on to ::openRead.
    int e = nofollow ? openToCompare(-1, path, &fd)
                     : ::openRead(path, nofollow, &fd);
    *h = e == 0 ? fd : kNone;
    return e;
  }
  int openReadIn(Handle h, const std::string& name, bool nofollow,
                 Handle* f) override {
    int fd;
    int e = nofollow ? openToCompare(fdOf(h), name, &fd)
                     : ::openReadIn(fdOf(h), name, nofollow, &fd);
    *f = e == 0 ? fd : kNone;
    return e;
  }
  int read(Handle h, char* p, std::size_t n, std::size_t* got) override {
    return readFull(fdOf(h), p, n, got);
  }
  int readAt(Handle h, char* p, std::size_t n, std::uint64_t at,
             std::size_t* got) override {
    // preadFull returns the count read or a negated errno; on failure *got is set to 0.
    ssize_t r = preadFull(fdOf(h), p, n, static_cast<off_t>(at));
    *got = r < 0 ? 0 : static_cast<std::size_t>(r);
    return r < 0 ? static_cast<int>(-r) : 0;
  }
  int info(Handle h, Entry* e) override { return infoOf(fdOf(h), e); }
  void close(Handle h) override {
    if (h != kNone) closeFd(fdOf(h));
  }

  // from and fPath are not used by this face. openTmp makes the file in folder, and a failed copy
  // is dropped, so nothing is left behind.
  int makeCopy(const std::string&, Handle src, std::uint64_t size,
               std::string_view head, const std::string& folder,
               const std::string&, Pending* p) override {
    TmpFile t;
    if (int e = openTmp(folder, &t); e != 0) return e;
    if (int e = copyAll(fdOf(src), static_cast<off_t>(size), head, t.fd);
        e != 0) {
      dropTmp(&t);
      return e;
    }
    p->h = t.fd;
    p->hidden = std::move(t.name);
    return 0;
  }
  int nameCopy(Pending* p, const std::string& path) override {
    // The descriptor and hidden name are lent to a TmpFile for linkTmp, and whatever name it
    // leaves is handed back; p->h stays open.
    TmpFile t{fdOf(p->h), std::move(p->hidden)};
    int e = linkTmp(&t, path);
    p->hidden = std::move(t.name);
    return e;
  }
  void dropCopy(Pending* p) override {
    // p is cleared afterwards, so a second call finds kNone and an empty name.
    TmpFile t{fdOf(p->h), std::move(p->hidden)};
    dropTmp(&t);
    p->h = kNone;
    p->hidden.clear();
  }

  int openFolder(const std::string& path, Handle* h) override {
    int fd;
    int e = openDir(path, &fd);
    *h = e == 0 ? fd : kNone;
    return e;
  }
  void willMove(const std::string&, const std::string&,
                const std::string&) override {}
  bool movesByCopy() override {
    // journal, overlay and memory file systems never move by copy; device and other ones do only
    // when linksWork says hard links fail.
    switch (Fs.kind) {
      case FsKind::journal:
      case FsKind::overlay:
      case FsKind::memory:
        return false;
      case FsKind::device:
      case FsKind::other:
        break;
    }
    return !linksWork();
  }
  int moveStart(const std::string& from, Handle h, const std::string& to,
                bool* linked) override {
    return ::moveStart(from, fdOf(h), to, linked);
  }
  int moveEnd(const std::string& from, Handle h,
              const std::string& to) override {
    return ::moveEnd(from, fdOf(h), to);
  }
  // The caller calls this only when both names are the very same file, so removing from's name is
  // all that is left.
  int finishMove(const std::string& from, const std::string&) override {
    return ::removeName(from);
  }

  int flushAll() override { return ::flushAll(work_); }
  int flush(Handle h) override { return flushFd(fdOf(h)); }
  int flushData(Handle h) override { return ::flushData(fdOf(h)); }
  // The folder is opened only to flush it and is closed again; a failed open returns its errno.
  int flushFolder(const std::string& path) override {
    int fd;
    int e = openDir(path, &fd);
    if (e == 0) {
      e = flushFd(fd);
      closeFd(fd);
    }
    return e;
  }
  int flushIn(Handle h, const std::string& name) override {
    return flushAt(fdOf(h), name);
  }

 private:
  int work_ = -1;
};

}  // namespace

// One PosixDisk for the process, built on first call; its work_ and the global Fs are shared by
// every caller.
Disk& realDisk() {
  static PosixDisk d;
  return d;
}
