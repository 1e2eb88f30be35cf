// What a run asks of the file system and the clock, as one interface.
// filing/, sweep/ and the reading of messages call only this; each face
// answers it its own way:
//   realDisk()   the real file system, defined by the platform's face:
//                PosixDisk (common/posix/) on Linux and any POSIX system,
//                the Linux fast paths where the build has them; winDisk()
//                (common/win/) on Windows, wide-character calls;
//   DryDisk      (sweep/dry.h) changes nothing and tells what it would do,
//                keeping what it would have made visible to the existence
//                test;
//   FaultDisk    a test face that fails a chosen call with a chosen error.
// Every call returns 0 or an errno value (the same numbers and, in notes,
// the same words on every platform), and never throws but std::bad_alloc.
// Paths are UTF-8 bytes, relative to the working folder, '/' between
// components; a face converts them where its platform needs it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/common.h"  // Exists, Names, FsKind

// An open file or folder of a face (a descriptor, a HANDLE, or what a face
// of its own makes up); kNone for none. Only the face that opened it may
// be given it back.
using Handle = std::intptr_t;
constexpr Handle kNone = -1;

// Identity and kind of an entry, a link never followed.
struct Entry {
  bool regular = false;  // a regular file, not a link, folder or FIFO
  bool folder = false;
  bool link = false;  // a symbolic link
  bool own = false;   // owned by the run's user (where files have owners)
  std::uint64_t size = 0;
  std::uint64_t dev = 0, ino = 0;  // the same pair: the very same file
  // Last change of its data and of its entry, in nanoseconds (0 where a
  // face cannot tell): with dev, ino and size, what tells that a file was
  // changed or replaced.
  std::int64_t mtime = 0, ctime = 0;
};

// True when a and b are the same file, unchanged: the same dev, ino,
// size, mtime and ctime; where file numbers are not stable (!stableIds:
// sshfs, shares, the portable build), the same size and mtime.
bool sameVersion(const Entry& a, const Entry& b, bool stableIds);

// One name's existence test, as existsMany gives it.
struct Look {
  Exists what = Exists::unknown;
  int err = 0;
  Entry info;
};

// A copy in the making: complete or absent, never seen under a final
// name until nameCopy gives it one.
struct Pending {
  Handle h = kNone;
  std::string hidden;  // its hidden name, when the face needs one
};

class Disk {
 public:
  virtual ~Disk() = default;

  // ---- the working folder, the clock, the run -------------------------
  // Opens the working folder, which the calls below need.
  virtual int openWork() = 0;
  // Locks it against other runs of postroom
  // (shared for a run that changes nothing). With wait, waits for the
  // holder; without, fails at once with EWOULDBLOCK while another holds it.
  virtual int lockWork(bool shared, bool wait) = 0;
  // The process id of the run that held the lock when lockWork last found
  // it held, where the face can tell; 0 where it cannot.
  virtual long lockHolder() { return 0; }
  // The run is over: lets go of the working folder and the lock, so that
  // the folder may be removed or another run may start.
  virtual void endWork() = 0;
  // How the working folder's file system keeps what is written, which
  // decides the run's flushes (see FsKind). After lockWork.
  virtual FsKind kind() = 0;
  // The most messages whose copies may wait unnamed at once: each holds
  // open files until its batch is named.
  virtual std::size_t batchLimit() = 0;
  // The local date now, as YYYY-MM-DD.
  virtual std::string today() = 0;
  // Before the first copy: removes the hidden files a killed run left.
  virtual void beginCopies() = 0;
  // After the last copy: removes the folder of hidden files when empty.
  virtual void endCopies() = 0;

  // ---- names -----------------------------------------------------------
  // The names of the folder for which keep(name) holds, "." and ".." left
  // out, in the order the file system gives them.
  virtual int list(const std::string& folder, bool (*keep)(std::string_view),
                   Names* names) = 0;
  // The three-outcome existence test: an entry of any kind (a dangling
  // link too) is present, ENOENT absent, any other error unknown (*err).
  // *info tells what a present entry is.
  virtual Exists exists(const std::string& path, int* err, Entry* info) = 0;
  // exists(folder + "/" + names[i]) into (*out)[i], each as it was at some
  // moment during the call; a face may look them up at once, in any order.
  virtual void existsMany(const std::string& folder,
                          const std::vector<std::string>& names,
                          std::vector<Look>* out) = 0;
  // exists(name) in the folder h (see openFolder): one name looked up
  // where the folder is already open.
  virtual Exists existsIn(Handle h, const std::string& name, int* err,
                          Entry* info) = 0;
  // Makes the folder (EEXIST when a name stands there).
  virtual int makeDir(const std::string& path) = 0;
  // Removes the name of a file.
  virtual int removeName(const std::string& path) = 0;
  // True when a and b are names of the very same file.
  virtual bool sameEntry(const std::string& a, const std::string& b) = 0;
  // Whether the run's user may make and remove names in the folder: 0, or
  // the errno a change there would meet (EACCES, EROFS). Only a run that
  // changes nothing asks.
  virtual int mayWrite(const std::string& folder) = 0;

