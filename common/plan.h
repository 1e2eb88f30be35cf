// What a run does to make its work durable, for each kind of file system
// (see FsKind): the flushes a batch takes before it names its copies and
// before its messages leave, and the one at the run's end. The one place
// these choices are made; docs/durability.md tells why, row by row.
#pragma once

#include "common/common.h"  // FsKind

// How the data of a batch's copies is made durable before any is named.
enum class DataFlush {
  none,      // nothing survives a cut anyway
  all,       // one flush of the whole file system (syncfs)
  oneFile,   // one copy's: the daemon then flushes its whole device
  eachCopy,  // each copy's own data: only what is asked for is flushed
  // syncfs, which writes everything but sends the drive no cache flush,
  // then one copy's fsync, which sends one after all of it
  allThenFile,
};

// The flush at the end of a run that changed something.
enum class EndFlush {
  none,         // nothing survives a cut anyway
  all,          // one flush of the whole file system
  theNames,     // the backup folder, the working folder, then the last
                // message moved, a file that a daemon or share flushes for
  allThenFile,  // syncfs, then the last message moved (or the working
                // folder), whose fsync sends the drive its cache flush
};

struct Plan {
  DataFlush data = DataFlush::none;
  // Names may reach the drive in another order than they were made: the
  // folders that got a batch's names are flushed before a message leaves
  // on them.
  bool flushNames = false;
  // A flush of folders before messages leave is followed by one file's,
  // for a daemon that flushes its device (or a share that commits) only
  // for a file. False where a folder's flush reaches the upper layer
  // (overlayfs).
  bool fileAfterFolders = false;
  // The folders that got names, and the backup folder of a two-step
  // move, are written by one syncfs rather than flushed one by one; the
  // file's flush that follows (fileAfterFolders) sends the drive its one
  // cache flush.
  bool namesByAll = false;
  // A hidden copy is named by one rename that refuses to replace, not by a
  // link and the removal of its hidden name: where the kernel's own driver
  // renames under its folders' locks, and a link is journaled no better.
  bool namesByRename = false;
  // A move by link is made in two steps, the new name on the drive before
  // the old one goes: link, flush of the backup folder, unlink.
  bool twoStepMoves = false;
  // Two names of one file are told by its file number; where not, a
  // message found in the backup folder is compared byte by byte.
  bool stableIds = true;
  EndFlush atEnd = EndFlush::none;
  // The backup folder's names are listed once a run, and a message's name
  // there is looked up only when the listing holds it: where a folder is
  // searched entry by entry for a name (FAT, exFAT) and a name found absent
  // is looked for again after the folder's next change, the backup folder,
  // the largest, would be read through once more for every message.
  bool listsBackup = false;
};

// The plan for a file system of kind k. Never fails.
Plan planFor(FsKind k);
