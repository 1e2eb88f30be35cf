// The system calls of the POSIX face, each wrapped once: they return 0 or
// the errno of the call that failed and retry on EINTR. Only the POSIX
// face of the file-system interface (disk.h) and its tests call them.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/common.h"
#include "common/disk.h"

// lstat(2) as the existence test (see Exists).
Exists exists(const std::string& path, int* err);

// The entry names of folder path for which keep(name) holds, "." and ".."
// left out, in the order the file system gives them. ENOENT for a folder
// removed while it is open.
int listDir(const char* path, bool (*keep)(std::string_view), Names* names);

// Opens path for reading without following a final symbolic link when
// nofollow is set, and never blocking on a FIFO.
int openRead(const std::string& path, bool nofollow, int* fd);

// Reads up to n bytes from the open file's current offset into p, as many
// reads as it takes; *got is less than n only at the file's end. 0 or the
// errno (EISDIR for a folder).
int readFull(int fd, char* p, size_t n, size_t* got);

// exists() that also tells, for a present entry, what it is.
Exists exists(const std::string& path, int* err, Entry* info);

// exists(dir/name) for the folder dir open as dirfd (see openFolder): one
// component looked up instead of two.
Exists existsIn(int dirfd, const std::string& name, int* err, Entry* info);

// existsIn of each of names, into (*out)[i] for names[i]. Many names are
// looked up on two threads at once; each result is what existsIn would have
// said of its name at some moment during the call.
void existsManyIn(int dirfd, const std::vector<std::string>& names,
                  std::vector<Look>* out);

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
int infoOf(int fd, Entry* info);

// Up to n bytes of fd from offset at into p, as many pread(2)s as it
// takes; fewer only at the file's end. The count, or -errno.
ssize_t preadFull(int fd, char* p, size_t n, off_t at);

// mkdir(2) with permission bits 0777 before the file-creation mask.
int makeDir(const std::string& path);
// The kind of the file system that holds the open folder dirfd.
FsKind fsKind(int dirfd);

// The working directory's file system as the run has learnt it: a call it
// refused once is not tried again in that run.
struct FsCalls {
  FsKind kind = FsKind::journal;
  bool noTmpfile = false;    // open(O_TMPFILE) refused
  bool noLink = false;       // link(2) refused: no hard links
  bool noRenameNew = false;  // renameat2(RENAME_NOREPLACE) refused
  bool hasLink = false;      // link(2) made a name
};
extern FsCalls Fs;
// A copy in the making: an unnamed file (O_TMPFILE) or, where the file
// system refuses one, a hidden file with a unique name in kTmpDir.
struct TmpFile {
  int fd = -1;
  std::string name;  // the hidden name, from the working directory; empty
                     // when unnamed
};

// Creates a new temporary file for folder dir, failing (ENOTDIR) when dir
// is a symbolic link. Permission bits 0666 before the mask. A hidden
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

// Whether link(2) makes names on the working directory's file system:
// learnt from the run's links, else from one tried between two hidden
// files in kTmpDir. True when that cannot be tried.
bool linksWork();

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

// unlink(2) of path: 0 or the errno.
int removeName(const std::string& path);

// syncfs(2) of the file system that holds the open folder dirfd.
int flushAll(int dirfd);

// fsync(2) of the open file or folder fd.
int flushFd(int fd);

// fdatasync(2) of the open file fd.
int flushData(int fd);

// fsync(2) of the entry name in the open folder dirfd (a link is not
// followed: it is flushed with dirfd; "." for the folder itself).
int flushAt(int dirfd, const std::string& name);

// Opens the folder path for reading, without following a symbolic link:
// ENOTDIR when path is one.
int openDir(const std::string& path, int* fd);

// rmdir(2) of path: 0 or the errno.
int removeDir(const std::string& path);

// flock(2) on the open folder dirfd. With wait, waits for other holders;
// without, fails at once with EWOULDBLOCK while another holds it.
int lockDir(int dirfd, bool shared, bool wait);

// Lets go of what lockDir took beside the folder's own descriptor, which
// its owner closes.
void unlockDir();

// close(2), for the callers outside this folder.
void closeFd(int fd);
