// Helpers shared by every part of postroom: console notes, the existence
// test, trim, and the system calls it makes, each wrapped once. Wrappers
// return 0 or the errno of the call that failed and retry on EINTR.
#pragma once

#include <errno.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

// Writes text to standard error with one write(2) (continued only if the
// kernel takes part of it), unbuffered, nothing added.
void note(std::string_view text);

// Number of failures told by fail() so far; the exit status depends on it.
extern int FailCnt;

// note(text) and counts it as a failure.
void fail(std::string_view text);

// name as it may be shown on a terminal: control bytes (below 0x20, and
// 0x7f) become \xHH, so a name can neither end a note's line nor send an
// escape sequence. Every other byte is kept.
std::string shown(std::string_view name);

// "lead" + shown(path) + ": " + strerror(err) + "\n": the form of every
// failure note.
std::string failText(std::string_view lead, std::string_view path, int err);

// The same with the reason why in place of the system's words, for a
// failure that no system call reported.
std::string failText(std::string_view lead, std::string_view path,
                     std::string_view why);

// The outcomes of the existence test, from lstat(2): an entry of any kind,
// a dangling symbolic link too, is present; ENOENT is absent; any other
// error is unknown (with its errno), which counts as present.
enum class Exists { absent, present, unknown };
Exists exists(const std::string& path, int* err);

// s without Unicode White_Space (read as UTF-8) at either end. Bytes that
// are not part of a valid UTF-8 white-space sequence are kept.
std::string trim(std::string_view s);

// trim() as a view into s.
std::string_view trimView(std::string_view s);

// Entry names, packed into one buffer: a listing costs about the bytes of
// its names, however many there are.
struct Names {
  std::string bytes;                 // the names back to back
  std::vector<unsigned long> spans;  // (offset << 16) | length, one a name
  size_t size() const { return spans.size(); }
  std::string_view operator[](size_t i) const;
  // name: below 64 KiB. A file system may allow more than 255 bytes: NTFS
  // and exFAT count 255 UTF-16 units, up to 765 bytes of UTF-8.
  void add(std::string_view name);
  void sort();  // by their bytes, compared unsigned
};

// The entry names of folder path for which keep(name) holds, "." and ".."
// left out, in the order the file system gives them. ENOENT for a folder
// removed while it is open.
int listDir(const char* path, bool (*keep)(std::string_view), Names* names);

// Opens path for reading without following a final symbolic link when
// nofollow is set, and never blocking on a FIFO.
int openRead(const std::string& path, bool nofollow, int* fd);

// Files are read, compared and written in pieces of at most this many
// bytes, so the memory a message takes does not grow with its size.
constexpr size_t kWindow = 256 << 10;

// A byte buffer that keeps its room from one use to the next and is never
// zero-filled: reading into it costs the read alone.
struct Bytes {
  std::unique_ptr<char[]> p;
  size_t cap = 0;
  size_t len = 0;
  std::string_view view() const;
};

// Room for n bytes in *b; what it held is dropped. Throws std::bad_alloc
// when the memory cannot be had.
void makeRoom(Bytes* b, size_t n);

// Reads up to n bytes from the open file's current offset into p, as many
// reads as it takes; *got is less than n only at the file's end. 0 or the
// errno (EISDIR for a folder).
int readFull(int fd, char* p, size_t n, size_t* got);

// Identity and kind of an entry, from lstat(2) or fstat(2).
struct EntryInfo {
  bool regular = false;  // a regular file, not a link, folder or FIFO
  off_t size = 0;
  dev_t dev = 0;
  ino_t ino = 0;
};

// exists() that also tells, for a present entry, what it is.
Exists exists(const std::string& path, int* err, EntryInfo* info);

// exists(dir/name) for the folder dir open as dirfd (see openFolder): one
// component looked up instead of two.
Exists existsIn(int dirfd, const std::string& name, int* err, EntryInfo* info);

// One name's existsIn, as existsManyIn gives it.
struct Lookup {
  Exists what = Exists::unknown;
  int err = 0;
  EntryInfo info;
};

// existsIn of each of names, into (*out)[i] for names[i]. Many names are
// looked up on two threads at once; each result is what existsIn would have
// said of its name at some moment during the call.
void existsManyIn(int dirfd, const std::vector<std::string>& names,
                  std::vector<Lookup>* out);

// Opens the folder path to look up names in it, failing rather than follow
// path when it is a symbolic link.
int openFolder(const std::string& path, int* fd);

// openRead of dir/name, for the folder dir open as dirfd.
int openReadIn(int dirfd, const std::string& name, bool nofollow, int* fd);

// openReadIn(dirfd, name, true, fd) (dirfd -1: name from the working
// folder) of a copy that is only to be compared: where the run may, its
// access time is left alone (O_NOATIME, for the owner's files and root);
// elsewhere it is opened as openReadIn opens it.
int openToCompare(int dirfd, const std::string& name, int* fd);

// fstat(2) of the open file fd into *info: 0 or the errno.
int infoOf(int fd, EntryInfo* info);

// 1 when the open file fd holds exactly the first size bytes of the open
// file src, 0 when it does not, -errno when reading either failed. head
// holds src's first bytes, as many as were read (all of them when its size
// is size): those are not read again. Reads with pread(2), from offset 0,
// in pieces of a fixed size.
int sameBytes(int fd, int src, off_t size, std::string_view head);