  // ---- reading ---------------------------------------------------------
  // Opens a file for reading, never blocking on a FIFO; with nofollow a
  // final symbolic link is not followed (ELOOP).
  virtual int openRead(const std::string& path, bool nofollow, Handle* h) = 0;
  // openRead of name in the open folder h.
  virtual int openReadIn(Handle h, const std::string& name, bool nofollow,
                         Handle* f) = 0;
  // Reads up to n bytes from the current offset, as many reads as it
  // takes; *got < n only at the end. EISDIR for a folder.
  virtual int read(Handle h, char* p, std::size_t n, std::size_t* got) = 0;
  // The same from offset at, the current offset left alone.
  virtual int readAt(Handle h, char* p, std::size_t n, std::uint64_t at,
                     std::size_t* got) = 0;
  // The first offset at or after at where the open file h may hold data,
  // h's offset moved there: the file's end when only a hole follows, and
  // at itself (the offset left alone) where the face cannot tell holes.
  // Never fails: a failure answers at.
  virtual std::uint64_t dataAt(Handle, std::uint64_t at) { return at; }
  // What the open file is.
  virtual int info(Handle h, Entry* e) = 0;
  // Lets go of h (kNone: nothing).
  virtual void close(Handle h) = 0;

  // ---- copies, complete or absent --------------------------------------
  // Makes in folder a complete copy of the first size bytes of src, the
  // open message from, whose first bytes are head (as many as were read),
  // unnamed: fPath is the name it is to get. ENODATA when src holds fewer
  // bytes. On failure nothing is left.
  virtual int makeCopy(const std::string& from, Handle src, std::uint64_t size,
                       std::string_view head, const std::string& folder,
                       const std::string& fPath, Pending* p) = 0;
  // Gives the copy the name path, never replacing what stands there
  // (EEXIST). p->h stays open.
  virtual int nameCopy(Pending* p, const std::string& path) = 0;
  // Lets go of a copy: an unnamed one is gone. Safe to call twice.
  virtual void dropCopy(Pending* p) = 0;
  // Looks once at each folder that nameCopy gave names to since the last
  // call: where another entry now stands under the folder's name (it was
  // swapped while it was filed), the names made in it are taken back and
  // the folder's path is added to *replaced. A face that makes each name
  // where its path leads at the time has nothing to look at.
  virtual void checkNamed(std::vector<std::string>* replaced) {
    (void)replaced;
  }

  // ---- moves into a folder, never replacing ----------------------------
  // Opens a folder to move into or look up names in, never through a
  // symbolic link (ENOTDIR).
  virtual int openFolder(const std::string& path, Handle* h) = 0;
  // Told before a move waits for its batch: what a face may check or tell
  // ahead of it. The real faces do nothing.
  virtual void willMove(const std::string& from, const std::string& folder,
                        const std::string& to) = 0;
  // True where a move must be made as a copy: the file system has no hard
  // links, and a rename may reach the drive as the old name's removal
  // without the new name (exFAT, FAT). The message is then copied into the
  // folder and named as copies are, and its own name removed (moveEnd)
  // once the copy's name is on the drive.
  virtual bool movesByCopy() = 0;
  // Moves the file from to the name to in the open folder h, EEXIST
  // instead of replacing. In two steps where the file system may keep the
  // second without the first: moveStart gives to its name, and when it did
  // so by a link (*linked) from keeps its own until moveEnd removes it (or,
  // when that fails, to's name again).
  virtual int moveStart(const std::string& from, Handle h,
                        const std::string& to, bool* linked) = 0;
  virtual int moveEnd(const std::string& from, Handle h,
                      const std::string& to) = 0;
  // Ends a move that was cut short after its link, when from and to are
  // names of the very same file: from's name goes.
  virtual int finishMove(const std::string& from, const std::string& to) = 0;

  // ---- flushes: what they reach is on the drive -------------------------
  // Everything written on the working folder's file system.
  virtual int flushAll() = 0;
  // An open file, or folder (all it holds, for fd-less faces its data).
  virtual int flush(Handle h) = 0;
  // An open file's data (and the size that reaches it).
  virtual int flushData(Handle h) = 0;
  // The folder at path itself: the names made or removed in it.
  virtual int flushFolder(const std::string& path) = 0;
  // The entry name in the open folder h ("." for the folder itself).
  virtual int flushIn(Handle h, const std::string& name) = 0;
};

// The face of the platform the program is built for.
Disk& realDisk();

// The outcome of comparing two files' bytes.
enum class Same { yes, no, error };

// yes when the open file a holds exactly the first size bytes of the open
// file b, no when it does not, error (*err the errno) when reading either
// failed; *err is 0 otherwise. head holds b's first bytes, as many as were
// read: those are not read again. Reads in pieces of a fixed size.
Same sameBytes(Disk& d, Handle a, Handle b, std::uint64_t size,
               std::string_view head, int* err);

// True when a and b are regular files (links not followed) that hold the
// same bytes; false when they differ or either cannot be read.
bool sameContent(Disk& d, const std::string& a, const std::string& b);
