// Helpers shared by every part of postroom: console notes, the outcomes of
// the existence test, trim, name listings and byte buffers. The system
// calls are behind the file-system interface (disk.h).
#pragma once

#include <errno.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/names.h"  // kTmpDir, isHiddenCopyName

// Writes text to standard error with one write(2) (continued only if the
// kernel takes part of it), unbuffered, nothing added.
void note(std::string_view text);

// The failures a run has told, which its exit status depends on. The run
// owns one and lends it to whatever may fail on its behalf.
struct Tally {
  int failures = 0;
  // A status line stands on the terminal (standard error) now: the next
  // note first clears it, so that notes stay whole lines.
  bool status = false;
  // say(text), counted as a failure.
  void fail(std::string_view text);
  // note(text), the status line cleared first.
  void say(std::string_view text);
  // Clears the status line when one stands: "\r" and ESC [K.
  void clearStatus();
};

// name as it may be shown on a terminal: control bytes (below 0x20, and
// 0x7f), bytes 0x80-0x9f outside a valid UTF-8 sequence, the C1 controls
// U+0080-U+009F and the bidirectional marks, embeddings, overrides and
// isolates (U+061C, U+200E, U+200F, U+202A-U+202E, U+2066-U+2069) become
// \xHH for each of their bytes, so a name can neither end a note's line,
// send an escape sequence nor reorder what follows it. Every other byte is
// kept.
std::string shown(std::string_view name);

// "lead" + shown(path) + ": " + strerror(err) + "\n": the form of every
// failure note.
std::string failText(std::string_view lead, std::string_view path, int err);

// The same with the reason why in place of the system's words, for a
// failure that no system call reported.
std::string failText(std::string_view lead, std::string_view path,
                     std::string_view why);

// Whether err, met making or naming target (a '/'-separated path), is a
// file system refusing one of its names: err is ENOENT, EPERM, EINVAL or
// EILSEQ (what exFAT, FAT, NTFS with windows_names and Windows give) and a
// name of target holds one of : ? * " < > | or ends in a dot or a space.
bool refusedName(std::string_view target, int err);

// failText(lead, path, err), with the words of a refused name in place of
// the system's when refusedName(target, err).
std::string nameFailText(std::string_view lead, std::string_view path,
                         std::string_view target, int err);

// The outcomes of the existence test: an entry of any kind, a dangling
// symbolic link too, is present; ENOENT is absent; any other error is
// unknown (with its errno), which counts as present.
enum class Exists { absent, present, unknown };

// s without Unicode White_Space (read as UTF-8) at either end. Bytes that
// are not part of a valid UTF-8 white-space sequence are kept.
std::string trim(std::string_view s);

// trim() as a view into s.
std::string_view trimView(std::string_view s);

// Entry names, packed into one buffer: a listing costs about the bytes of
// its names, however many there are.
struct Names {
  std::string bytes;  // the names back to back
  // (offset << 16) | length, one a name; 64 bits on every platform (a
  // long holds 32 on Windows)
  std::vector<std::uint64_t> spans;
  size_t size() const { return spans.size(); }
  std::string_view operator[](size_t i) const;
  // name: below 64 KiB. A file system may allow more than 255 bytes: NTFS
  // and exFAT count 255 UTF-16 units, up to 765 bytes of UTF-8.
  void add(std::string_view name);
  void sort();  // by their bytes, compared unsigned
};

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
// vfat, exfat, ntfs3: the kernel's own drivers, which keep no journal of
//   names; syncfs writes all they hold but sends the drive no cache flush
//   of its own, an fsync of any file sends one;
// nfs, smb: the kernel's clients of a share;
// other: every other FUSE file system, network shares, the unknown: each
//   file is flushed on its own, and names in no known order.
enum class FsKind {
  journal,
  overlay,
  memory,
  device,
  vfat,
  exfat,
  ntfs3,
  nfs,
  smb,
  other
};