// mkdir(2) with permission bits 0777 before the file-creation mask.
int makeDir(const std::string& path);

// How a file system keeps what is written, and so how a run flushes it:
// journal: one syncfs(2) makes the data and every earlier name durable,
//   and names reach the disk in the order they were made (ext4, XFS,
//   btrfs);
// overlay: syncfs reaches the upper layer, whose order of names is not
//   known;
// memory: nothing outlives the machine anyway (tmpfs, ramfs);
// device: a FUSE daemon on a block device (fuseblk: ntfs-3g, exfat-fuse),
//   which never sees syncfs but flushes the whole device on an fsync of
//   any one file;
// other: every other FUSE file system, network shares, the unknown: each
//   file is flushed on its own, and names in no known order.
enum class FsKind { journal, overlay, memory, device, other };

// The kind of the file system that holds the open folder dirfd.
FsKind fsKind(int dirfd);

// The working directory's file system as the run has learnt it: a call it
// refused once is not tried again in that run.
struct FsCalls {
  FsKind kind = FsKind::journal;
  bool noTmpfile = false;    // open(O_TMPFILE) refused
  bool noLink = false;       // link(2) refused: no hard links
  bool noRenameNew = false;  // renameat2(RENAME_NOREPLACE) refused
};
extern FsCalls Fs;

// The folder of the working directory that holds hidden temporary files
// where the file system has no unnamed ones. Nothing else is ever in it.
extern const char kTmpDir[];

// A copy in the making: an unnamed file (O_TMPFILE) or, where the file
// system refuses one, a hidden file with a unique name in kTmpDir.
struct TmpFile {
  int fd = -1;
  std::string name;  // the hidden name, from the working directory; empty
                     // when unnamed
};

// Creates a new temporary file for folder dir, without following dir when
// it is a symbolic link. Permission bits 0666 before the mask. A hidden
// file goes into kTmpDir (made when absent), or into dir itself when
// kTmpDir cannot be had.
int openTmp(const std::string& dir, TmpFile* t);

// Gives t the name path by the strongest call the file system has, and
// never replaces an entry standing there (EEXIST): linkat(2) of the
// unnamed file; for a hidden file link(2) (the hidden name goes with
// dropTmp), else renameat2(RENAME_NOREPLACE), else the existence test and
// rename(2), which is sound only while the run holds its lock. t->fd stays
// open.
int linkTmp(TmpFile* t, const std::string& path);

// Closes t and removes its hidden name if it has one. Safe to call twice.
void dropTmp(TmpFile* t);

// Removes the hidden files that a killed run left in kTmpDir.
void clearTmpDir();

// Removes kTmpDir when it is there and empty.
void dropTmpDir();

// Copies the first size bytes of the open file from into to: with
// copy_file_range(2) (a reflink where the file system shares blocks), and
// where that is refused by writing head (from's first bytes, as many as
// were read) and then from's further bytes, read in pieces of a fixed
// size. ENODATA when from holds fewer than size bytes: it shrank while it
// was filed.
int copyAll(int from, off_t size, std::string_view head, int to);

// Renames from (in the working directory) to to in the open folder
// dirfd, failing with EEXIST instead of replacing an entry, by the
// strongest call the file system has: renameat2(RENAME_NOREPLACE), else
// link(2) and unlink(2), else the existence test and rename(2) (sound
// only under the run's lock).
int renameNew(const std::string& from, int dirfd, const std::string& to);

// renameNew() in two steps, for a file system that may keep the second
// without the first: moveStart() gives to its name; when it did so by a
// link (*linked), from keeps its own until moveEnd() removes it (or, when
// that fails, to's name again).
int moveStart(const std::string& from, int dirfd, const std::string& to,
              bool* linked);
int moveEnd(const std::string& from, int dirfd, const std::string& to);

// True when a and b are names of the very same file (one device and inode
// by lstat(2)); false when they are not or either cannot be examined.
bool sameEntry(const std::string& a, const std::string& b);

// True when a and b are regular files (links not followed) that hold the
// same bytes; false when they differ or either cannot be read.
bool sameContent(const std::string& a, const std::string& b);

// unlink(2) of path: 0 or the errno.
int removeName(const std::string& path);

// syncfs(2) of the file system that holds the open folder dirfd.
int flushAll(int dirfd);

// fsync(2) of the open file or folder fd.
int flushFd(int fd);

// fdatasync(2) of the open file fd.
int flushData(int fd);

// fsync(2) of the entry name in the open folder dirfd (a link is not
// followed; "." for the folder itself).
int flushAt(int dirfd, const std::string& name);

// Opens the folder path for reading, without following a symbolic link:
// ENOTDIR when path is one.
int openDir(const std::string& path, int* fd);

// rmdir(2) of path: 0 or the errno.
int removeDir(const std::string& path);

// flock(2) on the open folder dirfd. With wait, waits for other holders;
// without, fails at once with EWOULDBLOCK while another holds it.
int lockDir(int dirfd, bool shared, bool wait);

// close(2), for the callers outside this folder.
void closeFd(int fd);
