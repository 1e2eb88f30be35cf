// Correspondent copies: a message copied into its recipient's and its
// sender's folder, named by its date stamp and role.
#pragma once

#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/common.h"
#include "common/disk.h"
#include "filing/chains.h"
#include "headers/headers.h"

// A copy made in this batch but not yet named.
struct Copy {
  Pending tmp;
  std::string fPath;         // the name it will get: FolName/FileDate[-k].eml
  std::string_view AslName;  // the message it copies (Message::fName)
  unsigned short folLen = 0, dateLen = 0;  // of FolName and FileDate in fPath
  int k = 1;
  bool named = false;
  bool backup = false;  // the message itself for a move made by copy
};

// The work held back until the batch is committed: copies complete but
// unnamed, so that one flush makes them all durable before any is named.
struct Batch {
  explicit Batch(Disk& disk) : d(disk) {}
  Disk& d;                  // every change and look-up goes through it
  std::deque<Copy> copies;  // grows without moving what it holds
  std::unordered_map<std::string_view, size_t> pending;  // copies[i].fPath -> i
  size_t bytes = 0;  // copied data held unnamed
  bool changed = false;  // a folder made, a copy named or a message moved
  Chains chains;  // what the run knows of numbered names, across batches
};

// The existence test as the rest of the run sees it: what the batch will
// name counts as present.
Exists seen(const Batch& b, const std::string& path, int* err);

// True when s can stand as one path component: not empty, not "." or
// "..", no "/", "\" or NUL byte.
bool usable(std::string_view s);

// Files the copy of message m as FolName/FileDate.eml: makes the folder
// when it is absent (note "Make Folder: "); makes nothing when a
// byte-identical copy stands under the name or one of its numbered
// successors FileDate-2.eml, FileDate-3.eml, ...; else makes the copy,
// unnamed, under the first free one of these names. True when the copy is
// in place or needs none; *dep is then the index in b->copies of the copy
// it relies on, or -1. False, with a failure note, otherwise. A name that
// is not usable makes nothing and is told as a failure ("Cannot Copy:
// ...: not a usable name"), yet gives true: that copy can never be made.
bool mProc(const Message& m, const std::string& FileDate,
           const std::string& FolName, Batch* b, long* dep);

// Copies message m into folder under its own name, for a move made by
// copy: made and flushed with the batch's copies, but named only by
// nameBackup. *dep is then its index in b->copies. False, told ("Cannot
// Move: "), when it cannot be made.
bool mBackup(const Message& m, const std::string& folder, Batch* b, long* dep);

// Gives the backup copy b->copies[i] its name, never replacing: the same
// bytes already under it are taken for the copy. 0, or the errno, told
// (ECANCELED, untold, for a copy whose flush failed).
int nameBackup(Batch* b, size_t i);

// Names the batch's copies, all but the backup copies, in order and marks
// each one named; copies that fail are told. Before a copy is named its
// data is durable: one flush of the whole file system where that reaches
// the disk (a failed one names none), else a flush of each copy, or of one
// where the file system flushes its whole device on any. Where names do
// not reach the disk in the order they were made, the folders that
// received names are flushed next; a failure there marks their copies
// unnamed, so that no message leaves on names that may not last. A backup
// copy whose flush failed is let go.
void commitCopies(Batch* b);
